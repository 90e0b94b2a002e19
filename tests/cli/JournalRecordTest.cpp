// Every write leaves one record. The emulated machine keeps no system journal, so its records go
// to the JSON-lines file in the machine's state folder, with the fields the system journal gets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "app/ProgramVersion.h"
#include "cli/CliRun.h"
#include "sim/Scenario.h"
#include "support/TempDir.h"

namespace qvfw::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class JournalRecord : public ::testing::Test {
 protected:
  std::string Machine(const std::string& name, const std::string& description) {
    return MachineFolder(dir_.path() / name, description);
  }
  CliOutcome Run(std::vector<std::string> args) { return RunCli(std::move(args), dir_.path()); }
  std::vector<json> Entries(const std::string& machine) {
    std::vector<json> entries;
    std::ifstream in(dir_.path() / machine / "state" / "journal.jsonl");
    for (std::string line; std::getline(in, line);) entries.push_back(json::parse(line));
    return entries;
  }
  testing::TempDir dir_;
};

TEST_F(JournalRecord, AnUpdateIsRecordedWithWhatChangedAndNothingElseIs) {
  const std::string sim = Machine("m", sim::PresetScenarioJson("default"));
  std::string image(0xC000, '\xFF');
  image.replace(0xBFF0, 8, std::string("\x55\xAA\xAA\x55", 4) + "8121");
  const std::string file = dir_.Write("fit.bin", image).string();
  // What reads the bridge, or is refused, writes nothing and records nothing.
  for (std::vector<std::string> args : {std::vector<std::string>{"list"}, {"info"}, {"check", file},
                                        {"backup", (dir_.path() / "b.bin").string()}, {"erase"}}) {
    args.insert(args.begin(), sim);
    Run(args);
  }
  EXPECT_TRUE(Entries("m").empty());

  const CliOutcome o = Run({sim, "-v", "update"});
  ASSERT_EQ(o.code, 0) << o.err;
  const auto entries = Entries("m");
  ASSERT_EQ(entries.size(), 1u);
  json e = entries[0];
  EXPECT_FALSE(e["__REALTIME_TIMESTAMP"].get<std::string>().empty());
  e.erase("__REALTIME_TIMESTAMP");
  EXPECT_EQ(e["QVFW_TOOL_VERSION"], json(app::kBuildVersionText));
  e.erase("QVFW_TOOL_VERSION");
  EXPECT_EQ(e, json::parse(R"({
      "MESSAGE_ID": "b2671dbde3ac407bb3d2bcae9b70caa2", "PRIORITY": "6", "SYSLOG_IDENTIFIER": "qvfw",
      "MESSAGE": "update of sim:usbstor:bridge0:1 (serial QV812A0001234, QVS812 Series), firmware 1.2.0.1 -> 1.2.0.3: success",
      "QVFW_OPERATION": "update", "QVFW_DEVICE_PATH": "sim:usbstor:bridge0:1",
      "QVFW_DEVICE_PATH_AFTER": "sim:usbstor:bridge0:2", "QVFW_SERIAL": "QV812A0001234",
      "QVFW_CHIP": "QVS812 Series", "QVFW_CHIP_TYPE": "15", "QVFW_CHIP_REVISION": "0",
      "QVFW_VERSION_BEFORE": "1.2.0.1", "QVFW_VERSION_AFTER": "1.2.0.3", "QVFW_OUTCOME": "success",
      "QVFW_STATUS": "Update    Pass!!"})"));
  // -v says where the record went.
  EXPECT_NE(o.err.find("journal: update of sim:usbstor:bridge0:1 (serial QV812A0001234, QVS812 Series), firmware "
                       "1.2.0.1 -> 1.2.0.3: success (recorded in " +
                       (dir_.path() / "m" / "state" / "journal.jsonl").string() + ")"),
            std::string::npos)
      << o.err;

  // Nothing left to do: nothing written, nothing recorded.
  ASSERT_EQ(Run({sim, "update"}).code, 0);
  EXPECT_EQ(Entries("m").size(), 1u);
}

TEST_F(JournalRecord, FailuresSayWhatWasKept) {
  // An older bridge whose flash refuses every write: the program fails after its recovery copy.
  const std::string old = Machine("old", R"({ "disks": [ { "name": "old", "chipType": 1, "revision": 1,
      "flash": { "part": "WINBOND", "sizeKiB": 64 }, "faults": [ { "kind": "fail", "cdbPrefix": "FF 04 11", "times": 0 } ] } ] })");
  const std::string image = dir_.Write("image.bin", std::string(0xC000, '\x5A')).string();
  // (--force: an image of this family carries no signature the check knows.)
  ASSERT_EQ(Run({old, "program", image, "--yes", "--force"}).code, 1);
  auto entries = Entries("old");
  ASSERT_EQ(entries.size(), 1u);
  const json& program = entries[0];
  EXPECT_EQ(program["MESSAGE_ID"], "d39a28c11e764e4ebfdca145dfc48a9f");
  EXPECT_EQ(program["PRIORITY"], "3");
  EXPECT_EQ(program["QVFW_OPERATION"], "program");
  EXPECT_EQ(program["QVFW_OUTCOME"], "failed");
  EXPECT_EQ(program["QVFW_STATUS"], "Programming Fail!!");
  EXPECT_EQ(program["QVFW_IMAGE"], image);
  EXPECT_EQ(program["QVFW_CHIP_TYPE"], "1");
  EXPECT_FALSE(program["QVFW_REASON"].get<std::string>().empty());
  ASSERT_TRUE(program.contains("QVFW_RECOVERY_FILE"));
  EXPECT_TRUE(fs::is_regular_file(program["QVFW_RECOVERY_FILE"].get<std::string>()));
  EXPECT_FALSE(program.contains("QVFW_VERSION_AFTER")) << "the bridge runs what it ran until it restarts";

  // An update pulled while programming: the record names the identity it kept.
  const std::string pulled = Machine("pulled", R"({ "disks": [ { "name": "bridge0", "chipType": 15,
      "flash": { "part": "MXIC", "sizeKiB": 512 }, "serial": "QV812A0005678", "firmware": { "generate": { "version": "1201" } },
      "faults": [ { "kind": "unplug", "atCommand": 40 } ] } ] })");
  ASSERT_EQ(Run({pulled, "update"}).code, 1);
  entries = Entries("pulled");
  ASSERT_EQ(entries.size(), 1u);
  const json& update = entries[0];
  EXPECT_EQ(update["QVFW_OUTCOME"], "failed");
  EXPECT_EQ(update["QVFW_SERIAL"], "QV812A0005678");
  EXPECT_EQ(update["QVFW_VERSION_BEFORE"], "1.2.0.1");
  EXPECT_FALSE(update.contains("QVFW_VERSION_AFTER"));
  EXPECT_EQ(update["QVFW_IDENTITY_FILE"], (dir_.path() / "pulled" / "state" / "serial-QV812A0005678.identity").string());

  // Its recovery is recorded too, under its own message id.
  ASSERT_EQ(Run({pulled, "recover"}).code, 0);
  entries = Entries("pulled");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["MESSAGE_ID"], "a0d5808aebc5462d8e4b165a00c54c3c");
  EXPECT_EQ(entries[1]["QVFW_OUTCOME"], "success");
  EXPECT_EQ(entries[1]["QVFW_VERSION_BEFORE"], "Internal code");
  EXPECT_EQ(entries[1]["QVFW_VERSION_AFTER"], "1.2.0.3");
}

}  // namespace
}  // namespace qvfw::cli
