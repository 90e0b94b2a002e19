// Records one update through the machine's journal as the programs do, for tests/platform/journal-test:
//   qvfw_journal_probe FILE
// FILE is where the record goes where the system keeps no journal. Prints where it went (and why
// it went elsewhere, when it did); exits 1 when it could not be kept at all.
#include <cstdio>
#include <string>

#include "app/WriteRecord.h"
#include "platform/Journal.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qvfw_journal_probe FILE\n");
    return 2;
  }
  qvfw::app::WriteFacts f;
  f.kind = qvfw::app::WriteKind::Update;
  f.path = "/dev/sg3";
  f.pathAfter = "/dev/sg4";
  f.serial = "QV812A0001234";
  f.chip = {qvfw::chips::ChipType::QVS812, 0};
  f.chipName = "QVS812 Series";
  f.versionBefore = "01.02.00.01";
  f.versionAfter = "1.2.0.3";
  f.outcome = {qvfw::app::OutcomeCode::Success, qvfw::app::Phase::Check, "Update    Pass!!", qvfw::app::kGreen, {}};
  const auto journal = qvfw::platform::OpenSystemJournal(argv[1], "qvfw");
  std::string why;
  const bool kept = journal->Record(qvfw::app::WriteEntry(f), &why);
  std::printf("%s\n%s\n", journal->Where().c_str(), why.c_str());
  return kept ? 0 : 1;
}
