/*
 * Reads udev to list the SCSI disks that may carry a bridge, the block volumes with their mount
 * points, the device numbers behind nodes, and device arrival and removal. Both enumerations first
 * read the mount table and find the root file system's devices, plus every disk beneath them
 * through device-mapper and md slaves. This lets the running system's disks be left out or marked.
 * A device from a scan lives only for one ForEach callback, so results that outlive the scan take
 * their own reference with udev_device_ref. The monitor stands apart: its PollFd is waited on,
 * then Drain reads what is pending.
 */
#include "platform/linux/UdevDisks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "platform/linux/NodeAccess.h"

namespace qvfw::platform::linux_os {
namespace {

// AddRootDisks starts at depth 0 and stops past this, so at most nine levels of slaves are
// followed.
constexpr int kMaxStackDepth = 8;  // device-mapper over md over partitions is three levels

// A missing udev value becomes an empty string, so comparisons with it simply fail instead of
// dereferencing null.
std::string Str(const char* s) { return s ? std::string(s) : std::string(); }

// Fallback for messages when udev knows no node, e.g. sysname sdb gives /dev/sdb.
std::string NodeOrName(udev_device* d) {
  if (const char* node = udev_device_get_devnode(d)) return node;
  return "/dev/" + Str(udev_device_get_sysname(d));
}

// A device with no devtype matches nothing.
bool IsDevtype(udev_device* d, std::string_view devtype) {
  const char* t = udev_device_get_devtype(d);
  return t && devtype == t;
}

// The node's symbolic names (/dev/disk/by-uuid/..., /dev/mapper/...). The udev database lists them
// one by one; the DEVLINKS property carries the same names space-separated.
std::vector<std::string> Devlinks(udev_device* d) {
  // Both sources are appended, so a name can appear twice; NamedBy only tests membership, which
  // duplicates do not change.
  std::vector<std::string> links;
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_device_get_devlinks_list_entry(d)) {
    links.push_back(Str(udev_list_entry_get_name(entry)));
  }
  const std::string prop = Str(udev_device_get_property_value(d, "DEVLINKS"));
  size_t pos = 0;
  // Splits on single spaces and skips empty pieces, e.g. "a  b" yields "a" and "b".
  while (pos < prop.size()) {
    size_t end = prop.find(' ', pos);
    if (end == std::string::npos) end = prop.size();
    if (end > pos) links.push_back(prop.substr(pos, end - pos));
    pos = end + 1;
  }
  return links;
}

// Exact string comparison: the node must be spelled as udev spells the devnode or one of its
// links.
bool NamedBy(udev_device* d, const std::string& node) {
  if (const char* own = udev_device_get_devnode(d); own && node == own) return true;
  const std::vector<std::string> links = Devlinks(d);
  return std::find(links.begin(), links.end(), node) != links.end();
}

// The device number behind a block node, following symbolic links.
std::optional<dev_t> BlockDevnum(const std::string& node) {
  struct stat st {};
  // stat follows symbolic links, so /dev/disk/by-uuid/... gives the device number of the block
  // node it points to; anything not a block device gives nullopt.
  if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  return st.st_rdev;
}

std::optional<uint32_t> ParseUnsigned(std::string_view text) {
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects empty text, trailing characters and values beyond 32 bits, e.g. "12a" and "" both give
  // nullopt.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "6:0:1:0" -> {6, 0, 1, 0}; anything unparsable sorts last.
std::array<uint32_t, 4> ScsiAddress(std::string_view sysname) {
  // Parts that are missing stay UINT32_MAX, e.g. "6:0" gives {6, 0, MAX, MAX} and a part "x" gives
  // MAX; anything after a fourth colon is ignored.
  std::array<uint32_t, 4> address{UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX};
  for (size_t i = 0; i < address.size(); ++i) {
    const size_t colon = sysname.find(':');
    const std::string_view part = sysname.substr(0, colon);
    address[i] = ParseUnsigned(part).value_or(UINT32_MAX);
    if (colon == std::string_view::npos) break;
    sysname.remove_prefix(colon + 1);
  }
  return address;
}

UdevEnumeratePtr ScanSubsystem(udev* u, const char* subsystem) {
  UdevEnumeratePtr e(udev_enumerate_new(u));
  // A failed udev_enumerate_new yields a null pointer, which ForEach accepts and skips.
  if (!e) return e;
  udev_enumerate_add_match_subsystem(e.get(), subsystem);
  udev_enumerate_scan_devices(e.get());
  return e;
}

// Calls f(device) for every device of a finished scan.
template <typename F>
void ForEach(udev* u, udev_enumerate* e, F&& f) {
  if (!e) return;
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
    // Each device is released as soon as f returns; f must take its own reference to keep it.
    UdevDevicePtr d(udev_device_new_from_syspath(u, udev_list_entry_get_name(entry)));
    if (d) f(d.get());
  }
}

// The whole disk of a block device: itself for a disk, the parent disk for a partition.
udev_device* WholeDisk(udev_device* block) {
  if (IsDevtype(block, "partition")) {
    // The parent belongs to the partition's device object and is valid only while that object
    // lives; nullptr when no disk parent is found.
    return udev_device_get_parent_with_subsystem_devtype(block, "block", "disk");
  }
  return block;
}

uint32_t PartitionNumber(udev_device* partition) {
  // The sysfs partition attribute comes first, then the PARTN property; with neither, 0, the same
  // number a whole disk gets.
  if (auto n = ParseUnsigned(Str(udev_device_get_sysattr_value(partition, "partition")))) return *n;
  return ParseUnsigned(Str(udev_device_get_property_value(partition, "PARTN"))).value_or(0);
}

}  // namespace

// Exact driver names only; any other name, sd included, gives nullopt so the caller keeps walking
// up.
std::optional<Bus> BusOfDriver(std::string_view driver) {
  if (driver == "usb-storage") return Bus::Usb;
  if (driver == "uas") return Bus::Uasp;
  if (driver == "firewire_sbp2" || driver == "sbp2") return Bus::Ieee1394;
  return std::nullopt;
}

// The block devices that hold "/" and every disk they lie on.
struct UdevDiskEnumerator::Root {
  std::set<std::string> devices;  // syspaths of the devices mounted on "/"
  std::set<std::string> disks;    // syspaths of the disks below them, the devices' own disks too
};

UdevDiskEnumerator::UdevDiskEnumerator(Diagnostics& diag, std::string mountTable)
    : diag_(diag), mountTable_(std::move(mountTable)), udev_(udev_new()) {
  // With no udev context every enumeration and lookup below returns empty or nullopt.
  if (!udev_) diag_.Line("disks: cannot open udev");
}

std::vector<MountEntry> UdevDiskEnumerator::Mounts() {
  // The table is read afresh on each call; on failure the empty list makes FindRoot fall back to
  // stat on "/".
  std::optional<std::vector<MountEntry>> mounts = ReadMountTable(mountTable_);
  if (!mounts) {
    diag_.Line("disks: cannot read the mount table " + mountTable_);
    return {};
  }
  return std::move(*mounts);
}

UdevDevicePtr UdevDiskEnumerator::DeviceOfNode(const std::string& node) {
  struct stat st {};
  // Character nodes are looked up too, so an sg node path resolves to its scsi_generic device.
  if (::stat(node.c_str(), &st) == 0 && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) {
    return UdevDevicePtr(
        udev_device_new_from_devnum(udev_.get(), S_ISBLK(st.st_mode) ? 'b' : 'c', st.st_rdev));
  }
  // A symbolic name that is not there as a file (or cannot be looked at): ask udev for it.
  UdevDevicePtr found;
  // Block devices are searched before scsi_generic ones, and within a scan the first device named
  // by the path wins.
  for (const char* subsystem : {"block", "scsi_generic"}) {
    UdevEnumeratePtr e = ScanSubsystem(udev_.get(), subsystem);
    ForEach(udev_.get(), e.get(), [&](udev_device* d) {
      // The reference is taken because ForEach releases its own copy after the callback.
      if (!found && NamedBy(d, node)) found.reset(udev_device_ref(d));
    });
    if (found) break;
  }
  return found;
}

void UdevDiskEnumerator::AddRootDisks(udev_device* device, Root& root, int depth) {
  if (!device || depth > kMaxStackDepth) return;
  udev_device* disk = WholeDisk(device);
  if (!disk) return;
  const std::string syspath = Str(udev_device_get_syspath(disk));
  // A disk already in the set returns at once, so a disk reached through two slaves is walked only
  // once.
  if (!root.disks.insert(syspath).second) return;
  // A device-mapper or md disk lists the block devices it is built on under "slaves".
  std::error_code ec;
  // The error_code form turns a missing slaves folder into an empty loop instead of an exception.
  for (const auto& slave : std::filesystem::directory_iterator(syspath + "/slaves", ec)) {
    UdevDevicePtr below(udev_device_new_from_subsystem_sysname(
        udev_.get(), "block", slave.path().filename().c_str()));
    AddRootDisks(below.get(), root, depth + 1);
  }
}

UdevDiskEnumerator::Root UdevDiskEnumerator::FindRoot(const std::vector<MountEntry>& mounts) {
  Root root;
  // Every entry on "/" counts: an early "rootfs" or a later overlay must not hide the real one.
  for (const MountEntry& m : mounts) {
    // Only absolute-path sources can be nodes; entries such as rootfs or overlay are skipped here.
    if (m.target != "/" || m.source.empty() || m.source[0] != '/') continue;
    UdevDevicePtr d = DeviceOfNode(m.source);
    // A source that resolves to a character device is not a root device.
    if (!d || Str(udev_device_get_subsystem(d.get())) != "block") continue;
    root.devices.insert(Str(udev_device_get_syspath(d.get())));
    AddRootDisks(d.get(), root, 0);
  }
  if (root.devices.empty()) {
    // "/dev/root" and the like name no node; the file system's own device number still tells.
    struct stat st {};
    // Major 0 marks the kernel's unnamed devices, which have no block device behind them.
    if (::stat("/", &st) == 0 && major(st.st_dev) != 0) {
      UdevDevicePtr d(udev_device_new_from_devnum(udev_.get(), 'b', st.st_dev));
      if (d) {
        root.devices.insert(Str(udev_device_get_syspath(d.get())));
        AddRootDisks(d.get(), root, 0);
      }
    }
  }
  return root;
}

std::vector<DiskInterface> UdevDiskEnumerator::EnumerateDisks() {
  // Reset on every call, also when udev is missing, so DisksWithoutPassThrough describes the last
  // enumeration.
  withoutNode_ = 0;
  if (!udev_) return {};
  const Root root = FindRoot(Mounts());

  // SCSI device syspath -> its SCSI generic node.
  std::map<std::string, std::string> sgOf;
  UdevEnumeratePtr sg = ScanSubsystem(udev_.get(), "scsi_generic");
  // Keyed by the scsi_device syspath; emplace keeps the first sg node if two share one SCSI
  // device.
  ForEach(udev_.get(), sg.get(), [&](udev_device* d) {
    udev_device* scsi = udev_device_get_parent_with_subsystem_devtype(d, "scsi", "scsi_device");
    const char* node = udev_device_get_devnode(d);
    if (scsi && node) sgOf.emplace(Str(udev_device_get_syspath(scsi)), node);
  });

  // SCSI disks first, in address order, so that reports and diagnostics keep one order.
  struct Candidate {
    std::array<uint32_t, 4> address;
    std::string sysname;
    UdevDevicePtr disk;
  };
  std::vector<Candidate> candidates;
  UdevEnumeratePtr blocks = ScanSubsystem(udev_.get(), "block");
  ForEach(udev_.get(), blocks.get(), [&](udev_device* d) {
    if (!IsDevtype(d, "disk")) return;
    udev_device* scsi = udev_device_get_parent_with_subsystem_devtype(d, "scsi", "scsi_device");
    // The sd driver check keeps only SCSI disks; an sg-only device such as a tape never becomes a
    // candidate.
    if (!scsi || Str(udev_device_get_driver(scsi)) != "sd") return;  // not a SCSI disk
    candidates.push_back({ScsiAddress(Str(udev_device_get_sysname(scsi))),
                          Str(udev_device_get_sysname(d)), UdevDevicePtr(udev_device_ref(d))});
  });
  // Compares addresses numerically, then the block sysname breaks ties, giving the same order
  // however sysfs lists devices.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.address, a.sysname) < std::tie(b.address, b.sysname);
  });

  std::vector<DiskInterface> disks;
  for (const Candidate& c : candidates) {
    udev_device* d = c.disk.get();
    // Root disks are dropped before the sg check, so they neither count in withoutNode_ nor
    // produce the missing-module message.
    if (root.disks.count(Str(udev_device_get_syspath(d)))) {
      diag_.Line("disks: " + NodeOrName(d) + " holds the running system; not offered");
      continue;
    }
    udev_device* scsi = udev_device_get_parent_with_subsystem_devtype(d, "scsi", "scsi_device");
    Bus bus = Bus::Other;
    // The walk starts above the SCSI device, so sd itself is never seen; the first driver
    // BusOfDriver knows wins, e.g. a disk under a uas interface gives Uasp.
    for (udev_device* p = udev_device_get_parent(scsi); p; p = udev_device_get_parent(p)) {
      if (std::optional<Bus> b = BusOfDriver(Str(udev_device_get_driver(p)))) {
        bus = *b;
        break;
      }
    }
    const auto node = sgOf.find(Str(udev_device_get_syspath(scsi)));
    if (node == sgOf.end()) {
      // Counted and reported, but the disk is still left out of the result.
      ++withoutNode_;
      diag_.Line("disks: " + NodeOrName(d) +
                 " has no SCSI generic node; load the sg module: modprobe sg");
      continue;
    }
    // The sg node, not the block node, becomes the disk's path.
    disks.push_back({node->second, bus});
  }
  return disks;
}

std::vector<Volume> UdevDiskEnumerator::EnumerateVolumes() {
  if (!udev_) return {};
  const std::vector<MountEntry> mounts = Mounts();
  const Root root = FindRoot(mounts);
  std::vector<std::optional<dev_t>> mountDevnum;
  mountDevnum.reserve(mounts.size());
  // Computed once per mount entry; sources that are not paths or not block nodes get nullopt and
  // can only match by name.
  for (const MountEntry& m : mounts) {
    mountDevnum.push_back(m.source.empty() || m.source[0] != '/' ? std::nullopt
                                                                 : BlockDevnum(m.source));
  }
  // First mount entry in table order whose device number matches, or whose source is the device's
  // node or one of its links; empty when unmounted.
  auto mountPointOf = [&](udev_device* d) -> std::string {
    const dev_t devnum = udev_device_get_devnum(d);
    for (size_t i = 0; i < mounts.size(); ++i) {
      if ((mountDevnum[i] && *mountDevnum[i] == devnum) || NamedBy(d, mounts[i].source)) {
        return mounts[i].target;
      }
    }
    return {};
  };

  // Collect first: a whole disk is a volume only when no partition lies on it.
  std::vector<UdevDevicePtr> partitions;
  std::vector<UdevDevicePtr> disks;
  std::set<std::string> partitioned;
  UdevEnumeratePtr blocks = ScanSubsystem(udev_.get(), "block");
  ForEach(udev_.get(), blocks.get(), [&](udev_device* d) {
    // Devices without a node cannot be opened as volumes and are skipped.
    if (!udev_device_get_devnode(d)) return;
    if (IsDevtype(d, "partition")) {
      if (udev_device* disk = WholeDisk(d)) {
        // Marks the parent disk so that it is not listed as a volume of its own.
        partitioned.insert(Str(udev_device_get_syspath(disk)));
      }
      partitions.emplace_back(udev_device_ref(d));
    } else if (IsDevtype(d, "disk")) {
      disks.emplace_back(udev_device_ref(d));
    }
  });

  std::vector<Volume> volumes;
  auto add = [&](udev_device* d) {
    Volume v;
    v.name = udev_device_get_devnode(d);
    v.path = v.name;
    v.mountPoint = mountPointOf(d);
    udev_device* disk = WholeDisk(d);
    // System when the volume itself holds "/" or lies on a disk found beneath it.
    v.system = root.devices.count(Str(udev_device_get_syspath(d))) > 0 ||
               (disk && root.disks.count(Str(udev_device_get_syspath(disk))) > 0);
    v.remote = false;
    volumes.push_back(std::move(v));
  };
  for (const UdevDevicePtr& p : partitions) add(p.get());
  for (const UdevDevicePtr& d : disks) {
    // A whole disk counts only without partitions and with a file system type or a mount, e.g. an
    // unpartitioned vfat stick.
    if (partitioned.count(Str(udev_device_get_syspath(d.get())))) continue;
    const bool hasFileSystem = !Str(udev_device_get_property_value(d.get(), "ID_FS_TYPE")).empty();
    if (hasFileSystem || !mountPointOf(d.get()).empty()) add(d.get());
  }
  // Plain string order, so /dev/sda10 sorts before /dev/sda2.
  std::sort(volumes.begin(), volumes.end(),
            [](const Volume& a, const Volume& b) { return a.name < b.name; });
  return volumes;
}

std::optional<StorageDeviceNumber> UdevDiskEnumerator::GetStorageDeviceNumber(
    std::string_view path) {
  if (!udev_ || path.empty()) return std::nullopt;
  UdevDevicePtr d = DeviceOfNode(std::string(path));
  if (!d) return std::nullopt;
  const std::string subsystem = Str(udev_device_get_subsystem(d.get()));
  auto number = [](udev_device* disk, uint32_t partition) {
    const dev_t n = udev_device_get_devnum(disk);
    return StorageDeviceNumber{major(n), minor(n), partition};
  };
  if (subsystem == "block") {
    udev_device* disk = WholeDisk(d.get());
    if (!disk) return std::nullopt;
    // A disk returns itself from WholeDisk, giving partition 0; e.g. /dev/sdb1 on disk 8:16 gives
    // {8, 16, 1}.
    return number(disk, disk == d.get() ? 0 : PartitionNumber(d.get()));
  }
  if (subsystem == "scsi_generic") {
    udev_device* scsi =
        udev_device_get_parent_with_subsystem_devtype(d.get(), "scsi", "scsi_device");
    if (!scsi) return std::nullopt;
    UdevEnumeratePtr e(udev_enumerate_new(udev_.get()));
    if (!e) return std::nullopt;
    // Finds the block devices under the same SCSI device as the sg node; the first of type disk
    // gives the number.
    udev_enumerate_add_match_parent(e.get(), scsi);
    udev_enumerate_add_match_subsystem(e.get(), "block");
    udev_enumerate_scan_devices(e.get());
    std::optional<StorageDeviceNumber> result;
    ForEach(udev_.get(), e.get(), [&](udev_device* block) {
      if (!result && IsDevtype(block, "disk")) result = number(block, 0);
    });
    return result;
  }
  // Nodes of any other subsystem have no storage number.
  return std::nullopt;
}

UdevDeviceMonitor::UdevDeviceMonitor(Diagnostics& diag) : udev_(udev_new()) {
  // Any failure below resets monitor_, so PollFd gives -1 and Drain returns nothing.
  if (udev_) monitor_.reset(udev_monitor_new_from_netlink(udev_.get(), "udev"));
  if (!monitor_ ||
      udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "block", "disk") < 0 ||
      udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "scsi_generic", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor_.get()) < 0) {
    diag.Line("disks: cannot watch udev for device arrival and removal");
    monitor_.reset();
    return;
  }
  // Drain must never wait: make sure the socket does not block, whatever libudev chose.
  const int fd = udev_monitor_get_fd(monitor_.get());
  const int flags = ::fcntl(fd, F_GETFL);
  // If F_GETFL fails, the socket is left as libudev set it.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int UdevDeviceMonitor::PollFd() const { return monitor_ ? udev_monitor_get_fd(monitor_.get()) : -1; }

std::vector<DeviceEvent> UdevDeviceMonitor::Drain() {
  std::vector<DeviceEvent> events;
  if (!monitor_) return events;
  // Receiving stops when nothing is pending (the socket does not block).
  while (UdevDevicePtr d{udev_monitor_receive_device(monitor_.get())}) {
    // The filter is also applied in the kernel's socket filter, but a sender that bypasses it
    // (or a filter the kernel refused) must not turn a partition or a USB hub into news.
    const std::string subsystem = Str(udev_device_get_subsystem(d.get()));
    // Only whole disks and sg nodes pass; a partition, hub or interface event is dropped.
    if (!(subsystem == "scsi_generic" || (subsystem == "block" && IsDevtype(d.get(), "disk")))) continue;
    const std::string action = Str(udev_device_get_action(d.get()));
    // Disk and sg node each produce their own event, so one bridge can yield two Arrivals; actions
    // other than add and remove are ignored.
    if (action == "add") events.push_back(DeviceEvent::Arrival);
    if (action == "remove") events.push_back(DeviceEvent::Removal);
  }
  return events;
}

std::string UdevDiskEnumerator::AccessRemedy(std::string_view path) const {
  // Looks in the default udev rule folders.
  return NodeAccessRemedy(FindNodeAccess(path));
}

std::string UdevDiskEnumerator::PassThroughRemedy() const { return kLoadSgModule; }

}  // namespace qvfw::platform::linux_os
