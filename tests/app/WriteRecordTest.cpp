// The dual-bank repair that a device check runs leaves its record like every other write.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/WriteRecord.h"
#include "codec/ImageChecksum.h"
#include "support/AppRig.h"

namespace qvfw::app {
namespace {

using nlohmann::json;

// A QVS876 bank that passes the validity check: its signature block and checksum.
std::vector<uint8_t> ValidBank() {
  // 0x10000 bytes is one 64 KiB bank. The fill `i * 7 + 3` keeps only the low byte, e.g. i = 37
  // gives 262, stored as 6, so the bank is not left blank.
  std::vector<uint8_t> bank(0x10000);
  for (size_t i = 0; i < bank.size(); ++i) bank[i] = static_cast<uint8_t>(i * 7 + 3);
  const uint8_t block[] = {0x55, 0xAA, 0xAA, 0x55, '8', '7', '6', 0, 0, 0};
  // Placed at 0xBFF0, the 10-byte block ends at 0xBFFA, inside the first 0xC000 bytes the checksum
  // below covers.
  std::copy(std::begin(block), std::end(block), bank.begin() + 0xBFF0);
  codec::StoreImageChecksum(bank, 0xC000);
  return bank;
}

// Parses a JSON-lines file one object per line. A malformed line throws and fails the test; a
// missing file yields no entries.
std::vector<json> Entries(const std::filesystem::path& file) {
  std::vector<json> entries;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) entries.push_back(json::parse(line));
  return entries;
}

TEST(WriteRecord, ABankRepairIsRecordedAndAHealthyDeviceIsNot) {
  // The healthy case checks the other half of the rule: a check that finds nothing to repair
  // writes no record.
  for (bool broken : {true, false}) {
    SCOPED_TRACE(broken ? "bank 1 blank" : "both banks valid");
    testing::EmulatedApp rig;
    sim::BridgeConfig config = sim::FamilyConfig(13);
    config.bootCheck = false;
    rig.AddBridge(config, sim::FlashPreset("MXIC", 128));
    const std::vector<uint8_t> good = ValidBank();
    auto& flash = rig.Flash().data();
    // Bank 0 at offset 0 is always valid. Bank 1 at 0x10000 gets the same bytes only when not
    // broken; otherwise it keeps the flash preset's content.
    std::copy(good.begin(), good.end(), flash.begin());
    if (!broken) std::copy(good.begin(), good.end(), flash.begin() + 0x10000);
    const auto file = rig.dir.path() / "journal.jsonl";
    platform::JsonLinesJournal journal(file, "qvfw-gui");
    rig.ctx.journal = &journal;
    // Starting the application runs the device check, which performs the repair and writes its
    // record to `journal` before `Entries` reads the file.
    rig.Start();

    const auto entries = Entries(file);
    // Exactly one record for the repair, and none when both banks are valid.
    ASSERT_EQ(entries.size(), broken ? 1u : 0u);
    if (!broken) continue;
    const json& e = entries[0];
    EXPECT_EQ(e["MESSAGE_ID"], "7666d2d636a74d79a9bdd91d726e7402");
    EXPECT_EQ(e["SYSLOG_IDENTIFIER"], "qvfw-gui");
    EXPECT_EQ(e["QVFW_OPERATION"], "bank-repair");
    EXPECT_EQ(e["QVFW_DEVICE_PATH"], rig.machine.CurrentPath(0));
    EXPECT_EQ(e["QVFW_CHIP_TYPE"], "13");
    EXPECT_EQ(e["QVFW_OUTCOME"], "success");
    EXPECT_EQ(e["QVFW_STATUS"], "FW Recovery successful!!");
    ASSERT_TRUE(e.contains("QVFW_RECOVERY_FILE"));
    // The recorded recovery copy must really exist on disk as a regular file.
    EXPECT_TRUE(std::filesystem::is_regular_file(e["QVFW_RECOVERY_FILE"].get<std::string>()));
  }
}

}  // namespace
}  // namespace qvfw::app
