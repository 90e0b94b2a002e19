// The record of the writes where the system keeps no journal: JSON lines appended to a file, whole,
// by every thread and process that writes, never through a link.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/Journal.h"
#include "support/TempDir.h"

namespace qvfw::platform {
namespace {

using nlohmann::json;

// json::parse throws on a torn or interleaved line, so a partial write fails the test instead of
// being skipped.
std::vector<json> Lines(const std::filesystem::path& file) {
  std::vector<json> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

JournalEntry Entry(const std::string& message) {
  JournalEntry e;
  e.messageId = "b2671dbde3ac407bb3d2bcae9b70caa2";
  e.priority = 3;
  e.message = message;
  // The reason holds a quote, a backslash, a newline, a tab and byte 01h, and all of these must be
  // escaped for the entry to stay a single JSON line.
  e.fields = {{"QVFW_DEVICE_PATH", "/dev/sg3"}, {"QVFW_REASON", "quotes \" and \\ and\nlines\t\x01 stay"}};
  return e;
}

TEST(JsonLinesJournal, EntriesAsTheSystemJournalPrintsThem) {
  // The timestamp is passed in microseconds and comes back as a string, as every value does.
  const std::string line = JournalJsonLine(Entry("update of /dev/sg3: failed"), "qvfw", 1797006880874997);
  ASSERT_EQ(line.back(), '\n');
  // The only newline is the final one, so the newline inside the reason must have been escaped.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  const json e = json::parse(line);
  EXPECT_EQ(e, json::parse(R"({"__REALTIME_TIMESTAMP": "1797006880874997",
      "MESSAGE_ID": "b2671dbde3ac407bb3d2bcae9b70caa2", "PRIORITY": "3", "SYSLOG_IDENTIFIER": "qvfw",
      "MESSAGE": "update of /dev/sg3: failed", "QVFW_DEVICE_PATH": "/dev/sg3",
      "QVFW_REASON": "quotes \" and \\ and\nlines\t\u0001 stay"})"));
}

TEST(JsonLinesJournal, AppendsWholeLinesFromManyWriters) {
  testing::TempDir dir;
  const auto file = dir.path() / "state" / "journal.jsonl";  // the folder is made
  JsonLinesJournal journal(file, "qvfw");
  EXPECT_EQ(journal.Where(), file.string());
  // Another process appends at the same time (started before this one has threads).
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child uses _exit, so the copied process runs no exit handlers and does not flush the test
  // framework's buffered output a second time.
  if (child == 0) {
    JsonLinesJournal other(file, "qvfw-gui");
    // The child passes no reason string, so Record must accept a null pointer for it.
    for (int i = 0; i < 25; ++i) other.Record(Entry("other process " + std::string(3000, 'y')), nullptr);
    ::_exit(0);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string why;
        EXPECT_TRUE(journal.Record(Entry("thread " + std::to_string(t) + " entry " + std::to_string(i) +
                                         std::string(3000, 'x')),
                                   &why))
            << why;
      }
    });
  for (auto& t : threads) t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const auto lines = Lines(file);  // every line parses
  // 125 lines are four threads of 25 entries plus the child's 25. Each entry carries 3000 filler
  // bytes, so the writers are likely to overlap.
  EXPECT_EQ(lines.size(), 125u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Created with mode 0600: read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the owner's alone";
}

TEST(JsonLinesJournal, NeverWritesThroughALinkOrIntoAFolder) {
  testing::TempDir dir;
  const auto target = dir.Write("elsewhere", "untouched");
  const auto link = dir.path() / "journal.jsonl";
  std::filesystem::create_symlink(target, link);
  JsonLinesJournal journal(link, "qvfw");
  std::string why;
  EXPECT_FALSE(journal.Record(Entry("x"), &why));
  // The reason begins with the path it was refused on, followed by a colon.
  EXPECT_NE(why.find(link.string() + ": "), std::string::npos) << why;
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched");

  std::filesystem::create_directory(dir.path() / "folder");
  EXPECT_NE(AppendToFile(dir.path() / "folder", {}), 0);
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // A FIFO with no reader gives ENXIO at once instead of blocking the append.
  EXPECT_EQ(AppendToFile(dir.path() / "fifo", {}), ENXIO) << "a pipe with no reader is not waited on";
}

}  // namespace
}  // namespace qvfw::platform
