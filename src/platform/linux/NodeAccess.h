#pragma once
// Why this process may not open a bridge's SCSI generic node, and what to do about it. The
// package's udev rule (70-qvfw.rules) gives the sg nodes of the bridges to the user logged in at
// the seat and to the qvfw group; whoever is neither needs the group (or root).

#include <string>
#include <string_view>
#include <vector>

namespace qvfw::platform::linux_os {

// What decides the advice, as found on the machine.
struct NodeAccess {
  std::string node;                // "/dev/sg2"
  std::string nodeGroup;           // the group that owns the node ("qvfw" once the rule applied)
  bool ruleInstalled = false;      // 70-qvfw.rules lies in one of udev's rule folders
  bool userListedInGroup = false;  // the group database lists this user in the node's group
  bool processInGroup = false;     // this process holds the node's group
};

// The folders udev reads rules from.
std::vector<std::string> UdevRuleFolders();

// Looks at the node, the rule folders and the group database for the user running the program.
NodeAccess FindNodeAccess(std::string_view node, const std::vector<std::string>& ruleFolders = UdevRuleFolders());

// What to do, in a user's words, with the command where there is one.
std::string NodeAccessRemedy(const NodeAccess& access);

// The remedy for disks without an sg node: the module that makes them.
inline constexpr const char* kLoadSgModule = "load the sg module: sudo modprobe sg (the qvfw package loads it at boot)";

}  // namespace qvfw::platform::linux_os
