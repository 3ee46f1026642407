/*
 * Runs send_file against a fake server and judges an upload by three things: the returned outcome,
 * the requests the server logged and the content it ends up storing. A test usually sets the block
 * size and parallel count that the server dictates, may queue scripted answers for a request
 * pattern, and then uploads through the fixture's send(). Waits go to a virtual clock, so retry
 * delays can be compared exactly as a list. The request log, the scripts and the server's
 * half-finished uploads outlive a single send(), so tests that loop over cases clear the log and
 * give every case its own upload key.
 */
#include "transfer/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/file_stream.h"
#include "integration/fixture.h"
#include "support/eventually.h"
#include "support/virtual_clock.h"

namespace sk::upload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::test::ServerTest;
using client::test::VirtualClock;
using fake::Step;

// The last wildcard stands for the block's byte offset, which block_offsets() cuts off the logged
// path. The same pattern serves to script answers and to look up requests.
constexpr char kBlocks[] = "PUT uploads/*/blocks/*";
constexpr char kComplete[] = "POST uploads/*/complete";

// Content whose blocks all differ, so that a block sent at the wrong offset shows.
std::string pattern(std::size_t size) {
  // The i * 131 term alone repeats every 256 bytes, which would make blocks of 1024 or 4096 bytes
  // identical. Adding i / 251 breaks that: byte 0 is 0, while byte 1024 is (0 + 4) & 0xff = 4.
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return out;
}

// Fixture state is rebuilt for each test: a signed-in client, the id of the user's root folder, a
// local scratch directory and a virtual clock.
class UploadTest : public ServerTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the lines below already use server_.
    ServerTest::SetUp();
    sign_in();
    root_ = server_->root_of(server_->personal_storage(client::test::kAlice));
    // The random suffix keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("sk-upload-" + crypto::uuid_v4());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opening without the append flag truncates, so writing an existing name replaces its content in
  // place. The temporary stream is closed at the end of the statement, so the bytes are in the
  // file before the path is returned.
  fs::path write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // An empty name leaves params.name unset, and the node then takes the local file's name. The
  // rename policy lets a test upload one name, such as retry.bin, into the same root case after
  // case.
  UploadParams into_root(std::string name = {}) const {
    UploadParams params;
    params.parent_id = root_;
    if (!name.empty()) params.name = std::move(name);
    params.on_conflict = models::OnConflict::rename;
    return params;
  }
  // Hands over whatever clock_ holds at the time of the call, so a test that replaces clock_ first
  // gets a sleep list for this upload alone. The key identifies the upload to the server: sending
  // again under the same key resumes it, a different key starts afresh.
  Result<UploadOutcome> send(const fs::path& path, UploadParams params, std::string key = "key-1") {
    return run(send_file(client_, path, std::move(key), std::move(params), clock_));
  }
  // The offsets of the block requests, in the order the server saw them.
  std::vector<std::string> block_offsets() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests(kBlocks))
      out.push_back(r.path.substr(r.path.rfind('/') + 1));
    return out;
  }

  std::string root_;
  fs::path dir_;
  // Tests that check sleeps case by case replace this with a new clock. The speed limiter must be
  // built on the same object, or its waits would not show here.
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
};

TEST_F(UploadTest, SizesAroundTheBlockSize) {
  server_->set_upload_params(4096, 4);
  struct Case {
    std::size_t size;
    std::vector<std::string> offsets;
  };
  // An empty file has no blocks but is still started and completed. 4097 bytes leave a second
  // block of one byte, and 3 * 4096 + 5 = 12293 bytes leave a fourth block of five.
  const std::vector<Case> cases = {{0, {}},
                                   {4096, {"0"}},
                                   {4097, {"0", "4096"}},
                                   {3 * 4096 + 5, {"0", "4096", "8192", "12288"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    server_->clear_requests();
    const std::string content = pattern(c.size);
    const auto path = write("файл-" + std::to_string(c.size) + ".bin", content);
    auto outcome = send(path, into_root(), "key-" + std::to_string(c.size));
    ASSERT_TRUE(outcome) << outcome.error().display();

    auto offsets = block_offsets();
    // Compared as numbers, since as text "12288" would sort before "4096". Sorting is needed at
    // all because four blocks may be in flight together.
    std::sort(offsets.begin(), offsets.end(), [](const std::string& a, const std::string& b) {
      return std::stoull(a) < std::stoull(b);
    });
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(outcome->sha256, crypto::sha256_hex(content));
    EXPECT_EQ(outcome->bytes_sent, c.size);
    EXPECT_EQ(outcome->bytes_skipped, 0u);
    EXPECT_EQ(outcome->blocks, c.offsets.size());
    EXPECT_EQ(outcome->node.name, path.filename().string());
    EXPECT_EQ(server_->content(outcome->node.id), content);

    // This pattern does not take in the completion request, which is counted separately below.
    const auto starts = server_->requests("POST uploads");
    ASSERT_EQ(starts.size(), 1u);
    const auto body = nlohmann::json::parse(starts[0].body);
    EXPECT_EQ(body.at("size"), c.size);
    EXPECT_EQ(body.at("client_upload_key"), "key-" + std::to_string(c.size));
    EXPECT_TRUE(body.at("modified_at").get<std::string>().ends_with("+00:00"));
    EXPECT_FALSE(starts[0].header("If-Match"));
    for (const auto& block : server_->requests(kBlocks)) {
      const auto offset = std::stoull(block.path.substr(block.path.rfind('/') + 1));
      // substr stops at the end of the content, so a short last block is checksummed over its real
      // length: five bytes at offset 12288 in the largest case.
      const auto bytes = std::string_view(content).substr(offset, 4096);
      EXPECT_EQ(block.header("x-sk-crc32"), crypto::crc32_hex(crypto::crc32(bytes)));
    }
    const auto completions = server_->requests(kComplete);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(completions[0].body),
              nlohmann::json({{"sha256", crypto::sha256_hex(content)}}));
  }
  // Nothing failed in these uploads, so no retry may have waited.
  EXPECT_TRUE(clock_->sleeps().empty());
}

TEST_F(UploadTest, InterruptedUploadResumesFromWhatTheServerHolds) {
  // One block at a time makes the order of requests predictable, so each scripted step lands on a
  // known block.
  server_->set_upload_params(1024, 1);
  const std::string content = pattern(5000);
  const auto path = write("big.bin", content);
  // Two blocks arrive, then the third fails four times in a row (a gateway's page: a network
  // error; dropped connections would be retried by the HTTP layer itself).
  const auto gateway = [] { return Step::raw(502, "<html>Bad Gateway</html>"); };
  server_->script(kBlocks,
                  {Step::pass(), Step::pass(), gateway(), gateway(), gateway(), gateway()});
  auto first = send(path, into_root(), "same-key");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), ErrorKind::network);
  EXPECT_EQ(block_offsets(),
            (std::vector<std::string>{"0", "1024", "2048", "2048", "2048", "2048"}));
  // Four attempts have three waits between them, each 500 ms longer than the last. There is no
  // wait after the final failure.
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 1500ms}));
  EXPECT_TRUE(server_->requests(kComplete).empty());

  server_->clear_requests();
  // The first run used up all six scripted steps, so this one meets the server's normal answers.
  // Of the 5000 bytes the server holds two blocks, 2048 bytes, which leaves 2952 bytes in three
  // blocks, the last of them 904 bytes long.
  auto second = send(path, into_root(), "same-key");
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(block_offsets(), (std::vector<std::string>{"2048", "3072", "4096"}));
  EXPECT_EQ(second->bytes_skipped, 2048u);
  EXPECT_EQ(second->bytes_sent, 5000u - 2048u);
  EXPECT_EQ(second->blocks, 3u);
  EXPECT_EQ(second->sha256, crypto::sha256_hex(content));
  EXPECT_EQ(server_->content(second->node.id), content);
}

TEST_F(UploadTest, HeldWholeFileSendsNoBlockButCompletes) {
  server_->set_upload_params(1024, 2);
  const std::string content = pattern(3000);
  const auto path = write("held.bin", content);
  // All blocks arrive and only the completion fails, so the server is left holding the whole file
  // under this key. The checksum expected at the end must therefore come out right even though no
  // block is sent.
  server_->script(kComplete, {Step::error(500, "internal")});
  ASSERT_FALSE(send(path, into_root(), "again"));
  server_->clear_requests();
  auto outcome = send(path, into_root(), "again");
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(block_offsets().empty());
  EXPECT_EQ(outcome->bytes_skipped, 3000u);
  EXPECT_EQ(outcome->blocks, 0u);
  EXPECT_EQ(outcome->sha256, crypto::sha256_hex(content));
}

TEST_F(UploadTest, BlockRetryRules) {
  server_->set_upload_params(1024, 1);
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool ok;
    // Counts requests for offset 0 only. With parallel set to 1 the scripted steps meet that block
    // first, and the second block, at 1024, gets normal answers.
    std::size_t first_block_requests;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  std::vector<Case> cases;
  // The answer is lost after the server stored the block: the resend meets a 409 whose ranges
  // hold the block, which counts as sent at once.
  cases.push_back({"stored, answer lost", {Step::cut(0)}, true, 2, {500ms}});
  // The block at 0 needs the range 0 to 1024. Neither answer covers it, and the extra range 1024
  // to 2048 in the second belongs to another block, so the block is sent a third time. The waits
  // after a conflict start at 250 ms, not at the 500 ms used after a network error.
  cases.push_back({"409 not holding the block",
                   {Step::error(409, "block_conflict").with_received({{0, 10}}),
                    Step::error(409, "block_conflict").with_received({{0, 10}, {1024, 2048}})},
                   true,
                   3,
                   {250ms, 500ms}});
  // Taken at its word: not resent (the completion then finds the block missing).
  cases.push_back({"409 holding it",
                   {Step::error(409, "block_conflict").with_received({{0, 1024}})},
                   false,
                   1,
                   {}});
  // A damaged block is sent again at once, with no wait. A second mismatch is final, as the next
  // test shows.
  cases.push_back({"checksum mismatch once", {Step::bad_checksum()}, true, 2, {}});
  // A refusal that sending again cannot cure ends the upload at the first answer.
  cases.push_back({"other refusal", {Step::error(400, "invalid_block_size")}, false, 1, {}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear_requests();
    clock_ = std::make_shared<VirtualClock>();
    const std::string content = pattern(2000);
    const auto path = write("retry.bin", content);
    server_->script(kBlocks, c.steps);
    // A fresh key per case, since blocks held from an earlier case would otherwise be skipped and
    // the request counts would be off.
    auto outcome = send(path, into_root(), crypto::uuid_v4());
    server_->clear_scripts();
    EXPECT_EQ(static_cast<bool>(outcome), c.ok) << (outcome ? "" : outcome.error().display());
    const auto offsets = block_offsets();
    EXPECT_EQ(std::count(offsets.begin(), offsets.end(), "0"), c.first_block_requests);
    EXPECT_EQ(clock_->sleeps(), c.sleeps);
    if (c.ok) {
      EXPECT_EQ(outcome->bytes_sent, 2000u);
      EXPECT_EQ(server_->content(outcome->node.id), content);
    }
  }
}

TEST_F(UploadTest, FailedBlocksMakeTheUploadFailWithTheirError) {
  server_->set_upload_params(1024, 1);
  const auto path = write("x.bin", pattern(1500));
  // Two mismatches in a row on the first block use up its single resend, so the server's own error
  // reaches the caller.
  server_->script(kBlocks, {Step::bad_checksum(), Step::bad_checksum()});
  auto outcome = send(path, into_root());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is_server_code("checksum_mismatch"));
  EXPECT_EQ(outcome.error().status(), 422);
  // The second block was never started.
  EXPECT_EQ(block_offsets(), (std::vector<std::string>{"0", "0"}));
}

TEST_F(UploadTest, AFailingBlockAbortsTheOthers) {
  server_->set_upload_params(1024, 4);
  const auto path = write("x.bin", pattern(8000));
  // Four of the eight blocks are in flight. Steps are handed out in order of arrival, so whichever
  // block comes fourth is refused while the other three hang.
  server_->script(kBlocks, {Step::stalled(), Step::stalled(), Step::stalled(),
                            Step::error(400, "invalid_offset")});
  auto outcome = send(path, into_root());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is_server_code("invalid_offset"));
  // The stalled blocks are aborted, not awaited: their tasks let go of the client (each holds
  // it while it runs, and a stalled one would for an hour).
  sk::test::eventually([&] { return client_.use_count() == 1; });
  EXPECT_EQ(client_.use_count(), 1);
  // No fifth block may start once one has failed.
  EXPECT_LE(block_offsets().size(), 4u);
}

TEST_F(UploadTest, CompletionWaitsWhileTheServerStores) {
  server_->set_upload_params(1024, 2);
  struct Case {
    const char* name;
    // Answers to successive completion requests; when they run out the server answers normally.
    std::vector<Step> steps;
    bool ok;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  const auto storing = [] { return Step::error(503, "storing"); };
  const std::vector<Case> cases = {
      {"capped at 30 s", {storing().retry_after(120)}, true, {30s}},
      {"0 becomes 1 s", {storing().retry_after(0)}, true, {1s}},
      {"absent is 5 s", {storing()}, true, {5s}},
      {"3 s as asked", {storing().retry_after(3), storing().retry_after(3)}, true, {3s, 3s}},
      // Attempts at 0, 30, 60 and 90 s are repeated; the one at 120 s is past the deadline.
      {"deadline",
       std::vector<Step>(6, Step::error(503, "storing").retry_after(30)),
       false,
       {30s, 30s, 30s, 30s}},
      {"other failure", {Step::error(500, "internal")}, false, {}},
  };
  // Each wait leads to one more attempt, hence sleeps plus one requests. In the deadline case that
  // makes five requests for six scripted steps, and clear_scripts() drops the unused one before
  // the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_ = std::make_shared<VirtualClock>();
    server_->clear_requests();
    server_->script(kComplete, c.steps);
    const auto path = write("stored.bin", pattern(1500));
    auto outcome = send(path, into_root(), crypto::uuid_v4());
    server_->clear_scripts();
    EXPECT_EQ(static_cast<bool>(outcome), c.ok);
    EXPECT_EQ(clock_->sleeps(), c.sleeps);
    EXPECT_EQ(server_->requests(kComplete).size(), c.sleeps.size() + 1);
    // Picks out the deadline case, where the last 503 is what the caller gets. The plain 500 also
    // fails, but without a wait.
    if (!c.ok && !c.sleeps.empty()) {
      EXPECT_EQ(outcome.error().status(), 503);
    }
  }
  // The server's own storing answers ask for a second each.
  clock_ = std::make_shared<VirtualClock>();
  server_->set_storing_polls(2);
  auto outcome = send(write("polls.bin", pattern(10)), into_root(), crypto::uuid_v4());
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::milliseconds>{1s, 1s}));
}

TEST_F(UploadTest, SpeedLimitHoldsForTheWholeUpload) {
  // The limiter runs on the test's clock, so the seconds it holds the upload back are virtual and
  // can be measured exactly.
  auto limits = std::make_shared<ratelimit::RateLimits>(clock_);
  limits->up.set(64 * 1024);
  client_->set_limits(limits);
  server_->set_upload_params(16 * 1024, 4);
  const auto path = write("slow.bin", pattern(256 * 1024 + 100));
  const auto began = clock_->now();
  auto outcome = send(path, into_root());
  ASSERT_TRUE(outcome) << outcome.error().display();
  const std::chrono::duration<double> took = clock_->now() - began;
  // 262244 bytes at 65536 bytes a second take about 4.0 s, with 0.4 s allowed either way. If each
  // of the four parallel blocks had the full rate to itself, the upload would take about one
  // second and fail this check.
  const double expected = (256.0 * 1024 + 100) / (64 * 1024);
  EXPECT_NEAR(took.count(), expected, expected * 0.1);

  // No limits at all: nothing holds the upload back.
  client_->set_limits(nullptr);
  // A new key makes this a full second upload and not a repeat of the finished one. The virtual
  // clock must not move at all.
  const auto again = clock_->now();
  outcome = send(path, into_root(), "key-2");
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(clock_->now(), again);
}

// An editor saving while the start request is under way: by renaming a new file over the old one,
// or by writing the old one in place. The server must not store what was sent, and the caller
// hears why, so that it tries again.
TEST_F(UploadTest, FileChangedWhileSendingIsNotCompleted) {
  server_->set_upload_params(4096, 2);
  const std::string content = pattern(3 * 4096 + 10);
  // Reversed bytes give different content of equal length, so a comparison of sizes alone would
  // miss the change.
  std::string same_size = content;
  std::reverse(same_size.begin(), same_size.end());
  const auto rename_over = [this](const fs::path& path, const std::string& bytes) {
    // The new file is written next to the old one, so the rename stays within one file system and
    // swaps the path to a different file in one step.
    const auto saved = write("doc.bin.tmp", bytes);
    fs::rename(saved, path);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"replaced, longer", [&](const fs::path& p) { rename_over(p, pattern(5 * 4096)); }},
      {"replaced, same size", [&](const fs::path& p) { rename_over(p, same_size); }},
      {"grown in place",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; }},
      {"cut in place", [](const fs::path& p) { fs::resize_file(p, 4096 + 100); }},
      {"rewritten in place",
       [&](const fs::path& p) {
         // Opening for both reading and writing keeps the existing file and its length. An
         // output-only stream would truncate it first.
         std::fstream out(p, std::ios::binary | std::ios::in | std::ios::out);
         out.write(same_size.data(), static_cast<std::streamsize>(same_size.size()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear_requests();
    // Also restores the original content after the previous case has changed or replaced the file.
    const auto path = write("doc.bin", content);
    // Written well before the change, so that a rewrite shows in the modification time.
    fs::last_write_time(path, fs::file_time_type::clock::now() - 1h);
    server_->script("POST uploads", {Step::delayed(500ms)});
    // The change comes while the server holds the start request.
    std::thread editor([&] {
      // Waiting until the request is logged ensures that the size was already read and sent. The
      // check on the start body below confirms that it carries the old size.
      sk::test::eventually([&] { return !server_->requests("POST uploads").empty(); });
      c.change(path);
    });
    auto outcome = send(path, into_root(), crypto::uuid_v4());
    // Joined before any assertion that may return early: destroying a thread that is still
    // joinable ends the process. The thread also refers to this iteration's path and case.
    editor.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), ErrorKind::io);
    EXPECT_EQ(outcome.error().display(),
              "ввод-вывод: файл " + path.string() + " изменился во время отправки");
    const auto starts = server_->requests("POST uploads");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(starts[0].body).at("size"), content.size());
    // Blocks may have been sent by then; what matters is that the upload was never completed.
    EXPECT_TRUE(server_->requests(kComplete).empty());
  }
}

TEST_F(UploadTest, ServerGivenSizes) {
  struct Case {
    std::uint64_t block_size;
    std::uint32_t parallel;
    std::size_t file_size;
    std::size_t block_requests;  // none when refused
    bool ok;
  };
  // A block size or parallel count of zero is treated as one, so five bytes go out as five blocks.
  // The limit of 64 MiB is inclusive: one byte more is refused as a breach of contract before any
  // block is sent.
  const std::vector<Case> cases = {
      {0, 0, 5, 5, true},                  // one-byte blocks, one at a time
      {64u << 20, 1, 10, 1, true},         // the largest block accepted
      {(64u << 20) + 1, 1, 10, 0, false},  // more would let the server size our buffers
      {1, 1000, 40, 40, true},             // parallel capped, still every block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block_size);
    server_->clear_requests();
    server_->set_upload_params(c.block_size, c.parallel);
    const std::string content = pattern(c.file_size);
    auto outcome = send(write("sizes.bin", content), into_root(), crypto::uuid_v4());
    EXPECT_EQ(static_cast<bool>(outcome), c.ok);
    EXPECT_EQ(block_offsets().size(), c.block_requests);
    if (c.ok) {
      EXPECT_EQ(server_->content(outcome->node.id), content);
    } else {
      EXPECT_EQ(outcome.error().kind(), ErrorKind::contract);
      EXPECT_TRUE(server_->requests(kComplete).empty());
    }
  }
}

TEST_F(UploadTest, PathsThatAreNotFiles) {
  const auto folder = dir_ / "папка";
  fs::create_directories(folder);
  // Empties the log of whatever set-up left there, since the end of the test expects no request of
  // any kind.
  server_->clear_requests();
  auto outcome = send(folder, into_root());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ErrorKind::message);
  EXPECT_EQ(outcome.error().text(), folder.string() + " — не файл");

  // A missing file is an I/O error, whereas a folder gets a plain message. Both are found out
  // before the server is contacted.
  outcome = send(dir_ / "missing.bin", into_root());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ErrorKind::io);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UploadTest, NewVersionCarriesTheEtagOnlyWhenGiven) {
  const auto node_id = server_->put_file(root_, "doc.txt", "old");
  const std::string etag = server_->node(node_id, client::test::kAlice).at("etag");
  const auto path = write("local-doc.txt", "new content");
  UploadParams params;
  // Naming a node instead of a parent folder uploads a new version of that node. The etag makes it
  // conditional on the node still being in the state the caller saw.
  params.node_id = node_id;
  params.etag = etag;
  auto outcome = send(path, params, crypto::uuid_v4());
  // send() takes the params by value, so the same struct, with its now outdated etag, can be used
  // again below.
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->node.id, node_id);
  EXPECT_EQ(server_->content(node_id), "new content");
  auto starts = server_->requests("POST uploads");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].header("If-Match"), etag);
  // The start request carries the local file's name, even though the node being updated was
  // created as doc.txt.
  EXPECT_EQ(nlohmann::json::parse(starts[0].body).at("name"), "local-doc.txt");

  // The etag is now stale: the server's refusal comes back unchanged.
  server_->clear_requests();
  outcome = send(path, params, crypto::uuid_v4());
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is_server_code("precondition_failed"));
  EXPECT_EQ(outcome.error().status(), 412);
  // The condition is checked at the start request, so a stale etag costs no block traffic.
  EXPECT_TRUE(block_offsets().empty());

  server_->clear_requests();
  // Without an etag there is no condition, and the upload goes through although the node has
  // changed since the caller read it.
  params.etag.reset();
  ASSERT_TRUE(send(path, params, crypto::uuid_v4()));
  starts = server_->requests("POST uploads");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_FALSE(starts[0].header("If-Match"));
}

TEST_F(UploadTest, FileDigestAndBodyStream) {
  // Nothing, exactly one 1 MiB read, and three full reads with seven bytes left over.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1} << 20, (std::size_t{3} << 20) + 7}) {
    SCOPED_TRACE(size);
    const std::string content = pattern(size);
    const auto path = write("digest.bin", content);
    auto digest = run(files::file_sha256(path, runtime_.executors().blocking));
    ASSERT_TRUE(digest) << digest.error().display();
    EXPECT_EQ(*digest, crypto::sha256_hex(content));

    // The stream hands out each read of up to 1 MiB in the pieces it is asked for.
    const auto stream =
        files::file_body_stream(files::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
    std::string got;
    // 300 KiB does not divide 1 MiB, so a read's data has to be handed out across several calls
    // with a shorter remainder: 300 + 300 + 300 + 124 KiB.
    std::string piece(300 * 1024, '\0');
    for (;;) {
      auto n = stream->read(piece);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      // Only the first *n bytes are fresh; the rest of the buffer still holds an earlier piece. A
      // count of zero marks the end of the file.
      got.append(piece.data(), *n);
    }
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(got == content);
  }
  auto missing = run(files::file_sha256(dir_ / "missing", runtime_.executors().blocking));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::io);
  // A descriptor that cannot be read fails the request body.
  const auto stream =
      files::file_body_stream(files::Fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY)));
  std::string piece(16, '\0');
  EXPECT_FALSE(stream->read(piece));
}

}  // namespace
}  // namespace sk::upload
