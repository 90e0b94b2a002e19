/*
 * Gathers what the program knows of each bridge through the context's transport. `ScanDevices`
 * lists the machine's bridges, identifies each chip and fills the main window's device table.
 * `InspectDevice` either reuses the scan's identification or identifies the chip again, then
 * probes the flash by the family's route through `FlashProbe`, reads the firmware version and
 * leaves the selected device's flash fields in the main window state. `ConfirmIdentity` repeats
 * the identification and the flash probe and compares the answers with earlier facts, and
 * `WholeFlashKiB` settles the flash size. Failures recorded while a `FailureLog` is open become
 * entries of the facts' `missing` list.
 */
#include "app/DeviceFacts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/AppContext.h"
#include "app/DeviceList.h"
#include "app/Engineering.h"
#include "app/FirmwareChoice.h"
#include "app/ImageStore.h"
#include "app/ProgramVersion.h"
#include "device/ChipIdentify.h"
#include "device/Commands.h"
#include "device/FlashOps.h"
#include "firmware/FlashSize.h"
#include "firmware/VersionDisplay.h"

namespace qvfw::app {
namespace {

using chips::ChipType;
using chips::FlashVendor;

// Matches ids beginning C2 22 whose third byte is 10, 11 or 13; only those get the opcode call
// with 32 below.
bool IsMxicWideId(const uint8_t* id) {
  return id[0] == 0xC2 && id[1] == 0x22 && (id[2] == 0x10 || id[2] == 0x11 || id[2] == 0x13);
}

// The opcodes go to the bridge as a set, sector erase included: a descriptor that no
// identification filled would otherwise hand the bridge a sector-erase opcode of 0.
void SetDefaultMxicOpcodes(device::FlashDescriptor& d) {
  d.chipErase = 0xC7;
  d.blockErase = 0xD8;
  d.program = 0x02;
  d.sectorErase = 0x20;
}

// Value-initialises the descriptor and zeroes the four opcodes explicitly, so nothing is left over
// from an earlier probe.
device::FlashDescriptor ZeroedDescriptor() {
  device::FlashDescriptor d{};
  d.chipErase = d.blockErase = d.program = d.sectorErase = 0;
  return d;
}

// "the flash maker: flash command (FF 04 23 …) was refused: …": a fact and why it is missing.
std::string Unread(const device::Device& dev, std::string_view fact) {
  // The reason is the transport's last recorded failure. With none recorded, `Unread(dev, "the
  // flash size")` gives "the flash size: no answer".
  const auto& failure = dev.transport().LastFailure();
  return std::string(fact) + ": " + (failure ? failure->Describe() : std::string("no answer"));
}

// Writes the first `n` bytes as upper-case hex separated by spaces: {0xC2, 0x20, 0x16} gives "C2
// 20 16", and with n = 2 it gives "C2 20". The 4-byte buffer holds a space, two digits and the
// terminator.
std::string Hex(const std::array<uint8_t, 4>& id, size_t n = 3) {
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", id[i]);
    text += b;
  }
  return text;
}

// Everything the flash identification learns of one device. The vendor starts unknown for each
// device: a value left from another device never stands in for this one's.
class FlashProbe {
 public:
  // Keeps references only, so the probe must not outlive the context or the device.
  FlashProbe(AppContext& ctx, const device::Device& dev) : ctx_(ctx), dev_(dev) {}

  // A vendor code becomes the device's: its name is shown and its erase units loaded.
  void Take(uint8_t code) {
    // This also writes the process-wide erase units in `ctx_.flash`, so any probe, including
    // `ConfirmIdentity`'s, reloads them.
    f.vendor = chips::FlashVendorOf(code);
    f.label = std::string(chips::FlashVendorName(f.vendor));
    const chips::EraseUnits units = chips::FlashVendorEraseUnits(f.vendor);
    ctx_.flash.BlockEraseUnit = units.block;
    ctx_.flash.SectorEraseUnit = units.sector;
  }
  // While the maker is unknown or StEonMxic, the flash's own identification may still replace it;
  // any other maker the bridge named stands.
  bool VendorOpen() const { return f.vendor == FlashVendor::Unknown || f.vendor == FlashVendor::StEonMxic; }

  // The size as the table gave it, and the id it was read from; an id that did not answer leaves
  // the size unknown rather than the 64 KiB of an unclassified part.
  void TakeSize(const device::FlashDescriptor& d, const std::array<uint8_t, 4>& id, const firmware::FlashSizeDetail& detail) {
    // An unread id clears both the size and `jedec`. The reason is held in `sizeUnread` until
    // `Storage` ends, so a later successful attempt can clear it.
    if (!detail.idRead) {
      f.sizeKiB.reset();
      f.sizeClassified = false;
      jedec.reset();
      sizeUnread = Unread(dev_, "the flash size");
      return;
    }
    sizeUnread.clear();
    f.sizeKiB = d.sizeKiB;
    f.sizeClassified = detail.classified;
    jedec = id;
  }

  // The bridge's vendor code is read first. The ById4 and SPI routes below may then replace the
  // maker and size the flash. Missing facts are added only at the end, after every attempt has
  // run.
  void Storage(ChipType t, uint8_t revision, OfferedOptions& options) {
    const chips::ChipFamily& family = chips::Family(t);
    uint8_t vendor[4] = {};
    std::string vendorUnread;
    if (device::ReadFlashVendorCode(dev_, vendor)) Take(vendor[0]);
    else vendorUnread = Unread(dev_, "the flash maker");

    if (family.size == chips::SizeRoute::ById4) {
      options.nvram = false;
      bool buffer = device::SupportsReadBuffer(dev_);
      options.readWriteBuffer = buffer;
      options.productSn = buffer;
      device::FlashDescriptor d = ZeroedDescriptor();
      std::array<uint8_t, 4> id{};
      // `d.vendor` is set to the maker chosen so far before sizing, so `DetectFlashSize` sees that
      // maker even when `IdentifyFlashById4` reported another.
      auto identifyAndSize = [&] {
        if (VendorOpen() && device::IdentifyFlashById4(dev_, d)) Take(d.vendor);
        d.vendor = chips::Code(f.vendor);
        firmware::FlashSizeDetail detail;
        id = firmware::DetectFlashSize(dev_, d, firmware::FlashIdRoute::ById4, &detail);
        TakeSize(d, id, detail);
      };
      identifyAndSize();
      // A single retry runs, and only while the maker is still unknown and `PrepareFlashRetry`
      // succeeds. The second `TakeSize` replaces the first one's size, id and reason.
      if (f.vendor == FlashVendor::Unknown && device::PrepareFlashRetry(dev_)) identifyAndSize();
      // Opcodes are set and SST-25 is marked only for bridges without READ BUFFER. The id tested
      // here is the one the sizing read.
      if (!buffer) {
        if (f.vendor == FlashVendor::Mxic) {
          SetDefaultMxicOpcodes(d);
          if (IsMxicWideId(id.data())) device::SetFlashOpcodesWide(dev_, d, 32);
        } else if (f.vendor == FlashVendor::Sst && id[0] == 0xBF && id[1] == 0x25) {
          f.sst25 = true;
        }
      }
    }

    const bool spiRoute = family.size == chips::SizeRoute::Spi;
    // On the SPI route the flash is identified and sized. A QVS882 of revision 5 or later is
    // identified only, and it gets `SetFlashOpcodes` rather than the wide call.
    if (spiRoute || (t == ChipType::QVS882 && revision >= 5)) {
      device::FlashDescriptor d = ZeroedDescriptor();
      if (VendorOpen() && device::IdentifyFlash(dev_, d)) Take(d.vendor);
      if (spiRoute) {
        d.vendor = chips::Code(f.vendor);
        firmware::FlashSizeDetail detail;
        const std::array<uint8_t, 4> id = firmware::DetectFlashSize(dev_, d, firmware::FlashIdRoute::Spi, &detail);
        TakeSize(d, id, detail);
        // Set only on the SPI route when the id answered; `InspectDevice` requires it before it
        // runs the bank repair.
        sizedForRecovery = detail.idRead;
      }
      if (f.vendor == FlashVendor::Mxic || f.vendor == FlashVendor::Sst) {
        uint8_t id[4] = {};
        if (device::SpiReadId(dev_, 0x9F, id)) {
          if (f.vendor == FlashVendor::Mxic) {
            SetDefaultMxicOpcodes(d);
            if (IsMxicWideId(id)) {
              if (spiRoute) device::SetFlashOpcodesWide(dev_, d, 32);
              else device::SetFlashOpcodes(dev_, d, 32);
            }
          } else if (id[0] == 0xBF && id[1] == 0x25) {
            f.sst25 = true;
          }
        }
      }
    }
    // The flash's own id may still have told the maker the bridge did not.
    if (!vendorUnread.empty() && f.vendor == FlashVendor::Unknown) missing.push_back(vendorUnread);
    // The size reason survives only if no later attempt read the id.
    if (!sizeUnread.empty()) missing.push_back(sizeUnread);
    // The maker the bridge reports and the flash's own id must tell the same maker.
    if (jedec && f.vendor != FlashVendor::Unknown && !firmware::JedecMakerAgrees(chips::Code(f.vendor), *jedec))
      missing.push_back("the flash maker: the bridge reports " + std::string(chips::FlashVendorName(f.vendor)) +
                        ", the flash's id begins " + Hex(*jedec, 2));
  }

  // The bridge route shows the maker only: it loads no erase units and finds no size.
  void Bridge() {
    // Both detections run before either label is chosen; -1 means not detected, and AMIC takes
    // precedence over ATMEL.
    f.amicClass = device::DetectAmicFlash(dev_);
    f.atmelClass = device::DetectAtmelFlash(dev_);
    if (f.amicClass != -1) {
      f.label = "AMIC";
      return;
    }
    if (f.atmelClass != -1) {
      f.label = "ATMEL";
      return;
    }
    uint8_t vendor[4] = {};
    device::FlashDescriptor d = ZeroedDescriptor();
    const bool answered = device::ReadFlashVendorCode(dev_, vendor);
    const std::string unanswered = answered ? std::string() : Unread(dev_, "the flash maker");
    // `vendor` starts zeroed, so an unanswered read also falls through to `IdentifyFlash`. A fact
    // is missing only when the bridge did not answer and the flash's id failed as well.
    if (answered && vendor[0] != 0) {
      f.vendor = chips::FlashVendorOf(vendor[0]);
    } else if (vendor[0] == 0 && device::IdentifyFlash(dev_, d)) {
      f.vendor = chips::FlashVendorOf(d.vendor);
    } else {
      // Without the bridge's answer, "no maker" cannot be told from "no flash" (a QV40776 that
      // keeps its firmware on the disk).
      if (!answered) missing.push_back(unanswered);
      return;
    }
    f.label = std::string(chips::FlashVendorName(f.vendor));
  }

  // The capacity code of the flash's JEDEC id: 0x10 is 64 KiB, each step doubles, up to 16 MiB.
  void JedecCapacity() {
    // Example: a third id byte of 0x14 gives 64 << 4 = 1024 KiB, and 0x18 gives 16384 KiB. A blank
    // id (00 00 or FF FF) or a code out of range still records `jedec` but leaves the size
    // unknown, without adding a missing fact.
    uint8_t id[4] = {};
    if (!device::SpiReadId(dev_, 0x9F, id)) {
      missing.push_back(Unread(dev_, "the flash size"));
      return;
    }
    jedec = std::array<uint8_t, 4>{id[0], id[1], id[2], id[3]};
    const bool blank = (id[0] == 0x00 && id[1] == 0x00) || (id[0] == 0xFF && id[1] == 0xFF);
    if (!blank && id[2] >= 0x10 && id[2] <= 0x18) {
      f.sizeKiB = 64u << (id[2] - 0x10);
      f.sizeClassified = true;
    }
  }

  // The results, read by the callers once probing is done.
  FlashFacts f;
  std::optional<std::array<uint8_t, 4>> jedec;
  std::vector<std::string> missing;
  bool sizedForRecovery = false;

 private:
  AppContext& ctx_;
  const device::Device& dev_;
  std::string sizeUnread;
};

// The flash identification of the firmware-choice check, by the family's route.
void ProbeFlash(FlashProbe& probe, chips::ChipId id, platform::Bus bus, OfferedOptions& options) {
  // The storage route serves families routed to Storage, and StorageOver1394 families only on an
  // IEEE 1394 bus. Every other family takes the bridge route, plus the JEDEC capacity read where
  // its size route says so.
  const chips::ChipFamily& family = chips::Family(id.type);
  const bool storage = family.flash == chips::FlashRoute::Storage ||
                       (family.flash == chips::FlashRoute::StorageOver1394 && bus == platform::Bus::Ieee1394);
  if (storage) {
    probe.Storage(id.type, id.revision, options);
  } else {
    probe.Bridge();
    if (family.size == chips::SizeRoute::JedecCapacity) probe.JedecCapacity();
  }
}

// The fact a failed identification command was to give, by its CDB.
std::string_view FactOf(const std::vector<uint8_t>& cdb) {
  // The opcode is CDB byte 0 and the sub-command is byte 2. The FF 30 and FF 23 tests must come
  // before the plain FF one: CDB FF 04 23 gives "the flash maker". The texts begin like those
  // passed to `Unread`, which `AddUncompleted`'s prefix match depends on.
  const uint8_t op = cdb.empty() ? 0 : cdb[0];
  const uint8_t sub = cdb.size() > 2 ? cdb[2] : 0;
  if (op == 0x12) return "the chip id";
  if (op == 0xE0 || op == 0xFE) return "the chip information";
  if (op == 0xFF && sub == 0x30) return "the chip model";
  if (op == 0xFF && sub == 0x23) return "the flash maker";
  if (op == 0x3C) return "the bridge's READ BUFFER";
  if (op == 0xFF) return "the flash id";
  return "an identification answer";
}

// Adds the facts whose commands did not complete (the device or the system never answered; a
// refusal is the family's own answer, judged where the fact is read) unless already missing.
void AddUncompleted(const device::FailureLog& log, std::vector<std::string>& missing) {
  // Because of the prefix match, each fact is listed once. If "the flash maker: no answer" is
  // already present, a failed FF .. 23 command adds nothing, and a second failure of the same fact
  // is dropped after the first is pushed.
  for (const device::CommandFailure& failure : log.failures()) {
    if (failure.Refused()) continue;
    const std::string_view fact = FactOf(failure.cdb);
    const bool listed = std::any_of(missing.begin(), missing.end(),
                                    [&](const std::string& m) { return std::string_view(m).starts_with(fact); });
    if (!listed) missing.push_back(std::string(fact) + ": " + failure.Describe());
  }
}

std::string ChipWords(chips::ChipId id) {
  std::string text(chips::ChipName(id.type));
  // Revision 0 is left out; revision 3 gives "<chip name> rev 3".
  if (id.revision) text += " rev " + std::to_string(id.revision);
  return text;
}

std::string FlashWords(const std::optional<FlashFacts>& f) {
  if (!f) return "none";
  // Used in `ConfirmIdentity`'s difference messages. The label is preferred over the vendor's
  // name, and the optional class and SST-25 parts follow the size.
  std::string text = f->label.empty() ? std::string(chips::FlashVendorName(f->vendor)) : f->label;
  text += f->sizeKiB ? ", " + std::to_string(*f->sizeKiB) + " KiB" : std::string(", size unknown");
  if (f->amicClass != -1) text += ", AMIC class " + std::to_string(f->amicClass);
  if (f->atmelClass != -1) text += ", ATMEL class " + std::to_string(f->atmelClass);
  if (f->sst25) text += ", SST-25";
  return text;
}

// What one identification could not read: the model text of a family that always answers
// with it, and every identification command that did not complete.
void MissingOfIdentification(const device::ChipIdentification& identified, const device::FailureLog& log,
                             std::vector<std::string>& missing) {
  if (identified.modelTextMissing) {
    // The reason is the last logged failure whose CDB is FF .. 30. Since the entry starts with
    // "the chip model", `AddUncompleted` then does not list that failure again.
    std::string why = "no answer";
    for (const device::CommandFailure& f : log.failures())
      if (f.cdb.size() > 2 && f.cdb[0] == 0xFF && f.cdb[2] == 0x30) why = f.Describe();
    missing.push_back("the chip model: " + why);
  }
  AddUncompleted(log, missing);
}

}  // namespace

std::optional<std::string> ReadSerialNumber(const device::Device& dev) {
  uint8_t page[50] = {};
  // The 50-byte page holds the serial from byte 4 on. At most 46 bytes are taken, up to the first
  // NUL, and trailing spaces are trimmed, so an empty text can come back.
  if (!device::InquiryVpd(dev, 0x80, page)) return std::nullopt;
  const char* text = reinterpret_cast<const char*>(page + 4);
  std::string serial(text, strnlen(text, sizeof page - 4));
  while (!serial.empty() && serial.back() == ' ') serial.pop_back();
  return serial;
}

std::string DeviceFacts::FirmwareText() const {
  // Unread and NotQavion give an empty text.
  switch (firmware) {
    case FirmwareState::Version: return version;
    case FirmwareState::InternalCode: return "Internal code";
    default: return {};
  }
}

std::array<uint8_t, 4> CarriedVersionBytes(const ImageStore& images) {
  uint8_t header[32] = {};
  // Only the first 32 bytes of the update image are loaded, and the version sits at bytes 25 to
  // 28.
  LoadUpdateImage(images, header, 0, sizeof header);
  return {header[25], header[26], header[27], header[28]};
}

std::array<uint8_t, 4> CarriedVersionBytes(const AppContext& ctx) { return CarriedVersionBytes(ctx.images); }

std::string CarriedVersionText(const ImageStore& images) {
  const auto v = CarriedVersionBytes(images);
  int n[4] = {v[0], v[1], v[2], v[3]};
  if (v[0] >= '0' && v[0] <= '9')
    for (int& x : n) x -= '0';
  char text[32];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", n[0], n[1], n[2], n[3]);
  return text;
}

std::string CarriedVersionText(const AppContext& ctx) { return CarriedVersionText(ctx.images); }

std::string VersionText(const ImageStore& images) {
  return std::string(kBuildVersionText) + " (carries firmware " + CarriedVersionText(images) + ")";
}

std::string VersionLine(std::string_view program, const ImageStore& images) {
  return std::string(program) + " " + VersionText(images);
}

ScanResult ScanDevices(AppContext& ctx) {
  MainWindowState& s = ctx.state;
  ScanResult scan;
  std::vector<device::AdmittedDisk> admitted;
  // Without a disk enumerator nothing is admitted, so the count is 0 and the list stays empty.
  // `scan.admitted` counts every admitted disk, including those beyond the limit and those of
  // unknown chips.
  if (ctx.disks) admitted = device::EnumerateBridgeDevices(*ctx.disks, ctx.transport, true, &scan.access);
  scan.admitted = admitted.size();
  s.DeviceCount = static_cast<int32_t>(admitted.size());

  std::string name;
  for (const device::AdmittedDisk& a : admitted) {
    // Checked before a record is filled, so the `DeviceTable` index stays below
    // `kMaxListedDevices`; the warning is shown once, then the loop stops.
    if (scan.devices.size() == kMaxListedDevices) {
      char text[64];
      std::snprintf(text, sizeof text, "The tool only can show %d disks.", static_cast<int>(kMaxListedDevices));
      ctx.shell.MessageBox("Warning", text, MessageIcon::Warning);
      break;
    }
    // A device whose INQUIRY failed keeps the name of the one before it.
    if (a.answers.inquiryOk) name.assign(reinterpret_cast<const char*>(a.answers.inquiry.data() + 8), 24);
    // The record index is the number of devices listed so far, not admitted. A disk with an
    // unknown chip does not advance it, so the next device overwrites that record; this is why
    // every field is reset here.
    DeviceRecord& record = s.DeviceTable[scan.devices.size()];
    record.Path.Set(a.disk.path);
    record.RecoveryDone = 0;
    record.Bus = a.disk.bus;
    record.DriveLetters.Set("");  // a reused record never shows another disk's volumes
    const device::Device dev(ctx.transport, a.disk.path);
    std::vector<std::string> missing;
    device::ChipIdentification identified;
    {
      // The log's scope covers the identification only, so just its failures are turned into
      // missing facts.
      device::FailureLog log(ctx.transport);
      identified = IdentifyChip(ctx, dev, &a.answers);
      MissingOfIdentification(identified, log, missing);
    }
    const chips::ChipId id = identified.id;
    // Set for every identified disk, unknown ones included, so the state ends holding the last
    // disk's identity.
    s.SetChipIdentity(id.Packed());
    record.ChipIdentity = id.Packed();
    // Unknown chips are not listed; the access report marks their disk Unsupported instead.
    if (id.type == ChipType::Unknown) {
      for (device::SeenDisk& seen : scan.access.seen)
        if (seen.path == a.disk.path) seen.state = device::SeenDisk::State::Unsupported;
      continue;
    }
    ListedDevice listed{scan.devices.size(), a.disk.path, a.disk.bus, name, id, {}, a.answers, std::move(missing), {}};
    // Reached only when `ctx.disks` was set, because otherwise nothing was admitted.
    if (auto volumes = device::FindDriveLetters(*ctx.disks, a.disk.path)) {
      listed.volumes = device::DriveLettersText(*volumes);
      record.DriveLetters.Set(listed.volumes);
      listed.volumeList = std::move(*volumes);
    }
    scan.devices.push_back(std::move(listed));
  }
  return scan;
}

DeviceFacts InspectDevice(AppContext& ctx, const ListedDevice& listed, bool sameScan) {
  MainWindowState& s = ctx.state;
  DeviceFacts facts;
  facts.device = listed;
  const device::Device dev(ctx.transport, listed.path);
  // The scan that listed the device identified it moments ago; otherwise the selected device is
  // identified again, so that the facts describe it as it is now.
  if (sameScan) {
    // The scan's list is carried into the facts as it stands. When identifying again, the chip is
    // replaced and the old list cleared, because the new entries go to `facts.missing`.
    facts.missing = listed.missing;
  } else {
    device::FailureLog log(ctx.transport);
    const device::ChipIdentification identified = IdentifyChip(ctx, dev);
    facts.device.chip = identified.id;
    facts.device.missing.clear();
    MissingOfIdentification(identified, log, facts.missing);
  }
  const chips::ChipId id = facts.device.chip;
  // The main window state now holds the inspected device's identity, whatever the scan left there.
  s.SetChipIdentity(id.Packed());
  const ChipType t = id.type;
  const chips::ChipFamily& family = chips::Family(t);

  facts.chipText = std::string(family.name);
  if (t == ChipType::QVS813) {
    uint8_t params[32] = {};
    // Byte 8 equal to 1 gives the 819/813 name. If the alternate chip information also answers,
    // "QVS816 Series" overrides either, because the last assignment wins.
    if (device::ReadBridgeParameters(dev, params)) facts.chipText = params[8] == 1 ? "QVS819/813 Series" : "QVS811 Series";
    uint8_t alt[16] = {};
    if (device::ReadChipInfoAlt(dev, alt)) facts.chipText = "QVS816 Series";
  }

  // Both stay unset for a gated family whose parameters fail or whose byte 8 is 0. The visibility
  // then falls back to the form's current controls.
  std::optional<bool> flashShown, versionShown;
  if (family.Is(chips::kProgrammable)) {
    flashShown = versionShown = true;
    facts.options.nvram = family.Is(chips::kNvramOption);
    FlashProbe probe(ctx, dev);
    {
      device::FailureLog log(ctx.transport);
      ProbeFlash(probe, id, listed.bus, facts.options);
      // The probe's entries go in first, so `AddUncompleted`'s prefix match skips the facts the
      // probe already explained.
      facts.missing.insert(facts.missing.end(), probe.missing.begin(), probe.missing.end());
      AddUncompleted(log, facts.missing);
    }
    facts.flash = probe.f;
    facts.jedec = probe.jedec;
    // The dual-bank repair runs once the flash is sized, as part of the check; never on facts
    // that are not whole.
    if (probe.sizedForRecovery && (t == ChipType::QVS876 || t == ChipType::QVS879) && facts.Complete())
      facts.repair = RecoverFirmwareBank(ctx, dev, listed.index, probe.f);
  } else if (family.Is(chips::kGatedVersion)) {
    uint8_t params[20] = {};
    if (device::ReadBridgeParameters(dev, params) && params[8] != 0) {
      // Byte 8 is the level unless it is 0xAB and byte 18 exceeds 0xD1. For example, 0xAB with
      // 0xD4 gives 0xD4, so the version is shown, while 0xAB with 0xD1 keeps 0xAB, which is below
      // 0xD0, so the device is not supported.
      const uint8_t level = params[8] == 0xAB && params[18] > 0xD1 ? params[18] : params[8];
      flashShown = false;
      versionShown = level >= 0xD0;
      if (level < 0xD0) facts.statusText = "The chip not support Firmware Update!";
    }
  } else if (family.Is(chips::kVersionOnly)) {
    flashShown = false;
    versionShown = true;
  } else {
    flashShown = versionShown = false;
    facts.statusText = "The chip not support Firmware Update!";
  }
  // Where the family leaves the fields as they were, they stay as the last device left them.
  facts.flashShown = flashShown.value_or(ctx.form.SFlashTypeLable.visible);
  facts.versionShown = versionShown.value_or(ctx.form.FwVerLableEdit.visible);

  // The procedures read the selected device's flash facts from the main window state.
  const FlashFacts flash = facts.flash.value_or(FlashFacts{});
  // Without flash facts the vendor code becomes Unknown's and the size 0, while the AMIC, ATMEL
  // and SST-25 fields keep their previous values.
  s.FlashVendorCode = chips::Code(flash.vendor);
  s.FlashSizeKiB = static_cast<int32_t>(flash.sizeKiB.value_or(0));
  if (facts.flash) {
    s.AmicClass = flash.amicClass;
    s.AtmelClass = flash.atmelClass;
    s.Sst25Flag = flash.sst25 ? 1 : 0;
  }

  const firmware::VersionRead version = firmware::ReadVersionText(dev, t);
  // The version is read for every family, and a not-Qavion answer overrides any earlier status
  // text.
  if (version.kind == firmware::VersionRead::Kind::NotQavion) {
    facts.firmware = FirmwareState::NotQavion;
    facts.statusText = "Not Qavion Chip!!";
  } else if (version.kind == firmware::VersionRead::Kind::Ok) {
    facts.version = version.text;
    facts.firmware = firmware::InternalCodeRule(dev, t, version.text, flash.vendor) ? FirmwareState::Version
                                                                                    : FirmwareState::InternalCode;
    const auto& b = version.info;
    // Big-endian: info bytes 0x12 0x34 at positions 2 and 3 give 0x1234.
    facts.usbIds = UsbIds{static_cast<uint16_t>(b[2] << 8 | b[3]), static_cast<uint16_t>(b[4] << 8 | b[5])};
  }
  return facts;
}

std::string ConfirmIdentity(AppContext& ctx, const DeviceFacts& facts) {
  const device::Device dev(ctx.transport, facts.device.path);
  std::vector<std::string> differences;
  device::FailureLog log(ctx.transport);
  // This identification does not reuse scan answers, and its log stays open through the flash
  // probe below, so `AddUncompleted` covers both.
  const device::ChipIdentification again = device::IdentifyChip(dev);
  if (again.id != facts.device.chip)
    differences.push_back("the chip (" + ChipWords(facts.device.chip) + ", now " + ChipWords(again.id) + ")");
  std::vector<std::string> unread;
  MissingOfIdentification(again, log, unread);
  // The flash is compared only when the facts had flash facts and the chip is unchanged. `options`
  // starts fresh with nvram set from the family, as `InspectDevice` does, so `readWriteBuffer`
  // reflects this probe alone.
  if (facts.flash && again.id == facts.device.chip) {
    FlashProbe probe(ctx, dev);
    OfferedOptions options;
    options.nvram = chips::Family(again.id.type).Is(chips::kNvramOption);
    ProbeFlash(probe, again.id, facts.device.bus, options);
    unread.insert(unread.end(), probe.missing.begin(), probe.missing.end());
    // The comparison uses the defaulted equality over every field, label and classes included.
    if (probe.f != *facts.flash)
      differences.push_back("the flash (" + FlashWords(facts.flash) + ", now " + FlashWords(probe.f) + ")");
    if (probe.jedec != facts.jedec)
      differences.push_back("the flash's id (" + (facts.jedec ? Hex(*facts.jedec) : std::string("none")) + ", now " +
                            (probe.jedec ? Hex(*probe.jedec) : std::string("none")) + ")");
    if (options.readWriteBuffer != facts.options.readWriteBuffer)
      differences.push_back(std::string("the bridge's READ BUFFER (") + (facts.options.readWriteBuffer ? "answered" : "refused") +
                            ", now " + (options.readWriteBuffer ? "answered" : "refused") + ")");
  }
  AddUncompleted(log, unread);
  // Unread facts follow the differences, and everything is joined with "; "; an empty text means
  // the device answered as before.
  for (const std::string& u : unread) differences.push_back(u);
  std::string text;
  for (const std::string& d : differences) text += (text.empty() ? "" : "; ") + d;
  return text;
}

std::optional<uint32_t> WholeFlashKiB(AppContext& ctx, const DeviceFacts& facts, std::string* why) {
  const FlashFacts flash = facts.flash.value_or(FlashFacts{});
  // A classified size answers at once. Next comes the id from the facts, with no new read; only
  // without it is the flash asked twice.
  if (flash.sizeKiB && flash.sizeClassified) return flash.sizeKiB;
  const uint8_t vendor = chips::Code(flash.vendor);
  // The id the inspection sized the flash from; the check before the run read it again.
  if (facts.jedec) {
    if (auto kib = firmware::SizeFromJedec(vendor, *facts.jedec)) return kib;
    if (why) *why = "the flash's id (" + Hex(*facts.jedec) + ") does not tell its size";
    return std::nullopt;
  }
  const device::Device dev(ctx.transport, facts.device.path);
  std::array<uint8_t, 4> first{}, second{};
  // The second read runs only if the first succeeded, and `Unread` reports the transport's last
  // failure.
  if (!device::SpiReadId(dev, 0x9F, first) || !device::SpiReadId(dev, 0x9F, second)) {
    if (why) *why = Unread(dev, "the flash did not tell its size");
    return std::nullopt;
  }
  if (first != second) {
    if (why) *why = "two reads of the flash's id differ (" + Hex(first) + ", then " + Hex(second) + ")";
    return std::nullopt;
  }
  const auto kib = firmware::SizeFromJedec(vendor, first);
  if (!kib && why) *why = "the flash's id (" + Hex(first) + ") does not tell its size";
  return kib;
}

void ReadIdentityFacts(AppContext& ctx, DeviceFacts& facts) {
  facts.serial = ReadSerialNumber(device::Device(ctx.transport, facts.device.path));
}

// Only QVS812 is a one-click family.
bool OneClickFamily(ChipType type) { return type == ChipType::QVS812; }

OneClickVerdict AssessOneClick(const AppContext& ctx, const DeviceFacts& facts) {
  OneClickVerdict v;
  if (!OneClickFamily(facts.device.chip.type)) {
    v.readiness = Readiness::ChipNotSupported;
    v.statusText = "Chip not support!!";
    v.colour = kRed;
    return v;
  }
  const auto carried = CarriedVersionBytes(ctx);
  // The checks run in a fixed order: an id mismatch wins over an equal version, and everything
  // else is offered, with `deviceNewer` passed along.
  const VersionVerdict c = CompareVersions(facts.FirmwareText(), carried);
  if (c.idMismatch) {
    v.readiness = Readiness::IdMismatch;
    v.statusText = "Firmware ID not match!!";
    v.colour = kRed;
  } else if (c.sameVersion) {
    v.readiness = Readiness::AlreadyCurrent;
    v.statusText = "Firmware already updated.";
    v.colour = kGreen;
  } else {
    v.readiness = Readiness::Offered;
    v.deviceNewer = c.deviceNewer;
  }
  return v;
}

std::string NotOfferedReason(const OneClickVerdict& v, const std::string& carried) {
  // An offered, not newer device gives "". NoDevice is the default readiness of a verdict.
  switch (v.readiness) {
    case Readiness::Offered:
      return v.deviceNewer ? "the device runs newer firmware than the carried " + carried : std::string();
    case Readiness::NoDevice: return "no device";
    case Readiness::ChipNotSupported: return "the one-click update is for QVS812 bridges only";
    case Readiness::IdMismatch: return "the device runs another firmware line than the carried " + carried;
    case Readiness::AlreadyCurrent: return "the device already runs the carried " + carried;
  }
  return {};
}

}  // namespace qvfw::app
