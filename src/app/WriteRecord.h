#pragma once
// The record each operation that writes a bridge leaves in the machine's journal: the update, the
// recovery, erase, program and the dual-bank repair. The operations' entry points, where their
// outcomes are made for the front ends, take a witness before they start and hand it the outcome
// when they end; the witness sends one entry to the context's journal (none: no record is kept).
//
// An entry has a fixed message id per kind of operation and the fields QVFW_OPERATION,
// QVFW_DEVICE_PATH (and QVFW_DEVICE_PATH_AFTER where a restart moved it), QVFW_SERIAL, QVFW_CHIP,
// QVFW_CHIP_TYPE, QVFW_CHIP_REVISION, QVFW_VERSION_BEFORE, QVFW_VERSION_AFTER, QVFW_OUTCOME,
// QVFW_STATUS, QVFW_REASON, QVFW_IMAGE, QVFW_RECOVERY_FILE, QVFW_IDENTITY_FILE and
// QVFW_TOOL_VERSION, each present when known. Versions are written in the one form
// (firmware::PlainVersion).

#include <optional>
#include <string>
#include <string_view>

#include "app/AppContext.h"
#include "app/Outcome.h"
#include "platform/Journal.h"

namespace qvfw::app {

enum class WriteKind { Update, Recover, Erase, Program, BankRepair };

// The message id of each kind of operation ("journalctl MESSAGE_ID=..." finds them all).
std::string_view WriteMessageId(WriteKind kind);
// "update", "recover", "erase", "program", "bank-repair".
std::string_view WriteKindName(WriteKind kind);

// What an operation's end adds to what the witness saw before it.
struct WriteEnd {
  std::string image;         // the file programmed
  std::string recoveryFile;  // the copy of the flash kept before it changed
};

class WriteWitness {
 public:
  // Notes the device of table record `record` as it is before the operation: its path, chip,
  // version and serial number (read now when the facts do not have it, and a journal is kept).
  // A witness within another's operation stays silent: the operation leaves one record.
  WriteWitness(AppContext& ctx, WriteKind kind, size_t record);
  ~WriteWitness();
  WriteWitness(const WriteWitness&) = delete;
  WriteWitness& operator=(const WriteWitness&) = delete;
  // Sends the entry when `ran` (the operation went beyond its refusals) and returns `outcome`.
  const Outcome& Done(const Outcome& outcome, bool ran, const WriteEnd& end = {});

 private:
  AppContext& ctx_;
  bool outermost_;
  WriteKind kind_;
  size_t record_;
  std::string path_;
  std::optional<std::string> serial_;
  chips::ChipId chip_;
  std::string chipName_;
  std::string versionBefore_;
};

// The entry itself, for what the witness would send (tests read it back).
struct WriteFacts {
  WriteKind kind = WriteKind::Update;
  std::string path, pathAfter;
  std::optional<std::string> serial;
  chips::ChipId chip;
  std::string chipName;
  std::string versionBefore, versionAfter;  // as the window shows them; "" when not known
  Outcome outcome;
  std::string image, recoveryFile, identityFile;
};
platform::JournalEntry WriteEntry(const WriteFacts& facts);

// Where the record goes where the system keeps no journal: "journal.jsonl" in the state directory
// (`stateDirectory`, or the user's when empty).
std::filesystem::path JournalFile(const std::filesystem::path& stateDirectory);

}  // namespace qvfw::app
