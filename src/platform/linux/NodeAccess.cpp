/*
 * Gathers the facts that explain why a device node cannot be opened: whether the package's udev
 * rule file exists, which group owns the node, and whether the user or this process belongs to
 * that group. It then turns them into one sentence of advice. FindNodeAccess fills a NodeAccess
 * from stat, the group and password databases and getgroups. NodeAccessRemedy reads only that
 * struct and depends on nothing else.
 */
#include "platform/linux/NodeAccess.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace qvfw::platform::linux_os {
namespace {

constexpr const char* kRule = "70-qvfw.rules";
constexpr const char* kGroup = "qvfw";

}  // namespace

std::vector<std::string> UdevRuleFolders() {
  return {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d",
          "/usr/local/lib/udev/rules.d"};
}

NodeAccess FindNodeAccess(std::string_view node, const std::vector<std::string>& ruleFolders) {
  NodeAccess a;
  a.node = std::string(node);
  for (const std::string& folder : ruleFolders) {
    struct stat st {};
    // The rule counts as installed when a regular file of that name lies in any of the folders; a
    // directory of that name does not count.
    if (::stat((folder + "/" + kRule).c_str(), &st) == 0 && S_ISREG(st.st_mode)) a.ruleInstalled = true;
  }
  struct stat st {};
  // A node that cannot be stat'ed leaves nodeGroup empty and both membership flags false; only
  // ruleInstalled may be set.
  if (::stat(a.node.c_str(), &st) != 0) return a;
  const gid_t gid = st.st_gid;
  if (const group* g = ::getgrgid(gid)) {
    a.nodeGroup = g->gr_name;
    if (const passwd* pw = ::getpwuid(::getuid())) {
      // The user counts as listed when the node's group is their primary group or their name
      // appears in the group's member list.
      a.userListedInGroup = pw->pw_gid == gid;
      for (char** member = g->gr_mem; member && *member && !a.userListedInGroup; ++member)
        a.userListedInGroup = std::string_view(*member) == pw->pw_name;
    }
  }
  // getgroups(0, nullptr) returns the number of supplementary groups; a failure (-1) becomes an
  // empty list, and a failed second call is counted as zero groups.
  std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  // Either the effective group or any supplementary group matching the node's gid makes the
  // process a holder.
  a.processInGroup = ::getegid() == gid || std::find(groups.begin(), groups.begin() + std::max(n, 0), gid) !=
                                               groups.begin() + std::max(n, 0);
  return a;
}

// Checks run in a fixed order and the first that applies wins; e.g. rule installed, node group
// qvfw, process not holding it but user listed gives the log-in-again advice.
std::string NodeAccessRemedy(const NodeAccess& a) {
  if (!a.ruleInstalled) {
    return std::string("the udev rule that gives the bridges to their user (") + kRule +
           ") is not installed: install the qvfw package, or run as root";
  }
  // An empty nodeGroup, from a node that was not found or a gid with no name, is shown as unknown.
  if (a.nodeGroup != kGroup) {
    return std::string("the udev rule is installed but gave ") + a.node + " to no one (group " +
           (a.nodeGroup.empty() ? "unknown" : a.nodeGroup) +
           "): if it is a Qavion bridge, apply the rule with sudo udevadm control --reload-rules && sudo udevadm "
           "trigger --subsystem-match=scsi_generic, or plug the bridge in again; other disks stay root's";
  }
  if (a.processInGroup) {
    return a.node + " belongs to the qvfw group, which this process holds, and still may not be opened: its mode "
                    "was changed after the rule set it; plug the bridge in again, or run as root";
  }
  if (a.userListedInGroup) {
    return "you were added to the qvfw group after this session began: log in again (id lists the groups in force)";
  }
  return "the rule gives the bridges to the user at the machine's seat and to the qvfw group: add yourself to the "
         "group with sudo usermod -aG qvfw $USER and log in again";
}

}  // namespace qvfw::platform::linux_os
