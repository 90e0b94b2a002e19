/*
 * Starts the Qt firmware update window. Command-line options become a frontend::MachineChoice, and
 * the chosen machine (emulated, recorded or replayed) is opened. Its parts, state and lock
 * directories and journal are wired into an app::Application, which the MainWindow drives through
 * a QtShell. During the event loop, a 100 ms timer reports a replay's first difference from its
 * recording and closes the window when a signal is pending. Afterwards the machine is saved and
 * finished, and a problem it reports turns a zero exit code into 1; errors thrown inside the try
 * block show a message box and exit with 1.
 */
#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/DeviceFacts.h"
#include "app/ImageStore.h"
#include "app/Wiring.h"
#include "app/WriteRecord.h"
#include "frontend/Machines.h"
#include "platform/Diagnostics.h"
#include "platform/Writing.h"
#include "ui/qt/MainWindow.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("Qavion QV4077x Firmware Update Utility");
  // The desktop entry the window belongs to (its icon and name in the desktop's task list).
  QGuiApplication::setDesktopFileName("qvfw-gui");
  QCommandLineParser parser;
  parser.addHelpOption();
  // Qt's own version option would take -v, which is the diagnostics here.
  QCommandLineOption version("version", "Print the version and the carried firmware version.");
  parser.addOption(version);
  QCommandLineOption sim("sim", "Run against the emulated machine (optionally kept in DIR).", "DIR");
  QCommandLineOption simDefault("sim-default", "Run against the built-in emulated machine.");
  // Hidden from help: users see only --sim, and the bare form is mapped to this flag before
  // parsing.
  simDefault.setFlags(QCommandLineOption::HiddenFromHelp);
  QCommandLineOption verbose("v", "Diagnostics on standard error.");
  QCommandLineOption record("record", "Record everything said to the devices and their answers into FILE.", "FILE");
  QCommandLineOption recordAnonymous("record-anonymous",
                                     "Take serial numbers, world wide names and folder names out of the recording.");
  QCommandLineOption replay("replay", "Run against a recording: the devices answer as recorded, in strict order.", "FILE");
  QCommandLineOption replayRelaxed("replay-relaxed", "Let identification queries come in another order than recorded.");
  QCommandLineOption newMachine("new-machine", "With --sim DIR: make DIR with a new emulated machine when it does not exist.");
  QCommandLineOption screenshot("screenshot", "Draw the window once it has started, save it as the PNG file FILE and exit.",
                                "FILE");
  parser.addOption(sim);
  parser.addOption(newMachine);
  parser.addOption(screenshot);
  parser.addOption(simDefault);
  parser.addOption(verbose);
  parser.addOption(record);
  parser.addOption(recordAnonymous);
  parser.addOption(replay);
  parser.addOption(replayRelaxed);
  // "--sim" alone selects the built-in machine, as on the command line.
  QStringList args = QApplication::arguments();
  // Each argument exactly equal to "--sim" is renamed, whatever follows it, because the
  // value-taking --sim option would otherwise demand a value; "--sim=DIR" is a different word and
  // keeps its directory.
  for (QString& a : args)
    if (a == "--sim") a = "--sim-default";
  parser.process(args);
  // --version is answered before any machine is opened or window made, and exits with 0.
  if (parser.isSet(version)) {
    const qvfw::app::EmbeddedImageStore carried;
    std::printf("%s\n", qvfw::app::VersionLine("qvfw-gui", carried).c_str());
    return 0;
  }

  try {
    qvfw::platform::StderrDiagnostics loud;
    qvfw::platform::NullDiagnostics quiet;
    // Both sinks live for the whole try block, so the chosen reference stays valid for everything
    // wired below.
    qvfw::platform::Diagnostics& diag = parser.isSet(verbose) ? static_cast<qvfw::platform::Diagnostics&>(loud) : quiet;
    qvfw::frontend::MachineChoice choice;
    // --sim with a value wins over the bare form when both are given; with neither, choice.sim
    // stays unset.
    if (parser.isSet(sim)) choice.sim = parser.value(sim).toStdString();
    else if (parser.isSet(simDefault)) choice.sim = std::filesystem::path();
    if (parser.isSet(record)) choice.record = parser.value(record).toStdString();
    choice.recordAnonymous = parser.isSet(recordAnonymous);
    if (parser.isSet(replay)) choice.replay = parser.value(replay).toStdString();
    choice.replayRelaxed = parser.isSet(replayRelaxed);
    // These throws land in the catch below, which shows the text in a message box and returns 1.
    if (choice.recordAnonymous && choice.record.empty()) throw std::invalid_argument("--record-anonymous needs --record FILE");
    if (choice.replayRelaxed && choice.replay.empty()) throw std::invalid_argument("--replay-relaxed needs --replay FILE");
    {
      const qvfw::app::EmbeddedImageStore carried;
      choice.program = qvfw::app::VersionLine("qvfw-gui", carried);
    }
    choice.frontEnd = "qvfw-gui";
    choice.makeFolder = parser.isSet(newMachine);
    const auto machine = qvfw::frontend::Machine::Open(choice, diag);
    qvfw::ui::QtShell shell(&diag);
    qvfw::app::WiringOptions wiring;
    wiring.diagnostics = &diag;
    wiring.stateDirectory = machine->StateDirectory();
    wiring.lockDirectory = machine->LockDirectory();
    // journal is declared before app, so it is destroyed after app and the raw pointer in wiring
    // stays valid for as long as app exists.
    const auto journal = machine->OpenJournal(qvfw::app::JournalFile(wiring.stateDirectory), "qvfw-gui");
    wiring.journal = journal.get();
    qvfw::app::Application app(machine->parts(), shell, wiring);
    qvfw::ui::MainWindow window(app.ctx(), machine->virtualClock());
    shell.Attach(&window);
    // SIGINT, SIGTERM, SIGHUP and SIGQUIT close the window in order; during a write the window
    // says so and closes once the device is consistent again.
    qvfw::platform::SignalDeferral deferral(true);
    QTimer signalWatch;
    bool toldFinishing = false;
    bool toldDifference = false;
    // Runs on the GUI thread every 100 ms; everything it captures by reference is a local that
    // outlives application.exec().
    QObject::connect(&signalWatch, &QTimer::timeout, [&] {
      // A replay that differs from its recording has no devices from then on: say why, once.
      if (!toldDifference) {
        if (const auto difference = machine->Difference()) {
          toldDifference = true;
          std::fprintf(stderr, "qvfw-gui: %s\n", difference->c_str());
          QMessageBox::warning(&window, "Replay", QString::fromStdString(*difference));
        }
      }
      const int s = qvfw::platform::PendingSignal();
      if (s == 0) return;
      // window.close() is requested on every tick with a pending signal; the message and title
      // change happen only the first time a signal meets a running write.
      if (qvfw::platform::Writing() && !toldFinishing) {
        toldFinishing = true;
        std::fprintf(stderr, "qvfw-gui: %s: the write is finishing, please wait\n", qvfw::platform::SignalWord(s));
        window.setWindowTitle(QApplication::applicationName() + " - the write is finishing, please wait");
      }
      window.close();
    });
    signalWatch.start(100);
    window.Start();
    window.show();
    // The picture of the window as it stands once started (the AppStream screenshot is drawn so).
    if (parser.isSet(screenshot)) {
      // A zero-delay shot runs once the event loop has started; processEvents lets pending
      // painting finish before the grab, and the 0 or 1 passed to exit becomes exec's return
      // below.
      QTimer::singleShot(0, &window, [&] {
        QApplication::processEvents();
        const QString file = parser.value(screenshot);
        const bool saved = window.grab().save(file, "PNG");
        if (!saved) std::fprintf(stderr, "qvfw-gui: %s could not be written\n", qPrintable(file));
        QApplication::exit(saved ? 0 : 1);
      });
    }
    int code = application.exec();
    signalWatch.stop();
    machine->Save();
    // The problem is printed unless a replay difference was already shown and is still reported;
    // only a zero code is raised to 1, so a failure code from the loop is kept.
    if (const auto problem = machine->Finish(code)) {
      if (!toldDifference || !machine->Difference()) std::fprintf(stderr, "qvfw-gui: %s\n", problem->c_str());
      if (code == 0) code = 1;
    }
    return code;
  } catch (const std::exception& e) {
    QMessageBox::critical(nullptr, QApplication::applicationName(), QString::fromStdString(e.what()));
  } catch (...) {
    // Exceptions not derived from std::exception carry no text, so the box shows only the title.
    QMessageBox::critical(nullptr, QApplication::applicationName(), QString());
  }
  return 1;
}
