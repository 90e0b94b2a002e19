# The screenshot the build drew: a PNG image of the window, not an empty or broken file.
#   cmake -DFILE=qvfw-gui.png -P screenshot-check.cmake
file(SIZE "${FILE}" size)
file(READ "${FILE}" head LIMIT 24 HEX)
string(SUBSTRING "${head}" 0 16 magic)
if(NOT magic STREQUAL "89504e470d0a1a0a")
  message(FATAL_ERROR "${FILE} is no PNG image (it begins ${magic})")
endif()
# The width and height of the image header (IHDR), big-endian at bytes 16..23.
string(SUBSTRING "${head}" 32 8 width)
string(SUBSTRING "${head}" 40 8 height)
math(EXPR width "0x${width}")
math(EXPR height "0x${height}")
if(width LESS 300 OR height LESS 80 OR size LESS 2000)
  message(FATAL_ERROR "${FILE}: ${width}x${height}, ${size} bytes: not the window")
endif()
message(STATUS "${FILE}: ${width}x${height}, ${size} bytes")
