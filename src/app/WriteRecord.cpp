/*
 * Turns one write to a bridge into a journal entry and records it. A WriteWitness is made before
 * the write, and only the outermost witness on a context captures the path, chip, version and
 * serial beforehand. Done then adds the path afterwards, the version afterwards, a serial if none
 * was known and any kept identity file. It formats the entry with WriteEntry and records it,
 * warning through the shell when that fails. Nested witnesses, contexts without a journal and
 * writes that did not run record nothing.
 */
#include "app/WriteRecord.h"

#include <system_error>

#include "app/DeviceFacts.h"
#include "app/KeptIdentity.h"
#include "app/ProgramVersion.h"
#include "firmware/VersionDisplay.h"
#include "flash/Recovery.h"

namespace qvfw::app {
namespace {

// Success and AlreadyCurrent share one level, Failed has its own, and every other code shares a
// third.
int PriorityOf(OutcomeCode code) {
  switch (code) {
    case OutcomeCode::Success:
    case OutcomeCode::AlreadyCurrent: return 6;
    case OutcomeCode::Failed: return 3;
    default: return 4;
  }
}

// Filesystem errors are absorbed: a missing or unreadable path gives nullopt rather than throwing.
std::optional<std::filesystem::path> ExistingFile(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::is_regular_file(file, ec) ? std::optional(file) : std::nullopt;
}

}  // namespace

// An empty state directory falls back to the flash default, and the file name is always
// journal.jsonl.
std::filesystem::path JournalFile(const std::filesystem::path& stateDirectory) {
  return (stateDirectory.empty() ? flash::DefaultStateDirectory() : stateDirectory) / "journal.jsonl";
}

// Each kind has its own fixed id; a value outside the enum gives an empty view.
std::string_view WriteMessageId(WriteKind kind) {
  switch (kind) {
    case WriteKind::Update: return "b2671dbde3ac407bb3d2bcae9b70caa2";
    case WriteKind::Recover: return "a0d5808aebc5462d8e4b165a00c54c3c";
    case WriteKind::Erase: return "d7d1370771fe4098a34256e5bf30cdb7";
    case WriteKind::Program: return "d39a28c11e764e4ebfdca145dfc48a9f";
    case WriteKind::BankRepair: return "7666d2d636a74d79a9bdd91d726e7402";
  }
  return {};
}

std::string_view WriteKindName(WriteKind kind) {
  switch (kind) {
    case WriteKind::Update: return "update";
    case WriteKind::Recover: return "recover";
    case WriteKind::Erase: return "erase";
    case WriteKind::Program: return "program";
    case WriteKind::BankRepair: return "bank-repair";
  }
  return {};
}

platform::JournalEntry WriteEntry(const WriteFacts& f) {
  platform::JournalEntry e;
  e.messageId = std::string(WriteMessageId(f.kind));
  e.priority = PriorityOf(f.outcome.code);
  const std::string before = firmware::PlainVersion(f.versionBefore);
  const std::string after = firmware::PlainVersion(f.versionAfter);
  // Trailing CR and LF are stripped so the status field stays on one line.
  std::string status = f.outcome.statusText;
  while (!status.empty() && (status.back() == '\r' || status.back() == '\n')) status.pop_back();

  // "update of /dev/sg3 (serial QV812A0001234, QVS812 Series), firmware 1.2.0.1 -> 1.2.0.3: success"
  std::string& m = e.message;
  m = std::string(WriteKindName(f.kind)) + " of " + f.path + " (";
  if (f.serial && !f.serial->empty()) m += "serial " + *f.serial + ", ";
  m += f.chipName + ")";
  if (!f.image.empty()) m += " with " + f.image;
  if (!before.empty() || !after.empty())
    m += ", firmware " + (before.empty() ? std::string("unknown") : before) + " -> " + (after.empty() ? "unknown" : after);
  m += ": " + std::string(OutcomeCodeName(f.outcome.code));
  if (!f.outcome.reason.empty()) m += ": " + f.outcome.reason;

  // Fields with empty values are left out of the entry altogether.
  auto field = [&](const char* name, const std::string& value) {
    if (!value.empty()) e.fields.emplace_back(name, value);
  };
  field("QVFW_OPERATION", std::string(WriteKindName(f.kind)));
  field("QVFW_DEVICE_PATH", f.path);
  // The later path is recorded only when the bridge came back somewhere else.
  if (f.pathAfter != f.path) field("QVFW_DEVICE_PATH_AFTER", f.pathAfter);
  field("QVFW_SERIAL", f.serial.value_or(""));
  field("QVFW_CHIP", f.chipName);
  field("QVFW_CHIP_TYPE", std::to_string(chips::Code(f.chip.type)));
  field("QVFW_CHIP_REVISION", std::to_string(f.chip.revision));
  field("QVFW_VERSION_BEFORE", before);
  field("QVFW_VERSION_AFTER", after);
  field("QVFW_OUTCOME", std::string(OutcomeCodeName(f.outcome.code)));
  field("QVFW_STATUS", status);
  field("QVFW_REASON", f.outcome.reason);
  field("QVFW_IMAGE", f.image);
  field("QVFW_RECOVERY_FILE", f.recoveryFile);
  field("QVFW_IDENTITY_FILE", f.identityFile);
  field("QVFW_TOOL_VERSION", kBuildVersionText);
  return e;
}

// witnessing rises for every witness, including those that return early, and the destructor lowers
// it. Because the increment is postfix, only the first witness on the context sees zero and
// becomes outermost.
WriteWitness::WriteWitness(AppContext& ctx, WriteKind kind, size_t record)
    : ctx_(ctx), outermost_(ctx.witnessing++ == 0), kind_(kind), record_(record) {
  // Each early return leaves path_ empty, and an empty path_ makes Done record nothing. This also
  // means record_ was in range whenever Done indexes the table.
  if (!outermost_ || !ctx.journal || record >= ctx.state.DeviceTable.size()) return;
  path_ = std::string(ctx.state.DeviceTable[record].Path.View());
  chip_ = chips::ChipId{chips::ChipTypeOf(ctx.state.CurrentChipType), static_cast<uint8_t>(ctx.state.ChipRevision)};
  chipName_ = std::string(chips::Family(chip_.type).name);
  // The facts the last check found, when they are this device's.
  if (ctx.facts && ctx.facts->device.path == path_) {
    chip_ = ctx.facts->device.chip;
    chipName_ = ctx.facts->chipText;
    versionBefore_ = ctx.facts->FirmwareText();
    serial_ = ctx.facts->serial;
  }
}

WriteWitness::~WriteWitness() { --ctx_.witnessing; }

// Returns the outcome it was given unchanged, so a caller can return through it.
const Outcome& WriteWitness::Done(const Outcome& outcome, bool ran, const WriteEnd& end) {
  if (!ctx_.journal || !ran || path_.empty()) return outcome;
  WriteFacts f;
  f.kind = kind_;
  f.path = path_;
  f.pathAfter = std::string(ctx_.state.DeviceTable[record_].Path.View());
  f.chip = chip_;
  f.chipName = chipName_;
  f.versionBefore = versionBefore_;
  f.outcome = outcome;
  f.image = end.image;
  f.recoveryFile = end.recoveryFile;
  const bool rewrite = kind_ == WriteKind::Update || kind_ == WriteKind::Recover;
  // The bridge runs the carried firmware once an update or a recovery has passed (both check it);
  // anything else written runs only from the bridge's next start.
  if (rewrite && outcome.code == OutcomeCode::Success) {
    if (end.image.empty()) {
      f.versionAfter = CarriedVersionText(ctx_);
    } else {
      // An image of the user's runs what it holds: asked of the bridge where it came back.
      const firmware::VersionRead v =
          firmware::ReadVersionText(device::Device(ctx_.transport, f.pathAfter.empty() ? f.path : f.pathAfter), chip_.type);
      // A failed read leaves the version empty, shown as unknown. It also clears the transport
      // failure so the next operation does not report it.
      if (v.kind == firmware::VersionRead::Kind::Ok) f.versionAfter = v.text;
      else ctx_.transport.ClearFailure();
    }
  }
  // The serial number, when the facts had none: asked of the bridge where it is now. A failed
  // question leaves no failure behind for the next operation to report.
  f.serial = serial_;
  if (!f.serial) {
    f.serial = ReadSerialNumber(device::Device(ctx_.transport, f.pathAfter.empty() ? f.path : f.pathAfter));
    if (!f.serial) ctx_.transport.ClearFailure();
  }
  // For a failed rewrite, the kept identity is looked for under the serial first, then under an
  // empty serial.
  if (rewrite && !outcome.Succeeded()) {
    auto kept = ExistingFile(KeptIdentityPath(ctx_, f.serial.value_or(""), f.path));
    if (!kept) kept = ExistingFile(KeptIdentityPath(ctx_, "", f.path));
    if (kept) f.identityFile = kept->string();
  }

  const platform::JournalEntry entry = WriteEntry(f);
  std::string why;
  if (!ctx_.journal->Record(entry, &why)) {
    ctx_.shell.MessageBox("Warning", "The record of this write could not be kept: " + why, MessageIcon::Warning);
  } else {
    // A successful Record may still fill why with a note, which is appended to the diagnostics
    // line.
    ctx_.diagnostics.Line("journal: " + entry.message + " (recorded in " + ctx_.journal->Where() +
                          (why.empty() ? ")" : "; " + why + ")"));
  }
  return outcome;
}

}  // namespace qvfw::app
