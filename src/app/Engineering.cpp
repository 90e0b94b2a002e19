/*
 * Chooses and runs the flash procedure for a listed device, and turns its result into an outcome
 * for the window and the journal. ChooseProcedure walks the kRows table by chip code and
 * predicates over a DispatchInput, which DispatchFor builds from MainWindowState, the device path
 * and the options. RunProcedure refuses early when the device is unidentified, locked elsewhere,
 * changed since identification, or of unknown flash size; otherwise it hands a flash::Job to the
 * chosen procedure. PanelHost routes the procedures' callbacks to the status line, progress,
 * message boxes and diagnostics. RunEngineering and RecoverFirmwareBank wrap their runs in a
 * WriteWitness, and FactsFor keeps the inspected facts in ctx.facts, keyed by device path.
 */
#include "app/Engineering.h"

#include <filesystem>
#include <vector>

#include "app/DeviceLock.h"
#include "app/RamDownload.h"
#include "app/UpdateImage.h"
#include "app/WriteRecord.h"
#include "codec/ImageCodec.h"
#include "device/Commands.h"
#include "firmware/ImageMatch.h"
#include "flash/BankRecovery.h"
#include "flash/DiskFirmware.h"
#include "flash/EraseOnWrite.h"
#include "flash/Loader.h"
#include "flash/Stepwise.h"
#include "flash/WholeImage.h"
#include "platform/Writing.h"

namespace qvfw::app {
namespace {

using chips::ChipType;
using chips::FlashVendor;

// Compares by chips::Code, the numbers the table rows list.
bool In(ChipType t, const std::vector<unsigned>& codes) {
  for (unsigned c : codes)
    if (chips::Code(t) == c) return true;
  return false;
}

// Rows are tried in order and the first whose code list holds the chip and whose predicate holds
// (a null predicate always holds) wins, so a more specific row must come before a general one for
// the same code.
struct Row {
  std::vector<unsigned> types;
  // For code 11 the first row catches an empty imageFitsFlash when neither option is set, so the
  // second row only dereferences a set value; erase-only or backup-only runs skip both size rows.
  // DispatchFor sets imageFitsFlash only for QVB789 with a known flash size.
  bool (*holds)(const DispatchInput&);
  Procedure procedure;
};

// The dispatch table: rows tried from the top.
const std::vector<Row> kRows = {
    {{11}, [](const DispatchInput& in) { return !in.options.eraseOnly && !in.options.backupOnly && !in.imageFitsFlash; },
     Procedure::SizeUnknown},
    {{11}, [](const DispatchInput& in) { return !in.options.eraseOnly && !in.options.backupOnly && !*in.imageFitsFlash; },
     Procedure::SizeRefusal},
    {{11}, [](const DispatchInput& in) { return in.vendor == FlashVendor::Sst; }, Procedure::StepwisePage},
    {{7, 11}, nullptr, Procedure::Stepwise},
    {{9, 10}, nullptr, Procedure::EraseOnWrite},
    {{26}, nullptr, Procedure::Loader},
    {{12}, [](const DispatchInput& in) { return !in.memoryFlag505E && in.revision <= 4; }, Procedure::Stepwise},
    {{12}, [](const DispatchInput& in) { return in.sst25; }, Procedure::StepwisePage},
    {{12}, nullptr, Procedure::EraseOnWrite},
    {{13, 14, 15, 16, 17, 18, 27}, nullptr, Procedure::EraseOnWrite},
    {{8}, [](const DispatchInput& in) { return in.pathHasSbp2; }, Procedure::EraseOnWrite1394},
    {{1, 3, 4, 5, 8, 28, 30}, [](const DispatchInput& in) { return in.sst25; }, Procedure::StepwisePage},
    {{1, 3, 4, 5, 8, 28, 30}, nullptr, Procedure::WholeImage},
};

// The procedures' view of the panel: StatusEdit, its marks, the boxes, the bar's phases.
class PanelHost final : public flash::Host {
 public:
  explicit PanelHost(AppContext& ctx) : ctx_(ctx) {}
  void SetStatus(std::string_view text) override { SetStatusText(ctx_, std::string(text)); }
  void AppendStatus(std::string_view more) override { AppendStatusText(ctx_, more); }
  void Message(std::string_view caption, std::string_view text) override {
    ctx_.shell.MessageBox(caption, text, MessageIcon::None);
  }
  void Pump() override { ctx_.shell.PumpEvents(); }
  void EnterStage(flash::Stage stage, uint32_t pieces) override {
    // Flash stages map by their position to Save, Erase, Program and ReadBack.
    static constexpr Phase kPhase[] = {Phase::Save, Phase::Erase, Phase::Program, Phase::ReadBack};
    ctx_.progress.Enter(kPhase[static_cast<size_t>(stage)], pieces);
  }
  void Step() override { ctx_.progress.Step(); }
  void Critical(bool entering) override {
    // Entries and exits are counted in criticalDepth, and each one begins or ends a platform
    // write.
    ctx_.criticalDepth += entering ? 1 : -1;
    if (entering) platform::BeginWrite(ctx_.diagnostics);
    else platform::EndWrite();
  }
  // The question defaults to no.
  bool Confirm(std::string_view caption, std::string_view text) override { return ctx_.shell.Ask(caption, text, false); }
  void Trace(std::string_view line) override { ctx_.diagnostics.Line(std::string(line)); }
  bool BufferProgram(const device::Device& dev, std::span<const uint8_t> image) override {
    // The whole image is written from offset 0 in one call.
    return ProgramFlashImage(ctx_, dev, 0, image, static_cast<uint32_t>(image.size()), false, {});
  }
  std::optional<uint32_t> BufferCapacity(const device::Device& dev) override {
    uint8_t d[4] = {};
    if (!device::QV_ReadBuffer(dev, 0x03, 0x00, 0, d, sizeof d)) return std::nullopt;
    // Capacity is the big-endian 24-bit value in bytes 1 to 3, and byte 0 is ignored:
    // {x,0x01,0x00,0x00} gives 65536.
    return static_cast<uint32_t>(d[1] << 16 | d[2] << 8 | d[3]);
  }
  bool BufferRead(const device::Device& dev, std::span<uint8_t> destination) override {
    return ReadBackFlash(ctx_, dev, 0, destination);
  }
  void StampRamDownloadHeader(std::span<uint8_t> image) override {
    // Only an image holding two whole banks gets its first two banks prepared; a shorter image is
    // left unchanged.
    if (image.size() >= 2 * codec::kBankSize) PrepareDualBankImage(image.first(2 * codec::kBankSize));
  }

 private:
  AppContext& ctx_;
};

EngineeringOutcome FromResult(const flash::Result& r) {
  static constexpr Phase kPhase[] = {Phase::Save, Phase::Erase, Phase::Program, Phase::ReadBack};
  Outcome o;
  // Any failure other than BadInput becomes Failed, and green is used only for a finished result.
  o.code = r.Done() ? OutcomeCode::Success
           : r.code == flash::Result::Code::BadInput ? OutcomeCode::BadInput
                                                     : OutcomeCode::Failed;
  o.phase = kPhase[static_cast<size_t>(r.stage)];
  o.statusText = r.statusText;
  o.colour = r.Done() ? kGreen : kRed;
  o.reason = r.reason;
  EngineeringOutcome e{o, {}, {}};
  if (r.recoveryFile) e.recoveryFile = r.recoveryFile->string();
  if (r.backupFile) e.backupFile = r.backupFile->string();
  return e;
}

// Refusals made before any procedure starts are marked with the Identity phase; RunEngineering
// relies on this to record that nothing was written.
EngineeringOutcome Early(OutcomeCode code, std::string status, std::string reason) {
  Outcome o;
  o.code = code;
  o.phase = Phase::Identity;
  o.statusText = std::move(status);
  o.colour = kRed;
  o.reason = std::move(reason);
  return EngineeringOutcome{o, {}, {}};
}

}  // namespace

std::string_view ProcedureName(Procedure p) {
  switch (p) {
    case Procedure::None: return "none";
    case Procedure::SizeRefusal: return "sizeRefusal";
    case Procedure::SizeUnknown: return "sizeUnknown";
    case Procedure::DiskFirmware: return "diskFirmware";
    case Procedure::StepwisePage: return "stepwisePage";
    case Procedure::Stepwise: return "stepwise";
    case Procedure::EraseOnWrite: return "eraseOnWrite";
    case Procedure::Loader: return "loader";
    case Procedure::EraseOnWrite1394: return "eraseOnWrite1394";
    case Procedure::WholeImage: return "wholeImage";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

Procedure ChooseProcedure(const DispatchInput& in) {
  // Checked before the programmable group and the table, so this chip with an unknown flash vendor
  // always takes the disk firmware path.
  if (in.vendor == FlashVendor::Unknown && in.chip == ChipType::QV40776E) return Procedure::DiskFirmware;
  if (!chips::InGroup(in.chip, chips::kProgrammable)) return Procedure::None;
  for (const Row& row : kRows)
    if (In(in.chip, row.types) && (!row.holds || row.holds(in))) return row.procedure;
  return Procedure::None;
}

EngineeringOptions OptionsFromForm(const AppContext& ctx) {
  const MainForm& f = ctx.form;
  EngineeringOptions o;
  // Erase-only and backup-only count only while RdCheckBox is ticked.
  o.eraseOnly = f.RdCheckBox.checked && f.EraseOnlyCheck.checked;
  o.backupOnly = f.RdCheckBox.checked && f.BackupFWCheckBox.checked;
  o.includeNvram = f.NVRAMCheck.checked;
  o.readWriteBuffer = f.ReadWriteBufferChk.checked;
  o.productSnInCode = f.SetPrdSNchk.checked;
  o.backupFile = f.BackupFileEdit.text;
  o.firmwareFile = f.FwFilenameEdit.text;
  o.stateDirectory = ctx.stateDirectory;
  return o;
}

std::optional<BankRepairReport> RecoverFirmwareBank(AppContext& ctx, const device::Device& dev, size_t record,
                                                    const FlashFacts& flash) {
  const ChipType t = chips::ChipTypeOf(ctx.state.CurrentChipType);
  const uint32_t kib = flash.sizeKiB.value_or(0);
  // No report when the record is out of the table, the flash is under 128 KiB or of unknown size,
  // the bank was already looked at, the chip is neither QVS876 nor QVS879, or the lock is refused.
  if (record >= kDeviceTableSize) return std::nullopt;
  DeviceRecord& r = ctx.state.DeviceTable[record];
  if (kib < 128 || r.RecoveryDone == 1 || (t != ChipType::QVS876 && t != ChipType::QVS879)) return std::nullopt;
  const DeviceLockResult lock = LockDevice(ctx, dev.path());
  if (!lock.granted) {
    ctx.diagnostics.Line("The firmware bank is not looked at: " + lock.refusal);
    return std::nullopt;
  }
  // UpdateBtn is disabled for the repair and then restored to its earlier state, whatever that
  // was.
  const bool runEnabled = ctx.form.UpdateBtn.enabled;
  ctx.form.UpdateBtn.enabled = false;
  WriteWitness witness(ctx, WriteKind::BankRepair, record);
  PanelHost host(ctx);
  flash::Target target;
  target.chip = t;
  target.revision = ctx.state.ChipRevision;
  target.vendor = flash.vendor;
  target.flashSizeKiB = kib;
  EngineeringOptions options;
  options.stateDirectory = ctx.stateDirectory;
  flash::Job job{dev, target, options, ctx.flash, host, ctx.state.ImageHasNvram};
  const flash::BankRecovery done = flash::RecoverFirmwareBank(job);
  // A bank was rewritten, or one needed it and was left alone: either is recorded.
  const EngineeringOutcome told = FromResult(done.result);
  witness.Done(told.outcome, done.wrote || (done.looked && !done.result.Done()), {{}, told.recoveryFile});
  // Once looked at, a record is never looked at again, because of the RecoveryDone test above.
  if (done.looked) r.RecoveryDone = 1;
  if (done.result.recoveryFile) ctx.diagnostics.Line("Recovery copy of the flash: " + done.result.recoveryFile->string());
  ctx.form.UpdateBtn.enabled = runEnabled;
  // Banks alike need nothing; banks that could not be read were not looked at.
  if (!done.looked || (!done.wrote && done.result.Done())) return std::nullopt;
  // A report is given only when a bank was rewritten, or when one needed it and the repair failed.
  BankRepairReport report;
  report.succeeded = done.result.Done();
  report.statusText = done.result.statusText;
  report.reason = done.result.reason;
  if (done.result.recoveryFile) report.recoveryFile = done.result.recoveryFile->string();
  return report;
}

namespace {

// The facts of device `record` as the last check found them; inspected now when the last check
// looked at another device.
const DeviceFacts& FactsFor(AppContext& ctx, size_t record) {
  // ctx.facts is reused only when it is for this device's path; otherwise the record is inspected
  // afresh, and that replaces the facts of any other device.
  const device::Device dev = ctx.DeviceAt(record);
  if (ctx.facts && ctx.facts->device.path == dev.path()) return *ctx.facts;
  ListedDevice listed;
  if (record < ctx.scan.devices.size() && ctx.scan.devices[record].path == dev.path()) {
    listed = ctx.scan.devices[record];
  } else {
    listed.index = record;
    listed.path = dev.path();
    if (record < kDeviceTableSize) listed.bus = ctx.state.DeviceTable[record].Bus;
  }
  ctx.facts = InspectDevice(ctx, listed, false);
  return *ctx.facts;
}

DispatchInput DispatchFor(AppContext& ctx, const device::Device& dev, const EngineeringOptions& options) {
  const MainWindowState& s = ctx.state;
  const ChipType t = chips::ChipTypeOf(s.CurrentChipType);
  DispatchInput in;
  in.chip = t;
  in.revision = s.ChipRevision;
  in.vendor = chips::FlashVendorOf(static_cast<unsigned>(s.FlashVendorCode));
  in.sst25 = s.Sst25Flag != 0;
  // A path containing "sbp2" selects the 1394 erase-on-write row for code 8.
  in.pathHasSbp2 = dev.path().find("sbp2") != std::string::npos;
  in.options = options;
  // Only QVS882 asks the device for this flag; for other chips it keeps its default.
  if (t == ChipType::QVS882) in.memoryFlag505E = device::CheckMemoryFlag505E(dev);
  if (t == ChipType::QVB789 && s.FlashSizeKiB > 0)
    in.imageFitsFlash = firmware::ImageFitsFlash(options.firmwareFile, static_cast<uint32_t>(s.FlashSizeKiB)) ==
                        firmware::ImageCheck::Fits;
  return in;
}

// What a run that cannot start on these facts says: the facts that are missing.
std::string Unidentified(const DeviceFacts& facts) {
  std::string text;
  // Joins the missing facts with "; ": {"chip","flash"} gives "chip; flash".
  for (const std::string& m : facts.missing) text += (text.empty() ? "" : "; ") + m;
  return text;
}

}  // namespace

ImageVerdict CheckImage(AppContext& ctx, const DeviceFacts& facts, const std::string& image) {
  ImageVerdict v;
  const chips::ChipId chip = facts.device.chip;
  switch (firmware::MatchFirmwareSignature(image, chip.type, chip.revision)) {
    case firmware::ImageCheck::CannotOpen:
      v.kind = ImageVerdict::Kind::CannotOpen;
      v.text = "Open Firmware File Error!!";
      return v;
    case firmware::ImageCheck::DoesNotFit:
      v.kind = ImageVerdict::Kind::NotForChip;
      v.text = "The firmware file seems not match this chip!";
      return v;
    case firmware::ImageCheck::Fits: break;
  }
  std::error_code ec;
  // On a read error the size is left as std::filesystem::file_size reports it, which is the
  // maximum uintmax_t value.
  v.imageBytes = std::filesystem::file_size(image, ec);
  // The same case ChooseProcedure sends to disk firmware, so the image is not checked against a
  // flash size.
  const bool onDisk = chip.type == ChipType::QV40776E && (!facts.flash || facts.flash->vendor == FlashVendor::Unknown);
  if (onDisk) return v;
  v.flashKiB = WholeFlashKiB(ctx, facts);
  if (!v.flashKiB) {
    v.kind = ImageVerdict::Kind::UnknownFlashSize;
    v.text = "The flash size of this chip is not known: the image cannot be checked against it.";
  } else if (firmware::ImageFitsFlash(image, *v.flashKiB) != firmware::ImageCheck::Fits) {
    v.kind = ImageVerdict::Kind::TooLarge;
    v.text = "The firmware file size is bigger than the flash size!";
  }
  return v;
}

Procedure PlannedProcedure(AppContext& ctx, size_t record, const EngineeringOptions& options) {
  // Called first so that ctx.facts describes this record before the dispatch is worked out.
  FactsFor(ctx, record);
  return ChooseProcedure(DispatchFor(ctx, ctx.DeviceAt(record), options));
}

bool WritesOverNvram(AppContext& ctx, size_t record, const EngineeringOptions& options) {
  if (options.eraseOnly || options.backupOnly) return false;
  if (PlannedProcedure(ctx, record, options) != Procedure::StepwisePage) return false;
  // True only for a page-program write whose image has no NVRAM head, since that procedure always
  // writes the first 4 KiB.
  return !flash::ImageHasNvramHead(options.firmwareFile, chips::ChipTypeOf(ctx.state.CurrentChipType));
}

// Run itself; RunEngineering below wraps it for the journal.
static EngineeringOutcome RunProcedure(AppContext& ctx, size_t record, const EngineeringOptions& options) {
  MainWindowState& s = ctx.state;
  const DeviceFacts& facts = FactsFor(ctx, record);
  const ChipType t = chips::ChipTypeOf(s.CurrentChipType);
  const device::Device dev = ctx.DeviceAt(record);
  const DispatchInput in = DispatchFor(ctx, dev, options);
  const Procedure p = ChooseProcedure(in);

  switch (p) {
    case Procedure::None:
      return Early(OutcomeCode::NotOffered, "", "the chip is not one that can be programmed");
    case Procedure::SizeRefusal:
      // The box is shown and the refusal is flagged, so callers can tell an oversized image from
      // other bad input.
      ctx.shell.MessageBox("Message", "The firmware file size is bigger than the flash size!", MessageIcon::None);
    {
      EngineeringOutcome refused = Early(OutcomeCode::BadInput, "", "the image is larger than the flash");
      refused.refusedImageSize = true;
      return refused;
    }
    case Procedure::SizeUnknown:
      SetStatusText(ctx, "The flash size of this chip is not known: the image cannot be checked against it.");
      return Early(OutcomeCode::BadInput, ctx.form.StatusEdit.text, "the flash size is not known, so the image size cannot be checked");
    default: break;
  }
  // Nothing is changed, or backed up, on facts that one refused or lost answer may have bent.
  const std::string nothing = options.backupOnly ? "; nothing was read" : "; nothing was written";
  // The checks run in order: complete facts, the device lock, unchanged identity, then a known
  // flash size. Each failure returns before anything is written.
  if (!facts.Complete()) {
    SetStatusText(ctx, "Identify device fail, nothing written!");
    return Early(OutcomeCode::Failed, ctx.form.StatusEdit.text, "could not identify " + Unidentified(facts) + nothing);
  }
  const DeviceLockResult lock = LockDevice(ctx, dev.path());
  if (!lock.granted) return Early(OutcomeCode::Failed, "", lock.refusal + "; nothing was written");
  // The device must still be the one the facts describe, just before anything starts.
  if (const std::string changed = ConfirmIdentity(ctx, facts); !changed.empty()) {
    SetStatusText(ctx, "Identify device fail, nothing written!");
    return Early(OutcomeCode::Failed, ctx.form.StatusEdit.text,
                 "the device did not answer as when it was identified: " + changed + nothing);
  }
  // The recovery copy covers the whole flash: its size from the facts, else from the flash's id.
  uint32_t flashBytes = 0;
  // Disk firmware and backups need no recovery copy. Otherwise an unknown size stops the run
  // unless skipRecovery is set, in which case flashBytes stays 0. A size of 512 KiB gives 524288
  // bytes.
  if (p != Procedure::DiskFirmware && !options.backupOnly) {
    std::string why;
    if (const auto kib = WholeFlashKiB(ctx, facts, &why)) {
      flashBytes = *kib * 1024;
    } else if (!options.skipRecovery) {
      SetStatusText(ctx, "Flash size unknown!!");
      return Early(OutcomeCode::Failed, ctx.form.StatusEdit.text,
                   why + ", so no recovery copy of the whole flash can be kept; nothing was written (--no-backup runs "
                         "without one)");
    }
  }
  RemoveStaleFiles(ctx, {});
  PanelHost host(ctx);
  flash::Target target;
  target.chip = t;
  target.revision = s.ChipRevision;
  target.vendor = in.vendor;
  // A size of zero or below goes to the procedures as 0.
  target.flashSizeKiB = s.FlashSizeKiB > 0 ? static_cast<uint32_t>(s.FlashSizeKiB) : 0;
  target.flashBytes = flashBytes;
  target.chipResetMode = s.ChipResetMode;
  target.amicClass = s.AmicClass;
  target.atmelClass = s.AtmelClass;
  target.sst25 = s.Sst25Flag != 0;
  flash::Job job{dev, target, options, ctx.flash, host, s.ImageHasNvram};
  // Planned before the procedure and finished after it, whatever the result.
  ctx.progress.Plan({{Phase::Save, 2}, {Phase::Erase, 1}, {Phase::Program, 4}, {Phase::ReadBack, 3}});
  flash::Result r;
  switch (p) {
    case Procedure::EraseOnWrite1394: r = flash::EraseOnWrite1394Procedure(job); break;
    case Procedure::Loader: r = flash::LoaderProcedure(job); break;
    case Procedure::DiskFirmware: r = flash::DiskFirmwareProcedure(job); break;
    case Procedure::WholeImage: r = flash::WholeImageProcedure(job); break;
    case Procedure::Stepwise: r = flash::StepwiseProcedure(job); break;
    case Procedure::StepwisePage:
      // The page-program procedure always writes the image's first 4 KiB: "Include 4K NVRAM" is
      // ticked and stays so.
      ctx.form.NVRAMCheck.checked = true;
      s.KeepNvram = 1;
      r = flash::StepwisePageProcedure(job);
      break;
    // EraseOnWrite and any procedure not listed above take the erase-on-write path.
    default: r = flash::EraseOnWriteProcedure(job); break;
  }
  ctx.progress.Finish();
  return FromResult(r);
}

EngineeringOutcome RunEngineering(AppContext& ctx, size_t record, const EngineeringOptions& options) {
  // A backup reads the device and leaves it as it was.
  if (options.backupOnly) return RunProcedure(ctx, record, options);
  // Facts are gathered before the witness opens, so the record describes the device as it was
  // before the run.
  FactsFor(ctx, record);  // the facts the record tells of the device as it was
  WriteWitness witness(ctx, options.eraseOnly ? WriteKind::Erase : WriteKind::Program, record);
  EngineeringOutcome e = RunProcedure(ctx, record, options);
  // A refusal before the procedure began ends in the identity phase.
  witness.Done(e.outcome, e.outcome.phase != Phase::Identity,
               {options.eraseOnly ? std::string() : options.firmwareFile, e.recoveryFile});
  return e;
}

}  // namespace qvfw::app
