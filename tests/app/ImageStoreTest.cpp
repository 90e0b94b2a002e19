/*
 * Tests the image loaders and the carried images: how offset and length choose the bytes copied
 * into a destination, which manufacturing image each selector names, and how the carried firmware
 * version is read from bytes 25..28 of the update image. They also check the update image's layout
 * and checksums, and that it equals what the build-time generator makes. MemoryImageStore holds
 * hand-made images; EmbeddedImageStore holds the images built into the program.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "ImageGen.h"
#include "app/DeviceFacts.h"
#include "app/ImageStore.h"
#include "app/ProgramVersion.h"
#include "codec/ImageCodec.h"

namespace qvfw::app {
namespace {

// Bytes 1, 2, 3 and so on make each position recognisable; the uint8_t count would wrap after 255,
// which the 64-byte images here never reach.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), uint8_t{1});
  return bytes;
}

// Fill for destination bytes that no copy may touch.
constexpr uint8_t kUntouched = 0xEE;

TEST(ImageLoaders, LengthAndOffsetRules) {
  struct Case {
    const char* what;
    uint32_t offset, length;
    size_t destination;
    size_t copiedFrom, copied;  // image range that must arrive at destination[0..]
  };
  // Against the 64-byte image, length 0 means up to the end, a length past the end is cut, and an
  // offset at or past the end copies nothing; offset 8 with length 0xFFFFFFFF must still copy 56
  // bytes rather than wrap in 32 bits.
  const Case cases[] = {
      {"length 0 copies to the end", 0, 0, 100, 0, 64},
      {"length 0 from an offset", 10, 0, 100, 10, 54},
      {"exact header", 0, 32, 100, 0, 32},
      {"offset and length inside", 5, 7, 100, 5, 7},
      {"up to the very end", 60, 4, 100, 60, 4},
      {"length past the end is cut", 60, 10, 100, 60, 4},
      {"offset at the end copies nothing", 64, 4, 100, 0, 0},
      {"offset beyond the end copies nothing", 1000, 0, 100, 0, 0},
      {"huge length does not wrap", 8, 0xFFFFFFFF, 100, 8, 56},
      {"destination smaller than the copy", 0, 0, 16, 0, 16},
  };
  MemoryImageStore store;
  const std::vector<uint8_t> image = Pattern(64);
  store.Put(std::string(kUpdateImageName), image);
  // The same bytes are stored under the name selector 13 loads, so both loaders run through every
  // case.
  store.Put("QVS817_ROM1_MFG", image);
  for (const Case& c : cases) {
    for (bool mfg : {false, true}) {
      std::vector<uint8_t> dest(c.destination, kUntouched);
      const uint32_t size = mfg ? LoadMfgImage(store, dest, c.offset, c.length, 13)
                                : LoadUpdateImage(store, dest, c.offset, c.length);
      // Both loaders return the whole image size, 64, whatever part was copied.
      EXPECT_EQ(size, 64u) << c.what;
      for (size_t i = 0; i < dest.size(); ++i) {
        const uint8_t want = i < c.copied ? image[c.copiedFrom + i] : kUntouched;
        ASSERT_EQ(dest[i], want) << c.what << (mfg ? " (mfg)" : "") << " at " << i;
      }
    }
  }
}

TEST(CarriedVersion, ReadFromTheUpdateImageHeader) {
  struct Case {
    const char* what;
    std::vector<uint8_t> version;  // bytes 25..28; empty: no update image
    const char* carried;
  };
  const Case cases[] = {
      {"binary digits", {1, 2, 0, 3}, "1.2.0.3"},
      {"ASCII digits", {'1', '2', '0', '9'}, "1.2.0.9"},
      {"two-digit fields", {12, 34, 56, 78}, "12.34.56.78"},
      {"no update image", {}, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    MemoryImageStore store;
    if (!c.version.empty()) {
      std::vector<uint8_t> image = Pattern(64);
      std::copy(c.version.begin(), c.version.end(), image.begin() + 25);
      store.Put(std::string(kUpdateImageName), image);
    }
    // Binary and ASCII digit bytes both print as plain digits; with no update image the version is
    // 0.0.0.0.
    EXPECT_EQ(VersionLine("qvfw", store),
              std::string("qvfw ") + kBuildVersionText + " (carries firmware " + c.carried + ")")
        << c.what;
  }
}

TEST(ImageLoaders, MissingImageReturnsZeroAndLeavesDestination) {
  MemoryImageStore store;
  store.Put("QVS812_ROM0_MFG", Pattern(16));
  std::vector<uint8_t> dest(32, kUntouched);
  EXPECT_EQ(LoadUpdateImage(store, dest, 0, 0), 0u);
  EXPECT_EQ(LoadMfgImage(store, dest, 0, 0, 2), 0u);  // selects QVS814_ROM0_MFG, not carried
  EXPECT_EQ(dest, std::vector<uint8_t>(32, kUntouched));
}

TEST(ImageLoaders, SelectorsNameTheCarriedImages) {
  struct Case {
    int selector;
    const char* name;
    const char* model;
  };
  // Each selector maps to one name, the model text at bytes 21..23 must agree with it, and no two
  // carried images may be equal.
  const Case selected[] = {
      {1, "QVS812_ROM0_MFG", "812"}, {2, "QVS814_ROM0_MFG", "814"},  {11, "QVS812_ROM1_MFG", "812"},
      {12, "QVS814_ROM1_MFG", "814"}, {13, "QVS817_ROM1_MFG", "817"}, {15, "QVS818_ROM1_MFG", "818"},
  };
  EmbeddedImageStore store;
  std::vector<std::vector<uint8_t>> seen;
  for (const Case& c : selected) {
    EXPECT_EQ(MfgImageName(c.selector), c.name);
    std::vector<uint8_t> image(65536);
    ASSERT_EQ(LoadMfgImage(store, image, 0, 0, c.selector), 65536u) << c.name;
    EXPECT_EQ(std::string(image.begin() + 21, image.begin() + 24), c.model) << c.name;
    for (const auto& other : seen) EXPECT_NE(other, image) << c.name << " repeats another image";
    seen.push_back(image);
  }
  // Selectors between and around the named ones load nothing and leave the destination untouched.
  for (int none : {0, 3, 10, 14, 16, 18, -1}) {
    std::vector<uint8_t> dest(8, kUntouched);
    EXPECT_EQ(LoadMfgImage(store, dest, 0, 0, none), 0u) << none;
    EXPECT_EQ(dest, std::vector<uint8_t>(8, kUntouched)) << none;
  }
}

// Reads the big-endian 32-bit word stored at byte at.
uint32_t Stored(const std::vector<uint8_t>& image, uint32_t at) {
  return (uint32_t{image[at]} << 24) | (uint32_t{image[at + 1]} << 16) | (uint32_t{image[at + 2]} << 8) | image[at + 3];
}

// Checksum over the bytes from from up to, but not including, to.
uint32_t Crc(const std::vector<uint8_t>& image, uint32_t from, uint32_t to) {
  return codec::ImageCrc(std::span<const uint8_t>(image.data() + from, to - from));
}

TEST(CarriedUpdateImage, HasTheLayoutTheUpdateReliesOn) {
  EmbeddedImageStore store;
  // The 16 spare bytes show that the loader copies exactly 262144 bytes and nothing beyond.
  std::vector<uint8_t> image(262144 + 16, kUntouched);
  ASSERT_EQ(LoadUpdateImage(store, image, 0, 0), 262144u);
  EXPECT_EQ(image[262144], kUntouched);  // nothing beyond the image
  image.resize(262144);

  EXPECT_EQ(std::string(image.begin() + 21, image.begin() + 24), "812");
  EXPECT_EQ(std::string(image.begin() + 25, image.begin() + 29), "1203");
  // The signature block the chip-type 15 image check reads.
  const std::vector<uint8_t> signature(image.begin() + 0xBFF0, image.begin() + 0xBFF7);
  EXPECT_EQ(signature, (std::vector<uint8_t>{0x55, 0xAA, 0xAA, 0x55, '8', '1', '2'}));
  // Each of the two 0x20000-byte banks stores two checksums: one at 0x7FC covering 0x400 up to it,
  // and one in the bank's last word covering everything before it.
  for (uint32_t bank : {0u, 0x20000u}) {
    EXPECT_EQ(Stored(image, bank + 0x7FC), Crc(image, bank + 0x400, bank + 0x7FC)) << bank;
    EXPECT_EQ(Stored(image, bank + 0x1FFFC), Crc(image, bank, bank + 0x1FFFC)) << bank;
  }
  // Built by the generator at build time, byte for byte what it makes now.
  EXPECT_EQ(image, tools::MakeUpdateImage("812", "1203"));
}

// The generator must give the same bytes for the same inputs and write the version text at 25..28;
// a two-character model and a version containing a letter both throw.
TEST(ImageGenerator, IsDeterministicAndVersionsDiffer) {
  const auto a = tools::MakeUpdateImage("812", "1201");
  EXPECT_EQ(a, tools::MakeUpdateImage("812", "1201"));
  EXPECT_NE(a, tools::MakeUpdateImage("812", "1203"));
  EXPECT_EQ(std::string(a.begin() + 25, a.begin() + 29), "1201");
  EXPECT_EQ(tools::StoredCrc(a, 0x1FFFC), Crc(a, 0, 0x1FFFC));
  EXPECT_THROW(tools::MakeUpdateImage("81", "1201"), std::invalid_argument);
  EXPECT_THROW(tools::MakeUpdateImage("812", "12x1"), std::invalid_argument);
}

}  // namespace
}  // namespace qvfw::app
