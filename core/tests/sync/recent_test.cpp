/*
 * Checks a journal of recently opened files, kept as one JSON array in a file under a root folder
 * and named after a key. Recording a file node rewrites the array, loading reads it back, and
 * merging puts its entries ahead of a server's list without changing the file. The fixture gives
 * its tests an empty temporary root, and several write the journal by hand to reach states that
 * recording would not produce. The present time is passed in, so limits can be tested to the
 * second.
 */
#include "sync/recent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace sk::recent {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using sk::test::read_file;
using sk::test::write_file;

constexpr std::int64_t kNow = 1'700'000'000;

json file_node(const std::string& id, const std::string& name = "f") {
  return {{"id", id}, {"type", "file"}, {"name", name}};
}

// Works only where the node is a JSON object, since value() throws on other types; an object
// without an id shows up as "?".
std::vector<std::string> ids(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.node.value("id", std::string("?")));
  return out;
}

// A journal replaced by a newly written file gets another inode, which reveals a rewrite even when
// the content is identical. Zero means stat failed, so two missing files would compare equal.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class RecentJournalTest : public ::testing::Test {
 protected:
  // Must stay declared before journal_: members are built in declaration order, and journal_ takes
  // its path from here.
  test::TempDir root_{"sk-recent"};
  RecentJournal journal_{root_.path(), "files-example-com"};
};

TEST(RecentJournalPath, KeyCharactersOtherThanLettersDigitsAndDashBecomeUnderscores) {
  const fs::path root = "/instance";
  EXPECT_EQ(RecentJournal(root, "files-example-com-8443").path(),
            "/instance/recent/files-example-com-8443.json");
  EXPECT_EQ(RecentJournal(root, "a:b/c.d").path(), "/instance/recent/a_b_c_d.json");
  // Five Cyrillic letters and a space give six underscores, so replacement goes by character; by
  // UTF-8 byte it would be eleven.
  EXPECT_EQ(RecentJournal(root, "Отдел x").path(), "/instance/recent/______x.json");
  EXPECT_EQ(RecentJournal(root, "..").path(), "/instance/recent/__.json");
}

TEST_F(RecentJournalTest, RecordsFilesOnlyNewestFirstOncePerNodeWithoutLocalPaths) {
  // An ineligible node is skipped with success, not reported as an error. It takes an object with
  // type exactly "file", case included, and a non-empty string id.
  for (const json& skipped : {json{{"id", "d"}, {"type", "folder"}}, json{{"type", "file"}},
                              json{{"id", ""}, {"type", "file"}}, json{{"id", 7}, {"type", "file"}},
                              json{{"id", "x"}, {"type", "File"}}, json("file"), json::array()}) {
    ASSERT_TRUE(journal_.record(skipped, kNow)) << skipped.dump();
  }
  EXPECT_FALSE(fs::exists(root_ / "recent")) << "nothing recorded, nothing written";

  json a = file_node("a", "отчёт.docx");
  a["local_path"] = "/Users/me/отчёт.docx";
  a["offline_path"] = "/tmp/x";
  a["size"] = 10;
  ASSERT_TRUE(journal_.record(a, kNow - 20));
  ASSERT_TRUE(journal_.record(file_node("b"), kNow - 10));
  ASSERT_TRUE(journal_.record(a, kNow));

  // Compared as raw text to fix the stored form: nlohmann's default object sorts its keys,
  // Cyrillic stays unescaped, and both path fields are gone while size is kept.
  EXPECT_EQ(read_file(journal_.path()),
            R"([{"node":{"id":"a","name":"отчёт.docx","size":10,"type":"file"},"opened_at":)" +
                std::to_string(kNow) +
                R"(},{"node":{"id":"b","name":"f","type":"file"},"opened_at":)" +
                std::to_string(kNow - 10) + "}]");
  EXPECT_FALSE(fs::exists(journal_.path().string() + ".part"));
  const auto entries = journal_.load();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].node,
            (json{{"id", "a"}, {"type", "file"}, {"name", "отчёт.docx"}, {"size", 10}}));
}

TEST_F(RecentJournalTest, KeepsTheNewestHundredOfTheLastThirtyDays) {
  // One recording more than the cap of 100, each a second newer, so the last pushes out id 0.
  for (int i = 0; i < 101; ++i)
    ASSERT_TRUE(journal_.record(file_node(std::to_string(i)), kNow + i));
  auto entries = journal_.load();
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.front().node["id"], "100");
  EXPECT_EQ(entries.back().node["id"], "1");

  // Exactly 30 days old stays, a second older goes, a time ahead of now stays.
  write_file(journal_.path(),
             R"([{"node":{"id":"ahead","type":"file"},"opened_at":)" + std::to_string(kNow + 50) +
                 R"(},{"node":{"id":"edge","type":"file"},"opened_at":)" +
                 std::to_string(kNow - kMaxAgeSeconds) +
                 R"(},{"node":{"id":"old","type":"file"},"opened_at":)" +
                 std::to_string(kNow - kMaxAgeSeconds - 1) +
                 R"(},{"node":{"id":"ancient","type":"file"},"opened_at":-9223372036854775808}])");
  // The ancient entry holds the smallest 64-bit integer: subtracting it from kNow would overflow,
  // yet it must drop out like the entry one second past the limit.
  EXPECT_EQ(journal_.merge({}, kNow), (std::vector<json>{{{"id", "ahead"}, {"type", "file"}},
                                                         {{"id", "edge"}, {"type", "file"}}}));
  EXPECT_EQ(journal_.load().size(), 4u) << "merge leaves the file as it is";
  ASSERT_TRUE(journal_.record(file_node("new"), kNow));
  EXPECT_EQ(ids(journal_.load()), (std::vector<std::string>{"ahead", "new", "edge"}));
}

TEST_F(RecentJournalTest, MergePutsTheJournalFirstAndEachIdOnce) {
  const std::vector<json> server = {
      {{"id", "s1"}, {"type", "file"}, {"name", "server one"}},
      {{"id", "b"}, {"type", "file"}, {"name", "server's b"}},
      {{"name", "no id"}},
      {{"id", "s1"}, {"type", "file"}, {"name", "s1 again"}},
      json("not an object"),
  };
  EXPECT_EQ(journal_.merge(server, kNow),
            (std::vector<json>{server[0], server[1], server[2], server[4]}))
      << "an empty journal gives the server's items, each id once";

  ASSERT_TRUE(journal_.record(file_node("b", "local b"), kNow - 100));
  ASSERT_TRUE(journal_.record(file_node("a", "local a"), kNow - 50));
  // The journal decides the order, a at kNow - 50 before b at kNow - 100, but for an id both sides
  // know the server's copy is returned: "server's b", not "local b".
  EXPECT_EQ(journal_.merge(server, kNow), (std::vector<json>{file_node("a", "local a"), server[1],
                                                             server[0], server[2], server[4]}));
}

TEST_F(RecentJournalTest, ForgetWritesOnlyWhenItDropsAndAppliesNoLimits) {
  ASSERT_TRUE(journal_.forget("a"));
  EXPECT_FALSE(fs::exists(journal_.path()));

  // Times 1 to 4 lie far outside the age limit and run oldest first, so trimming or sorting by
  // forget would show. Both entries for a must go.
  write_file(journal_.path(), R"([{"node":{"id":"a","type":"file"},"opened_at":1},)"
                              R"({"node":{"id":"b","type":"file"},"opened_at":2},)"
                              R"({"node":"odd","opened_at":3},)"
                              R"({"node":{"id":"a","type":"file"},"opened_at":4}])");
  const auto inode = inode_of(journal_.path());
  ASSERT_TRUE(journal_.forget("c"));
  EXPECT_EQ(inode_of(journal_.path()), inode) << "not rewritten";

  ASSERT_TRUE(journal_.forget("a"));
  const auto entries = journal_.load();
  ASSERT_EQ(entries.size(), 2u) << "old entries stay, in their order";
  EXPECT_EQ(entries[0].opened_at, 2);
  EXPECT_EQ(entries[1].node, "odd");
}

TEST_F(RecentJournalTest, ADamagedJournalReadsAsEmptyAndIsReplacedByTheNextRecording) {
  const std::vector<json> server = {file_node("s")};
  // One bad entry spoils the whole array and nothing is salvaged, even when the rest parses, as
  // with a fractional or repeated opened_at.
  for (const std::string damaged :
       {"", "[", "{}", R"([{"node":{"id":"a","type":"file"}}])",
        R"([{"node":{"id":"a","type":"file"},"opened_at":1.5}])",
        R"([{"node":{"id":"a","type":"file"},"opened_at":1}] x)",
        R"([{"node":{"id":"a","type":"file"},"opened_at":1,"opened_at":2}])",
        R"([[{"id":"a","type":"file"},1]])", "[{\"node\":\"\xff\",\"opened_at\":1}]"}) {
    write_file(journal_.path(), damaged);
    EXPECT_TRUE(journal_.load().empty()) << damaged;
    EXPECT_EQ(journal_.merge(server, kNow), server) << damaged;
  }
  ASSERT_TRUE(journal_.record(file_node("a"), kNow));
  EXPECT_EQ(ids(journal_.load()), std::vector<std::string>{"a"});

  // White space around the array is no damage; keys it does not know are passed over.
  write_file(journal_.path(), R"( [{"opened_at":1,"extra":true,"node":{"id":"a","type":"file"}}] )"
                              "\n");
  EXPECT_EQ(ids(journal_.load()), std::vector<std::string>{"a"});
}

TEST_F(RecentJournalTest, RecordingsFromManyThreadsAreAllKept) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        const auto id = std::to_string(t) + "-" + std::to_string(i);
        // Each recording uses its own object on the fixture's file, so a lock held inside one
        // object would not prevent lost updates. The 8 x 10 = 80 entries stay under the cap of
        // 100, so a shortfall means a lost write.
        EXPECT_TRUE(RecentJournal(root_.path(), "files-example-com").record(file_node(id), kNow));
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(journal_.load().size(), 80u);
}

TEST_F(RecentJournalTest, ClearRemovesTheFileAndFailsWhenThereIsNone) {
  ASSERT_TRUE(journal_.record(file_node("a"), kNow));
  ASSERT_TRUE(journal_.clear());
  EXPECT_FALSE(fs::exists(journal_.path()));
  // Clearing a missing journal is an error, whereas forget on a missing one succeeds.
  const auto again = journal_.clear();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::io);
}

TEST_F(RecentJournalTest, AFailedWriteIsAnIoErrorAndKeepsThePreviousJournal) {
  ASSERT_TRUE(journal_.record(file_node("a"), kNow));
  const std::string before = read_file(journal_.path());
  // The part file's place is taken by a folder: the write cannot start.
  fs::create_directories(journal_.path().string() + ".part");
  const auto recorded = journal_.record(file_node("b"), kNow);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().kind(), ErrorKind::io);
  EXPECT_EQ(read_file(journal_.path()), before);

  // No folder can be made where a file stands.
  test::TempDir other{"sk-recent"};
  write_file(other / "recent", "a file");
  const auto blocked = RecentJournal(other.path(), "k").record(file_node("a"), kNow);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ErrorKind::io);
}

}  // namespace
}  // namespace sk::recent
