// Why a machine lists no supported device: each situation gives its own reason and remedy, the
// same on the command line and on the window's status line, with every disk seen for -v.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "app/DeviceList.h"
#include "app/NoDevice.h"
#include "app/Wiring.h"
#include "platform/Clock.h"
#include "sim/Machine.h"
#include "support/EmulatedRig.h"
#include "support/RecordingShell.h"

namespace qvfw::app {
namespace {

// The emulated machine as a host would see it where some pass-through nodes are missing (the
// disks behind them are not enumerated, only counted) or refuse this user.
class Gatekeeper final : public platform::PassThrough, public platform::DiskEnumerator {
 public:
  // Holds a reference to the machine, so the machine must outlive the gatekeeper; in the test it
  // does, because `gate` is declared after `machine` in the same loop body and is destroyed first.
  explicit Gatekeeper(sim::Machine& m) : m_(m) {}
  // Both sets are keyed by machine path strings, which the test fills from `CurrentPath`. Paths in
  // `denied` get EACCES from `Execute`. Paths in `withoutNode` are dropped from enumeration and
  // only counted.
  std::set<std::string> denied, withoutNode;

  // A denied path never reaches the machine: the result carries only `osError` set to EACCES, with
  // every other field left at its default. Any other path is forwarded unchanged.
  platform::ScsiResult Execute(std::string_view path, const platform::ScsiRequest& r) override {
    if (denied.count(std::string(path))) {
      platform::ScsiResult refused;
      refused.osError = EACCES;
      return refused;
    }
    return m_.Execute(path, r);
  }
  std::vector<platform::DiskInterface> EnumerateDisks() override {
    std::vector<platform::DiskInterface> disks = m_.EnumerateDisks();
    // Removing these disks from the list means the scan never sees them; they reach the messages
    // only through the count that `DisksWithoutPassThrough` reports.
    std::erase_if(disks, [&](const platform::DiskInterface& d) { return withoutNode.count(d.path) > 0; });
    return disks;
  }
  std::vector<platform::Volume> EnumerateVolumes() override { return m_.EnumerateVolumes(); }
  std::optional<platform::StorageDeviceNumber> GetStorageDeviceNumber(std::string_view path) override {
    return m_.GetStorageDeviceNumber(path);
  }
  // The count is the set's size, so `withoutNode {0, 1}` gives the "2 disks have no pass-through
  // node" wording.
  size_t DisksWithoutPassThrough() const override { return withoutNode.size(); }
  // Fixed remedy texts let the expected messages end with them exactly, e.g. "let me open
  // sim:usbstor:b0:1".
  std::string AccessRemedy(std::string_view path) const override { return "let me open " + std::string(path); }
  std::string PassThroughRemedy() const override { return "make the nodes"; }

 private:
  sim::Machine& m_;
};

TEST(NoDevice, EachSituationGivesItsReason) {
  struct Case {
    const char* what;
    std::vector<platform::Bus> bridges, plainDisks;
    std::set<size_t> denied, withoutNode;  // disks by their number in the machine
    NoDeviceCause cause;
    std::string message;  // what the command line says
    std::string line;     // the window's status line
    std::vector<std::string> seen;  // parts of the lines for -v, in order
  };
  using B = platform::Bus;
  // Disk numbers count bridges first, then plain disks, because bridges are added first below. In
  // the refused case, bridge {Uasp} is number 0 at sim:scsi:b0:1 and the plain disk is number 1 at
  // d1:1. In the last case, bridge 0 has no node and disk 1 answers, so the cause is NoBridge with
  // a clause added for the missing node.
  const Case cases[] = {
      {"nothing attached", {}, {}, {}, {}, NoDeviceCause::NoDisks,
       "No device found!!: no disk is attached over USB, UASP or IEEE 1394: attach the bridge with its disk and "
       "power it on",
       "No device found!! (no USB, UASP or 1394 disk)", {}},
      {"a disk on another bus only", {}, {B::Other}, {}, {}, NoDeviceCause::NoDisks,
       "No device found!!: no disk is attached over USB, UASP or IEEE 1394: attach the bridge with its disk and "
       "power it on",
       "No device found!! (no USB, UASP or 1394 disk)", {"(other bus): not on USB, UASP or IEEE 1394, not asked"}},
      {"no pass-through nodes", {B::Usb}, {B::Usb}, {}, {0, 1}, NoDeviceCause::NoPassThrough,
       "No device found!!: 2 disks have no pass-through node to send commands through: make the nodes",
       "No device found!! (disks without a pass-through node)", {"2 disks without a pass-through node, not asked"}},
      {"a node this user may not open", {B::Usb}, {}, {0}, {}, NoDeviceCause::NoAccess,
       "No device found!!: sim:usbstor:b0:1 may not be opened (permission denied): let me open sim:usbstor:b0:1",
       "No device found!! (no access to sim:usbstor:b0:1)",
       {"sim:usbstor:b0:1 (USB): may not be opened (permission denied)"}},
      {"refused and a plain disk: the refusal is what to mend", {B::Uasp}, {B::Usb}, {0}, {},
       NoDeviceCause::NoAccess,
       "No device found!!: sim:scsi:b0:1 may not be opened (permission denied): let me open sim:scsi:b0:1",
       "No device found!! (no access to sim:scsi:b0:1)",
       {"sim:scsi:b0:1 (UASP): may not be opened", "sim:usbstor:d1:1 (USB) \"WDC Elements 25A2\": answers, but is no"}},
      {"disks that answer, none a bridge", {}, {B::Usb, B::Ieee1394}, {}, {}, NoDeviceCause::NoBridge,
       "No device found!!: 2 disks answer, none of them a supported Qavion bridge: -v names them",
       "No device found!! (no Qavion bridge among 2 disks)",
       {"sim:usbstor:d0:1 (USB) \"WDC Elements 25A2\": answers, but is no Qavion bridge",
        "sim:sbp2:d1:1 (1394) \"WDC Elements 25A2\": answers, but is no Qavion bridge"}},
      {"a plain disk, and disks without nodes", {B::Usb}, {B::Usb}, {}, {0}, NoDeviceCause::NoBridge,
       "No device found!!: 1 disk answers, none of them a supported Qavion bridge; 1 disk more without a "
       "pass-through node: make the nodes",
       "No device found!! (no Qavion bridge among 1 disk)", {"d1:1 (USB)", "1 disk without a pass-through node"}},
  };
  // Each case builds its own clock, machine, gatekeeper and application, so no disk, refusal or
  // diagnostic carries over to the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::VirtualClock clock;
    sim::Machine machine(clock);
    // Every bridge gets the same family and flash; only its bus differs from case to case.
    for (platform::Bus bus : c.bridges) testing::AddBridgeTo(machine, sim::FamilyConfig(15), sim::FlashPreset("MXIC", 512), bus);
    for (platform::Bus bus : c.plainDisks) testing::AddPlainDiskTo(machine, bus);
    Gatekeeper gate(machine);
    // Paths are read only after every disk is added, so each number names the disk the case table
    // means.
    for (size_t d : c.denied) gate.denied.insert(machine.CurrentPath(d));
    for (size_t d : c.withoutNode) gate.withoutNode.insert(machine.CurrentPath(d));
    testing::RecordingShell shell;
    platform::CapturingDiagnostics diagnostics;
    WiringOptions wiring;
    wiring.diagnostics = &diagnostics;
    // The gatekeeper fills both the pass-through and the enumerator slots, so commands and disk
    // lists both pass its refusals and filtering. The machine and clock fill the remaining parts
    // directly.
    Application application(PlatformParts{&gate, &gate, &machine, &clock}, shell, wiring);
    AppContext& ctx = application.ctx();

    // Runs the same scan the window's refresh runs. Every case is built to find nothing, and the
    // ASSERT stops the case before the reason is asked of a scan that found a device.
    RefreshBtnClick(ctx);
    ASSERT_TRUE(ctx.scan.devices.empty());
    // The cause is derived from the scan result together with the disk list the application kept
    // from it.
    const NoDeviceReason why = WhyNoDevice(ctx.scan, ctx.disks);
    EXPECT_EQ(why.cause, c.cause);
    EXPECT_EQ(why.Message(), c.message);
    // The window: the same reason, briefly on its line and whole when the pointer rests there.
    EXPECT_EQ(ctx.form.devpnl.text, c.line);
    EXPECT_EQ(ctx.form.devpnl.hint, c.message);
    // What the scan saw, in the diagnostics (-v) as well.
    ASSERT_EQ(why.seen.size(), c.seen.size());
    for (size_t i = 0; i < c.seen.size(); ++i) {
      // This is a substring match, so an expected entry may be a fragment such as "d1:1 (USB)".
      EXPECT_NE(why.seen[i].find(c.seen[i]), std::string::npos) << why.seen[i];
      // Unlike the check above, this needs exact equality: each whole seen line must appear as one
      // of the diagnostics lines.
      EXPECT_NE(std::find(diagnostics.lines.begin(), diagnostics.lines.end(), why.seen[i]), diagnostics.lines.end());
    }
  }
}

}  // namespace
}  // namespace qvfw::app
