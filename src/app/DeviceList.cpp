/*
 * Rescans and lists the attached devices, then sets the status line and the one-click button to
 * match. RefreshBtnClick rescans and rebuilds the list with one bus-tagged entry per device. It
 * then runs UpdateBtnCheck with scanFresh raised and ends in TellReadiness, which reads the
 * one-click verdict. DeviceChangeTimer turns device arrival and removal events into a single
 * delayed refresh, which Poll fires once it is due. CompareVersions sets a device's dotted version
 * text against the four version bytes of an image.
 */
#include "app/DeviceList.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "app/FirmwareChoice.h"
#include "app/NoDevice.h"
#include "app/OneClick.h"
#include "device/Commands.h"
#include "device/Discovery.h"

namespace qvfw::app {
namespace {

struct BusTexts {
  std::string_view label;
  std::string_view prefix;
};

// Any bus other than 1394 and UASP is labelled and prefixed as USB.
BusTexts TextsOf(platform::Bus bus) {
  switch (bus) {
    case platform::Bus::Ieee1394: return {"1394 DISK", "<<1394>> "};
    case platform::Bus::Uasp: return {"UASP DISK", "<<UASP>> "};
    default: return {"USB DISK", "<<USB>> "};
  }
}

// Decimal value of the leading digits; none give 0.
int LeadingNumber(std::string_view field) {
  int value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

void TellReadiness(AppContext& ctx) {
  const bool busy = ctx.state.UpdateBusy != 0;
  // The recover entry is shown only while there are inspected facts, at least one listed device,
  // and RecoverOffered agrees; every call decides it afresh.
  ctx.form.RecoverMenu.visible = ctx.facts && !ctx.scan.devices.empty() && RecoverOffered(*ctx.facts);
  ctx.form.devpnl.hint.clear();
  if (ctx.scan.devices.empty() && !busy) {
    // Why, in a few words on the line and in full when the pointer rests on it; what the scan
    // saw goes to the diagnostics.
    const NoDeviceReason why = WhyNoDevice(ctx.scan, ctx.disks);
    for (const std::string& line : why.seen) ctx.diagnostics.Line(line);
    ctx.form.devpnl.hint = why.Message();
    SetStatusLine(ctx, why.StatusLine(), kRed);
    return;
  }
  // Reached with an empty list only while an update is busy, and then the status line is left
  // alone; with devices but no facts the whole verdict is skipped.
  if (ctx.scan.devices.empty() || !ctx.facts) {
    if (!busy) SetStatusLine(ctx, "No device found!!", kRed);
    return;
  }
  const OneClickVerdict v = AssessOneClick(ctx, *ctx.facts);
  // An unsupported chip is reported even during an update, before the busy check below.
  if (v.readiness == Readiness::ChipNotSupported) {
    SetStatusLine(ctx, v.statusText, v.colour);
    return;
  }
  // While an update runs, the status line belongs to it.
  if (busy) return;
  // Only this line enables YesBtn; RefreshBtnClick disables it first, so a verdict other than
  // Offered leaves it off.
  if (v.readiness == Readiness::Offered) ctx.form.YesBtn.enabled = true;
  else SetStatusLine(ctx, v.statusText, v.colour);
}

device::ChipIdentification IdentifyChip(AppContext& ctx, const device::Device& dev, const device::ProbeAnswers* known) {
  const device::ChipIdentification id = device::IdentifyChip(dev, known);
  // A failed chip-information read still returns the identification, so callers see chipInfoFailed
  // themselves.
  if (id.chipInfoFailed) ctx.shell.MessageBox("Error", "Get chip information fail !", MessageIcon::Error);
  return id;
}

VersionVerdict CompareVersions(std::string_view text, std::span<const uint8_t, 4> image) {
  // Without a dot the text is not parsed and the first field stays 255, which matches only an
  // image whose first byte is 255.
  uint8_t d[4] = {255, 0, 0, 0};
  if (text.find('.') != std::string_view::npos) {
    size_t start = 0;
    // Each field is the leading digits up to the next dot, and missing fields stay 0: "1.2" gives
    // {1,2,0,0}.
    for (int k = 0; k < 4 && start <= text.size(); ++k) {
      const size_t dot = text.find('.', start);
      d[k] = static_cast<uint8_t>(LeadingNumber(text.substr(start, dot == std::string_view::npos ? dot : dot - start)));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  // Only the first byte decides whether all four are ASCII digits, which are then turned into
  // numbers, or raw values taken as they are.
  const bool digits = image[0] >= '0' && image[0] <= '9';
  uint8_t i[4];
  for (int k = 0; k < 4; ++k) i[k] = digits ? static_cast<uint8_t>(image[k] - '0') : image[k];
  VersionVerdict v;
  v.idMismatch = d[0] != i[0] || (digits && d[1] != i[1]);
  v.sameVersion = d[0] == i[0] && d[1] == i[1] && d[2] == i[2] && d[3] == i[3];
  v.deviceNewer = std::lexicographical_compare(i, i + 4, d, d + 4);
  return v;
}

void RefreshBtnClick(AppContext& ctx) {
  MainForm& f = ctx.form;
  MainWindowState& s = ctx.state;
  f.devpnl.visible = true;
  f.replugLable.visible = false;
  f.YesBtn.enabled = false;
  // During an update the bar belongs to it and keeps its position.
  if (!s.UpdateBusy) SetProgress(ctx, f.ProgressBar2, 0);

  ctx.scan = ScanDevices(ctx);
  // Facts from before the rescan are dropped; if nothing sets them again, TellReadiness reports
  // that no device was found.
  ctx.facts.reset();
  f.DeviceList.Clear();
  if (ctx.scan.admitted == 0) {
    f.DeviceList.Add("No available device!!!");
    f.DeviceList.Select(0);
    f.DeviceList.enabled = false;
    f.UpdateBtn.enabled = false;
    f.ChipLabelEdit.text.clear();
    f.DiskLetterLable.text.clear();
    f.FwVerLableEdit.text.clear();
    f.SFlashTypeLable.text.clear();
    SetStatusText(ctx, "");
    f.NVRAMCheck.visible = false;
  } else {
    for (const ListedDevice& d : ctx.scan.devices) {
      const BusTexts texts = TextsOf(d.bus);
      // With several devices the label ends up with the bus of the last one listed.
      f.diskLabel.text = std::string(texts.label);
      f.DeviceList.Add(std::string(texts.prefix) + d.name);
    }
    f.DeviceList.enabled = true;
    // Devices may be admitted while none is listed; the empty entry gives Select(0) something to
    // select.
    if (ctx.scan.devices.empty()) f.DeviceList.Add("");
    f.DeviceList.Select(0);
    // scanFresh is raised only for the duration of this UpdateBtnCheck call.
    ctx.scanFresh = true;
    UpdateBtnCheck(ctx);
    ctx.scanFresh = false;
  }
  TellReadiness(ctx);
}

void DeviceChangeTimer::OnDeviceChange(platform::DeviceEvent event) {
  if (event == platform::DeviceEvent::Arrival && !ctx_.state.UpdateBusy)
    SetStatusLine(ctx_, "Click Update firmware button to proceed.", kBlue);
  // Each event replaces the due time, so a burst of events ends in one refresh after the delay of
  // the last event.
  dueAt_ = ctx_.clock.NowMs() + (event == platform::DeviceEvent::Arrival ? kArrivalDelayMs : kRemovalDelayMs);
}

bool DeviceChangeTimer::Poll() {
  // Returns false when nothing is due or the due time is still ahead.
  if (!dueAt_ || ctx_.clock.NowMs() < *dueAt_) return false;
  ctx_.shell.PumpEvents();
  // The due time is cleared before the refresh, so an event during the refresh schedules a new
  // one.
  dueAt_.reset();
  RefreshBtnClick(ctx_);
  return true;
}

std::optional<uint64_t> DeviceChangeTimer::DueInMs() const {
  if (!dueAt_) return std::nullopt;
  const uint64_t now = ctx_.clock.NowMs();
  // An overdue refresh reports 0, never a negative wait.
  return *dueAt_ > now ? *dueAt_ - now : 0;
}

}  // namespace qvfw::app
