/*
 * Drives `qvfw` through `Run` with captured streams: argument parsing, usage errors and their exit
 * codes, help and version texts, the `--sim` folder rules, and how outcome codes map to exit
 * codes. The CliShell tests check that status texts, messages, progress bars and colour go to
 * standard error according to the terminal flag, verbosity, NO_COLOR, TERM and the static escape
 * switch, while standard output stays empty. The Session tests cover where trace and diagnostic
 * lines go and what is read from the working directory. Tests that change environment variables or
 * the escape switch reset them before they end.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/RecordingPassThrough.h"
#include "support/TempDir.h"
#include "app/MainPresenter.h"
#include "app/ProgramVersion.h"
#include "cli/Cli.h"
#include "firmware/VersionDisplay.h"

namespace qvfw::cli {
namespace {

struct Outcome {
  int code;
  std::string out, err;
};

// Prepends "qvfw" as argv[0]. `args.data()` points into the local vector, which lives until `Run`
// returns.
Outcome RunCli(std::vector<const char*> args) {
  args.insert(args.begin(), "qvfw");
  std::ostringstream out, err;
  const int code = Run(static_cast<int>(args.size()), args.data(), out, err, false);
  return {code, out.str(), err.str()};
}

TEST(CommandLine, OptionsAndExitCodes) {
  struct Case {
    std::vector<const char*> args;
    int code;
    std::string inOut, inErr;  // must appear in standard output / error
  };
  // An empty `inOut` or `inErr` checks nothing, because `find("")` returns 0 on any string.
  const Case cases[] = {
      {{"--version"}, 0, std::string("qvfw ") + app::kBuildVersionText + " (carries firmware ", ""},
      {{"--help"}, 0, "3  no supported device", ""},
      // No command: a short usage, and no machine is opened.
      {{}, 2, "", "usage: qvfw [--sim | --sim=DIR]"},
      {{"--trace", "-v", "-d", "3"}, 2, "", "commands: list, info, check"},
      {{"--sim"}, 2, "", "usage:"},
      {{"--sim=/tmp/machine"}, 2, "", "usage:"},
      // A word after --sim is the command, never the machine's folder.
      {{"--sim", "lsit"}, 2, "", "\"lsit\" is not a command (list, info"},
      {{"list", "--bogus"}, 2, "", "list does not take --bogus"},
      {{"--sim=", "list"}, 2, "", "--sim=DIR needs a folder"},
      {{"check"}, 2, "", "IMAGE"},
      {{"list", "info"}, 2, "", "info"},
      // -d after the command, as an index or a path.
      {{"--sim", "info", "-d", "5"}, 2, "", "there is no device 5 (1 listed)"},
      {{"--sim", "info", "-d", "/dev/sg9"}, 2, "", "no listed device has the path /dev/sg9"},
      {{"--sim", "info", "-d", "sim:usbstor:bridge0:1"}, 0, "QVS812 Series", ""},
      {{"--sim", "info", "-d", "0"}, 0, "QVS812 Series", ""},
      {{"-d"}, 2, "", "-d"},
      {{"--no-such-option"}, 2, "", "--no-such-option"},
      {{"stray"}, 2, "", "stray"},
  };
  for (const Case& c : cases) {
    std::string line;
    // Rebuilds the command line, with a trailing space, only for the failure messages below.
    for (const char* a : c.args) line += std::string(a) + " ";
    const Outcome o = RunCli(c.args);
    EXPECT_EQ(o.code, c.code) << line << "\n" << o.err;
    EXPECT_NE(o.out.find(c.inOut), std::string::npos) << line << "\nout: " << o.out;
    EXPECT_NE(o.err.find(c.inErr), std::string::npos) << line << "\nerr: " << o.err;
  }
}

// A persistent machine's folder is made only when asked: a mistyped name makes nothing.
TEST(CommandLine, SimFolderIsMadeOnlyWhenAsked) {
  testing::TempDir dir;
  const std::string folder = (dir.path() / "new" / "machine").string();
  const Outcome refused = RunCli({("--sim=" + folder).c_str(), "list"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err, "qvfw: --sim: " + folder +
                             ": No such file or directory (--new-machine makes the folder with a new emulated machine "
                             "in it)\n");
  // Not even the parent folder "new" may be created by the refused run.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "new"));
  // An empty regular file, so `--sim` pointing at it must fail with "Not a directory" instead of
  // "No such file".
  const std::string file = dir.Write("plain", "").string();
  const Outcome notFolder = RunCli({("--sim=" + file).c_str(), "list"});
  EXPECT_EQ(notFolder.code, 2);
  EXPECT_NE(notFolder.err.find("Not a directory"), std::string::npos) << notFolder.err;

  // `--new-machine` is what creates the folder, with machine.json inside it.
  const Outcome made = RunCli({("--sim=" + folder).c_str(), "list", "--new-machine"});
  EXPECT_EQ(made.code, 0) << made.err;
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "machine.json"));
  // Run again without `--new-machine`, the folder made above is used as it is.
  EXPECT_EQ(RunCli({("--sim=" + folder).c_str(), "info"}).code, 0) << "once made, it is used as it is";
}

// Each command's help names every option the command takes, those before the command included,
// and leaves the exit codes to `qvfw --help`.
TEST(CommandLine, EachCommandsHelpShowsItsOptions) {
  for (const char* command : {"list", "info", "check", "update", "recover", "erase", "backup", "program"}) {
    SCOPED_TRACE(command);
    const Outcome o = RunCli({command, "--help"});
    EXPECT_EQ(o.code, 0);
    EXPECT_NE(o.out.find(std::string("Usage: qvfw ") + command), std::string::npos) << o.out;
    for (const char* option : {"--json", "--sim", "--new-machine", "--trace", "-v"})
      EXPECT_NE(o.out.find(option), std::string::npos) << option;
    // Compares two booleans: "-d,--device" must appear for every command except list, and must not
    // appear for list.
    EXPECT_EQ(o.out.find("-d,--device") != std::string::npos, std::string(command) != "list");
    EXPECT_EQ(o.out.find("3  no supported device"), std::string::npos) << "the exit codes are told once";
    EXPECT_NE(o.out.find("Exit codes: qvfw --help"), std::string::npos);
  }
  // An option may stand before or after the command; -d given on both sides adds up.
  const Outcome both = RunCli({"--sim", "-d", "0", "update", "-d", "0", "--json"});
  EXPECT_EQ(both.code, 0) << both.err;
  // The JSON holding "bridges" shows that the two `-d 0` were counted as two devices.
  EXPECT_TRUE(nlohmann::json::parse(both.out).contains("bridges")) << "two -d: the update of several";
}

TEST(CommandLine, VersionNamesTheCarriedFirmware) {
  const Outcome o = RunCli({"--version"});
  EXPECT_EQ(o.code, 0);
  const std::string head = std::string("qvfw ") + app::kBuildVersionText + " (carries firmware ";
  ASSERT_TRUE(o.out.starts_with(head)) << o.out;
  // Strips the fixed head, then the ")\n" checked next, leaving only the carried version text.
  const std::string carried = o.out.substr(head.size());
  ASSERT_TRUE(carried.ends_with(")\n")) << carried;
  const std::string version = carried.substr(0, carried.size() - 2);
  // Written as every bridge version is outside the window: numbers without leading zeros.
  EXPECT_EQ(firmware::PlainVersion(version), version);
  const auto fields = firmware::VersionFields(version);
  ASSERT_TRUE(fields) << version;
  EXPECT_EQ(fields->size(), 4u) << version;
  EXPECT_NE(version, "0.0.0.0") << "the program carries an update image";
}

TEST(CommandLine, HelpDocumentsEveryExitCode) {
  const Outcome o = RunCli({"--help"});
  for (const char* line : {"0  success", "1  the operation failed on the device", "2  bad usage or bad input",
                           "3  no supported device", "4  a device is there but nothing is offered"})
    EXPECT_NE(o.out.find(line), std::string::npos) << line;
}

TEST(CommandLine, ExitCodeOfEveryOutcome) {
  using app::OutcomeCode;
  // AlreadyCurrent exits 0 like Success, and both NotOffered and NotAvailable share exit code 4.
  const std::pair<OutcomeCode, int> cases[] = {
      {OutcomeCode::Success, 0},  {OutcomeCode::AlreadyCurrent, 0}, {OutcomeCode::Failed, 1},
      {OutcomeCode::BadInput, 2}, {OutcomeCode::NoDevice, 3},       {OutcomeCode::NotOffered, 4},
      {OutcomeCode::NotAvailable, 4},
  };
  for (const auto& [code, exit] : cases) EXPECT_EQ(ExitCodeOf(code), exit) << app::OutcomeCodeName(code);
}

// Two string streams receive what the shell writes to standard output and standard error.
struct Terminal {
  std::ostringstream out, err;
};

// Standard output is the command's alone: the status line goes to standard error, the panel's
// texts and marks only with -v (their headings, never the marks).
TEST(CliShell, StatusTextsStayOffStandardOutput) {
  // As these cases show, texts of the control named "devpnl" are printed with or without -v, while
  // "StatusEdit" texts appear only with -v.
  app::Control panel, edit;
  panel.name = "devpnl";
  edit.name = "StatusEdit";
  for (bool verbose : {false, true}) {
    Terminal t;
    {
      CliShell shell(t.out, t.err, false, verbose);
      shell.TextChanged({panel, "Updating firmware. Please wait...", "", app::kBlue});
      shell.TextChanged({edit, "Programming Flash...", "Programming Flash...", std::nullopt});
      // Three more updates with the same text add no line: the verbose output shows "Programming
      // Flash..." once.
      for (int i = 0; i < 3; ++i) shell.TextChanged({edit, "Programming Flash...", ".", std::nullopt});
      shell.TextChanged({edit, "", "", std::nullopt});  // cleared: prints nothing
      shell.TextChanged({panel, "Update    Pass!!", "", app::kGreen});
    }
    EXPECT_EQ(t.out.str(), "");
    EXPECT_EQ(t.err.str(), verbose ? "Updating firmware. Please wait...\nProgramming Flash...\nUpdate    Pass!!\n"
                                   : "Updating firmware. Please wait...\nUpdate    Pass!!\n");
  }
}

TEST(CliShell, PhasesBecomeABarOnATerminalOnly) {
  for (bool terminal : {false, true}) {
    Terminal t;
    CliShell shell(t.out, t.err, terminal, false);
    shell.ShowProgress({app::Phase::Program, 2, 4, 0.25});
    shell.Finish();
    EXPECT_EQ(t.out.str(), "");
    // On a terminal: carriage return, bar, label, the erase-to-end-of-line escape and a newline
    // from `Finish`. Otherwise nothing at all is printed.
    EXPECT_EQ(t.err.str(), terminal ? "\r" + ProgressBarText(0.25) + " program\x1b[K\n" : "") << terminal;
  }
}

TEST(CliShell, StatusLineIsColouredOnATerminalWithoutNoColor) {
  app::Control panel;
  panel.name = "devpnl";
  struct Case {
    bool terminal;
    const char* noColor;  // nullptr: not set
    bool coloured;
  };
  // An empty NO_COLOR counts as not set, as the convention has it.
  for (const Case c : {Case{false, nullptr, false}, Case{true, nullptr, true}, Case{true, "1", false},
                       Case{true, "", true}, Case{false, "", false}}) {
    // Passing nullptr unsets the variable, as in the first case of the table.
    testing::SetEnv("NO_COLOR", c.noColor);
    Terminal t;
    CliShell shell(t.out, t.err, c.terminal, false);
    shell.TextChanged({panel, "Update    Fail!!", "", app::kRed});
    // The ANSI red foreground sequence must appear exactly when colour is expected; the text
    // itself is printed either way.
    EXPECT_EQ(t.err.str().find("\x1b[31m") != std::string::npos, c.coloured)
        << c.terminal << " NO_COLOR=" << (c.noColor ? c.noColor : "(unset)") << ": " << t.err.str();
    EXPECT_NE(t.err.str().find("Update    Fail!!"), std::string::npos);
  }
  // Leaves NO_COLOR unset so later tests see no value from this one.
  testing::SetEnv("NO_COLOR", nullptr);
}

// A terminal without escape codes (a console that cannot take them) gets plain text: no colour,
// and the bar drawn over itself, with spaces where a longer label was.
TEST(CliShell, ATerminalWithoutEscapeCodesGetsPlainText) {
  app::Control panel;
  panel.name = "devpnl";
  // The switch is static and affects every CliShell; it is set back only after the shell's block
  // has closed.
  CliShell::SetTerminalEscapes(false);
  Terminal t;
  {
    CliShell shell(t.out, t.err, true, false);
    shell.ShowProgress(0.5, "0 of 2 bridges done");
    shell.ShowProgress(0.75, "program");
    shell.TextChanged({panel, "Update    Fail!!", "", app::kRed});
  }
  CliShell::SetTerminalEscapes(true);
  const std::string first = ProgressBarText(0.5) + " 0 of 2 bridges done";
  const std::string second = ProgressBarText(0.75) + " program";
  // The bar is fixed width, so the pad is the label difference: " 0 of 2 bridges done" (20
  // characters) less " program" (8) gives 12 spaces. The panel text then starts after a newline
  // that ends the bar.
  EXPECT_EQ(t.err.str(), "\r" + first + "\r" + second + std::string(first.size() - second.size(), ' ') +
                             "\nUpdate    Fail!!\n");
}

// A dumb terminal gets the bar, but no escape sequence at all: no colour, no erasing.
TEST(CliShell, ADumbTerminalGetsNoEscapeSequence) {
  app::Control panel;
  panel.name = "devpnl";
  for (const char* term : {"dumb", "xterm"}) {
    testing::SetEnv("TERM", term);
    Terminal t;
    {
      CliShell shell(t.out, t.err, true, false);
      shell.TextChanged({panel, "Update    Fail!!", "", app::kRed});
      // Without erasing, "wait" (4 characters) over "read back" (9) needs 5 spaces, which gives
      // the " wait     \n" checked below.
      shell.ShowProgress({app::Phase::ReadBack, 2, 4, 0.5});
      shell.ShowProgress({app::Phase::Wait, 2, 4, 0.75});
    }
    const bool dumb = std::string(term) == "dumb";
    EXPECT_EQ(t.err.str().find('\x1b') == std::string::npos, dumb) << term << ": " << t.err.str();
    EXPECT_NE(t.err.str().find("Update    Fail!!"), std::string::npos);
    // "wait" drawn over "read back" on a terminal that cannot erase covers its letters.
    EXPECT_EQ(t.err.str().find(" wait     \n") != std::string::npos, dumb) << t.err.str();
  }
  // Unsets TERM so later tests do not inherit the value set here.
  testing::SetEnv("TERM", nullptr);
}

TEST(ProgressBarText, FillsByFractionAndNeverOverflows) {
  // The bar is 30 characters wide and is filled by truncation, not rounding: 0.25 × 30 = 7.5 gives
  // 7 '#'. Fractions outside 0..1 are clamped, and the percentage is right-aligned in three
  // digits.
  const std::string empty(30, ' '), full(30, '#');
  const std::pair<double, std::string> cases[] = {
      {0.0, "[" + empty + "]   0%"},
      {0.25, "[" + std::string(7, '#') + std::string(23, ' ') + "]  25%"},
      {1.0, "[" + full + "] 100%"},
      {1.5, "[" + full + "] 100%"},
      {-1.0, "[" + empty + "]   0%"},
  };
  for (const auto& [fraction, text] : cases) EXPECT_EQ(ProgressBarText(fraction), text) << fraction;
}

TEST(CliShell, MessagesAreOneLineOnStandardError) {
  Terminal t;
  CliShell shell(t.out, t.err, false, false);
  app::Control edit;
  edit.name = "StatusEdit";
  shell.TextChanged({edit, "ReadFlash...", "", std::nullopt});
  shell.MessageBox("Warning", "The tool only can show 128 disks.", app::MessageIcon::Warning);
  shell.MessageBox("Message", "two\nlines", app::MessageIcon::None);
  // The StatusEdit text without -v prints nothing. A message box prints as "title: text", with its
  // line break replaced by a space.
  EXPECT_EQ(t.err.str(), "Warning: The tool only can show 128 disks.\nMessage: two lines\n");
  EXPECT_EQ(t.out.str(), "");
  // The command line has no file dialog, so it returns no value.
  EXPECT_FALSE(shell.OpenFileDialog("BinaryFile|*.bin", "bin", "").has_value());
  // `Ask` returns the default given as its third argument without reading input. The false default
  // is logged as "(answered no)".
  for (bool safe : {false, true}) EXPECT_EQ(shell.Ask("Warning", "Erase the flash?", safe), safe);
  EXPECT_NE(t.err.str().find("Warning: Erase the flash? (answered no)\n"), std::string::npos) << t.err.str();
}

TEST(Session, TraceAndVerboseRouteToStandardError) {
  struct Case {
    bool trace, verbose;
  };
  // All four combinations: trace and verbose are routed independently of each other.
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    testing::RecordingPassThrough backend;
    std::ostringstream out, err;
    GlobalOptions options;
    options.trace = c.trace;
    options.verbose = c.verbose;
    Session session(options, backend, out, err, false);
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 0x28, 0};
    uint8_t data[40];
    // The path is only passed to the recording backend; exactly one request is recorded whatever
    // the flags are.
    EXPECT_TRUE(session.ctx().transport.PassThroughIn("/dev/sg9", cdb, data, sizeof data, nullptr));
    session.ctx().diagnostics.Line("diagnostic line");
    ASSERT_EQ(backend.requests.size(), 1u);
    // With trace on, the CDB appears on standard error as hex bytes separated by spaces.
    EXPECT_EQ(err.str().find("scsi: 12 00 00 00 28 00") != std::string::npos, c.trace) << err.str();
    EXPECT_EQ(err.str().find("diagnostic line") != std::string::npos, c.verbose) << err.str();
    EXPECT_EQ(out.str(), "");
  }
}

// The session removes only an exchange file it made itself: one an update of another run left is
// not its own.
TEST(Session, ReadsTheConfigurationAndLeavesAnotherRunsExchangeFile) {
  testing::TempDir dir;
  // The configuration file holds ChipReset=1, which `Start` must read into `ChipResetMode`.
  dir.Write("Brantwell.ini", "ChipReset=1");
  // An exchange file that exists before the session starts, so it is not one the session made.
  dir.Write("ExChangeData.tmp", "left from an update");
  testing::RecordingPassThrough backend;
  std::ostringstream out, err;
  GlobalOptions options;
  options.workingDirectory = dir.path();
  {
    Session session(options, backend, out, err, false);
    session.Start();
    EXPECT_EQ(session.ctx().state.ChipResetMode, 1);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "ExChangeData.tmp"));
  }
  // Checked again after the session is destroyed at the closing brace, so the file also survives
  // the session's end.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "ExChangeData.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Brantwell.ini"));
}

}  // namespace
}  // namespace qvfw::cli
