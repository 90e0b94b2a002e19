// Why this user may not open a bridge's sg node: the rule, its application, the group, the session.
#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <string>

#include "platform/linux/NodeAccess.h"
#include "support/TempDir.h"

namespace qvfw::platform::linux_os {
namespace {

// The node group, the rule flag and the group flags choose the advice. The only difference between
// the second and third cases is the node's group (disk or qvfw), and that alone changes the
// advice.
TEST(NodeAccess, TheAdviceNamesWhatStandsInTheWay) {
  struct Case {
    const char* what;
    NodeAccess access;
    const char* says;
  };
  const Case cases[] = {
      {"no rule", {"/dev/sg2", "disk", false, false, false}, "70-qvfw.rules) is not installed: install the qvfw package"},
      {"the rule did not reach the node", {"/dev/sg2", "disk", true, false, false},
       "gave /dev/sg2 to no one (group disk): if it is a Qavion bridge, apply the rule with sudo udevadm"},
      {"not in the group", {"/dev/sg2", "qvfw", true, false, false}, "sudo usermod -aG qvfw $USER and log in again"},
      {"in the group since this session began", {"/dev/sg2", "qvfw", true, true, false},
       "added to the qvfw group after this session began: log in again"},
      {"in the group and still refused", {"/dev/sg2", "qvfw", true, true, true}, "its mode was changed"},
  };
  for (const Case& c : cases) EXPECT_NE(NodeAccessRemedy(c.access).find(c.says), std::string::npos) << c.what;
}

TEST(NodeAccess, FoundFromTheNodeTheRuleFoldersAndTheGroups) {
  testing::TempDir dir;
  const std::string node = dir.Write("sg2", "").string();
  const std::filesystem::path rules = dir.path() / "rules.d";
  std::filesystem::create_directories(rules);
  // An empty rules folder means the rule is not installed.
  NodeAccess a = FindNodeAccess(node, {rules.string()});
  EXPECT_FALSE(a.ruleInstalled);
  // A file this process made belongs to its own group, which it holds.
  const group* mine = ::getgrgid(::getegid());
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(a.nodeGroup, mine->gr_name);
  EXPECT_TRUE(a.processInGroup);

  // Only a regular file under the rule's name counts as the rule; a folder with that name does
  // not.
  std::filesystem::create_directories(rules / "70-qvfw.rules");  // a folder of that name is no rule
  EXPECT_FALSE(FindNodeAccess(node, {rules.string()}).ruleInstalled);
  std::filesystem::remove(rules / "70-qvfw.rules");
  testing::TempDir other;
  other.Write("70-qvfw.rules", "# the rule");
  // The rule is found if any listed folder holds it, whatever that folder's place in the list.
  EXPECT_TRUE(FindNodeAccess(node, {rules.string(), other.path().string()}).ruleInstalled);
  // An empty rule-folder list is accepted, and a missing node gives an empty group.
  EXPECT_EQ(FindNodeAccess((dir.path() / "gone").string(), {}).nodeGroup, "") << "a node that is not there has no group";
}

}  // namespace
}  // namespace qvfw::platform::linux_os
