/*
 * Runs the drive's Writer against a fake upload server and checks when an upload starts, what it
 * asks for and what stays behind. Written bytes collect in a temporary part file until flush. A
 * flush with content, or onto an existing node, uploads at once; a new empty file gets a
 * placeholder in fs_->shadow, and a delayed task uploads it later. That task and the writers share
 * fs_, so tests call wait_for_empty_uploads before they judge the final state.
 */
#include "webdav/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "cache/content_cache.h"
#include "integration/fixture.h"
#include "support/eventually.h"

namespace sk::webdav {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using client::test::ServerTest;
using sk::test::eventually;

// Selects the upload start requests, both when counting them and when scripting the server's
// replies.
constexpr char kStart[] = "POST uploads";

class WriterTest : public ServerTest {
 protected:
  // The base SetUp and the sign-in come first, because the rest uses the server and client they
  // prepare. The random folder name keeps parallel runs apart, and the short delay keeps tests
  // quick; tests that need the placeholder to last set a longer one.
  void SetUp() override {
    ServerTest::SetUp();
    sign_in();
    storage_ = server_->personal_storage(client::test::kAlice);
    root_ = server_->root_of(storage_);
    dir_ = stdfs::temp_directory_path() / ("sk-writer-" + crypto::uuid_v4());
    fs_->api = client_;
    fs_->tmp_dir = dir_ / "tmp";
    fs_->empty_upload_delay = 100ms;
  }
  void TearDown() override {
    // A delayed upload may still be using its file under dir_, so the folder is removed after the
    // last one has ended.
    wait_for_empty_uploads();
    stdfs::remove_all(dir_);
  }

  // A writer as the drive's open makes it: a fresh "put-{uuid}.part" in the drive's tmp folder.
  std::unique_ptr<Writer> writer(const std::string& name,
                                 std::optional<models::Node> existing = std::nullopt) {
    stdfs::create_directories(fs_->tmp_dir);
    auto path = fs_->tmp_dir / ("put-" + crypto::uuid_v4() + ".part");
    // O_EXCL makes the open fail if the name is taken, so a writer never shares its part file.
    auto fd = files::open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_TRUE(fd);
    // The path segments are the key under which placeholder() looks in the shadow store. A given
    // node makes this an overwrite; without one the file is new under root_.
    WriterTarget target{root_, name, std::move(existing), {"Личное", name}};
    return std::make_unique<Writer>(fs_, std::move(target), path, std::move(*fd));
  }
  models::Node node_of(const std::string& id) {
    auto node = run(client_->node(id));
    EXPECT_TRUE(node) << node.error().display();
    return *node;
  }
  std::optional<ShadowEntry> placeholder(const std::string& name) {
    return fs_->shadow.get(Segments{"Личное", name});
  }
  std::vector<stdfs::path> temp_files() const {
    std::vector<stdfs::path> out;
    // directory_iterator throws on a missing folder, and tmp_dir does not exist until the first
    // writer is made.
    if (!stdfs::exists(fs_->tmp_dir)) return out;
    for (const auto& e : stdfs::directory_iterator(fs_->tmp_dir)) out.push_back(e.path());
    return out;
  }
  // The upload start requests the server saw.
  std::vector<nlohmann::json> starts() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server_->requests(kStart)) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  // Until every delayed empty upload has ended.
  void wait_for_empty_uploads() {
    // The map holds weak references, so an expired one means its upload has ended, and an empty
    // map passes at once. The lock is taken anew on each check, which lets running uploads reach
    // the map in between. A failed assertion leaves this helper only; the calling test goes on.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(fs_->empty_uploads_mu);
      return std::all_of(fs_->empty_uploads.begin(), fs_->empty_uploads.end(),
                         [](const auto& item) { return item.second.expired(); });
    })) << "a delayed upload never ended";
  }
  void write(Writer& w, std::string bytes) { ASSERT_TRUE(run(w.write_bytes(std::move(bytes)))); }

  std::shared_ptr<Inner> fs_ = std::make_shared<Inner>();
  std::string storage_;
  std::string root_;
  stdfs::path dir_;
};

TEST_F(WriterTest, NewFileIsUploadedOnceAtFlush) {
  {
    std::lock_guard lock(fs_->listings_mu);
    // Plants a cached listing of the parent, so the test can see that the upload removes it.
    fs_->listings[root_] = {};
  }
  auto w = writer("report.txt");
  write(*w, "hello world");
  // Going back to the start makes the next write replace the first five bytes: "hello world"
  // becomes "HELLO world".
  ASSERT_EQ(*run(w->seek(dav::SeekFrom::start, 0)), 0u);
  write(*w, "HELLO");
  // 11 bytes and then 5 give 16, although the file is still 11 bytes long: this length is a count
  // of bytes written, not the file's size.
  EXPECT_EQ(run(w->metadata())->len, 16u) << "every write counts";
  EXPECT_FALSE(run(w->read_bytes(4))) << "a writer cannot be read";
  EXPECT_TRUE(starts().empty()) << "nothing goes before the flush";

  ASSERT_TRUE(run(w->flush()));

  const auto id = server_->node_at(storage_, "report.txt");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(server_->content(id), "HELLO world");
  const auto all = starts();
  ASSERT_EQ(all.size(), 1u);
  const auto& start = all[0];
  EXPECT_EQ(start.value("parent_id", ""), root_);
  EXPECT_EQ(start.value("name", ""), "report.txt");
  // Lets the server add a version if the name has been taken meanwhile. A new file is addressed by
  // parent and name, hence no node_id.
  EXPECT_EQ(start.value("on_conflict", ""), "new_version");
  EXPECT_FALSE(start.contains("node_id"));
  // 36 is the length of a UUID in text form.
  EXPECT_EQ(start.value("client_upload_key", "").size(), 36u);
  EXPECT_FALSE(placeholder("report.txt"));
  EXPECT_TRUE(temp_files().empty());
  {
    std::lock_guard lock(fs_->listings_mu);
    EXPECT_FALSE(fs_->listings.contains(root_)) << "the parent's listing must be fetched again";
  }

  // A second flush uploads nothing; writes and seeks after it fail.
  EXPECT_TRUE(run(w->flush()));
  EXPECT_EQ(starts().size(), 1u);
  auto late = run(w->write_bytes("more"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), dav::FsError::general_failure);
  auto seek = run(w->seek(dav::SeekFrom::start, 0));
  ASSERT_FALSE(seek);
  EXPECT_EQ(seek.error(), dav::FsError::general_failure);
  EXPECT_EQ(server_->content(id), "HELLO world");
}

TEST_F(WriterTest, OverwriteWithZeroBytesUploadsAtOnceAndDropsCachedContent) {
  const auto id = server_->put_file(root_, "old.txt", "old content");
  stdfs::create_directories(dir_ / "cache");
  auto cache = run(cache::ContentCache::finish_open(dir_ / "cache", runtime_.pool.get_executor(),
                                                    std::nullopt, false, 0, 1u << 30));
  ASSERT_TRUE(cache) << cache.error().display();
  fs_->cache = *cache;
  const auto node = node_of(id);
  // Gives the cache one entry for this node, with 11 as the length of "old content"; it has to be
  // gone once the upload replaces that content.
  ASSERT_TRUE(run(fs_->cache->register_entry(
      {"entry-1", id, node.version_id.value_or("v"), node.etag, 11, false})));
  ASSERT_EQ(run(fs_->cache->count()), 1u);

  // Nothing is written, yet the passed node makes the flush upload at once: waiting would leave
  // the old content readable. The request names the node itself, so parent and conflict rule are
  // absent.
  auto w = writer("old.txt", node);
  ASSERT_TRUE(run(w->flush()));

  EXPECT_EQ(server_->content(id), "");
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0].value("node_id", ""), id);
  EXPECT_FALSE(starts()[0].contains("on_conflict"));
  EXPECT_FALSE(starts()[0].contains("parent_id"));
  EXPECT_FALSE(placeholder("old.txt"));
  EXPECT_EQ(run(fs_->cache->count()), 0u);
}

TEST_F(WriterTest, EmptyNewFileWaitsThenIsUploadedAndLeavesTheShadowStore) {
  auto w = writer("empty.txt");
  ASSERT_TRUE(run(w->flush()));
  // Until the delayed upload runs, this entry is what makes the file visible.
  ASSERT_TRUE(placeholder("empty.txt"));
  EXPECT_TRUE(placeholder("empty.txt")->data.empty());
  EXPECT_TRUE(starts().empty()) << "not sent at once";
  EXPECT_TRUE(temp_files().empty());

  wait_for_empty_uploads();

  const auto id = server_->node_at(storage_, "empty.txt");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(server_->content(id), "");
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0].value("on_conflict", ""), "new_version");
  EXPECT_FALSE(placeholder("empty.txt"));
  EXPECT_TRUE(temp_files().empty()) << "the empty upload's file is gone too";
}

TEST_F(WriterTest, TwoStepSaveUploadsOnceWithTheContent) {
  // Long enough for the second writer to finish before the delayed task wakes; at 100ms the empty
  // upload could get in first.
  fs_->empty_upload_delay = 1s;
  auto first = writer("doc.txt");
  ASSERT_TRUE(run(first->flush()));
  ASSERT_TRUE(placeholder("doc.txt")) << "visible between the two requests";

  auto second = writer("doc.txt");
  write(*second, "content");
  ASSERT_TRUE(run(second->flush()));
  EXPECT_FALSE(placeholder("doc.txt"));

  // The count proves something only after the delayed task has had its turn.
  wait_for_empty_uploads();
  ASSERT_EQ(starts().size(), 1u) << "the delayed task found no placeholder";
  EXPECT_EQ(starts()[0].value("size", 0), 7);
  EXPECT_EQ(server_->content(server_->node_at(storage_, "doc.txt")), "content");
}

// The delayed empty upload is under way when the content arrives: the content must end current,
// never the empty file that was asked for earlier.
TEST_F(WriterTest, LateEmptyUploadNeverReplacesContent) {
  // Holds back the reply to the empty upload's start, so the second writer flushes while that
  // upload is still in progress.
  server_->script(kStart, {fake::Step::delayed(800ms)});
  auto first = writer("race.txt");
  ASSERT_TRUE(run(first->flush()));
  // The request must have reached the server first; otherwise the content could arrive before the
  // empty upload began, which is the case of the previous test.
  ASSERT_TRUE(eventually([&] { return !server_->requests(kStart).empty(); }));
  ASSERT_TRUE(placeholder("race.txt")) << "the empty upload has started";

  auto second = writer("race.txt");
  write(*second, "the real content");
  ASSERT_TRUE(run(second->flush()));
  // A late empty upload would do its damage at its end, so the content is checked after that.
  wait_for_empty_uploads();

  const auto id = server_->node_at(storage_, "race.txt");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(server_->content(id), "the real content");
  EXPECT_FALSE(placeholder("race.txt"));
}

TEST_F(WriterTest, RefusedUploadAnswersTheMappedErrorAndCleansUp) {
  // An empty placeholder of an earlier write goes with the failure.
  fs_->empty_upload_delay = 1s;
  auto first = writer("big.bin");
  ASSERT_TRUE(run(first->flush()));
  ASSERT_TRUE(placeholder("big.bin"));

  server_->script(kStart, {fake::Step::error(413, "file_too_large", "Слишком большой")});
  auto w = writer("big.bin");
  write(*w, "0123456789");
  auto flushed = run(w->flush());
  ASSERT_FALSE(flushed);
  // Status 413 must reach the file system layer as too_large, not as a general failure.
  EXPECT_EQ(flushed.error(), dav::FsError::too_large);
  EXPECT_TRUE(temp_files().empty());
  EXPECT_FALSE(placeholder("big.bin"));
  EXPECT_TRUE(server_->node_at(storage_, "big.bin").empty());
  // A failed flush also finishes the writer: the part file is gone, so a repeat has nothing to
  // send and does not report the error again.
  EXPECT_TRUE(run(w->flush())) << "finished, whatever the outcome";
}

TEST_F(WriterTest, DroppedWriterLeavesNoTemporaryFileAndSendsNothing) {
  auto w = writer("gone.txt");
  write(*w, "partial");
  ASSERT_EQ(temp_files().size(), 1u);
  // Destroying a writer that was never flushed discards its bytes: an aborted save must not appear
  // on the server or as a placeholder.
  w.reset();
  EXPECT_TRUE(temp_files().empty());
  EXPECT_TRUE(starts().empty());
  EXPECT_FALSE(placeholder("gone.txt"));
}

}  // namespace
}  // namespace sk::webdav
