#pragma once
// Why a scan of the machine lists no supported device, and what to do about it: the command line
// and the window tell the same reason.

#include <string>
#include <string_view>
#include <vector>

#include "app/DeviceFacts.h"
#include "platform/Disks.h"

namespace qvfw::app {

enum class NoDeviceCause {
  NoDisks,        // no disk on USB, UASP or IEEE 1394 at all
  NoPassThrough,  // disks without the pass-through node commands go through (Linux: the sg module)
  NoAccess,       // pass-through nodes this user may not open (the udev rule or the group)
  NotOpened,      // pass-through nodes that could not be opened for another reason
  NoBridge,       // disks that answer, but none of them a supported Qavion bridge
};

// "noDisks", "noPassThrough", "noAccess", "notOpened", "noBridge".
std::string_view NoDeviceCauseName(NoDeviceCause cause);

struct NoDeviceReason {
  NoDeviceCause cause = NoDeviceCause::NoDisks;
  std::string reason;              // what stood in the way
  std::string remedy;              // what to do; empty when there is nothing to add
  std::string briefly;             // the reason in a few words, for the window's status line
  std::vector<std::string> seen;   // a line per disk the scan looked at, for -v

  // "No device found!!: <reason>: <remedy>", for the command line.
  std::string Message() const;
  // "No device found!! (<in a few words>)", for the window's status line.
  std::string StatusLine() const;
};

// The reason, from what the scan saw and what the machine's platform advises.
NoDeviceReason WhyNoDevice(const ScanResult& scan, const platform::DiskEnumerator* disks);

}  // namespace qvfw::app
