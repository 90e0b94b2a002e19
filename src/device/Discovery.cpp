/*
 * Decides which enumerated disks are bridges by asking each one. EnumerateBridgeDevices filters by
 * bus and sends IsBridgeByInquiry, then ProbeVendorCommands only when the INQUIRY did not admit
 * and the node could be opened. It keeps both answers in each disk's ProbeAnswers and records
 * every disk's outcome in an optional AccessReport. FindDriveLetters maps a device to its volumes
 * by matching storage device numbers, and DriveLettersText renders that list.
 */
#include "device/Discovery.h"

#include <array>

#include "device/Commands.h"

namespace qvfw::device {

bool IsBridgeByInquiry(const Device& dev, ProbeAnswers* answers) {
  std::array<uint8_t, 40> reply{};
  const bool ok = Inquiry(dev, reply);
  if (answers) {
    answers->inquiryOk = ok;
    answers->inquiry = reply;
  }
  // Admission needs a successful INQUIRY with 'q' at byte 36 and '7' or '8' at byte 37; a failed
  // request never admits, whatever the reply holds.
  return ok && reply[36] == 'q' && (reply[37] == '7' || reply[37] == '8');
}

bool ProbeVendorCommands(const Device& dev, std::span<uint8_t> reply) {
  static constexpr std::array<uint8_t, 12> kProbe = {0xDF, 0x10, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0xFF};
  // The reply's own size is the requested length; the result says only whether the pass-through
  // succeeded, not what came back.
  return dev.transport().PassThroughIn(dev.path(), kProbe, reply.data(), static_cast<uint32_t>(reply.size()),
                                       nullptr);
}

std::string InquiryName(const std::array<uint8_t, 40>& inquiry) {
  std::string name;
  // Bytes 8..31 are kept with each non-printable byte turned into a space, so the name is 24
  // characters before tidying.
  for (size_t i = 8; i < 32; ++i) name += inquiry[i] >= 0x20 && inquiry[i] < 0x7F ? static_cast<char>(inquiry[i]) : ' ';
  // One space between the words, none around them.
  std::string tidy;
  for (char c : name) {
    // A space is dropped at the start or after another space; with the loop below, "  Generic
    // Flash Disk  " becomes "Generic Flash Disk".
    if (c == ' ' && (tidy.empty() || tidy.back() == ' ')) continue;
    tidy += c;
  }
  while (!tidy.empty() && tidy.back() == ' ') tidy.pop_back();
  return tidy;
}

namespace {
bool PassesBusFilter(platform::Bus bus, bool include1394) {
  switch (bus) {
    case platform::Bus::Usb:
    case platform::Bus::Uasp: return true;
    case platform::Bus::Ieee1394: return include1394;
    case platform::Bus::Other: return false;
  }
  return false;
}
}  // namespace

std::vector<AdmittedDisk> EnumerateBridgeDevices(platform::DiskEnumerator& disks, const Transport& transport,
                                                 bool include1394, AccessReport* access) {
  std::vector<AdmittedDisk> admitted;
  for (const platform::DiskInterface& disk : disks.EnumerateDisks()) {
    // Every path through the loop calls note exactly once, so each enumerated disk appears once in
    // the report, as a copy taken at that moment.
    SeenDisk seen{disk.path, disk.bus, SeenDisk::State::OtherBus, {}, {}};
    auto note = [&](SeenDisk::State state) {
      seen.state = state;
      if (access) access->seen.push_back(seen);
    };
    if (!PassesBusFilter(disk.bus, include1394)) {
      note(SeenDisk::State::OtherBus);
      continue;
    }
    const Device dev(transport, disk.path);
    AdmittedDisk candidate{disk, {}};
    ProbeAnswers& a = candidate.answers;
    bool admit = IsBridgeByInquiry(dev, &a);
    if (a.inquiryOk) seen.name = InquiryName(a.inquiry);
    // The transport keeps the last failure of any request: it is this disk's only when its INQUIRY
    // failed just now.
    const std::optional<CommandFailure> failure =
        a.inquiryOk ? std::optional<CommandFailure>() : transport.LastFailure();
    // Without a report a refusal is not counted here and falls through to the check below.
    if (!admit && access && failure && failure->PermissionDenied()) {
      ++access->permissionDenied;
      seen.detail = failure->Describe();
      note(SeenDisk::State::NoAccess);
      continue;  // the vendor probe would meet the same refusal
    }
    if (!admit && failure && !failure->result.opened) {
      seen.detail = failure->Describe();
      note(SeenDisk::State::NotOpened);
      continue;
    }
    if (!admit) {
      // Reached only when the INQUIRY did not admit, so probeOk stays empty for disks the INQUIRY
      // admitted.
      a.probeOk = ProbeVendorCommands(dev, a.probe);
      admit = *a.probeOk;
    }
    note(admit ? SeenDisk::State::Admitted : SeenDisk::State::NotABridge);
    if (admit) admitted.push_back(std::move(candidate));
  }
  if (access) access->withoutNode = disks.DisksWithoutPassThrough();
  return admitted;
}

std::optional<platform::StorageDeviceNumber> GetStorageDeviceNumber(platform::DiskEnumerator& disks,
                                                                    std::string_view path) {
  return disks.GetStorageDeviceNumber(path);
}

std::optional<std::vector<platform::Volume>> FindDriveLetters(platform::DiskEnumerator& disks,
                                                              std::string_view devicePath) {
  const auto disk = disks.GetStorageDeviceNumber(devicePath);
  if (!disk) return std::nullopt;
  std::vector<platform::Volume> found;
  for (platform::Volume& v : disks.EnumerateVolumes()) {
    if (v.system || v.remote) continue;
    const auto number = disks.GetStorageDeviceNumber(v.path);
    // System and network volumes are skipped before their number is read; the rest match when both
    // device type and number equal the disk's, and keep the enumerator's order.
    if (number && number->deviceType == disk->deviceType && number->deviceNumber == disk->deviceNumber)
      found.push_back(std::move(v));
  }
  return found;
}

std::string DriveLettersText(const std::vector<platform::Volume>& volumes) {
  std::string text;
  for (const platform::Volume& v : volumes) {
    // One-character names join with no separator, others take a leading space: "E", "G", then
    // "/dev/sdb1" mounted at "/media/usb" give "EG /dev/sdb1 (/media/usb)".
    if (v.name.size() == 1) {
      text += v.name;
      continue;
    }
    if (!text.empty()) text += ' ';
    text += v.name;
    if (!v.mountPoint.empty()) text += " (" + v.mountPoint + ")";
  }
  return text;
}

}  // namespace qvfw::device
