// The JSON answers against the examples checked in under tests/cli/schema: every command's answer
// is its example (but for what differs from run to run), and every error is the one error object
// with the exit code the program ends with.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cli/Cli.h"
#include "cli/CliRun.h"
#include "support/TempDir.h"

namespace qvfw::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json Example(const char* name) {
  std::ifstream in(fs::path(QVFW_SCHEMA_DIR) / name);
  if (!in) return nullptr;
  return json::parse(in);
}

// The shape of `actual` against an example: the same keys in every object, the same kind of value
// in every field (a field may be null where the device does not tell).
void ExpectSameShape(const json& example, const json& actual, const std::string& where) {
  if (actual.is_null() || example.is_null()) return;
  ASSERT_EQ(example.type_name(), std::string(actual.type_name())) << where;
  if (example.is_object()) {
    for (const auto& [key, value] : example.items()) {
      ASSERT_TRUE(actual.contains(key)) << where << "." << key << " is missing";
      ExpectSameShape(value, actual[key], where + "." + key);
    }
    for (const auto& [key, value] : actual.items())
      EXPECT_TRUE(example.contains(key)) << where << "." << key << " is not in the schema";
  } else if (example.is_array() && !example.empty()) {
    for (const json& item : actual) ExpectSameShape(example[0], item, where + "[]");
  }
}

// A checked-in example that a run prints as it is, but for the values named by `varying` (the
// program's version, the files a run wrote in a folder of its own), which need only be there.
struct Case {
  const char* example;
  std::vector<std::string> args;
  std::vector<std::string> varying;
};

void ExpectLikeExample(const Case& c, const CliOutcome& o) {
  const json example = Example(c.example);
  ASSERT_FALSE(example.is_null()) << "no example";
  json actual;
  ASSERT_NO_THROW(actual = json::parse(o.out)) << o.out << o.err;
  std::vector<std::string> varying = c.varying;
  varying.push_back("/tool/version");
  for (const std::string& at : varying) {
    const json::json_pointer p(at);
    ASSERT_TRUE(example.contains(p)) << at;
    ASSERT_TRUE(actual.contains(p)) << at;
    EXPECT_EQ(actual[p].type_name(), std::string(example[p].type_name())) << at;
    actual[p] = example[p];
  }
  EXPECT_EQ(actual, example) << "what turns the example into the answer: " << json::diff(example, actual).dump();
  const json exitCode = actual.contains("error") ? actual["error"]["exitCode"]
                        : actual.contains("exitCode") ? actual["exitCode"]
                        : actual.contains("outcome")  ? actual["outcome"]["exitCode"]
                                                      : json(0);
  EXPECT_EQ(exitCode, o.code);
}

class JsonSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string fit(0xC000, '\xFF');
    fit.replace(0xBFF0, 8, std::string("\x55\xAA\xAA\x55", 4) + "8121");
    image_ = work_.Write("fit.bin", fit).string();
  }
  CliOutcome Run(const std::vector<std::string>& args) { return RunCli(args, work_.path()); }
  testing::TempDir work_;
  std::string image_;
};

// Every command on the built-in emulated machine answers exactly its example.
TEST_F(JsonSchema, EveryCommandAnswersItsExample) {
  const std::string backup = (work_.path() / "backup.bin").string();
  const Case cases[] = {
      {"list.json", {"--sim", "list", "--json"}, {}},
      {"info.json", {"--sim", "--json", "info"}, {}},
      {"check.json", {"--sim", "check", image_, "--json"}, {"/image/path"}},
      {"update.json", {"--sim", "update", "--json"}, {}},
      {"update-all.json", {"--sim", "update", "--all", "--json"}, {}},
      {"erase.json", {"--sim", "--json", "erase", "--yes"}, {"/outcome/recoveryFile", "/outcome/restoreCommand"}},
      {"backup.json", {"--sim", "--json", "backup", backup}, {"/outcome/backupFile"}},
      {"program.json", {"--sim", "--json", "program", image_, "--yes"},
       {"/outcome/recoveryFile", "/outcome/restoreCommand"}},
      {"version.json", {"--json", "--version"}, {}},
      {"error.json", {"--sim", "info", "-d", "7", "--json"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.example);
    ExpectLikeExample(c, Run(c.args));
  }
}

// A bridge a failed update left on its boot code, brought back: the answer of `recover`.
TEST_F(JsonSchema, RecoverAnswersItsExample) {
  const std::string sim = MachineFolder(work_.path() / "m", R"({ "disks": [ { "name": "bridge0", "chipType": 15,
      "flash": { "part": "MXIC", "sizeKiB": 512 }, "firmware": { "generate": { "version": "1201" } },
      "faults": [ { "kind": "unplug", "atCommand": 40 } ] } ] })");
  const CliOutcome failed = Run({sim, "update"});
  ASSERT_EQ(failed.code, 1) << failed.out << failed.err;
  ExpectLikeExample({"recover.json", {}, {}}, Run({sim, "recover", "--json"}));
}

// Every refusal, of the command line or of the device, is the one error object on standard output,
// with the exit code the program ends with and a kind of the documented ones.
TEST_F(JsonSchema, EveryErrorIsTheErrorObject) {
  const json example = Example("error.json");
  ASSERT_FALSE(example.is_null());
  const std::string none = MachineFolder(work_.path() / "none", R"({ "disks": [] })");
  const std::string two = MachineFolder(work_.path() / "two", R"({ "disks": [
      { "name": "a", "chipType": 15, "serial": "SAME" }, { "name": "b", "chipType": 15, "serial": "SAME" } ] })");
  // A QVB788 whose flash answers no JEDEC id, so that nothing tells its size, and an image of its
  // family (signature at 0).
  const std::string qvb788 = MachineFolder(work_.path() / "qvb788", R"({ "disks": [ { "name": "qvb788", "chipType": 9,
      "flash": { "part": "EON", "sizeKiB": 256, "jedec": "FF FF FF FF" } } ] })");
  std::string bytes(100 * 1024, '\xFF');
  bytes.replace(0, 8, std::string("\0\0\0\0", 4) + "7811");
  const std::string qvb788Image = work_.Write("qvb788.bin", bytes).string();
  const std::set<std::string> kinds = {"usage", "badInput", "noDevice", "confirmationNeeded", "busy",
                                       "indistinctBridges", "unknownFlashSize", "unidentified"};
  struct Refusal {
    std::vector<std::string> args;
    const char* kind;
    int code;
  };
  const Refusal refusals[] = {
      {{"--json"}, "usage", 2},
      {{"--json", "lsit"}, "usage", 2},
      {{"--json", "list", "--bogus"}, "usage", 2},
      {{"--json", "check"}, "usage", 2},
      {{"--sim=", "--json", "list"}, "usage", 2},
      {{"--sim", "--json", "update", "--all", "-d", "0"}, "usage", 2},
      {{"--sim", "--json", "info", "-d", "/dev/sg9"}, "usage", 2},
      {{"--sim", "--json", "info", "-d", "0", "-d", "0"}, "usage", 2},
      {{"--sim", "--json", "erase"}, "confirmationNeeded", 2},
      {{"--sim", "--json", "program", image_}, "confirmationNeeded", 2},
      {{"--sim", "--json", "check", (work_.path() / "none.bin").string()}, "badInput", 2},
      {{qvb788, "--json", "check", qvb788Image}, "unknownFlashSize", 2},
      {{none, "--json", "list"}, "noDevice", 3},
      {{two, "--json", "update", "--all"}, "indistinctBridges", 2},
  };
  for (const Refusal& r : refusals) {
    std::string line;
    for (const std::string& a : r.args) line += a + " ";
    SCOPED_TRACE(line);
    const CliOutcome o = Run(r.args);
    EXPECT_EQ(o.code, r.code) << o.err;
    json doc;
    ASSERT_NO_THROW(doc = json::parse(o.out)) << o.out << o.err;
    ExpectSameShape(example, doc, "error");
    ASSERT_TRUE(doc.contains("error"));
    EXPECT_EQ(doc["error"]["exitCode"], o.code);
    EXPECT_EQ(doc["error"]["kind"], r.kind);
    EXPECT_TRUE(kinds.count(doc["error"]["kind"].get<std::string>()));
    EXPECT_EQ(o.err, "") << "nothing but the answer";
  }
}

}  // namespace
}  // namespace qvfw::cli
