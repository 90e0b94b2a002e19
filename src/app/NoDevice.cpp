/*
 * Turns a scan's access report into one NoDeviceReason. It writes a "seen" line per disk, then
 * picks a single cause in a fixed order: permission denied, then disks that answered, then disks
 * without a pass-through node, then open failures, else no disks. Remedies that need the machine's
 * disks come from the optional DiskEnumerator; without one they stay empty, or the platform's own
 * words fill in. Message and StatusLine then format the result for the command line and the
 * window.
 */
#include "app/NoDevice.h"

#include <algorithm>

#include "platform/OsError.h"

namespace qvfw::app {
namespace {

using State = device::SeenDisk::State;

const char* BusWord(platform::Bus bus) {
  switch (bus) {
    case platform::Bus::Usb: return "USB";
    case platform::Bus::Uasp: return "UASP";
    case platform::Bus::Ieee1394: return "1394";
    case platform::Bus::Other: return "other bus";
  }
  // Reached only for a value outside the listed enumerators.
  return "other bus";
}

// Disks(1) gives "1 disk", Disks(3) gives "3 disks" and Disks(0) gives "0 disks".
std::string Disks(size_t n) { return n == 1 ? "1 disk" : std::to_string(n) + " disks"; }

std::string SeenLine(const device::SeenDisk& d) {
  std::string line = "seen: " + d.path + " (" + BusWord(d.bus) + ")";
  if (!d.name.empty()) line += " \"" + d.name + "\"";
  switch (d.state) {
    case State::OtherBus: return line + ": not on USB, UASP or IEEE 1394, not asked";
    case State::NoAccess: return line + ": may not be opened (permission denied)";
    case State::NotOpened: return line + ": could not be opened: " + d.detail;
    case State::NotABridge: return line + ": answers, but is no Qavion bridge";
    case State::Admitted: return line + ": a Qavion bridge";
    case State::Unsupported: return line + ": a Qavion bridge of a chip this program does not know";
  }
  return line;
}

// Counts the seen disks whose state is any of the given states.
size_t Count(const device::AccessReport& a, std::initializer_list<State> states) {
  return static_cast<size_t>(std::count_if(a.seen.begin(), a.seen.end(), [&](const device::SeenDisk& d) {
    return std::find(states.begin(), states.end(), d.state) != states.end();
  }));
}

// The pointer points into a.seen, so it is valid only while the report lives; it is null when no
// disk has the state.
const device::SeenDisk* First(const device::AccessReport& a, State state) {
  for (const auto& d : a.seen)
    if (d.state == state) return &d;
  return nullptr;
}

}  // namespace

std::string_view NoDeviceCauseName(NoDeviceCause cause) {
  switch (cause) {
    case NoDeviceCause::NoDisks: return "noDisks";
    case NoDeviceCause::NoPassThrough: return "noPassThrough";
    case NoDeviceCause::NoAccess: return "noAccess";
    case NoDeviceCause::NotOpened: return "notOpened";
    case NoDeviceCause::NoBridge: return "noBridge";
  }
  return "noDisks";
}

// With an empty remedy the text ends after the reason, with no trailing ": ".
std::string NoDeviceReason::Message() const {
  return "No device found!!: " + reason + (remedy.empty() ? "" : ": " + remedy);
}

std::string NoDeviceReason::StatusLine() const { return "No device found!! (" + briefly + ")"; }

NoDeviceReason WhyNoDevice(const ScanResult& scan, const platform::DiskEnumerator* disks) {
  const device::AccessReport& a = scan.access;
  NoDeviceReason r;
  for (const auto& d : a.seen) r.seen.push_back(SeenLine(d));
  if (a.withoutNode) r.seen.push_back("seen: " + Disks(a.withoutNode) + " without a pass-through node, not asked");
  // Admitted and Unsupported disks count as answering, alongside NotABridge.
  const size_t answered = Count(a, {State::NotABridge, State::Unsupported, State::Admitted});
  const size_t notOpened = Count(a, {State::NotOpened});
  const std::string passThroughRemedy = disks ? disks->PassThroughRemedy() : std::string();

  // A denied disk decides the cause even when other disks answered or lacked a node.
  if (const device::SeenDisk* denied = First(a, State::NoAccess)) {
    r.cause = NoDeviceCause::NoAccess;
    // The count comes from a.permissionDenied, not from the seen list; with 3 and a first path
    // /dev/sg2 this reads "3 disks, /dev/sg2 the first,".
    const std::string which = a.permissionDenied == 1 ? denied->path
                                                      : Disks(a.permissionDenied) + ", " + denied->path + " the first,";
    r.remedy = disks ? disks->AccessRemedy(denied->path) : std::string();
    // Where the machine's disks say nothing more, the platform's own words.
    r.reason = r.remedy.empty() ? which + " " + std::string(platform::AccessRemedy())
                                : which + " may not be opened (permission denied)";
    r.briefly = "no access to " + denied->path;
  } else if (answered) {
    r.cause = NoDeviceCause::NoBridge;
    r.reason = (answered == 1 ? std::string("1 disk answers") : Disks(answered) + " answer") +
               ", none of them a supported Qavion bridge";
    r.remedy = "-v names them";
    // The disks without a node are mentioned too, and the platform's pass-through remedy replaces
    // "-v names them" only when it says something.
    if (a.withoutNode) {
      r.reason += "; " + Disks(a.withoutNode) + " more without a pass-through node";
      if (!passThroughRemedy.empty()) r.remedy = passThroughRemedy;
    }
    r.briefly = "no Qavion bridge among " + Disks(answered);
  } else if (a.withoutNode) {
    r.cause = NoDeviceCause::NoPassThrough;
    r.reason = (a.withoutNode == 1 ? std::string("1 disk has") : Disks(a.withoutNode) + " have") +
               " no pass-through node to send commands through";
    r.remedy = passThroughRemedy;
    r.briefly = "disks without a pass-through node";
  } else if (notOpened) {
    // Not null: notOpened is nonzero only when some seen disk is in the NotOpened state.
    const device::SeenDisk* first = First(a, State::NotOpened);
    r.cause = NoDeviceCause::NotOpened;
    r.reason = first->path + " could not be opened: " + first->detail;
    r.remedy = "plug the bridge in again";
    r.briefly = first->path + " could not be opened";
  } else {
    r.cause = NoDeviceCause::NoDisks;
    r.reason = "no disk is attached over USB, UASP or IEEE 1394";
    r.remedy = "attach the bridge with its disk and power it on";
    r.briefly = "no USB, UASP or 1394 disk";
  }
  return r;
}

}  // namespace qvfw::app
