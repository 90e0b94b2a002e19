/*
 * Builds the Machine a front end runs on from a MachineChoice: this computer's own platform, an
 * emulated machine (built in or kept in a folder), or a recording played back, optionally wrapped
 * in a machine that records it. Each concrete machine fills the protected parts_ with pointers to
 * its pass-through, disks, monitor and clock. These point into its own members, so they live
 * exactly as long as the machine does. RecordingMachine forwards every query to the machine it
 * wraps and puts its recorder between the caller and that machine's parts. Open rejects a missing
 * folder and conflicting options before anything is constructed.
 */
#include "frontend/Machines.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

#include "platform/Anonymise.h"
#include "platform/Files.h"
#include "platform/Native.h"
#include "platform/ProcessLock.h"
#include "platform/SessionRecorder.h"
#include "sim/Scenario.h"

namespace qvfw::frontend {
namespace {

class NativeMachine final : public Machine {
 public:
  NativeMachine(platform::Diagnostics& diag, bool monitor) : native_(platform::MakeNativePlatform(diag, monitor)) {
    // parts_ keeps raw pointers into native_ and clock_, valid only while this machine exists.
    parts_ = {native_.passThrough.get(), native_.disks.get(), native_.monitor.get(), &clock_};
  }
  std::filesystem::path LockDirectory() const override { return native_.lockDirectory; }
  const char* Kind() const override { return "native"; }
  std::unique_ptr<platform::Journal> OpenJournal(const std::filesystem::path& file,
                                                 const std::string& identifier) const override {
    return platform::OpenSystemJournal(file, identifier);
  }

 private:
  platform::SteadyClock clock_;
  platform::NativePlatform native_;
};

class EmulatedMachine final : public Machine {
 public:
  // Members initialise in declaration order (dir_, clock_, lock_, machine_), not in the order
  // written here. So the clock exists before LockFolder waits on it, and the folder is locked and
  // cleared of stale temporaries before sim::EmulatedMachine::Open reads it. Destruction runs the
  // other way, so the machine goes before the lock is released. Reordering the fields breaks this.
  explicit EmulatedMachine(const std::filesystem::path& dir)
      : dir_(dir), lock_(LockFolder(dir, clock_)), machine_(sim::EmulatedMachine::Open(dir, clock_)) {
    sim::Machine& m = machine_->machine();
    // The one sim::Machine answers as pass-through, disks and monitor at once.
    parts_ = {&m, &m, &m, &clock_};
  }
  platform::VirtualClock* virtualClock() override { return &clock_; }
  void Save() override { machine_->Save(); }
  // The built-in machine (empty dir_) returns the empty path, which means the user's state
  // directory.
  std::filesystem::path StateDirectory() const override { return dir_.empty() ? dir_ : dir_ / "state"; }
  std::filesystem::path LockDirectory() const override { return dir_; }
  const char* Kind() const override { return "emulated"; }
  std::unique_ptr<platform::Journal> OpenJournal(const std::filesystem::path& file,
                                                 const std::string& identifier) const override {
    return std::make_unique<platform::JsonLinesJournal>(file, identifier);
  }

 private:
  static std::unique_ptr<platform::ProcessLock> LockFolder(const std::filesystem::path& dir, platform::Clock& clock) {
    // The built-in machine has no folder, so lock_ stays null and nothing is locked.
    if (dir.empty()) return nullptr;
    std::error_code ec;
    // The error code is not checked; the lock attempt below runs either way.
    std::filesystem::create_directories(dir, ec);
    platform::ProcessLock::Refusal refusal;
    auto lock = platform::ProcessLock::Acquire(dir / "machine.lock", "the machine in " + dir.string(), clock,
                                               platform::kLockWaitMs, &refusal);
    if (!lock) {
      // A busy folder gets its own exception type, so callers can tell another process holding it
      // from any other failure.
      if (refusal.busy) throw MachineBusy(refusal.message);
      throw std::runtime_error(refusal.message);
    }
    // Runs only once the lock is held.
    platform::RemoveStaleTemporaries(dir, "");
    return lock;
  }

  std::filesystem::path dir_;
  platform::VirtualClock clock_;
  std::unique_ptr<platform::ProcessLock> lock_;
  std::unique_ptr<sim::EmulatedMachine> machine_;
};

// Another machine, with everything said to it and answered by it kept, written to the file when
// the run ends (or, without an exit code, when the machine is dropped before that).
class RecordingMachine final : public Machine {
 public:
  // 64 << 20 = 67,108,864 bytes. An input that is larger, missing or not a regular file is left
  // out of the recording without an error (see the check below).
  static constexpr uint64_t kMaxInputBytes = uint64_t{64} << 20;

  // inner_ is declared before lanes_ and recorder_, so it is already set when they read
  // inner_->parts().
  RecordingMachine(std::unique_ptr<Machine> inner, const MachineChoice& choice)
      : inner_(std::move(inner)),
        choice_(choice),
        lanes_(*inner_->parts().clock),
        recorder_(*inner_->parts().passThrough, inner_->parts().disks, inner_->parts().monitor, lanes_) {
    const app::PlatformParts& p = inner_->parts();
    // The disk and monitor slots go through the recorder only when the wrapped machine has them; a
    // null slot stays null.
    parts_ = {&recorder_, p.disks ? &recorder_ : nullptr, p.monitor ? &recorder_ : nullptr, &lanes_};
    for (const MachineChoice::Input& input : choice.inputs) {
      platform::FileRead read = platform::ReadRegularFile(input.file, kMaxInputBytes);
      if (read.ok()) inputs_.push_back({input.path, std::move(read.bytes)});
    }
  }
  // Without a prior Finish, the recording is written with no exit code. A destructor must not
  // throw, so any failure is swallowed.
  ~RecordingMachine() override {
    if (finished_) return;
    try {
      Write(std::nullopt);
    } catch (...) {  // a program ending on an exception ends without its recording
    }
  }
  platform::VirtualClock* virtualClock() override { return inner_->virtualClock(); }
  void Save() override { inner_->Save(); }
  std::filesystem::path StateDirectory() const override { return inner_->StateDirectory(); }
  std::filesystem::path LockDirectory() const override { return inner_->LockDirectory(); }
  const char* Kind() const override { return inner_->Kind(); }
  std::unique_ptr<platform::Journal> OpenJournal(const std::filesystem::path& file,
                                                 const std::string& identifier) const override {
    return inner_->OpenJournal(file, identifier);
  }
  std::optional<std::string> Finish(int exitCode) override {
    // Set before writing, so the destructor never writes a second time, even when Write throws.
    finished_ = true;
    return Write(exitCode);
  }

 private:
  std::optional<std::string> Write(std::optional<int> exitCode) {
    platform::SessionRecording rec;
    rec.program = choice_.program;
    rec.frontEnd = choice_.frontEnd;
    rec.args = choice_.args;
    rec.inputs = inputs_;
    rec.machine = inner_->Kind();
    // A replay reads this flag to decide whether it takes device locks.
    rec.lockedDevices = !inner_->LockDirectory().empty();
    rec.calls = recorder_.Calls();
    rec.exitCode = exitCode;
    // Runs on the copy about to be saved, after the inputs and calls are in it.
    if (choice_.recordAnonymous) platform::AnonymiseRecording(rec);
    // SaveRecording returns an errno value, which strerror turns into the reason text.
    if (const int error = platform::SaveRecording(choice_.record, rec); error != 0)
      return "the recording could not be written to " + choice_.record.string() + ": " + std::strerror(error);
    return std::nullopt;
  }

  std::unique_ptr<Machine> inner_;
  MachineChoice choice_;
  platform::LaneClock lanes_;
  platform::SessionRecorder recorder_;
  std::vector<platform::RecordedInput> inputs_;
  bool finished_ = false;
};

// A folder of its own for what a replayed run keeps (identities, recovery copies, device locks),
// removed at the end: a replay never touches the user's state.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    // Up to 16 random names are tried. create_directory returns false for a name that already
    // exists, so a collision just moves on to the next try.
    for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
      const std::filesystem::path candidate = base / ("qvfw-replay-" + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec) && !ec) path_ = candidate;
    }
    if (path_.empty()) throw std::runtime_error("no folder could be made for the replayed run's state");
    std::error_code ec;
    // Limits the folder to its owner; a failure here is ignored.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  }
  ~ScratchFolder() {
    std::error_code ec;
    // path_ is never empty here, because the constructor throws before leaving it empty.
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A recording played back: it answers as recorded, on a virtual clock that follows the
// recording's time.
class ReplayMachine final : public Machine {
 public:
  // clock_ is declared before lanes_, which wraps it. LoadRecording throws for a recording that
  // cannot be read, so no ReplayMachine exists without one. state_ is made last.
  explicit ReplayMachine(const MachineChoice& choice)
      : lanes_(clock_),
        replayer_(platform::LoadRecording(choice.replay), lanes_, platform::ReplayOptions{choice.replayRelaxed}),
        args_(choice.args) {
    parts_ = {&replayer_, &replayer_, &replayer_, &lanes_};
  }
  platform::VirtualClock* virtualClock() override { return &clock_; }
  std::filesystem::path StateDirectory() const override { return state_.path(); }
  // Devices are locked where the recorded run locked them (which asks for their numbers).
  std::filesystem::path LockDirectory() const override {
    // An empty path means no device locks are taken, just as in a run recorded without them.
    return replayer_.recording().lockedDevices ? state_.path() : std::filesystem::path();
  }
  const char* Kind() const override { return "replay"; }
  // A replay writes no bridge: what it would record goes to the file of its own state folder.
  std::unique_ptr<platform::Journal> OpenJournal(const std::filesystem::path& file,
                                                 const std::string& identifier) const override {
    return std::make_unique<platform::JsonLinesJournal>(file, identifier);
  }
  std::optional<std::string> Difference() const override { return WithCommand(replayer_.Difference()); }
  std::optional<std::string> Finish(int exitCode) override { return WithCommand(replayer_.Finish(exitCode)); }

 private:
  // A replay of another command than the one recorded differs at once; the report says so.
  std::optional<std::string> WithCommand(std::optional<std::string> difference) const {
    const std::vector<std::string>& recorded = replayer_.recording().args;
    // The note is added only when there is already a difference and the commands differ; matching
    // commands return the difference unchanged.
    if (!difference || recorded == args_) return difference;
    auto words = [](const std::vector<std::string>& args) {
      std::string text;
      for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
      return text.empty() ? std::string("no command") : "\"" + text + "\"";
    };
    // For example, recorded {"update","E"} against a run of {"list"} appends: (the recording was
    // made by "update E"; this run is "list").
    return *difference + "\n  (the recording was made by " + words(recorded) + "; this run is " + words(args_) + ")";
  }

  platform::VirtualClock clock_;
  platform::LaneClock lanes_;
  platform::SessionReplayer replayer_;
  std::vector<std::string> args_;
  ScratchFolder state_;
};

}  // namespace

// Wraps the older parameters in a MachineChoice with no record or replay, then opens it the
// general way.
std::unique_ptr<Machine> Machine::Open(const std::optional<std::filesystem::path>& sim, platform::Diagnostics& diag,
                                       bool nativeMonitor) {
  MachineChoice choice;
  choice.sim = sim;
  choice.nativeMonitor = nativeMonitor;
  return Open(choice, diag);
}

std::unique_ptr<Machine> Machine::Open(const MachineChoice& choice, platform::Diagnostics& diag) {
  const auto& sim = choice.sim;
  // Only a named folder is checked. An empty path means the built-in machine, and with makeFolder
  // a missing folder is made later.
  if (sim && !sim->empty() && !choice.makeFolder) {
    std::error_code ec;
    const auto status = std::filesystem::status(*sim, ec);
    // A status that could not be read counts as not existing, so it is reported as ENOENT.
    if (!std::filesystem::exists(status)) {
      throw std::runtime_error(sim->string() + ": " + std::generic_category().message(ENOENT) +
                               " (--new-machine makes the folder with a new emulated machine in it)");
    }
    if (!std::filesystem::is_directory(status))
      throw std::runtime_error(sim->string() + ": " + std::generic_category().message(ENOTDIR));
  }
  std::unique_ptr<Machine> machine;
  if (!choice.replay.empty()) {
    // Any sim, including the empty path of the built-in machine, conflicts with a replay.
    if (choice.sim) throw std::invalid_argument("--replay plays a recording back as the machine; it takes no --sim");
    if (!choice.record.empty()) throw std::invalid_argument("a replay cannot be recorded again (--record with --replay)");
    machine = std::make_unique<ReplayMachine>(choice);
  } else if (choice.sim) {
    machine = std::make_unique<EmulatedMachine>(*choice.sim);
  } else {
    machine = std::make_unique<NativeMachine>(diag, choice.nativeMonitor);
  }
  // The recorder wraps whichever machine was chosen, after that machine is fully set up.
  if (!choice.record.empty()) machine = std::make_unique<RecordingMachine>(std::move(machine), choice);
  return machine;
}

}  // namespace qvfw::frontend
