#include "cli/Cli.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/Configuration.h"
#include "app/DeviceFacts.h"
#include "app/Engineering.h"
#include "app/KeptIdentity.h"
#include "app/MainPresenter.h"
#include "app/NoDevice.h"
#include "app/OneClick.h"
#include "app/ProgramVersion.h"
#include "app/UpdateAll.h"
#include "app/WriteRecord.h"
#include "firmware/ImageMatch.h"
#include "firmware/VersionDisplay.h"
#include "frontend/Machines.h"
#include "platform/OsError.h"
#include "platform/Writing.h"

namespace qvfw::cli {
namespace {

using nlohmann::json;

constexpr const char* kExitCodesHelp =
    "Exit codes:\n"
    "  0  success (or nothing to do: the device already runs the carried firmware)\n"
    "  1  the operation failed on the device\n"
    "  2  bad usage or bad input (missing or mismatched file, unknown flash size)\n"
    "  3  no supported device\n"
    "  4  a device is there but nothing is offered for it (chip not supported,\n"
    "     firmware id not match, newer firmware on the device)\n"
    "\n"
    "update --all (or -d given several times) updates the bridges at once: 0 when every one\n"
    "passed or was current, 1 when any failed, 4 when one was not offered the update, 2 when\n"
    "two could not be told apart after their restart (the same serial number).\n"
    "\n"
    "A failed update keeps the bridge's identity in the state folder, $XDG_STATE_HOME/qvfw\n"
    "(~/.local/state/qvfw; /var/lib/qvfw as root) on Linux, %LOCALAPPDATA%\\qvfw on Windows;\n"
    "`qvfw recover` programs the carried firmware back with it.\n";

constexpr std::array<const char*, 8> kCommands = {"list",    "info",  "check",  "update",
                                                   "recover", "erase", "backup", "program"};

std::string CommandList() {
  std::string text;
  for (const char* c : kCommands) text += (text.empty() ? "" : ", ") + std::string(c);
  return text;
}

constexpr const char* kSeeHelp = "'qvfw --help' lists the commands and options; 'qvfw COMMAND --help' a command's.\n";

const std::string kShortUsage =
    "usage: qvfw [--sim | --sim=DIR] [--trace] [-v] [--json] COMMAND [-d N|PATH] [ARGS]\n"
    "commands: " + CommandList() + "\n" + kSeeHelp;

// The command the line names (its first word that is a command), for an answer that comes before
// the line could be parsed; null when it names none.
const char* NamedCommand(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    for (const char* c : kCommands)
      if (a == c) return c;
  return nullptr;
}

// What the parser found wrong, in the command line's words: a word that is no command is named
// as such.
std::string UsageMessage(const CLI::ParseError& e, const std::vector<std::string>& args, bool noCommand) {
  if (noCommand && dynamic_cast<const CLI::ExtrasError*>(&e)) {
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "-d" || args[i] == "--device") {
        ++i;
        continue;
      }
      if (!args[i].starts_with("-")) return "\"" + args[i] + "\" is not a command (" + CommandList() + ")";
    }
  }
  // "The following argument was not expected: --bogus": said of the command it was given to.
  const std::string what = e.what();
  const size_t colon = what.find(": ");
  if (dynamic_cast<const CLI::ExtrasError*>(&e) && colon != std::string::npos) {
    const char* command = NamedCommand(args);
    return (command ? std::string(command) : std::string("qvfw")) + " does not take " + what.substr(colon + 2);
  }
  return what;
}

// The options that may stand before the command or after it, bound per command (CLI11 fills one
// variable from one option) and gathered once the line is parsed.
struct CommonOptions {
  bool simShown = false;  // --sim is taken out of the line before parsing; here for the help text
  bool newMachine = false;
  bool trace = false;
  bool verbose = false;
  bool json = false;
  std::vector<std::string> devices;
  std::string record, replay;
  bool recordAnonymous = false;
  bool replayRelaxed = false;

  void Add(CLI::App* c, bool takesDevice) {
    c->add_flag("--sim", simShown, "Run against the built-in emulated machine; --sim=DIR keeps one in DIR (docs/sim.md)");
    c->add_flag("--new-machine", newMachine,
                "With --sim=DIR: make DIR with a new emulated machine in it when it does not exist");
    c->add_flag("--trace", trace, "Trace every SCSI request on standard error");
    c->add_flag("-v", verbose, "Diagnostics on standard error");
    c->add_flag("--json", json, "Print every answer as JSON, errors included (schema version 2, docs/cli.md); never asks");
    c->add_option("--record", record, "Record everything said to the devices and their answers into FILE (docs/recording.md)")
        ->type_name("FILE");
    c->add_flag("--record-anonymous", recordAnonymous,
                "Take serial numbers, world wide names, mount folders and folder names out of the recording");
    c->add_option("--replay", replay, "Run against a recording: the devices answer as recorded, in strict order")
        ->type_name("FILE");
    c->add_flag("--replay-relaxed", replayRelaxed, "Let identification queries come in another order than recorded");
    if (takesDevice) {
      c->add_option("-d,--device", devices,
                    "Work on device N of the list, or on the device with that path (update: repeat it to update "
                    "several at once)")
          ->type_name("N|PATH")
          ->allow_extra_args(false);
    }
  }
  void MergeInto(GlobalOptions& o, frontend::MachineChoice& choice) const {
    o.trace = o.trace || trace;
    o.verbose = o.verbose || verbose;
    o.json = o.json || json;
    o.devices.insert(o.devices.end(), devices.begin(), devices.end());
    choice.makeFolder = choice.makeFolder || newMachine;
    if (!record.empty()) choice.record = record;
    if (!replay.empty()) choice.replay = replay;
    choice.recordAnonymous = choice.recordAnonymous || recordAnonymous;
    choice.replayRelaxed = choice.replayRelaxed || replayRelaxed;
  }
};

// What keeps a file named on the command line from being read, in the system's words after its
// name ("image.bin: No such file or directory"); nothing when it can be read.
std::optional<std::string> UnreadableFile(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return path + ": " + ec.message();
  if (std::filesystem::is_directory(status)) return path + ": " + std::generic_category().message(EISDIR);
  if (!std::filesystem::is_regular_file(status)) return path + ": not a regular file";
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return path + ": " + std::generic_category().message(errno ? errno : EACCES);
  std::fclose(f);
  return std::nullopt;
}

// The same for a file the command is to write: a folder in its place, or no folder to put it in.
std::optional<std::string> UnwritableFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return path + ": " + std::generic_category().message(EISDIR);
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
    const int error = std::filesystem::exists(folder, ec) ? ENOTDIR : ENOENT;
    return path + ": " + std::generic_category().message(error);
  }
  return std::nullopt;
}

const char* BusName(platform::Bus bus) {
  switch (bus) {
    case platform::Bus::Usb: return "USB";
    case platform::Bus::Uasp: return "UASP";
    case platform::Bus::Ieee1394: return "1394";
    case platform::Bus::Other: return "other";
  }
  return "other";
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

std::string Hex4(uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", v);
  return text;
}

const char* FirmwareStateName(app::FirmwareState s) {
  switch (s) {
    case app::FirmwareState::Unread: return "unread";
    case app::FirmwareState::NotQavion: return "notQavion";
    case app::FirmwareState::Version: return "version";
    case app::FirmwareState::InternalCode: return "internalCode";
  }
  return "unread";
}

// A bridge's firmware as the command line writes it: its version in the one form every version
// takes outside the window ("1.2.0.1"), "Internal code", or "unknown".
std::string FirmwareWords(const app::DeviceFacts& f) {
  const std::string shown = f.FirmwareText();
  return shown.empty() ? "unknown" : firmware::PlainVersion(shown);
}

bool OfferedToRun(const app::OneClickVerdict& v) { return v.readiness == app::Readiness::Offered && !v.deviceNewer; }

json TextOrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// A firmware version in JSON: its text in the one written form, and its fields as numbers, which
// compare as versions do (null when a field is not a number). Null when there is no version.
json VersionJson(const std::string& shown) {
  if (shown.empty()) return nullptr;
  const auto fields = firmware::VersionFields(shown);
  return {{"text", firmware::PlainVersion(shown)}, {"fields", fields ? json(*fields) : json(nullptr)}};
}

// The version a bridge runs, as the facts tell it: null for "Internal code" and the like.
json RunningVersionJson(const app::DeviceFacts& f) {
  return f.firmware == app::FirmwareState::Version ? VersionJson(f.version) : json(nullptr);
}

// An outcome as the command line reports it in the JSON document.
json OutcomeJson(const app::Outcome& o) {
  return {{"code", app::OutcomeCodeName(o.code)},
          {"phase", app::PhaseName(o.phase)},
          {"status", o.statusText},
          {"reason", TextOrNull(o.reason)},
          {"exitCode", ExitCodeOf(o.code)}};
}

void PrintOutcomeText(const app::Outcome& o, std::ostream& out, std::ostream& err) {
  if (!o.statusText.empty()) out << o.statusText << '\n';
  if (!o.reason.empty()) err << "qvfw: " << o.reason << '\n';
}

// The dual-bank repair the inspection ran: its text and outcome.
json RepairJson(const std::optional<app::BankRepairReport>& r) {
  if (!r) return nullptr;
  return {{"succeeded", r->succeeded},
          {"status", r->statusText.empty() ? json(nullptr) : json(r->statusText)},
          {"reason", r->reason.empty() ? json(nullptr) : json(r->reason)},
          {"recoveryFile", r->recoveryFile.empty() ? json(nullptr) : json(r->recoveryFile)}};
}

// The repair in a line of text: "FW Recovery successful!! (recovery copy of the flash: …)".
std::string RepairText(const app::BankRepairReport& r) {
  std::string text = r.statusText.empty() ? std::string("not done") : r.statusText;
  if (!r.reason.empty()) text += " (" + r.reason + ")";
  if (!r.recoveryFile.empty()) text += "; recovery copy of the flash as it was: " + r.recoveryFile;
  return text;
}

// The facts of every field the command line shows, with the same key names in every command.
json DeviceJson(const app::AppContext& ctx, const app::DeviceFacts& f) {
  const app::OneClickVerdict v = app::AssessOneClick(ctx, f);
  const std::string carried = app::CarriedVersionText(ctx);
  json flash = nullptr;
  if (f.flash) {
    flash = {{"vendor", f.flash->label.empty() ? std::string(chips::FlashVendorName(f.flash->vendor)) : f.flash->label},
             {"sizeKiB", f.flash->sizeKiB ? json(*f.flash->sizeKiB) : json(nullptr)}};
  }
  json options = json::array();
  if (f.options.nvram) options.push_back("includeNvram");
  if (f.options.readWriteBuffer) options.push_back("readWriteBuffer");
  if (f.options.productSn) options.push_back("productSerial");
  const std::string why = app::NotOfferedReason(v, carried);
  json volumes = json::array();
  for (const platform::Volume& volume : f.device.volumeList)
    volumes.push_back({{"name", volume.name}, {"mountPoint", TextOrNull(volume.mountPoint)}});
  return {{"index", f.device.index},
          {"path", f.device.path},
          {"bus", BusName(f.device.bus)},
          {"name", Trim(f.device.name)},
          {"chip", {{"type", chips::Code(f.device.chip.type)}, {"name", f.chipText}, {"revision", f.device.chip.revision}}},
          {"flash", flash},
          {"firmware", {{"state", FirmwareStateName(f.firmware)}, {"version", RunningVersionJson(f)}}},
          {"carriedVersion", VersionJson(carried)},
          {"oneClick", {{"offered", OfferedToRun(v)}, {"reason", TextOrNull(why)}}},
          {"serial", f.serial ? json(*f.serial) : json(nullptr)},
          {"usb", f.usbIds ? json{{"vid", Hex4(f.usbIds->vid)}, {"pid", Hex4(f.usbIds->pid)}} : json(nullptr)},
          {"volumes", volumes},
          {"options", options},
          {"missing", f.missing},
          {"bankRepair", RepairJson(f.repair)}};
}

// Texts from devices and files need not be UTF-8 (an INQUIRY name, a serial number, a path): a
// byte that does not belong to a UTF-8 character is written as the four characters "\xNN", so
// the document is valid JSON and nothing of the text is lost.
std::string Utf8Escaped(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool whole = n > 0 && i + n <= text.size();
    for (size_t k = 1; whole && k < n; ++k) whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (whole && n > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not characters either.
      uint32_t cp = c & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
      whole = cp >= kLeast[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (whole) {
      out.append(text, i, n);
      i += n;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
      ++i;
    }
  }
  return out;
}

void EscapeNonUtf8(json& j) {
  if (j.is_string()) {
    j = Utf8Escaped(j.get<std::string>());
  } else if (j.is_structured()) {
    for (auto& child : j) EscapeNonUtf8(child);
  }
}

// Every answer: the schema's version, the command (null when none was recognised), the program
// that answered, and the command's own keys.
void PrintJson(std::ostream& out, const char* command, json body) {
  json doc = {{"schemaVersion", kJsonSchemaVersion},
              {"command", command ? json(command) : json(nullptr)},
              {"tool", {{"name", "qvfw"}, {"version", app::kBuildVersionText}}}};
  doc.update(body);
  EscapeNonUtf8(doc);
  out << doc.dump(2) << '\n';
}

// An error ends the command: one line on standard error, or the error object on standard output.
// `cause` and `seen` say why no device was found (null and empty for every other kind).
int PrintError(bool asJson, const char* command, int code, const char* kind, const std::string& message,
               std::ostream& out, std::ostream& err, const json& noDevice = json::object()) {
  if (asJson) {
    json error = {{"exitCode", code}, {"kind", kind}, {"message", message}, {"cause", nullptr}, {"seen", json::array()}};
    error.update(noDevice);
    PrintJson(out, command, {{"error", error}});
  } else {
    err << "qvfw: " << message << '\n';
  }
  return code;
}

int Fail(Session& session, std::ostream& out, std::ostream& err, const char* command, int code, const char* kind,
         const std::string& message) {
  session.shell().Finish();
  return PrintError(session.options().json, command, code, kind, message, out, err);
}

const char* SeenStateName(device::SeenDisk::State s) {
  switch (s) {
    case device::SeenDisk::State::OtherBus: return "otherBus";
    case device::SeenDisk::State::NoAccess: return "noAccess";
    case device::SeenDisk::State::NotOpened: return "notOpened";
    case device::SeenDisk::State::NotABridge: return "notABridge";
    case device::SeenDisk::State::Admitted: return "admitted";
    case device::SeenDisk::State::Unsupported: return "unsupported";
  }
  return "otherBus";
}

// No supported device: why (and, with -v, every disk the scan looked at), and what to do.
int NoDevice(Session& session, std::ostream& out, std::ostream& err, const char* command) {
  const app::AppContext& ctx = session.ctx();
  const app::NoDeviceReason why = app::WhyNoDevice(ctx.scan, ctx.disks);
  session.shell().Finish();
  if (!session.options().json) {
    for (const std::string& line : why.seen) session.shell().DiagnosticsLine(line);
    return PrintError(false, command, kExitNoDevice, "noDevice", why.Message(), out, err);
  }
  json seen = json::array();
  for (const auto& d : ctx.scan.access.seen) {
    seen.push_back({{"path", d.path},
                    {"bus", BusName(d.bus)},
                    {"name", TextOrNull(d.name)},
                    {"state", SeenStateName(d.state)}});
  }
  return PrintError(true, command, kExitNoDevice, "noDevice", why.Message(), out, err,
                    {{"cause", app::NoDeviceCauseName(why.cause)}, {"seen", seen}});
}

std::optional<size_t> Resolve(Session& session, const std::string& d, std::ostream& out, std::ostream& err,
                              const char* command, int& code);

// The listed device that `-d` names: an index of the list, or a path.
std::optional<size_t> Selected(Session& session, std::ostream& out, std::ostream& err, const char* command,
                               int& code) {
  const auto& devices = session.ctx().scan.devices;
  if (devices.empty()) {
    code = NoDevice(session, out, err, command);
    return std::nullopt;
  }
  if (session.options().devices.size() > 1) {
    code = Fail(session, out, err, command, kExitUsage, "usage",
                std::string("-d is given once for ") + command + "; only update works on several devices");
    return std::nullopt;
  }
  return Resolve(session, session.options().device, out, err, command, code);
}

// The listed device that one -d value names: an index of the list, or a path; item 0 for none.
std::optional<size_t> Resolve(Session& session, const std::string& d, std::ostream& out, std::ostream& err,
                              const char* command, int& code) {
  const auto& devices = session.ctx().scan.devices;
  if (d.empty()) return 0;
  if (d.find_first_not_of("0123456789") == std::string::npos && d.size() < 6) {
    const size_t index = std::stoul(d);
    if (index < devices.size()) return index;
    code = Fail(session, out, err, command, kExitUsage, "usage",
                "there is no device " + d + " (" + std::to_string(devices.size()) + " listed)");
    return std::nullopt;
  }
  for (const auto& listed : devices)
    if (listed.path == d) return listed.index;
  code = Fail(session, out, err, command, kExitUsage, "usage", "no listed device has the path " + d);
  return std::nullopt;
}

// The facts of listed device `index`. The scan's own inspection of item 0 is reused; any other
// device is inspected now, as choosing it in the window's list does.
app::DeviceFacts FactsOf(Session& session, size_t index, bool identity) {
  app::AppContext& ctx = session.ctx();
  if (!ctx.facts || ctx.facts->device.index != index) {
    ctx.form.DeviceList.Select(static_cast<int>(index));
    ctx.facts = app::InspectDevice(ctx, ctx.scan.devices[index], true);
  }
  // The serial number is kept with the facts, for whatever follows (the record of a write too).
  if (identity && !ctx.facts->serial) app::ReadIdentityFacts(ctx, *ctx.facts);
  return *ctx.facts;
}

// The device as it stands after a run that may have restarted it: looked at again where it came
// back (the run leaves the bridge's new path in its record), with its serial number. Nothing when
// it is not listed again, or when an interrupt asked the program to stop first.
std::optional<app::DeviceFacts> LookAgain(Session& session, size_t index) {
  if (platform::PendingSignal()) return std::nullopt;
  app::AppContext& ctx = session.ctx();
  const std::string path(ctx.state.DeviceTable[index].Path.View());
  ctx.scan = app::ScanDevices(ctx);
  ctx.facts.reset();
  for (const auto& d : ctx.scan.devices)
    if (d.path == path) return FactsOf(session, d.index, true);
  return std::nullopt;
}

// Where the identity of the bridge a run left kept lies (by its serial number, or by the path it
// had), when a file is there.
std::optional<std::filesystem::path> KeptIdentityOf(const app::AppContext& ctx, const std::optional<std::string>& serial,
                                                    const std::string& path) {
  for (const auto& file : {app::KeptIdentityPath(ctx, serial.value_or(""), path), app::KeptIdentityPath(ctx, "", path)}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

// The answer of `update` and `recover`: the device as it stands now, the version it ran and the
// one it is to run (`to`: the carried version; empty for an image of the user's, whose version is
// the one the bridge is seen running), and the outcome with the identity a failure left kept.
// `recoveryFile` (recover only): the copy of the flash kept before an image was written.
int ReportRewrite(Session& session, const char* command, const app::DeviceFacts& before,
                  const std::optional<app::DeviceFacts>& after, const std::string& to, const app::Outcome& o,
                  std::ostream& out, std::ostream& err, const std::optional<std::string>& recoveryFile = std::nullopt) {
  app::AppContext& ctx = session.ctx();
  const auto kept = o.Succeeded() ? std::nullopt : KeptIdentityOf(ctx, before.serial, before.device.path);
  if (session.options().json) {
    json outcome = OutcomeJson(o);
    outcome["identityFile"] = kept ? json(kept->string()) : json(nullptr);
    if (recoveryFile) outcome["recoveryFile"] = TextOrNull(*recoveryFile);
    PrintJson(out, command,
              {{"device", after ? DeviceJson(ctx, *after) : json(nullptr)},
               {"from", RunningVersionJson(before)},
               {"to", !to.empty() ? VersionJson(to) : after ? RunningVersionJson(*after) : json(nullptr)},
               {"outcome", outcome}});
    return ExitCodeOf(o.code);
  }
  if (o.code != app::OutcomeCode::Success) {
    PrintOutcomeText(o, out, err);
  } else {
    // One line tells the pass and what changed: where the bridge is now, which one it is, and its
    // firmware before and after (as it was seen running again, else the version it was to run).
    const std::string path = after ? after->device.path : before.device.path;
    const std::string serial =
        before.serial && !before.serial->empty() ? "serial " + *before.serial : "no serial number";
    const std::string now = after ? FirmwareWords(*after) : to.empty() ? "unknown" : to;
    out << o.statusText << "  " << path << "  " << serial << "  firmware " << FirmwareWords(before) << " -> " << now
        << '\n';
  }
  if (recoveryFile && !recoveryFile->empty()) out << "recovery copy of the flash as it was: " << *recoveryFile << '\n';
  return ExitCodeOf(o.code);
}

int ListCommand(Session& session, std::ostream& out, std::ostream& err) {
  app::AppContext& ctx = session.ctx();
  if (ctx.scan.devices.empty()) return NoDevice(session, out, err, "list");
  std::vector<app::DeviceFacts> all;
  for (size_t i = 0; i < ctx.scan.devices.size(); ++i) all.push_back(FactsOf(session, i, true));
  if (session.options().json) {
    json devices = json::array();
    for (const auto& f : all) devices.push_back(DeviceJson(ctx, f));
    PrintJson(out, "list", {{"devices", devices}});
    return kExitSuccess;
  }
  const std::string carried = app::CarriedVersionText(ctx);
  for (const auto& f : all) {
    std::string chip = f.chipText;
    if (f.device.chip.revision) chip += " rev " + std::to_string(f.device.chip.revision);
    char line[512];
    std::snprintf(line, sizeof line, "%2zu  %-4s  %-24s  %-26s  %s  %s", f.device.index, BusName(f.device.bus),
                  Trim(f.device.name).c_str(), chip.c_str(), f.device.path.c_str(), f.device.volumes.c_str());
    out << Trim(line) << '\n';
    const app::OneClickVerdict v = app::AssessOneClick(ctx, f);
    out << "    firmware " << FirmwareWords(f) << "; one-click update to " << carried << ": "
        << (OfferedToRun(v) ? "offered" : "not offered (" + app::NotOfferedReason(v, carried) + ")") << '\n';
    if (f.repair) out << "    firmware bank repair: " << RepairText(*f.repair) << '\n';
    for (const std::string& m : f.missing) out << "    not identified: " << m << '\n';
  }
  return kExitSuccess;
}

int InfoCommand(Session& session, std::ostream& out, std::ostream& err) {
  int code = kExitSuccess;
  const auto index = Selected(session, out, err, "info", code);
  if (!index) return code;
  const app::DeviceFacts f = FactsOf(session, *index, true);
  if (session.options().json) {
    PrintJson(out, "info", {{"device", DeviceJson(session.ctx(), f)}});
    return kExitSuccess;
  }
  out << "device:   " << f.device.index << "  " << f.device.path << " (" << BusName(f.device.bus) << ")\n";
  out << "chip:     " << f.chipText << " (type " << int(chips::Code(f.device.chip.type)) << ", revision "
      << int(f.device.chip.revision) << ")\n";
  if (f.flash) {
    out << "flash:    " << (f.flash->label.empty() ? "unknown maker" : f.flash->label) << ", "
        << (f.flash->sizeKiB ? std::to_string(*f.flash->sizeKiB) + " KiB" : std::string("size unknown")) << '\n';
  }
  if (f.versionShown) out << "firmware: " << FirmwareWords(f) << '\n';
  if (f.serial) out << "serial:   " << *f.serial << '\n';
  if (f.usbIds) out << "usb:      " << Hex4(f.usbIds->vid) << ':' << Hex4(f.usbIds->pid) << '\n';
  out << "volumes:  " << f.device.volumes << '\n';
  if (!f.statusText.empty()) out << "status:   " << f.statusText << '\n';
  if (f.repair) out << "repair:   " << RepairText(*f.repair) << '\n';
  for (const std::string& m : f.missing) out << "missing:  " << m << '\n';
  std::vector<std::string> options;
  if (f.options.nvram) options.emplace_back("Include 4K NVRAM");
  if (f.options.readWriteBuffer) options.emplace_back("Read/Write Buffer");
  if (f.options.productSn) options.emplace_back("Setting ProductSN(In-Code)");
  out << "options:  ";
  for (size_t i = 0; i < options.size(); ++i) out << (i ? ", " : "") << options[i];
  out << '\n';
  return kExitSuccess;
}

// From the first write until the device is consistent again, SIGINT, SIGTERM, SIGHUP and SIGQUIT
// are noted, not obeyed: the work finishes, the user is told once, and the program ends after
// (main raises the noted signal again once everything is saved).
class DeferredSignals {
 public:
  DeferredSignals(Session& session, std::ostream& err, std::string what) : deferral_(false), session_(session) {
    session.shell().SetPump([this, &err, what = std::move(what)] {
      const int s = platform::PendingSignal();
      if (s && !told_) {
        told_ = true;
        session_.shell().Finish();
        err << "qvfw: " << platform::SignalWord(s) << ": " << what << " is finishing, please wait\n";
      }
    });
  }
  ~DeferredSignals() { session_.shell().SetPump({}); }
  DeferredSignals(const DeferredSignals&) = delete;
  DeferredSignals& operator=(const DeferredSignals&) = delete;

 private:
  platform::SignalDeferral deferral_;
  Session& session_;
  bool told_ = false;
};

// The verdict of `check` as an error of the command line: nothing when the image fits. `program`
// gives the same one before it starts.
std::optional<int> RefuseImage(Session& session, const app::DeviceFacts& f, const app::ImageVerdict& v,
                               const std::string& image, const char* command, const std::string& more,
                               std::ostream& out, std::ostream& err) {
  using Kind = app::ImageVerdict::Kind;
  switch (v.kind) {
    case Kind::Fits: return std::nullopt;
    case Kind::CannotOpen:  // in the one wording of a file named on the line
      return Fail(session, out, err, command, kExitUsage, "badInput",
                  UnreadableFile(image).value_or(image + ": " + v.text) + more);
    case Kind::NotForChip:
      return Fail(session, out, err, command, kExitUsage, "badInput", image + ": " + v.text + " (" + f.chipText + ")" + more);
    case Kind::UnknownFlashSize:
      return Fail(session, out, err, command, kExitUsage, "unknownFlashSize",
                  image + ": the flash size of this device is unknown, so the image cannot be checked against it (" +
                      f.chipText + ")" + more);
    case Kind::TooLarge:
      return Fail(session, out, err, command, kExitUsage, "badInput",
                  image + ": " + v.text + " (" + std::to_string(v.imageBytes) + " bytes, flash " +
                      std::to_string(*v.flashKiB) + " KiB)" + more);
  }
  return std::nullopt;
}

// Facts that one refused or lost answer may have bent: no verdict and no run on them.
std::optional<int> RefuseIncomplete(Session& session, const app::DeviceFacts& f, const char* command,
                                    const std::string& nothing, std::ostream& out, std::ostream& err) {
  if (f.Complete()) return std::nullopt;
  std::string what;
  for (const std::string& m : f.missing) what += (what.empty() ? "" : "; ") + m;
  return Fail(session, out, err, command, kExitDeviceFailed, "unidentified", "could not identify " + what + nothing);
}

std::istream* g_answers = nullptr;

}  // namespace

void SetInteractiveInput(std::istream* in) { g_answers = in; }

namespace {

// What an engineering command will do, in words, for the question before it starts. `diskArea`:
// the device keeps its firmware on the attached disk. Only the chips that offer "Include 4K NVRAM"
// keep their 4 KiB NVRAM through every operation.
// `overNvram`: the image has no NVRAM head and is written from address 0 over the device's
// NVRAM, which the run does not keep. Without a recovery copy the change cannot be undone, and the
// question says so.
std::string PlannedWork(const EngineeringRequest& r, bool diskArea, bool offersNvram, bool overNvram) {
  const std::string unrecoverable =
      r.options.skipRecovery ? ". No recovery copy is kept (--no-backup): what the device holds now cannot be brought back"
                             : "";
  const std::string nvram = !r.options.nvramFrom.empty() ? " (the 4 KiB NVRAM is taken from " + r.options.nvramFrom + ")"
                            : r.options.includeNvram   ? " (its NVRAM area included)"
                                                       : " (the device's 4 KiB NVRAM is kept)";
  if (diskArea) {
    const std::string where = " the firmware area near the end of the attached disk";
    if (r.kind == EngineeringRequest::Kind::Erase) return "erase the first 64 KiB of" + where + unrecoverable;
    if (r.kind == EngineeringRequest::Kind::Program) return "program " + r.options.firmwareFile + " into" + where + unrecoverable;
  }
  switch (r.kind) {
    case EngineeringRequest::Kind::Erase:
      return std::string("erase the whole flash") + (offersNvram ? nvram : "") + unrecoverable;
    case EngineeringRequest::Kind::Backup: return "read the flash into " + (r.options.backupFile.empty() ? std::string("oldFlash.bak") : r.options.backupFile);
    case EngineeringRequest::Kind::Program:
      if (overNvram)
        return "erase the flash and program " + r.options.firmwareFile +
               " from address 0: the image has no NVRAM head, so it is written over the device's 4 KiB NVRAM, which "
               "is not kept" +
               unrecoverable;
      return "erase the flash and program " + r.options.firmwareFile + (offersNvram ? nvram : "") + unrecoverable;
  }
  return {};
}

// A word as a POSIX shell reads it back: as it is when it is plain, else in single quotes.
std::string ShellWord(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789_-./:=+,@%") == std::string::npos;
  if (plain) return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The command that writes the flash as it was back into the device: a bridge of the buffer family
// left on its boot code takes it through recover --image (its flash answers only from RAM then);
// every other one through program, with the whole copy, NVRAM area included where that is a
// choice.
std::string RestoreCommand(const app::DeviceFacts& f, const std::string& copy) {
  const std::string device = "qvfw -d " + ShellWord(f.device.path) + " ";
  if (chips::InGroup(f.device.chip.type, chips::kBufferFamily)) return device + "recover --image " + ShellWord(copy);
  return device + "program " + (f.options.nvram ? "--include-nvram " : "") + ShellWord(copy);
}

const char* CommandName(EngineeringRequest::Kind k) {
  switch (k) {
    case EngineeringRequest::Kind::Erase: return "erase";
    case EngineeringRequest::Kind::Backup: return "backup";
    case EngineeringRequest::Kind::Program: return "program";
  }
  return "?";
}

}  // namespace

int EngineeringCommand(Session& session, const EngineeringRequest& request, std::ostream& out, std::ostream& err) {
  app::AppContext& ctx = session.ctx();
  const char* command = CommandName(request.kind);
  int code = kExitSuccess;
  const auto index = Selected(session, out, err, command, code);
  if (!index) return code;
  const app::DeviceFacts facts = FactsOf(session, *index, true);
  app::EngineeringOptions options = request.options;
  options.eraseOnly = request.kind == EngineeringRequest::Kind::Erase;
  options.backupOnly = request.kind == EngineeringRequest::Kind::Backup;
  options.stateDirectory = ctx.stateDirectory;
  // The QVS812 line keeps its first 4 KiB through an erase unless told otherwise, as the window's
  // panel can.
  const bool bufferLineErase =
      request.kind == EngineeringRequest::Kind::Erase && chips::InGroup(facts.device.chip.type, chips::kBufferFamily);
  if (options.includeNvram && !facts.options.nvram && !bufferLineErase)
    return Fail(session, out, err, command, kExitUsage, "usage", "--include-nvram is not offered for this chip");
  if (!options.nvramFrom.empty() && options.includeNvram)
    return Fail(session, out, err, command, kExitUsage, "usage",
                "--nvram-from keeps an NVRAM, --include-nvram rewrites it: give one of them");
  if (options.readWriteBuffer && !facts.options.readWriteBuffer)
    return Fail(session, out, err, command, kExitUsage, "usage", "--buffer is not offered for this chip");
  if (!options.productSnInCode && !facts.options.productSn)
    return Fail(session, out, err, command, kExitUsage, "usage", "--no-product-sn is not offered for this chip");

  const std::string nothing =
      request.kind == EngineeringRequest::Kind::Backup ? "; nothing was read" : "; nothing was written";
  if (auto refused = RefuseIncomplete(session, facts, command, nothing, out, err)) return *refused;
  // The window's Run needs an image that passes the signature check for the chip and fits the
  // flash: `program` asks the same as `check`.
  if (request.kind == EngineeringRequest::Kind::Program && !request.force) {
    const app::ImageVerdict v = app::CheckImage(ctx, facts, options.firmwareFile);
    if (auto refused = RefuseImage(session, facts, v, options.firmwareFile, command,
                                   "; nothing was written (--force programs it all the same)", out, err))
      return *refused;
  }

  if (request.kind != EngineeringRequest::Kind::Backup && !request.yes) {
    // A script reading JSON is never asked anything.
    if (session.options().json) {
      return Fail(session, out, err, command, kExitUsage, "confirmationNeeded",
                  std::string(command) + " changes the flash: confirm with --yes (--json never asks)");
    }
    if (!g_answers) {
      return Fail(session, out, err, command, kExitUsage, "confirmationNeeded",
                  std::string(command) + " changes the flash: confirm with --yes when there is no terminal to ask on");
    }
    session.shell().Finish();
    err << "device:   " << facts.device.path << " (" << facts.device.name << ")\n"
        << "chip:     " << facts.chipText << "\n"
        << "firmware: " << FirmwareWords(facts) << "\n"
        << "This will "
        << PlannedWork(request,
                       facts.device.chip.type == chips::ChipType::QV40776E &&
                           (!facts.flash || facts.flash->vendor == chips::FlashVendor::Unknown),
                       facts.options.nvram || bufferLineErase, app::WritesOverNvram(ctx, *index, options))
        << ". Continue? [y/N] " << std::flush;
    std::string answer;
    std::getline(*g_answers, answer);
    if (answer != "y" && answer != "Y" && answer != "yes") {
      err << "qvfw: nothing was changed\n";
      return kExitUsage;
    }
  }

  const app::EngineeringOutcome run = [&] {
    DeferredSignals deferred(session, err, std::string("the ") + command);
    return app::RunEngineering(ctx, *index, options);
  }();
  const app::Outcome& o = run.outcome;
  session.shell().Finish();
  // An erase leaves the device without firmware, a failed write with part of one: the way back.
  const bool changed = request.kind == EngineeringRequest::Kind::Erase ? o.Succeeded()
                       : request.kind == EngineeringRequest::Kind::Program ? !o.Succeeded()
                                                                            : false;
  const std::string restore = changed && !run.recoveryFile.empty() ? RestoreCommand(facts, run.recoveryFile) : std::string();
  if (session.options().json) {
    PrintJson(out, command,
              {{"device", DeviceJson(ctx, facts)},
               {"outcome",
                {{"code", app::OutcomeCodeName(o.code)},
                 {"phase", app::PhaseName(o.phase)},
                 {"status", o.statusText},
                 {"reason", TextOrNull(o.reason)},
                 {"recoveryFile", TextOrNull(run.recoveryFile)},
                 {"restoreCommand", TextOrNull(restore)},
                 {"backupFile", TextOrNull(run.backupFile)},
                 {"exitCode", ExitCodeOf(o.code)}}}});
  } else {
    // The window's texts may end in line breaks of their own ("Compare Fail!!\r\n\r\n"): one line here.
    std::string status = o.statusText;
    while (!status.empty() && (status.back() == '\r' || status.back() == '\n')) status.pop_back();
    if (!status.empty()) out << status << '\n';
    if (!run.backupFile.empty()) out << "backup: " << run.backupFile << '\n';
    if (!run.recoveryFile.empty()) out << "recovery copy of the flash as it was: " << run.recoveryFile << '\n';
    if (!restore.empty()) out << "to write it back: " << restore << '\n';
    if (!o.reason.empty()) err << "qvfw: " << o.reason << '\n';
  }
  return ExitCodeOf(o.code);
}

namespace {

int CheckCommand(Session& session, const std::string& image, std::ostream& out, std::ostream& err) {
  int code = kExitSuccess;
  const auto index = Selected(session, out, err, "check", code);
  if (!index) return code;
  const app::DeviceFacts f = FactsOf(session, *index, true);
  if (auto refused = RefuseIncomplete(session, f, "check", "; the image was not checked", out, err)) return *refused;
  const app::ImageVerdict v = app::CheckImage(session.ctx(), f, image);
  if (auto refused = RefuseImage(session, f, v, image, "check", "", out, err)) return *refused;
  if (session.options().json) {
    PrintJson(out, "check",
              {{"device", DeviceJson(session.ctx(), f)},
               {"image", {{"path", image}, {"sizeBytes", v.imageBytes}}},
               {"fits", true}});
  } else if (v.flashKiB) {
    out << image << ": fits " << f.chipText << " (flash " << *v.flashKiB << " KiB)\n";
  } else {
    out << image << ": fits " << f.chipText << " (firmware area on the disk)\n";
  }
  return kExitSuccess;
}

// The command as a recording keeps it: the arguments without those that choose the machine or
// ask for the recording, so that the same command replays against it.
std::vector<std::string> RecordedArguments(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--record" || a == "--replay") {
      ++i;
      continue;
    }
    if (a.rfind("--record=", 0) == 0 || a.rfind("--replay=", 0) == 0 || a == "--record-anonymous" ||
        a == "--replay-relaxed")
      continue;
    kept.push_back(a);
  }
  return kept;
}

// The native machine's diagnostics reach the session's shell once there is one.
struct ForwardDiagnostics final : platform::Diagnostics {
  platform::Diagnostics* to = nullptr;
  void Line(std::string_view text) override {
    if (to) to->Line(text);
  }
};


}  // namespace

int ExitCodeOf(app::OutcomeCode code) {
  switch (code) {
    case app::OutcomeCode::Success:
    case app::OutcomeCode::AlreadyCurrent: return kExitSuccess;
    case app::OutcomeCode::Failed: return kExitDeviceFailed;
    case app::OutcomeCode::BadInput: return kExitUsage;
    case app::OutcomeCode::NoDevice: return kExitNoDevice;
    case app::OutcomeCode::NotOffered:
    case app::OutcomeCode::NotAvailable: return kExitNotOffered;
  }
  return kExitDeviceFailed;
}

int UpdateCommand(Session& session, std::ostream& out, std::ostream& err, bool allowDowngrade) {
  app::AppContext& ctx = session.ctx();
  int code = kExitSuccess;
  const auto index = Selected(session, out, err, "update", code);
  if (!index) return code;
  const app::DeviceFacts facts = FactsOf(session, *index, true);
  const app::OneClickVerdict verdict = app::AssessOneClick(ctx, facts);
  const std::string carried = app::CarriedVersionText(ctx);

  if (verdict.readiness != app::Readiness::Offered || (verdict.deviceNewer && !allowDowngrade)) {
    const app::OutcomeCode c = verdict.readiness == app::Readiness::AlreadyCurrent ? app::OutcomeCode::AlreadyCurrent
                                                                                   : app::OutcomeCode::NotOffered;
    std::string why = app::NotOfferedReason(verdict, carried);
    if (verdict.deviceNewer) why += " (--allow-downgrade programs it all the same)";
    const app::Outcome o{c, app::Phase::Identity, verdict.statusText,
                         c == app::OutcomeCode::AlreadyCurrent ? app::kGreen : app::kRed,
                         c == app::OutcomeCode::AlreadyCurrent ? std::string() : why};
    // Nothing was written: the device is as it was.
    return ReportRewrite(session, "update", facts, facts, carried, o, out, err);
  }
  // From the first write to the flash until the identity is back, a signal must not leave the
  // device half-written: it is noted, the update finishes, then the program exits.
  app::Outcome outcome;
  {
    DeferredSignals deferred(session, err, "the update");
    ctx.state.UpdateBusy = 1;
    SetStatusLine(ctx, "Updating firmware. Please wait...", app::kBlue);
    outcome = app::RunOneClick(ctx, *index, app::OneClickOptions{session.options().force});
    ctx.state.UpdateBusy = 0;
  }
  session.shell().Finish();
  return ReportRewrite(session, "update", facts, LookAgain(session, *index), carried, outcome, out, err);
}

namespace {

// What a bridge's outcome says in the summary.
std::string SummaryWords(const app::BridgeUpdate& b) {
  const app::Outcome& o = b.outcome;
  switch (o.code) {
    case app::OutcomeCode::Success: return "passed";
    case app::OutcomeCode::AlreadyCurrent: return "already current";
    case app::OutcomeCode::Failed: return "FAILED: " + o.reason;
    default: return "skipped: " + o.reason;
  }
}

json BridgeJson(const app::AppContext& ctx, const app::BridgeUpdate& b) {
  json outcome = OutcomeJson(b.outcome);
  const auto kept = b.updated && !b.outcome.Succeeded() ? KeptIdentityOf(ctx, b.serial, b.path) : std::nullopt;
  outcome["identityFile"] = kept ? json(kept->string()) : json(nullptr);
  return {{"index", b.index},
          {"path", b.path},
          {"backPath", b.backPath.empty() ? json(nullptr) : json(b.backPath)},
          {"serial", b.serial ? json(*b.serial) : json(nullptr)},
          {"from", b.from == "Internal code" ? json(nullptr) : VersionJson(b.from)},
          {"to", VersionJson(b.to)},
          {"updated", b.updated},
          {"outcome", outcome}};
}

}  // namespace

int UpdateAllCommand(Session& session, std::ostream& out, std::ostream& err, bool all, bool allowDowngrade) {
  app::AppContext& ctx = session.ctx();
  const char* command = "update";
  const auto& devices = ctx.scan.devices;
  if (devices.empty()) return NoDevice(session, out, err, command);
  std::vector<size_t> indices;
  if (all) {
    for (const auto& d : devices) indices.push_back(d.index);
  } else {
    for (const std::string& d : session.options().devices) {
      int code = kExitSuccess;
      const auto index = Resolve(session, d, out, err, command, code);
      if (!index) return code;
      // A bridge named twice (by its index and its path, say) is updated once.
      if (std::find(indices.begin(), indices.end(), *index) == indices.end()) indices.push_back(*index);
    }
  }

  // On a terminal one line follows the whole run; each bridge's end is told as it comes.
  std::vector<app::ProgressView> views(indices.size());
  size_t ended = 0;
  app::UpdateAllOptions options;
  options.allowDowngrade = allowDowngrade;
  options.force = session.options().force;
  options.progress = [&](size_t slot, const app::ProgressView& v) {
    views[slot] = v;
    double sum = 0;
    for (const auto& view : views) sum += view.fraction;
    session.shell().ShowProgress(sum / static_cast<double>(views.size()),
                                 std::to_string(ended) + " of " + std::to_string(views.size()) + " bridges done");
  };
  options.finished = [&](size_t slot, const app::BridgeUpdate& b) {
    views[slot].fraction = 1;
    ++ended;
    if (!b.updated) return;
    session.shell().ErrorLine("[" + std::to_string(b.index) + "] " + b.path + ": " + b.outcome.statusText +
                              (b.outcome.reason.empty() ? std::string() : " (" + b.outcome.reason + ")"));
  };
  app::UpdateAllResult run;
  {
    DeferredSignals deferred(session, err, "the update");
    run = app::UpdateBridges(ctx, indices, options);
  }
  session.shell().Finish();
  if (!run.refusal.empty()) return Fail(session, out, err, command, kExitUsage, "indistinctBridges", run.refusal);

  size_t passed = 0, current = 0, failed = 0, skipped = 0, notOffered = 0;
  for (const auto& b : run.bridges) {
    switch (b.outcome.code) {
      case app::OutcomeCode::Success: ++passed; break;
      case app::OutcomeCode::AlreadyCurrent: ++current; break;
      case app::OutcomeCode::Failed: ++failed; break;
      default:
        ++skipped;
        // --all selects the bridges the carried firmware is for: one of another family is listed
        // and left alone; one named with -d was asked for and not offered.
        if (!all || b.readiness != app::Readiness::ChipNotSupported) ++notOffered;
        break;
    }
  }
  // Nothing of the family among them at all: nothing was offered, as for a single update.
  const int exit = failed ? kExitDeviceFailed : (notOffered || passed + current == 0) ? kExitNotOffered : kExitSuccess;
  if (session.options().json) {
    json bridges = json::array();
    for (const auto& b : run.bridges) bridges.push_back(BridgeJson(ctx, b));
    PrintJson(out, command,
              {{"bridges", bridges},
               {"summary",
                {{"passed", passed},
                 {"alreadyCurrent", current},
                 {"failed", failed},
                 {"skipped", skipped}}},
               {"exitCode", exit}});
    return exit;
  }
  for (const auto& b : run.bridges) {
    char line[256];
    std::snprintf(line, sizeof line, "%2zu  %-26s  %-20s  %s -> %s  ", b.index, b.path.c_str(),
                  b.serial ? b.serial->c_str() : "-", b.from.empty() ? "?" : firmware::PlainVersion(b.from).c_str(),
                  b.to.c_str());
    out << line << SummaryWords(b) << '\n';
  }
  out << run.bridges.size() << " bridge(s): " << passed << " passed, " << current << " already current, " << failed
      << " failed, " << skipped << " skipped\n";
  return exit;
}

struct RecoverRequest {
  std::optional<std::filesystem::path> identity;
  std::optional<std::filesystem::path> image;
};

static int RecoverCommand(Session& session, const RecoverRequest& request, std::ostream& out, std::ostream& err) {
  app::AppContext& ctx = session.ctx();
  int code = kExitSuccess;
  const auto index = Selected(session, out, err, "recover", code);
  if (!index) return code;
  const app::DeviceFacts facts = FactsOf(session, *index, true);
  ctx.form.DeviceList.Select(static_cast<int>(*index));
  app::EngineeringOutcome run;
  {
    DeferredSignals deferred(session, err, "the recovery");
    if (request.image) {
      run = app::RunRecoverImage(ctx, *index, *request.image);
    } else {
      app::RecoverOptions options;
      options.identityFile = request.identity;
      options.force = session.options().force;
      run.outcome = app::RunRecover(ctx, *index, options);
    }
  }
  const app::Outcome& o = run.outcome;
  session.shell().Finish();
  // A recovery refused before anything was sent leaves the device as it was.
  const std::optional<app::DeviceFacts> after = o.statusText.empty() ? std::optional(facts) : LookAgain(session, *index);
  return ReportRewrite(session, "recover", facts, after, request.image ? std::string() : app::CarriedVersionText(ctx), o,
                       out, err, run.recoveryFile);
}

Session::Session(const GlobalOptions& options, const PlatformParts& parts, std::ostream& out, std::ostream& err,
                 bool errIsTerminal)
    : options_(options), shell_(out, err, errIsTerminal, options.verbose) {
  app::WiringOptions wiring;
  wiring.diagnostics = &shell_;
  wiring.workingDirectory = options.workingDirectory;
  wiring.stateDirectory = options.stateDirectory;
  wiring.lockDirectory = options.lockDirectory;
  wiring.journal = options.journal;
  if (options.trace) wiring.trace = [this](std::string_view line) { shell_.ErrorLine(line); };
  PlatformParts p = parts;
  if (!p.clock) p.clock = &clock_;
  app_ = std::make_unique<app::Application>(p, shell_, wiring);
  ctx().progress.SetListener([this](const app::ProgressView& v) { shell_.ShowProgress(v); });
}

Session::Session(const GlobalOptions& options, platform::PassThrough& backend, std::ostream& out, std::ostream& err,
                 bool errIsTerminal)
    : Session(options, PlatformParts{&backend, nullptr, nullptr, nullptr}, out, err, errIsTerminal) {}

Session::~Session() {
  if (started_) app::FormClose(ctx());
  shell_.Finish();
}

void Session::Start() {
  started_ = true;
  app::AppContext& c = ctx();
  c.state.KeepNvram = 1;
  app::ReadConfiguration(c.state, app::ConfigurationFilePath(c), c.diagnostics);
  c.scan = app::ScanDevices(c);
  c.facts.reset();
  if (!c.scan.devices.empty()) {
    c.form.DeviceList.Select(0);
    c.facts = app::InspectDevice(c, c.scan.devices[0], true);
  }
}

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool errIsTerminal) {
  return Run(argc, argv, out, err, errIsTerminal, {});
}

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool errIsTerminal,
        const std::filesystem::path& workingDirectory) {
  CLI::App app{"qvfw - firmware update tool for Qavion QV4077x bridge controllers", "qvfw"};
  app.set_version_flag("--version", "");
  app.footer(kExitCodesHelp);
  app.fallthrough();

  // "--sim" alone is the built-in emulated machine; a folder is given only as "--sim=DIR", so
  // that a word after "--sim" is always the command.
  std::vector<std::string> args;
  std::optional<std::filesystem::path> sim;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Under --json every answer is JSON, a refusal of the command line itself included.
  const bool asJson = std::find(args.begin(), args.end(), "--json") != args.end();
  const char* named = NamedCommand(args);
  for (auto a = args.begin(); a != args.end();) {
    if (*a == "--sim") {
      sim = std::filesystem::path();
    } else if (a->rfind("--sim=", 0) == 0) {
      sim = std::filesystem::path(a->substr(6));
      if (sim->empty()) return PrintError(asJson, named, kExitUsage, "usage", "--sim=DIR needs a folder", out, err);
    } else {
      ++a;
      continue;
    }
    a = args.erase(a);
  }
  frontend::MachineChoice choice;
  choice.sim = sim;
  GlobalOptions options;
  options.workingDirectory = workingDirectory;
  CommonOptions before;  // the options given before the command
  before.Add(&app, true);

  std::string image;
  bool allowDowngrade = false;
  CLI::App* list = app.add_subcommand("list", "List the supported devices and whether the one-click update is offered");
  CLI::App* info = app.add_subcommand("info", "Show chip, flash, firmware version and options of the selected device");
  CLI::App* check = app.add_subcommand("check", "Check a firmware image against the selected device");
  check->add_option("IMAGE", image, "The firmware image file")->required();
  CLI::App* update = app.add_subcommand("update", "Update the selected device to the firmware this program carries");
  update->add_flag("--allow-downgrade", allowDowngrade, "Program the carried firmware over newer firmware");
  bool updateAll = false;
  update->add_flag("--all", updateAll, "Update every listed bridge that is offered the update, all at once");
  update->add_flag("--force", options.force,
                   "Write a serial number longer than the 20 characters the bridge keeps, cut to them");
  std::string identityFile, recoverImage;
  CLI::App* recover = app.add_subcommand(
      "recover", "Bring back a bridge a failed update left on its boot code, with the identity kept for it");
  CLI::Option* identityOption =
      recover->add_option("--identity", identityFile, "The identity file a failed update kept (default: the one kept for this bridge); it is checked and never removed")
          ->type_name("FILE");
  recover->add_option("--image", recoverImage,
                      "Write a whole flash image (the recovery copy an erase or program kept) back into a bridge on its boot code")
      ->type_name("FILE")
      ->excludes(identityOption);
  recover->add_flag("--force", options.force,
                    "Write an identity whose serial number differs from the bridge's, or is longer than it keeps");
  EngineeringRequest engineering;
  bool noProductSn = false;
  auto engineeringFlags = [&](CLI::App* c) {
    c->add_flag("--include-nvram", engineering.options.includeNvram, "Rewrite the 4 KiB NVRAM area too (where offered)");
    c->add_flag("--buffer", engineering.options.readWriteBuffer, "Transfer through READ/WRITE BUFFER (where offered)");
    c->add_flag("--no-product-sn", noProductSn, "Do not set the product serial number in the code (where offered)");
    c->add_flag("--no-backup", engineering.options.skipRecovery, "Keep no recovery copy of the flash before changing it");
    c->add_option("--nvram-from", engineering.options.nvramFrom,
                  "Keep the 4 KiB NVRAM from this recovery copy of the flash instead of the device's (where the device's is blank)")
        ->type_name("FILE");
    c->add_flag("--force-user-area", engineering.options.forceUserArea,
                "Write a disk-resident firmware area even where it lies inside the disk's user data");
    c->add_flag("-y,--yes", engineering.yes, "Answer yes to the question before the flash is changed");
  };
  CLI::App* erase = app.add_subcommand("erase", "Erase the flash of the selected device (its NVRAM, the first 4 KiB on the QVS812 line, is kept unless --include-nvram)");
  engineeringFlags(erase);
  CLI::App* backup = app.add_subcommand("backup", "Read the flash of the selected device into FILE (default oldFlash.bak, or oldflash.bak on the older bridges)");
  backup->add_option("FILE", engineering.options.backupFile, "The backup file");
  backup->add_flag("--include-nvram", engineering.options.includeNvram, "Keep the 4 KiB NVRAM area in the file (where offered)");
  backup->add_flag("--buffer", engineering.options.readWriteBuffer, "Read through READ BUFFER (where offered)");
  CLI::App* program = app.add_subcommand("program", "Program IMAGE into the selected device's flash and verify it");
  program->add_option("IMAGE", engineering.options.firmwareFile, "The firmware image file")->required();
  engineeringFlags(program);
  program->add_flag("--force", engineering.force,
                    "Program an image that check refuses (not for this chip, or larger than the flash)");
  app.require_subcommand(0, 1);
  // Each command's help shows every option it takes, those that may also stand before it
  // included; the exit codes are told once, by `qvfw --help`.
  std::deque<CommonOptions> after;
  for (CLI::App* c : app.get_subcommands([](CLI::App*) { return true; })) {
    after.emplace_back().Add(c, c != list);
    c->footer("Exit codes: qvfw --help (or man qvfw).");
  }

  std::vector<const char*> cargv{argv[0]};
  for (const std::string& a : args) cargv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(cargv.size()), cargv.data());
  } catch (const CLI::CallForVersion&) {
    const app::EmbeddedImageStore carried;
    if (!asJson) {
      out << app::VersionLine("qvfw", carried) << '\n';
    } else {
      PrintJson(out, "version", {{"carriedVersion", VersionJson(app::CarriedVersionText(carried))}});
    }
    return kExitSuccess;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {  // --help
      app.exit(e, out, err);
      return kExitSuccess;
    }
    const std::string message = UsageMessage(e, args, app.get_subcommands().empty());
    if (!asJson) {
      err << "qvfw: " << message << "\n" << kSeeHelp;
      return kExitUsage;
    }
    return PrintError(true, named, kExitUsage, "usage", message, out, err);
  }
  if (app.get_subcommands().empty()) {
    if (asJson) return PrintError(true, nullptr, kExitUsage, "usage", "a command is needed (" + CommandList() + ")", out, err);
    err << kShortUsage;
    return kExitUsage;
  }
  engineering.options.productSnInCode = !noProductSn;
  before.MergeInto(options, choice);
  for (const CommonOptions& c : after) c.MergeInto(options, choice);
  if (!options.devices.empty()) options.device = options.devices.front();
  // Files named on the line are looked at before any device: one wording for each mistake.
  const std::string* readFrom = check->parsed()     ? &image
                                : program->parsed() ? &engineering.options.firmwareFile
                                : recover->parsed() && !identityFile.empty() ? &identityFile
                                                                             : nullptr;
  if (readFrom) {
    if (const auto problem = UnreadableFile(*readFrom))
      return PrintError(asJson, named, kExitUsage, "badInput", *problem, out, err);
  }
  if (backup->parsed() && !engineering.options.backupFile.empty()) {
    if (const auto problem = UnwritableFile(engineering.options.backupFile))
      return PrintError(asJson, named, kExitUsage, "badInput", *problem, out, err);
  }
  if (updateAll && !options.devices.empty())
    return PrintError(asJson, "update", kExitUsage, "usage", "update --all works on every listed bridge; it takes no -d",
                      out, err);
  if (erase->parsed()) engineering.kind = EngineeringRequest::Kind::Erase;
  if (backup->parsed()) engineering.kind = EngineeringRequest::Kind::Backup;
  const bool engineeringParsed = erase->parsed() || backup->parsed() || program->parsed();
  const char* command = list->parsed()   ? "list"
                        : info->parsed() ? "info"
                        : check->parsed() ? "check"
                        : update->parsed() ? "update"
                        : erase->parsed()  ? "erase"
                        : backup->parsed() ? "backup"
                        : recover->parsed() ? "recover"
                                           : "program";

  if (choice.recordAnonymous && choice.record.empty())
    return PrintError(asJson, command, kExitUsage, "usage", "--record-anonymous needs --record FILE", out, err);
  if (choice.replayRelaxed && choice.replay.empty())
    return PrintError(asJson, command, kExitUsage, "usage", "--replay-relaxed needs --replay FILE", out, err);
  {
    const app::EmbeddedImageStore carried;
    choice.program = app::VersionLine("qvfw", carried);
  }
  choice.frontEnd = "qvfw";
  choice.args = RecordedArguments(args);
  if (!choice.record.empty()) {
    if (check->parsed()) choice.inputs.push_back({image, image});
    if (program->parsed() && !engineering.options.firmwareFile.empty())
      choice.inputs.push_back({engineering.options.firmwareFile, engineering.options.firmwareFile});
    if (recover->parsed() && !identityFile.empty()) choice.inputs.push_back({identityFile, identityFile});
    const std::filesystem::path folder = workingDirectory.empty() ? std::filesystem::path(".") : workingDirectory;
    choice.inputs.push_back({"Brantwell.ini", folder / "Brantwell.ini"});
  }

  ForwardDiagnostics forward;
  std::unique_ptr<frontend::Machine> machine;
  try {
    machine = frontend::Machine::Open(choice, forward);
  } catch (const frontend::MachineBusy& e) {
    return PrintError(options.json, command, kExitDeviceFailed, "busy", e.what(), out, err);
  } catch (const std::exception& e) {
    return PrintError(options.json, command, kExitUsage, "usage",
                      std::string(choice.replay.empty() ? "--sim: " : "--replay: ") + e.what(), out, err);
  }
  int code;
  {
    if (options.stateDirectory.empty()) options.stateDirectory = machine->StateDirectory();
    if (options.lockDirectory.empty()) options.lockDirectory = machine->LockDirectory();
    const auto journal = machine->OpenJournal(app::JournalFile(options.stateDirectory), "qvfw");
    options.journal = journal.get();
    Session session(options, machine->parts(), out, err, errIsTerminal);
    forward.to = &session.shell();
    session.Start();
    if (list->parsed()) code = ListCommand(session, out, err);
    else if (info->parsed()) code = InfoCommand(session, out, err);
    else if (check->parsed()) code = CheckCommand(session, image, out, err);
    else if (recover->parsed())
      code = RecoverCommand(session,
                            RecoverRequest{identityFile.empty() ? std::nullopt : std::optional<std::filesystem::path>(identityFile),
                                           recoverImage.empty() ? std::nullopt : std::optional<std::filesystem::path>(recoverImage)},
                            out, err);
    else if (engineeringParsed) code = EngineeringCommand(session, engineering, out, err);
    else if (updateAll || options.devices.size() > 1) code = UpdateAllCommand(session, out, err, updateAll, allowDowngrade);
    else code = UpdateCommand(session, out, err, allowDowngrade);
    forward.to = nullptr;
  }
  machine->Save();
  // A replay that differed, or a recording that could not be written, is this run's failure.
  if (const auto problem = machine->Finish(code)) {
    err << "qvfw: " << *problem << '\n';
    if (code == kExitSuccess || machine->Difference()) code = kExitDeviceFailed;
  }
  if (options.verbose && machine->virtualClock()) {
    char line[96];
    const bool replay = std::string_view(machine->Kind()) == "replay";
    std::snprintf(line, sizeof line, replay ? "replay: %.3f s on the recorded machine's time" : "sim: %.3f s on the emulated hardware",
                  static_cast<double>(machine->virtualClock()->NowMs()) / 1000.0);
    err << line << '\n';
  }
  return code;
}

}  // namespace qvfw::cli
