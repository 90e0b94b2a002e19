#pragma once
// The record of what the program did to the machine's devices, for whoever keeps its history: one
// entry per operation, as named fields. Where the system has a journal (systemd's), the entries go
// there, so that journalctl and any collector that reads the journal see them; elsewhere (the
// emulated machine, other systems) they are appended as JSON lines to a file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvfw::platform {

struct JournalEntry {
  std::string messageId;  // 32 hexadecimal digits naming the kind of event
  int priority = 6;       // as syslog counts: 3 an error, 4 a warning, 6 information
  std::string message;    // the event in one line, for people
  // The event's own fields: names of capital letters, digits and '_' (not first), any text as value.
  std::vector<std::pair<std::string, std::string>> fields;
};

class Journal {
 public:
  virtual ~Journal() = default;
  // Records the entry; false, with the reason in `why`, when it could not be kept anywhere.
  // Calls may come from several threads at once.
  virtual bool Record(const JournalEntry& entry, std::string* why) = 0;
  // Where the entries go, in words: "the system journal" or the file's path.
  virtual std::string Where() const = 0;
};

// The entry as one line of JSON: its fields with MESSAGE_ID, MESSAGE, PRIORITY,
// SYSLOG_IDENTIFIER and __REALTIME_TIMESTAMP (microseconds since 1970, as text), every value a
// string, as `journalctl -o json` prints an entry of the system journal. Ends with a newline.
std::string JournalJsonLine(const JournalEntry& entry, std::string_view identifier, uint64_t realtimeUs);

// Entries appended as JSON lines to `file`, whose folder is made when missing. The file is only
// ever appended to, whole lines at a time, under a lock shared with other processes; it is created
// readable by its owner alone and never written through a link; a line that cannot be written
// whole is taken back.
class JsonLinesJournal final : public Journal {
 public:
  JsonLinesJournal(std::filesystem::path file, std::string identifier)
      : file_(std::move(file)), identifier_(std::move(identifier)) {}
  bool Record(const JournalEntry& entry, std::string* why) override;
  std::string Where() const override { return file_.string(); }

 private:
  std::filesystem::path file_;
  std::string identifier_;
  std::mutex mutex_;
};

// The system journal where one runs (its socket is there), else `fallback`'s file. An entry the
// system journal refuses goes to the file too.
std::unique_ptr<Journal> OpenSystemJournal(const std::filesystem::path& fallback, const std::string& identifier);

}  // namespace qvfw::platform
