/*
 * Turns a JournalEntry into one JSON object per line and appends it to a file, with a per-instance
 * mutex around each write. JournalJsonLine does the formatting. JsonLinesJournal::Record stamps
 * the current time, makes the parent folder and hands the bytes to AppendToFile. On Windows,
 * OpenSystemJournal always returns this file journal.
 */
#include "platform/Journal.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "platform/Files.h"

namespace qvfw::platform {
namespace {

// Quotes text as a JSON string, escaping quotes, backslashes and control characters; bytes of 0x80
// and above are copied unchanged.
void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;  // UTF-8 passes as it is
        }
    }
  }
  out += '"';
}

// Wall-clock microseconds since the Unix epoch, the unit __REALTIME_TIMESTAMP carries.
uint64_t NowUs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

std::string JournalJsonLine(const JournalEntry& entry, std::string_view identifier, uint64_t realtimeUs) {
  std::string line = "{";
  bool first = true;
  // Puts a separator before every pair but the first, so the object has no stray comma.
  auto field = [&](std::string_view name, std::string_view value) {
    if (!first) line += ", ";
    first = false;
    AppendJsonString(line, name);
    line += ": ";
    AppendJsonString(line, value);
  };
  field("__REALTIME_TIMESTAMP", std::to_string(realtimeUs));
  field("MESSAGE_ID", entry.messageId);
  field("PRIORITY", std::to_string(entry.priority));
  field("SYSLOG_IDENTIFIER", identifier);
  field("MESSAGE", entry.message);
  // Event fields follow the five standard ones in their own order; a name that repeats a standard
  // one is written twice, not merged.
  for (const auto& [name, value] : entry.fields) field(name, value);
  return line + "}\n";
}

bool JsonLinesJournal::Record(const JournalEntry& entry, std::string* why) {
  // Serializes calls on this instance only; other processes are not held off by this mutex.
  const std::lock_guard guard(mutex_);
  std::error_code ec;
  // Non-throwing overload whose error code is not looked at; only AppendToFile's result decides
  // what Record returns.
  std::filesystem::create_directories(file_.parent_path(), ec);
  const std::string line = JournalJsonLine(entry, identifier_, NowUs());
  const int error = AppendToFile(file_, {reinterpret_cast<const uint8_t*>(line.data()), line.size()}, 0600);
  // The nonzero result is read as an errno value and turned into text, after the file's path.
  if (error != 0 && why) *why = file_.string() + ": " + std::generic_category().message(error);
  return error == 0;
}

#if defined(_WIN32)
// The window platform keeps no journal of this kind: the file it is.
std::unique_ptr<Journal> OpenSystemJournal(const std::filesystem::path& fallback, const std::string& identifier) {
  return std::make_unique<JsonLinesJournal>(fallback, identifier);
}
#endif

}  // namespace qvfw::platform
