// Opening drive files for reading against the fake server over TLS with a real content cache:
// the choice between cache, memory and ranges, one download per file however many open it,
// damaged entries, range windows, and content that must not be cached.

#include "webdav/reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>

#include "base/crypto.h"
#include "cache/cache_file.h"
#include "integration/fixture.h"
#include "models/policy.h"
#include "policy/state.h"
#include "webdav/fs/sk_fs.h"
#include "webdav/reader_impl.h"

namespace sk::webdav {
namespace {

using client::test::kAlice;
using fake::Step;
namespace stdfs = std::filesystem;

// These tests put a file on the fake server, list it as a node, open it through fetch_into_cache
// and then read from the handle that comes back. They compare three views of the same open: which
// of CachedReader, RangeReader or MemReader was chosen, which content requests the server logged,
// and what the cache holds afterwards. The fixture owns one Inner with the client, the policy and
// the cache, and a test steers the choice by changing those or the node before it opens. Server
// scripts stand in for slow, broken or transformed answers and have to be set before the request
// they are meant for.
constexpr std::uint64_t MiB = 1u << 20;
// The same pattern selects logged requests and scripted answers, so a scripted step applies to
// just those requests that content_gets() counts.
constexpr char kContentRoute[] = "GET files/*/content";

// Bytes that differ at every position, so that a piece in the wrong place shows.
std::string content_of_size(std::size_t n) {
  std::string out(n, '\0');
  // The seed must not be zero: shifts and xors of zero stay zero, and all bytes would be alike. As
  // it is fixed, two calls with one length give the same bytes.
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

// A file that cannot be opened reads as an empty string, so callers that index the result need the
// file to exist.
std::string file_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Only an empty piece ends the loop; a piece shorter than asked does not, because a reader may
// stop at the edge of what it holds. The first error is returned and the bytes gathered so far are
// dropped. The handle is taken by reference and must outlive the task.
Task<dav::FsResult<std::string>> read_through(dav::DavFile& file, std::size_t piece) {
  std::string all;
  for (;;) {
    auto reading = file.read_bytes(piece);
    auto got = co_await std::move(reading);
    if (!got) co_return got;
    if (got->empty()) co_return all;
    all += *got;
  }
}

// The fixture gives each test its own cache folder and a signed-in client. Its helpers run the
// coroutines to their end on the test's thread of control, so a test reads as a plain sequence of
// opens, seeks and reads. The helpers that return values use EXPECT and a fallback value, since
// ASSERT can only leave a function that returns void.
class ReaderTest : public client::test::ServerTest {
 protected:
  using Opened = Result<std::unique_ptr<dav::DavFile>>;

  // The base set-up comes first because the server and client used below belong to it, and
  // sign_in() has to precede the calls made through the client.
  void SetUp() override {
    ServerTest::SetUp();
    sign_in();
    root_ = server_->root_of(server_->personal_storage(kAlice));
    // A fresh random name keeps tests that run at the same time out of each other's cache files.
    dir_ = stdfs::temp_directory_path() / ("sk-reader-" + crypto::uuid_v4());
    stdfs::create_directories(dir_);
    auto opened =
        run(cache::ContentCache::finish_open(dir_, runtime_.pool.get_executor(), cipher(), false, 0,
                                             std::numeric_limits<std::uint64_t>::max()));
    // A fatal failure here makes gtest skip the test body, so no test runs with a null cache_ or
    // fs_.
    ASSERT_TRUE(opened) << opened.error().display();
    cache_ = *opened;
    // Every open gets this same Inner. Changing its fields, or the policy and cache objects it
    // points to, therefore affects the next open without building a new one.
    fs_ = std::make_shared<Inner>();
    fs_->api = client_;
    fs_->policy = policy_;
    fs_->cache = cache_;
  }
  // The fixture's handles to the cache are let go before its folder is removed. The error_code
  // form of remove_all keeps a failed clean-up from throwing out of the tear-down.
  void TearDown() override {
    fs_.reset();
    cache_.reset();
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  // The key is the same at each call, so a test that locks the cache can unlock it with cipher()
  // and go on with the key it was opened with.
  static crypto::AesGcm cipher() { return *crypto::AesGcm::create(std::string(32, 'k')); }

  // The node as the server lists it.
  models::Node put(const std::string& name, std::string_view content) {
    const std::string id = server_->put_file(root_, name, content);
    auto node = run(client_->node(id));
    EXPECT_TRUE(node) << node.error().display();
    return node ? *node : models::Node{};
  }

  // Returns the Result itself, for tests that expect a refusal. Despite its name, fetch_into_cache
  // may also answer with a reader that works by ranges or from memory.
  Opened try_open(models::Node node, std::optional<std::string> version = std::nullopt) {
    return run(fetch_into_cache(std::move(node), std::move(version), fs_));
  }
  // For opens that must succeed. After a failure the null handle turns into a null dynamic_cast,
  // which the ASSERT_NE in the calling test then catches.
  std::unique_ptr<dav::DavFile> open(models::Node node,
                                     std::optional<std::string> version = std::nullopt) {
    auto opened = try_open(std::move(node), std::move(version));
    EXPECT_TRUE(opened) << opened.error().display();
    return opened ? std::move(*opened) : nullptr;
  }
  // Reads from the current position, not from the start, so a handle that was read before has to
  // be moved back first. The default piece is an odd number, which makes its ends fall at changing
  // places inside the chunks and windows.
  std::string read_all(dav::DavFile& file, std::size_t piece = 100'003) {
    auto got = run(read_through(file, piece));
    EXPECT_TRUE(got) << "read failed";
    return got ? *got : std::string();
  }
  // Makes a single read call and returns what it gave, which may be fewer bytes than asked;
  // several tests check exactly that shorter length.
  std::string read(dav::DavFile& file, std::size_t count) {
    auto got = run(file.read_bytes(count));
    EXPECT_TRUE(got) << "read failed";
    return got ? *got : std::string();
  }
  // Returns the position the reader reports after the move, which need not be the one asked for: a
  // negative target, for one, ends at 0.
  std::uint64_t seek(dav::DavFile& file, dav::SeekFrom from, std::int64_t offset) {
    auto at = run(file.seek(from, offset));
    EXPECT_TRUE(at);
    return at ? *at : 0;
  }

  std::vector<fake::LoggedRequest> content_gets() const { return server_->requests(kContentRoute); }
  // Lists the Range headers in the order of the requests. A download of the whole file carries no
  // such header and shows as "none".
  std::vector<std::string> ranges_asked() const {
    std::vector<std::string> out;
    for (const auto& r : content_gets()) out.push_back(r.header("Range").value_or("none"));
    return out;
  }
  // This is the cache's own count of entries, while cache_files() looks at the folder. Tests check
  // both, since a leftover file without an entry would show only in the folder.
  std::uint64_t cached_count() { return run(cache_->count()); }
  // The ".skc" and ".part" files in the cache folder.
  std::set<std::string> cache_files() const {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      // A ".part" name counts as well, so a download that broke off and left its partial file is
      // noticed.
      if (name.ends_with(".skc") || name.ends_with(".part")) names.insert(name);
    }
    return names;
  }

  std::string root_;
  stdfs::path dir_;
  std::shared_ptr<policy::PolicyState> policy_ = std::make_shared<policy::PolicyState>();
  // Held apart from fs_->cache, so that a test can take the cache away from the Inner and later
  // put the same one back.
  std::shared_ptr<cache::ContentCache> cache_;
  std::shared_ptr<Inner> fs_;
};

TEST_F(ReaderTest, ForbiddenDownloadIsRefusedWithTheLabelsTitles) {
  models::Node node = put("Отчёт.docx", "secret");
  // The right is withdrawn on the server and the node listed anew, so the refusal rests on what
  // the server reports and not on a flag set by hand.
  server_->set_node_rights(node.id, {{"download", false}});
  auto listed = run(client_->node(node.id));
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_FALSE(listed->can.download);

  const auto label = [](std::optional<std::string> title) {
    models::Label l;
    l.title = std::move(title);
    return l;
  };
  struct Case {
    std::vector<models::Label> labels;
    std::string message;
  };
  // Labels without a title are left out of the message: of the three in the first case two are
  // named, joined by a comma. With no title at all, whether there are labels or not, the message
  // names the server instead.
  const Case cases[] = {
      {{label("ДСП"), label(std::nullopt), label("Коммерческая тайна")},
       "Скачивание файла «Отчёт.docx» запрещено меткой «ДСП», «Коммерческая тайна»"},
      {{label(std::nullopt)}, "Скачивание файла «Отчёт.docx» запрещено сервером"},
      {{}, "Скачивание файла «Отчёт.docx» запрещено сервером"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    models::Node refused = *listed;
    refused.labels = c.labels;
    // Refused before the version or the cache is looked at.
    auto opened = try_open(refused, "v-any");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::server);
    EXPECT_EQ(opened.error().status(), 403);
    EXPECT_EQ(opened.error().detail().code, "download_forbidden");
    EXPECT_EQ(opened.error().detail().message, c.message);
  }
  // None of the three refusals may have cost a content request, not even one that was thrown away.
  EXPECT_TRUE(content_gets().empty());
}

TEST_F(ReaderTest, SixtyFourMebibytesGoThroughTheCacheOneByteMoreByRanges) {
  const std::string content = content_of_size(64 * MiB);
  // The source lies in the test's own folder, so TearDown removes it along with the cache.
  const stdfs::path source = dir_ / "source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  const std::string id = server_->put_file_from(root_, "big.bin", source);
  auto listed = run(client_->node(id));
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size, 64 * MiB);

  models::Node larger = *listed;
  // Only the node's size is changed, to 67108865; the file on the server keeps its 67108864 bytes.
  // The choice of reader depends on the listed size alone, and as this handle is never read the
  // difference does not matter.
  larger.size = 64 * MiB + 1;
  auto ranged = open(larger);
  EXPECT_NE(dynamic_cast<RangeReader*>(ranged.get()), nullptr);
  EXPECT_TRUE(content_gets().empty()) << "a range reader fetches nothing before a read";

  auto file = open(*listed);
  auto* cached = dynamic_cast<CachedReader*>(file.get());
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->entry().size, 64 * MiB);
  // The single entry belongs to the second open: one request for the whole file, without a Range
  // header.
  EXPECT_EQ(ranges_asked(), std::vector<std::string>{"none"});
  // Large contents are compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings in
  // full when they differ.
  EXPECT_TRUE(read_all(*file, 4 * MiB + 3) == content);
}

TEST_F(ReaderTest, ReadsByRangesAndCachesNothingWhenTheCacheMayNotBeUsed) {
  const std::string content = content_of_size(300'000);
  const models::Node listed = put("plan.pdf", content);
  struct Case {
    const char* name;
    std::function<void(models::Node&)> before;
  };
  // Each case spoils one condition for caching and leaves the others met, so each has to be enough
  // by itself to send the open to ranges.
  const Case cases[] = {
      {"policy forbids offline copies",
       [&](models::Node&) {
         models::Policy p;
         p.offline_allowed = false;
         policy_->set(p);
       }},
      {"no offline right", [](models::Node& n) { n.can.offline = false; }},
      {"cache locked", [&](models::Node&) { cache_->set_key(std::nullopt, false, 0); }},
      {"no cache", [&](models::Node&) { fs_->cache = nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear_requests();
    models::Node node = listed;
    c.before(node);
    auto file = open(node);
    auto* ranged = dynamic_cast<RangeReader*>(file.get());
    ASSERT_NE(ranged, nullptr);
    EXPECT_TRUE(read_all(*file) == content);
    // The reads of 100003, 100003 and 99994 bytes share one request, since the whole file fits
    // into the first window. The end of a Range is inclusive, hence 299999 for 300000 bytes.
    EXPECT_EQ(ranges_asked(), std::vector<std::string>{"bytes=0-299999"});
    // All three conditions are put back whichever one the case changed. This has to come before
    // the checks and the next case, which need an unlocked cache that fs_ refers to.
    policy_->set(std::nullopt);
    cache_->set_key(cipher(), false, 0);
    fs_->cache = cache_;
    EXPECT_EQ(cached_count(), 0u);
    EXPECT_TRUE(cache_files().empty());
  }
}

TEST_F(ReaderTest, VersionEntryReadsThatVersionByRanges) {
  models::Node node = put("notes.txt", "first words");
  server_->put_version(node.id, "second, longer words");
  auto versions = run(client_->versions(node.id));
  ASSERT_TRUE(versions) << versions.error().display();
  std::optional<models::Version> old;
  // The old version is told by its size: "first words" has 11 bytes and the later content 20.
  for (const auto& v : *versions)
    if (v.size == 11) old = v;
  ASSERT_TRUE(old && old->version_id);

  // The view hands over the version's size with the node.
  node = *run(client_->node(node.id));
  // The freshly listed node carries the newer content's 20 bytes. The reader takes the end of the
  // file from the node, so it needs the 11 bytes of the version it is going to read.
  node.size = old->size;
  auto file = open(node, *old->version_id);
  auto* ranged = dynamic_cast<RangeReader*>(file.get());
  ASSERT_NE(ranged, nullptr);
  EXPECT_EQ(ranged->version_id(), old->version_id);
  EXPECT_EQ(read_all(*file), "first words");
  const auto gets = content_gets();
  ASSERT_EQ(gets.size(), 1u);
  // The version has to travel in the request; without it the server would send the current
  // content.
  EXPECT_NE(gets[0].query.find("version_id=" + *old->version_id), std::string::npos)
      << gets[0].query;
  EXPECT_EQ(cached_count(), 0u);
}

TEST_F(ReaderTest, TwoOpensOfOneFileDownloadItOnce) {
  const std::string content = content_of_size(2 * MiB + 17);
  const models::Node node = put("shared.bin", content);
  // The first download is slow, so the second open arrives while it runs.
  server_->script(kContentRoute, {Step::delayed(std::chrono::milliseconds(300))});

  // Each slot is filled by its own task and may be read only after that task's get() has returned.
  std::optional<Opened> a, b;
  auto first = runtime_.start(client::test::Runtime::keep(fetch_into_cache(node, {}, fs_), a));
  auto second = runtime_.start(client::test::Runtime::keep(fetch_into_cache(node, {}, fs_), b));
  first.get();
  second.get();
  ASSERT_TRUE(*a) << a->error().display();
  ASSERT_TRUE(*b) << b->error().display();
  auto* ca = dynamic_cast<CachedReader*>(a->value().get());
  auto* cb = dynamic_cast<CachedReader*>(b->value().get());
  ASSERT_TRUE(ca && cb);
  // Equal ids show that the second open took the entry the first one made, rather than adding one
  // of its own.
  EXPECT_EQ(ca->entry().id, cb->entry().id);
  EXPECT_EQ(content_gets().size(), 1u);
  EXPECT_EQ(cached_count(), 1u);
  EXPECT_TRUE(read_all(*a->value()) == content);
  // The first handle already stands at its end, yet this one still reads from the start: the two
  // share an entry but not a position.
  EXPECT_TRUE(read_all(*b->value(), MiB) == content);
}

TEST_F(ReaderTest, UndecryptableEntryIsDroppedAndDownloadedAgain) {
  const std::string content = content_of_size(MiB + 5);
  const models::Node node = put("damaged.bin", content);
  auto file = open(node);
  auto* cached = dynamic_cast<CachedReader*>(file.get());
  ASSERT_NE(cached, nullptr);
  // The entry is copied, because the reader that holds it is destroyed on the next line, before
  // its file is altered.
  const cache::CacheEntry damaged = cached->entry();
  file.reset();
  {
    std::fstream f(damaged.path, std::ios::binary | std::ios::in | std::ios::out);
    // The header takes 12 bytes, so offset 22 is the eleventh byte after it, inside the first
    // chunk. That is the part an open reads as a test.
    f.seekp(12 + 10);
    // The xor with a value other than zero is sure to change the byte, and AES-GCM rejects a chunk
    // with a single changed byte.
    f.put('\x5a' ^ file_bytes(damaged.path)[12 + 10]);
  }

  ::testing::internal::CaptureStderr();
  auto again = open(node);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("WARN sk_core::webdav::fs: кеш файла не читается ("), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("), скачиваем заново"), std::string::npos) << logged;
  auto* fresh = dynamic_cast<CachedReader*>(again.get());
  ASSERT_NE(fresh, nullptr);
  // A new id together with the missing old file shows that the entry was replaced and not repaired
  // in place.
  EXPECT_NE(fresh->entry().id, damaged.id);
  EXPECT_FALSE(stdfs::exists(damaged.path));
  EXPECT_EQ(content_gets().size(), 2u);
  EXPECT_EQ(cached_count(), 1u);
  EXPECT_TRUE(read_all(*again) == content);
}

// Damage past the first chunk passes the test read of the open; the read that meets it fails,
// serves none of the damaged bytes, and drops the entry, so that the next open downloads again.
TEST_F(ReaderTest, DamageFoundWhileReadingDropsTheEntry) {
  const std::string content = content_of_size(3 * MiB + 5);
  const models::Node node = put("late-damage.bin", content);
  // The temporary reader lives to the end of this statement, so the entry is copied out and the
  // file closed before the damage is done. The cast to a reference throws if the open gave another
  // kind of reader.
  const cache::CacheEntry damaged = dynamic_cast<CachedReader&>(*open(node)).entry();
  // Skips the header and two sealed chunks and lands ten bytes into the third. The content of 3
  // MiB and 5 bytes has a third chunk that is full, so the place exists.
  const std::uint64_t at = cache::kHeaderSize + 2 * cache::kSealedChunkSize + 10;
  {
    const char was = file_bytes(damaged.path)[at];
    std::fstream f(damaged.path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(was ^ 0x5a));
  }
  // From here on the log counts only what follows the damage, which is why the end of the test
  // expects one download and not two.
  server_->clear_requests();

  auto file = open(node);
  ASSERT_NE(dynamic_cast<CachedReader*>(file.get()), nullptr);
  // The two chunks before the damage are intact and must still be served.
  EXPECT_TRUE(read(*file, 2 * MiB) == content.substr(0, 2 * MiB));
  ::testing::internal::CaptureStderr();
  auto failed = run(file->read_bytes(MiB));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), dav::FsError::general_failure);
  EXPECT_NE(logged.find("WARN sk_core::webdav::fs: кеш файла повреждён ("), std::string::npos)
      << logged;
  // The entry goes as soon as the read fails, while the handle that met the damage is still open.
  EXPECT_EQ(cached_count(), 0u);
  EXPECT_FALSE(stdfs::exists(damaged.path));

  auto again = open(node);
  auto* fresh = dynamic_cast<CachedReader*>(again.get());
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh->entry().id, damaged.id);
  EXPECT_TRUE(read_all(*again) == content);
  EXPECT_EQ(content_gets().size(), 1u);
}

// A cache file shorter than its content is told at the open, before a byte is served.
TEST_F(ReaderTest, CacheFileCutShortIsDownloadedAgainAtTheOpen) {
  const std::string content = content_of_size(3 * MiB + 5);
  const models::Node node = put("cut.bin", content);
  const cache::CacheEntry cut = dynamic_cast<CachedReader&>(*open(node)).entry();
  // Leaves the header, two whole chunks and 100 bytes of the third. The first chunk still
  // decrypts, so the test read alone would pass; it is the file's length that has to give the
  // damage away.
  stdfs::resize_file(cut.path, cache::kHeaderSize + 2 * cache::kSealedChunkSize + 100);

  auto again = open(node);
  auto* fresh = dynamic_cast<CachedReader*>(again.get());
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh->entry().id, cut.id);
  EXPECT_FALSE(stdfs::exists(cut.path));
  EXPECT_TRUE(read_all(*again) == content);
  EXPECT_EQ(content_gets().size(), 2u);
}

TEST_F(ReaderTest, EmptyFileIsCachedAsHeaderAlone) {
  const models::Node node = put("empty.txt", "");
  auto file = open(node);
  auto* cached = dynamic_cast<CachedReader*>(file.get());
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->entry().size, 0u);
  // With no content there is no chunk either, and the file is just the 12 bytes of the header.
  EXPECT_EQ(stdfs::file_size(cached->entry().path), 12u);
  EXPECT_EQ(read(*file, 100), "");
  auto meta = run(file->metadata());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->len, 0u);
  // The second open finds it in the cache.
  auto again = open(node);
  EXPECT_NE(dynamic_cast<CachedReader*>(again.get()), nullptr);
  // One request for two opens: an entry of size 0 counts as a hit and is not taken for a missing
  // one.
  EXPECT_EQ(content_gets().size(), 1u);
}

TEST_F(ReaderTest, CachedReadsOfAnySizeAndPlaceGiveTheContent) {
  const std::string content = content_of_size(3 * MiB + 7);
  auto file = open(put("chunks.bin", content));
  ASSERT_NE(dynamic_cast<CachedReader*>(file.get()), nullptr);
  // The sizes lie well below a chunk, one byte below it, exactly on it, above two chunks, and
  // beyond the whole file.
  for (const std::size_t piece : {std::size_t{1} << 16, std::size_t{MiB - 1}, std::size_t{MiB},
                                  std::size_t{2 * MiB + 1}, std::size_t{8 * MiB}}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(seek(*file, dav::SeekFrom::start, 0), 0u);
    EXPECT_TRUE(read_all(*file, piece) == content);
  }
  // Backwards across a chunk boundary, after a read that ended inside the chunk above.
  seek(*file, dav::SeekFrom::start, MiB + 10);
  EXPECT_EQ(read(*file, 20), content.substr(MiB + 10, 20));
  // The read before ended at MiB + 30, so this goes back to MiB - 10. The 100 bytes that follow
  // then take 10 from the first chunk and 90 from the second.
  seek(*file, dav::SeekFrom::current, -40);
  EXPECT_EQ(read(*file, 100), content.substr(MiB - 10, 100));
  // The content has 3 MiB and 7 bytes, so the position is 3 MiB + 4 and only 3 of the 100 bytes
  // are there.
  seek(*file, dav::SeekFrom::end, -3);
  EXPECT_EQ(read(*file, 100), content.substr(3 * MiB + 4));
  EXPECT_EQ(read(*file, 100), "");
  // A read of whole chunks starts the next piece early; a read elsewhere is not served from it.
  seek(*file, dav::SeekFrom::start, 0);
  EXPECT_TRUE(read(*file, MiB) == content.substr(0, MiB));
  // The read before ended at MiB and may have prepared the piece that starts there. Serving that
  // piece here would give content shifted by five bytes.
  seek(*file, dav::SeekFrom::start, MiB + 5);
  EXPECT_TRUE(read(*file, MiB) == content.substr(MiB + 5, MiB));
  seek(*file, dav::SeekFrom::start, 10);
  // Starts inside the first chunk and ends inside the third, at 2 MiB + 10. The next read then
  // gets the 1048573 bytes that are left, not 2 MiB.
  EXPECT_TRUE(read(*file, 2 * MiB) == content.substr(10, 2 * MiB));
  EXPECT_TRUE(read(*file, 2 * MiB) == content.substr(2 * MiB + 10));
}

TEST_F(ReaderTest, RangeReaderFetchesWindowsOfAtLeastFourMebibytes) {
  const std::string content = content_of_size(13 * MiB);
  models::Node node = put("video.mov", content);
  // Without the offline right the file may not be cached, which leads to a RangeReader although 13
  // MiB is far below the size limit of the cache.
  node.can.offline = false;
  auto file = open(node);
  auto* ranged = dynamic_cast<RangeReader*>(file.get());
  ASSERT_NE(ranged, nullptr);

  EXPECT_EQ(read(*file, 10), content.substr(0, 10));
  // Ten bytes are wanted and 4194304 are fetched, from 0 to 4194303 inclusive.
  EXPECT_EQ(ranges_asked(), std::vector<std::string>{"bytes=0-4194303"});
  EXPECT_EQ(ranged->buf_start(), 0u);
  EXPECT_EQ(ranged->buf().size(), 4 * MiB);
  // The rest of the window is served from memory.
  seek(*file, dav::SeekFrom::start, 4 * MiB - 5);
  // A read stops at the end of the window and does not join it with the next: of 100 bytes only
  // the last 5 come back, and no request is made.
  EXPECT_EQ(read(*file, 100), content.substr(4 * MiB - 5, 5));
  EXPECT_EQ(content_gets().size(), 1u);

  // A large read asks for what it needs; the last window stops at the end of the file.
  EXPECT_EQ(read(*file, 8 * MiB) == content.substr(4 * MiB, 8 * MiB), true);
  seek(*file, dav::SeekFrom::end, -10);
  EXPECT_EQ(read(*file, 100), content.substr(13 * MiB - 10));
  EXPECT_EQ(read(*file, 100), "");
  // The second range is 8 MiB long because the read asked for that much. The third covers just 10
  // bytes, from 13631488 - 10 to the last byte. The read at the very end of the file adds no
  // request.
  EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"bytes=0-4194303", "bytes=4194304-12582911",
                                                      "bytes=13631478-13631487"}));
  EXPECT_EQ(cached_count(), 0u);
}

TEST_F(ReaderTest, ServerIgnoringTheRangeLeavesTheWholeContentAtOffsetZero) {
  const std::string content = content_of_size(6000);
  models::Node node = put("whole.bin", content);
  node.can.offline = false;
  // A status of 200 in place of 206 tells that the body is the whole file and not the range that
  // was asked for.
  server_->script(kContentRoute, {Step::raw(200, content, "application/octet-stream")});
  auto file = open(node);
  auto* ranged = dynamic_cast<RangeReader*>(file.get());
  ASSERT_NE(ranged, nullptr);
  seek(*file, dav::SeekFrom::start, 5000);
  EXPECT_EQ(read(*file, 10), content.substr(5000, 10));
  // The buffer has to be placed at 0 and not at the 5000 that was requested; otherwise the read
  // above would have returned the first bytes of the file.
  EXPECT_EQ(ranged->buf_start(), 0u);
  EXPECT_EQ(ranged->buf().size(), content.size());
  // Of the 2000 bytes wanted, the 990 from 5010 to the end are there, and they come from the
  // buffer already held.
  EXPECT_EQ(read(*file, 2000), content.substr(5010));
  EXPECT_EQ(content_gets().size(), 1u);
}

TEST_F(ReaderTest, TransformedContentIsHeldInMemoryAndNeverCached) {
  models::Node node = put("scan.pdf", "stored bytes");
  // A label outside ASCII still marks the content as transformed.
  server_->set_transformed(node.id, "watermarked bytes", "Водяной знак");
  // The time is set on the node only, so the metadata check below shows that the reader takes it
  // from the node it was opened with.
  node.modified_at = Timestamp{1'700'000'000, 0};
  // The second round shows that the first left nothing behind to serve from: it gets a reader from
  // memory again and costs another download.
  for (int i = 0; i < 2; ++i) {
    auto file = open(node);
    auto* mem = dynamic_cast<MemReader*>(file.get());
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(read_all(*file, 5), "watermarked bytes");
    auto meta = run(file->metadata());
    ASSERT_TRUE(meta);
    // This is the length of the 17 bytes served, not the 12 stored and listed; for transformed
    // content the listed size does not apply.
    EXPECT_EQ(meta->len, 17u);
    EXPECT_EQ(meta->modified, (Timestamp{1'700'000'000, 0}));
    EXPECT_FALSE(meta->etag);
  }
  EXPECT_EQ(content_gets().size(), 2u);
  EXPECT_EQ(cached_count(), 0u);
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(ReaderTest, HandlesRefuseWritesAndSeekWithinTheirLimits) {
  const std::string content = "0123456789";
  models::Node node = put("ten.txt", content);
  // The cached handle is opened while the node still has its offline right; the next line takes it
  // away to get a range reader for the same file.
  auto cached = open(node);
  node.can.offline = false;
  auto ranged = open(node);
  // Built directly, since an open gives this reader for content the server has transformed, and
  // this file is plain.
  std::unique_ptr<dav::DavFile> mem =
      std::make_unique<MemReader>(std::make_shared<const std::string>(content), Timestamp{});
  ASSERT_NE(dynamic_cast<CachedReader*>(cached.get()), nullptr);
  ASSERT_NE(dynamic_cast<RangeReader*>(ranged.get()), nullptr);

  struct Case {
    dav::SeekFrom from;
    std::int64_t offset;
    std::uint64_t unlimited;  // cached and ranged
    std::uint64_t in_memory;
  };
  // Each seek starts from position 4.
  const Case cases[] = {
      {dav::SeekFrom::start, 25, 25, 25},   {dav::SeekFrom::start, -1, 0, 0},
      {dav::SeekFrom::end, -3, 7, 7},       {dav::SeekFrom::end, 5, 15, 10},
      {dav::SeekFrom::end, -20, 0, 0},      {dav::SeekFrom::current, 3, 7, 7},
      {dav::SeekFrom::current, 30, 34, 10}, {dav::SeekFrom::current, -9, 0, 0},
  };
  for (dav::DavFile* file : {cached.get(), ranged.get(), mem.get()}) {
    const bool in_memory = file == mem.get();
    SCOPED_TRACE(in_memory ? "memory" : file == cached.get() ? "cached" : "ranged");
    for (const auto& c : cases) {
      // Needed before each case, as the relative moves count from wherever the case before ended.
      seek(*file, dav::SeekFrom::start, 4);
      EXPECT_EQ(seek(*file, c.from, c.offset), in_memory ? c.in_memory : c.unlimited)
          << static_cast<int>(c.from) << " " << c.offset;
    }
    seek(*file, dav::SeekFrom::start, 4);
    EXPECT_EQ(read(*file, 3), "456");
    auto written = run(file->write_bytes("x"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), dav::FsError::forbidden);
    EXPECT_TRUE(run(file->flush()));
    // The refused write and the flush leave the position alone: after "456" the read goes on at 7.
    EXPECT_EQ(read(*file, 100), "789");
    seek(*file, dav::SeekFrom::start, 50);
    // A position past the end reads as the end of the file and is not an error.
    EXPECT_EQ(read(*file, 100), "");
  }
  auto meta = run(cached->metadata());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->len, 10u);
  EXPECT_EQ(meta->etag, node.etag);
  EXPECT_EQ(meta->modified, Timestamp{});
}

// Content that does not match what the server announced or listed never enters the cache: the
// open fails, no file is left, and the next open downloads again.
TEST_F(ReaderTest, ShortOrCorruptBodyIsNeitherCachedNorServed) {
  const std::string content = content_of_size(MiB + 300);
  const models::Node listed = put("checked.bin", content);
  ASSERT_TRUE(listed.sha256);
  std::string spoiled = content;
  // One flipped bit keeps the length right, so only a checksum can tell this body from the true
  // one.
  spoiled[MiB + 7] ^= 1;
  const std::string right_crc = crypto::crc32_hex(crypto::crc32(content));
  // Takes the listed SHA-256 away, so that the check the case is named for has to catch the fault
  // by itself.
  const auto without_sha = [](models::Node& n) { n.sha256.reset(); };

  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::function<void(models::Node&)> node;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"connection cut", {Step::cut(MiB + 10)}, without_sha, ErrorKind::network},
      {"shorter than the listed size",
       {Step::raw(200, content.substr(0, MiB), "application/octet-stream")},
       without_sha,
       ErrorKind::checksum},
      {"longer than the listed size",
       {Step::raw(200, content + "x", "application/octet-stream")},
       without_sha,
       ErrorKind::checksum},
      {"wrong CRC-32",
       {Step::raw(200, spoiled, "application/octet-stream").with_header("x-sk-crc32", right_crc)},
       without_sha,
       ErrorKind::checksum},
      {"wrong SHA-256 header", {Step::bad_checksum()}, {}, ErrorKind::checksum},
      {"content other than the listed SHA-256",
       {Step::raw(200, spoiled, "application/octet-stream")},
       {},
       ErrorKind::checksum},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear_requests();
    server_->script(kContentRoute, c.steps);
    models::Node node = listed;
    // Cases with an empty function keep the node as listed, SHA-256 included.
    if (c.node) c.node(node);
    auto opened = try_open(node);
    // A failed body is not fetched a second time within the same open.
    EXPECT_EQ(content_gets().size(), 1u);
    if (opened) {
      ADD_FAILURE() << "served";
      // Content that was served by mistake may have been cached. It is cleared so that the next
      // case still has to download and does not fail because of this one.
      ASSERT_TRUE(run(cache_->clear()));
      continue;
    }
    EXPECT_EQ(opened.error().kind(), c.kind) << opened.error().display();
    EXPECT_EQ(cached_count(), 0u);
    // The name after the arrows is evaluated only when the check fails, and then the set has at
    // least one element.
    EXPECT_TRUE(cache_files().empty()) << *cache_files().begin();
  }

  // Steps that were not used up are dropped, so the last open meets a server that behaves.
  server_->clear_scripts();
  auto file = open(listed);
  ASSERT_NE(dynamic_cast<CachedReader*>(file.get()), nullptr);
  EXPECT_TRUE(read_all(*file) == content);
}

TEST_F(ReaderTest, FailedRangeReadKeepsThePosition) {
  const std::string content = content_of_size(1000);
  models::Node node = put("flaky.bin", content);
  node.can.offline = false;
  auto file = open(node);
  seek(*file, dav::SeekFrom::start, 100);
  // Scripted after the open, which is harmless because a range reader sends its first request only
  // when it is read.
  server_->script(kContentRoute, {Step::error(500, "internal", "сбой")});
  auto failed = run(file->read_bytes(10));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), dav::FsError::general_failure);
  // The position moves only with a successful read: the same ten bytes from 100 come now, not
  // those from 110.
  EXPECT_EQ(read(*file, 10), content.substr(100, 10));
}

}  // namespace
}  // namespace sk::webdav
