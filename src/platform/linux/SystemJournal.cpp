// The system journal through sd-journal: each entry one call of sd_journal_sendv, its fields as
// journald keeps them. Where journald does not run, or refuses an entry, the JSON-lines file
// takes it.
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/Journal.h"

namespace qvfw::platform {
namespace {

// journald's socket: where it is, the journal runs.
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

class SdJournal final : public Journal {
 public:
  SdJournal(const std::filesystem::path& fallback, std::string identifier)
      : identifier_(std::move(identifier)), fallback_(fallback, identifier_) {}

  bool Record(const JournalEntry& entry, std::string* why) override {
    std::vector<std::string> fields = {"MESSAGE_ID=" + entry.messageId, "PRIORITY=" + std::to_string(entry.priority),
                                       "SYSLOG_IDENTIFIER=" + identifier_, "MESSAGE=" + entry.message};
    for (const auto& [name, value] : entry.fields) fields.push_back(name + "=" + value);
    std::vector<iovec> parts;
    for (std::string& f : fields) parts.push_back({f.data(), f.size()});
    const int r = sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
    if (r >= 0) return true;
    // Kept all the same, where the machine's own journal could not take it.
    std::string fileWhy;
    if (fallback_.Record(entry, &fileWhy)) {
      if (why) *why = std::string("the system journal refused the entry (") + std::strerror(-r) + "); it went to " +
                      fallback_.Where();
      return true;
    }
    if (why) *why = std::string("the system journal refused the entry (") + std::strerror(-r) + "), and " + fileWhy;
    return false;
  }
  std::string Where() const override { return "the system journal"; }

 private:
  std::string identifier_;
  JsonLinesJournal fallback_;
};

}  // namespace

std::unique_ptr<Journal> OpenSystemJournal(const std::filesystem::path& fallback, const std::string& identifier) {
  if (::access(kJournalSocket, W_OK) == 0) return std::make_unique<SdJournal>(fallback, identifier);
  return std::make_unique<JsonLinesJournal>(fallback, identifier);
}

}  // namespace qvfw::platform
