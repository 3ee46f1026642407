/*
 * Runs encrypted cache files through their whole life against a real folder and SQLite index. A
 * test feeds content to a CacheWriter in the order create, write, finish, receives a CacheEntry,
 * and passes that entry to read_cached_range, often after changing the file, the key, the limit or
 * the clock in between. The coroutines run on the fixture's runtime while the test body waits in
 * run(). The shared state is cache_, the folder dir_ and the clock now_. An entry is only a
 * snapshot of a row, so its file may be gone by the time it is read.
 */
#include "cache/cache_file.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fixture.h"

namespace sk::cache {
namespace {

namespace fs = std::filesystem;
// Literal offsets below assume a chunk of 1 MiB: 0x100010 is one chunk of content plus its 16-byte
// tag.
constexpr std::uint64_t MiB = kChunkSize;

// The i / 7 term keeps chunks distinct. With i * 131 alone the bytes repeat every 256, all chunks
// would be equal, and a reader that mixed them up would pass. With it, chunk 0 starts with 0 and
// chunk 1 with 149796 & 0xff = 36. Shorter contents are prefixes of longer ones.
std::string content_of(std::uint64_t size) {
  std::string s(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// A file that cannot be opened gives an empty string, so callers check the size before they cut
// pieces out of it.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Blocking helpers around the cache's coroutines, so that a test reads as a plain sequence. A test
// that needs another limit or an index hook replaces cache_ with its own.
class CacheFileTest : public test::CacheFixture {
 protected:
  void SetUp() override {
    CacheFixture::SetUp();
    // With the largest possible limit nothing is evicted until a test calls set_limit.
    cache_ = open(cipher_of('k'), std::numeric_limits<std::uint64_t>::max());
  }

  // The parameters are taken by value because the coroutine outlives the call expression that
  // starts it; references to temporaries would dangle after the first suspension.
  Task<Result<CacheEntry>> write_task(std::string content, std::size_t piece, std::string node,
                                      std::string version) {
    auto writer = co_await CacheWriter::create(cache_, rt_.pool.get_executor(), std::move(node),
                                               std::move(version), "etag-1");
    if (!writer) co_return unexpected(std::move(writer.error()));
    // The last piece may be shorter: 10 bytes in pieces of 4 go out as 4, 4 and 2. Empty content
    // skips the loop, so the writer is finished without a single write.
    for (std::size_t at = 0; at < content.size(); at += piece) {
      auto part = std::string_view(content).substr(at, piece);
      auto written = co_await (*writer)->write(part);
      if (!written) co_return unexpected(std::move(written.error()));
    }
    co_return co_await (*writer)->finish();
  }

  // The default piece of 100'003 bytes does not divide a chunk, so pieces straddle chunk ends: the
  // eleventh covers 1,000,030 to 1,100,032, across the boundary at 1,048,576.
  CacheEntry write(const std::string& content, std::size_t piece = 100'003,
                   const std::string& node = "n1", const std::string& version = "v1") {
    auto entry = run(write_task(content, piece, node, version));
    EXPECT_TRUE(entry) << entry.error().display();
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded and a
    // blank entry lets the test go on.
    return entry ? *entry : CacheEntry{};
  }

  // Three outcomes are kept apart: an error for a damaged or unreadable file, an empty optional
  // for a miss, and the bytes.
  Result<std::optional<std::string>> read_or_miss(const CacheEntry& entry, std::uint64_t offset,
                                                  std::uint64_t length) {
    return run(read_cached_range(cache_, rt_.pool.get_executor(), entry, offset, length));
  }
  // A read of a file that is there.
  Result<std::string> read(const CacheEntry& entry, std::uint64_t offset, std::uint64_t length) {
    auto got = read_or_miss(entry, offset, length);
    // Errors are passed on without failing the test, since the damage tests expect them; only a
    // miss is recorded as a failure here.
    if (!got) return unexpected(std::move(got.error()));
    EXPECT_TRUE(*got) << "a miss";
    return got->value_or("");
  }
  std::optional<CacheEntry> lookup(std::string node, std::string version) {
    return run(cache_->lookup(std::move(node), std::move(version)));
  }
  std::uint64_t count() { return run(cache_->count()); }
  std::uint64_t usage() { return run(cache_->usage()); }
  // The ".skc" and ".part" files in the folder.
  std::set<std::string> cache_files() {
    // The index and its journal files are left out, so two snapshots can be compared even though
    // the database changes between them.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".skc") || name.ends_with(".part")) names.insert(name);
    }
    return names;
  }

  std::shared_ptr<ContentCache> cache_;
};

TEST_F(CacheFileTest, LayoutAndRoundTripAtChunkBoundaries) {
  struct Case {
    std::uint64_t size;
    std::uint64_t chunks;
  };
  // Sizes sit on and beside the chunk boundaries: exactly 1 MiB must not open a second, empty
  // chunk, and one byte more must.
  const Case cases[] = {{0, 0}, {1, 1}, {MiB, 1}, {MiB + 1, 2}, {2 * MiB, 2}, {3 * MiB - 5, 3}};
  for (const auto& c : cases) {
    const std::string content = content_of(c.size);
    // Each size gets a node of its own; under one node and version every write would replace the
    // row before it.
    const CacheEntry entry = write(content, 65'536 + 1, "n" + std::to_string(c.size));
    SCOPED_TRACE(c.size);
    EXPECT_EQ(entry.size, c.size);
    EXPECT_EQ(entry.path, dir_ / (entry.id + ".skc"));
    EXPECT_FALSE(fs::exists(dir_ / (entry.id + ".skc.part")));
    const std::string stored = file_bytes(entry.path);
    // The header takes 12 bytes, 4 of signature and 8 of prefix, and each chunk adds a 16-byte
    // tag. For 1 MiB + 1 that is 12 + 1048577 + 32 = 1048621.
    EXPECT_EQ(stored.size(), 12 + c.size + 16 * c.chunks);
    EXPECT_EQ(stored.substr(0, 4), "SKC1");

    auto found = lookup(entry.node_id, "v1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, entry.id);
    EXPECT_EQ(found->size, c.size);
    EXPECT_EQ(found->etag, "etag-1");
    // Asking for 10 bytes past the end must give the content alone, without padding or an error.
    auto whole = read(*found, 0, c.size + 10);
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_TRUE(*whole == content);
  }
  // The second chunk of 1 MiB + 1 holds one byte at 12 + 0x100010.
  const std::string content = content_of(MiB + 1);
  const auto stored = file_bytes(write(content, MiB + 1, "one-more").path);
  const std::string last = stored.substr(12 + 0x100010);
  // One byte of content and its 16-byte tag.
  EXPECT_EQ(last.size(), 17u);
  // Decrypting by hand pins down the format: the prefix is bytes 4 to 11 of the file, chunk
  // numbers start at 0, and the version id takes part in the sealing.
  auto plain = cache_->decrypt_chunk(stored.substr(4, 8), 1, "v1", last);
  EXPECT_EQ(plain.value(), content.substr(MiB));
}

// The writer seals each piece as it comes; whatever the pieces, the file is the one that sealing
// each whole chunk at once gives.
TEST_F(CacheFileTest, PiecesSealToTheSameBytesAsWholeChunks) {
  // Three chunks, the last of only 5 bytes.
  const std::string content = content_of(2 * MiB + 5);
  // Pieces of 7 bytes give many writes per chunk, 65'537 drifts across the boundaries, and 3 MiB
  // hands over all the content, three chunks' worth, in one call.
  for (const std::size_t piece : {std::size_t{7}, std::size_t{65'537}, std::size_t{3 * MiB}}) {
    SCOPED_TRACE(piece);
    const CacheEntry entry = write(content, piece, "n" + std::to_string(piece));
    const std::string stored = file_bytes(entry.path);
    ASSERT_GE(stored.size(), 12u);
    // Read back from the written file, because encrypt_chunk yields the same bytes only when it is
    // given the same prefix.
    const std::string prefix = stored.substr(4, 8);
    std::string expected = "SKC1" + prefix;
    // The product is 64 bits wide because MiB is. Chunks 0, 1 and 2 are sealed, substr shortens
    // the last one to 5 bytes, and 3 MiB ends the loop.
    for (std::uint32_t i = 0; i * MiB < content.size(); ++i) {
      auto sealed =
          cache_->encrypt_chunk(prefix, i, "v1", std::string_view(content).substr(i * MiB, MiB));
      ASSERT_TRUE(sealed) << sealed.error().display();
      expected += *sealed;
    }
    EXPECT_TRUE(stored == expected);
  }
}

TEST_F(CacheFileTest, RangesAreExactAcrossChunksAndCutAtTheSize) {
  const std::uint64_t size = 3 * MiB - 5;
  const std::string content = content_of(size);
  const CacheEntry entry = write(content);
  struct Case {
    std::uint64_t offset, length;
  };
  // {MiB - 5, MiB + 10} touches three chunks: the last 5 bytes of the first, the whole second and
  // the first 5 of the third. {size - 1, 100} is cut to one byte, and offsets at or past the size
  // give nothing.
  const Case cases[] = {
      {0, 1},        {MiB - 1, 2}, {MiB - 5, MiB + 10}, {2 * MiB, MiB}, {size - 1, 100}, {size, 1},
      {size + 7, 1}, {12345, 0},   {0, size},           {MiB, MiB},     {17, 3 * MiB},
  };
  for (const auto& c : cases) {
    auto got = read(entry, c.offset, c.length);
    ASSERT_TRUE(got) << c.offset << "+" << c.length << ": " << got.error().display();
    // substr throws when the offset is past the end, as with size + 7, so that case is answered
    // before the call.
    const std::string want = c.offset >= size ? std::string() : content.substr(c.offset, c.length);
    EXPECT_TRUE(*got == want) << c.offset << "+" << c.length << " gave " << got->size();
  }
}

TEST_F(CacheFileTest, EmptyContentReadsEmptyWithoutTheFile) {
  const CacheEntry entry = write("");
  // Only the header: content of no bytes has no chunks, hence no tags.
  EXPECT_EQ(file_bytes(entry.path).size(), 12u);
  EXPECT_EQ(usage(), 0u);
  // read() records a miss as a failure, so this shows that an empty entry is answered from its
  // size and not reported as missing.
  fs::remove(entry.path);
  EXPECT_EQ(read(entry, 0, 1).value(), "");
}

TEST_F(CacheFileTest, DamageIsDetectedAndNeverReturnedAsContent) {
  const std::string content = content_of(3 * MiB);
  const CacheEntry entry = write(content);
  const std::string pristine = file_bytes(entry.path);
  // A failed ASSERT leaves only this lambda, so the checks after it still run; `what` tells which
  // one failed.
  const auto expect_error = [&](Result<std::string> r, ErrorKind kind, std::string_view text,
                                const char* what) {
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().kind(), kind) << what;
    if (!text.empty()) {
      EXPECT_EQ(r.error().text(), text) << what;
    }
  };
  const std::string corrupt = "блок кеша не расшифровался: кеш повреждён";

  // One altered byte in the middle chunk.
  std::string tampered = pristine;
  // This lands 500 bytes into the second sealed chunk: 12 for the header, then 0x100010 for the
  // first chunk and its tag.
  tampered[12 + 0x100010 + 500] ^= 0x01;
  // The temporary stream is flushed and closed at the end of the statement, so the next read sees
  // the whole file.
  std::ofstream(entry.path, std::ios::binary | std::ios::trunc) << tampered;
  // The byte asked for is the chunk's first, not the altered one: a chunk is checked as a whole
  // before any part of it is returned.
  expect_error(read(entry, MiB, 1), ErrorKind::checksum, corrupt, "inside");
  expect_error(read(entry, MiB - 1, 2), ErrorKind::checksum, corrupt, "across");
  // Chunks are sealed one by one, so the neighbours of a damaged chunk stay readable.
  EXPECT_TRUE(read(entry, 0, MiB).value() == content.substr(0, MiB));
  EXPECT_TRUE(read(entry, 2 * MiB, MiB).value() == content.substr(2 * MiB));

  // Another data key, and another version id.
  std::ofstream(entry.path, std::ios::binary | std::ios::trunc) << pristine;
  cache_->set_key(cipher_of('o'), false, 0);
  expect_error(read(entry, 0, 1), ErrorKind::checksum, corrupt, "other key");
  cache_->set_key(cipher_of('k'), false, 0);
  CacheEntry renamed = entry;
  // The path is unchanged and the file intact; only the version id given to the decryption
  // differs, and that is enough to fail it.
  renamed.version_id = "v2";
  expect_error(read(renamed, 0, 1), ErrorKind::checksum, corrupt, "other version");
  EXPECT_TRUE(read(entry, 0, 1));

  // A file cut short inside its last chunk is damaged as a whole: told at any read, so that a
  // reader learns it before it has served a byte.
  fs::resize_file(entry.path, pristine.size() - 1);
  const std::string cut = "файл кеша короче своего содержимого: кеш повреждён";
  expect_error(read(entry, 3 * MiB - 1, 1), ErrorKind::checksum, cut, "truncated, at the end");
  expect_error(read(entry, 0, 1), ErrorKind::checksum, cut, "truncated, at the start");

  // A foreign header fails before any decryption, even without a key.
  std::string foreign = pristine;
  foreign[0] = 'X';
  std::ofstream(entry.path, std::ios::binary | std::ios::trunc) << foreign;
  // With no key a decryption attempt would answer with ErrorKind::message, so getting checksum
  // shows that the header is judged first.
  cache_->set_key(std::nullopt, false, 0);
  expect_error(read(entry, 0, 1), ErrorKind::checksum, "файл кеша не того формата", "header");
}

TEST_F(CacheFileTest, AFileGoneBeforeTheReadIsAMiss) {
  // The two large entries need 4 MiB + 3 together, so the second write has to push the first out.
  cache_->set_limit(3 * MiB);
  const CacheEntry first = write(content_of(2 * MiB + 1), 65'536, "n1");
  // A later time makes the first entry the older of the two, and eviction goes by last use.
  now_ += 1;
  const CacheEntry second = write(content_of(2 * MiB + 2), 65'536, "n2");  // evicts the first
  ASSERT_FALSE(fs::exists(first.path));
  // Ten bytes more still fit under 3 MiB, so this write evicts nothing and its file has to be
  // removed by hand.
  const CacheEntry removed = write(content_of(10), 10, "n3");
  fs::remove(removed.path);
  for (const CacheEntry* gone : {&first, &removed}) {
    // One read stays inside a single chunk and the other asks for more than the entry holds; both
    // must give a miss and not an I/O error.
    for (std::uint64_t length : {std::uint64_t{1}, 3 * MiB}) {
      auto got = read_or_miss(*gone, 0, length);
      ASSERT_TRUE(got) << gone->node_id << ": " << got.error().display();
      EXPECT_FALSE(*got) << gone->node_id;
    }
  }
  EXPECT_EQ(read(second, 0, 3 * MiB).value(), content_of(2 * MiB + 2));
}

TEST_F(CacheFileTest, SameContentUnderTwoVersionsIsStoredDifferently) {
  const std::string content = content_of(1000);
  const CacheEntry a = write(content, 1000, "n1", "v1");
  const CacheEntry b = write(content, 1000, "n1", "v2");
  // Both rows share a node but not a version, so neither write replaces the other and both files
  // remain to be compared.
  EXPECT_NE(file_bytes(a.path), file_bytes(b.path));
  EXPECT_EQ(read(a, 0, 1000).value(), content);
  EXPECT_EQ(read(b, 0, 1000).value(), content);
}

TEST_F(CacheFileTest, WriterNeedsAnOpenCacheAndRegistersThenEvicts) {
  // A grace deadline that has already passed locks the cache even though a key is set.
  cache_->set_key(cipher_of('k'), true, kStart - 1);
  auto locked = run(write_task("abc", 3, "n1", "v1"));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind(), ErrorKind::message);
  EXPECT_EQ(locked.error().text(), "кеш закрыт до связи с сервером");

  cache_->set_key(cipher_of('k'), false, 0);
  // One entry of 1000 fits and two do not: 2000 is over 1500, the older goes, and 1000 remains.
  cache_->set_limit(1500);
  const CacheEntry first = write(content_of(1000), 1000, "n1", "v1");
  now_ += 1;
  const CacheEntry second = write(content_of(1000), 1000, "n2", "v1");
  EXPECT_FALSE(lookup("n1", "v1"));
  EXPECT_FALSE(fs::exists(first.path));
  EXPECT_TRUE(lookup("n2", "v1"));
  EXPECT_EQ(usage(), 1000u);

  // An entry over the limit on its own evicts the others but stays: it is about to be read.
  cache_->set_limit(10);
  // 1000 + 2000 is over 10, so n2 goes. Usage then stays at 2000, above the limit, because the
  // entry just written is spared.
  const CacheEntry big = write(content_of(2000), 1000, "n3", "v1");
  EXPECT_FALSE(lookup("n2", "v1"));
  EXPECT_FALSE(fs::exists(second.path));
  ASSERT_TRUE(lookup("n3", "v1"));
  EXPECT_EQ(read(big, 0, 2000).value(), content_of(2000));
  EXPECT_EQ(usage(), 2000u);
}

TEST_F(CacheFileTest, AWriterFromBeforeAKeyChangeDropsItsFile) {
  // A piece sealed before the change, then the key is set again, then the rest.
  auto task = [this](std::optional<char> key) -> Task<Result<CacheEntry>> {
    // A lambda's captures live in the closure and not in the coroutine frame, so `task` has to
    // outlive every run of it.
    auto writer = co_await CacheWriter::create(cache_, rt_.pool.get_executor(), "n1", "v1", "e");
    if (!writer) co_return unexpected(std::move(writer.error()));
    const std::string content = content_of(2 * MiB);
    // The first chunk is complete and 5 bytes of the second are already sealed when the key is set
    // again.
    const std::string_view head = std::string_view(content).substr(0, MiB + 5);
    const std::string_view rest = std::string_view(content).substr(MiB + 5);
    if (auto w = co_await (*writer)->write(head); !w) co_return unexpected(std::move(w.error()));
    // An empty optional leaves the key alone, which gives the loop below its baseline.
    if (key) cache_->set_key(cipher_of(*key), false, 0);
    if (auto w = co_await (*writer)->write(rest); !w) co_return unexpected(std::move(w.error()));
    co_return co_await (*writer)->finish();
  };

  // The same key again (as each binding of an unchanged server key does) changes nothing.
  std::string last;
  for (std::optional<char> same : {std::optional<char>(), std::optional<char>('k')}) {
    auto entry = run(task(same));
    ASSERT_TRUE(entry) << entry.error().display();
    EXPECT_EQ(read(*entry, 0, 2 * MiB).value(), content_of(2 * MiB));
    last = entry->id;
  }
  // Taken before the stale write, so that any .skc or .part file it leaves behind shows up as a
  // difference.
  const std::set<std::string> before = cache_files();

  auto stale = run(task('o'));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), ErrorKind::message);
  EXPECT_EQ(stale.error().text(), "файл кеша записан прежним ключом и отброшен");
  EXPECT_EQ(lookup("n1", "v1").value().id, last);  // not replaced
  EXPECT_EQ(cache_files(), before);
  // Under the new key the next writer goes through.
  auto fresh = run(task(std::nullopt));
  // The cache still holds key 'o' here, so the entry is both sealed and read with it.
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_EQ(read(*fresh, 0, 2 * MiB).value(), content_of(2 * MiB));
}

TEST_F(CacheFileTest, IndexWorkNeverRunsOnTheIoThread) {
  // The hook runs on the threads that do the index work, so what it collects needs a lock.
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::set<std::string> statements;
  sqlite::Options index;
  // The hook is used as a probe: it sees the text of each statement, and SQLITE_OK lets the
  // statement run.
  index.fail = [&](std::string_view sql) {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    // The first word only. When there is no space, find gives npos and substr keeps the whole
    // text, as for a bare COMMIT.
    statements.insert(std::string(sql.substr(0, sql.find(' '))));
    return SQLITE_OK;
  };
  cache_ = open(cipher_of('k'), 1500, false, 0, std::move(index));
  auto io_thread = []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); };
  // A coroutine that does nothing but report its thread gives the id that must not turn up in the
  // set.
  const std::thread::id io = run(io_thread());

  write(content_of(1000), 1000, "n1");
  write(content_of(1000), 1000, "n2");  // registers, then evicts n1
  EXPECT_TRUE(lookup("n2", "v1"));
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(usage(), 1000u);
  // Nothing written here is marked as transformed, so the count is 0; the call is made for the
  // thread it runs on.
  EXPECT_EQ(run(cache_->purge_transformed(0)), 0u);
  run(cache_->remove_node("n2"));
  EXPECT_TRUE(run(cache_->clear()));

  std::lock_guard lock(mu);
  EXPECT_FALSE(threads.empty());
  EXPECT_FALSE(threads.count(io));
  // Seeing every kind of statement shows that the thread check covered the reads, writes and
  // transactions, and did not pass because little ran.
  for (const char* seen : {"BEGIN", "COMMIT", "SELECT", "INSERT", "UPDATE", "DELETE", "PRAGMA"})
    EXPECT_TRUE(statements.count(seen)) << seen;
}

// Every step of registration and eviction fails in turn: the write either lands whole or leaves
// nothing, no file is left without its row, and the next eviction brings the cache within its
// limit.
TEST_F(CacheFileTest, AFailingIndexStepAnywhereLeavesIndexAndFilesInStep) {
  std::atomic<int> fail_at{0};
  std::atomic<int> steps{0};
  bool fired = false;
  // Each pass starts afresh and fails the n-th statement of one write. The bound of 99 passes only
  // stops a loop that would not end.
  for (int n = 1; n < 100; ++n) {
    SCOPED_TRACE(n);
    // The cache must close its database before the folder with the index is deleted under it.
    cache_.reset();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    sqlite::Options index;
    index.fail = [&](std::string_view) {
      // Steps are counted only while fail_at is set, so preparing and checking stay unaffected.
      // Exactly one statement fails: with fail_at = 3 the first two pass, the third fails and the
      // fourth passes again.
      return fail_at > 0 && ++steps == fail_at ? SQLITE_IOERR_WRITE : SQLITE_OK;
    };
    cache_ =
        open(cipher_of('k'), std::numeric_limits<std::uint64_t>::max(), false, 0, std::move(index));
    for (int i = 0; i < 3; ++i) {
      write(content_of(1000 + i), 1000, "n" + std::to_string(i));
      now_ += 1;
    }
    // Entries of 1000, 1001 and 1002 are in place. With 1003 more the total is 4006; dropping n0
    // leaves 3006 and dropping n1 leaves 2005, which fits.
    cache_->set_limit(2100);  // the next write makes two entries go

    steps = 0;
    fail_at = n;
    auto written = run(write_task(content_of(1003), 1000, "n3", "v1"));
    // Noted before the checks: fewer than n steps means that the failure was never reached and
    // this write ran undisturbed.
    fired = steps >= n;
    fail_at = 0;

    // A lookup repairs a row whose file has gone; after that, rows and files agree.
    std::set<std::string> expected;
    // These lookups have to come before the counts below, since they drop rows whose file is gone.
    for (int i = 0; i < 4; ++i) {
      auto entry = lookup("n" + std::to_string(i), "v1");
      if (!entry) continue;
      expected.insert(entry->id + ".skc");
      EXPECT_EQ(read(*entry, 0, 2000).value(), content_of(1000 + i)) << i;
    }
    EXPECT_EQ(cache_files(), expected);
    EXPECT_EQ(count(), expected.size());
    // A step may fail after the row is in, during eviction, so a success is possible in a
    // disturbed pass too; either way the index must agree with the answer.
    if (written) {
      EXPECT_TRUE(expected.count(written->id + ".skc"));
    } else {
      EXPECT_FALSE(lookup("n3", "v1"));
    }
    // The hook is off by now, so this eviction must succeed and make up for one that was cut
    // short.
    auto evicted = run(cache_->evict());
    ASSERT_TRUE(evicted) << evicted.error().display();
    EXPECT_LE(usage(), 2100u);
    // The first pass without a failure has covered every step, so the loop ends here.
    if (!fired) break;
  }
  // Still set only if all 99 passes hit a failure, in which case some steps may not have been
  // tried.
  EXPECT_FALSE(fired) << "the write never ran without a failure";
}

TEST_F(CacheFileTest, AFailedWriteLeavesItsPartFileForClear) {
  auto task = [this]() -> Task<Result<CacheEntry>> {
    auto writer = co_await CacheWriter::create(cache_, rt_.pool.get_executor(), "n1", "v1", "e");
    if (!writer) co_return unexpected(std::move(writer.error()));
    // One byte short of a chunk, so the chunk is still open when the key goes and finish() cannot
    // complete it.
    const std::string piece = content_of(MiB - 1);
    if (auto w = co_await (*writer)->write(piece); !w) co_return unexpected(std::move(w.error()));
    cache_->set_key(std::nullopt, false, 0);  // the key goes while the body is still arriving
    co_return co_await (*writer)->finish();
  };
  auto failed = run(task());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "кеш закрыт до связи с сервером");
  EXPECT_EQ(count(), 0u);
  int parts = 0;
  for (const auto& e : fs::directory_iterator(dir_))
    parts += e.path().string().ends_with(".skc.part") ? 1 : 0;
  // Unlike a writer whose key was replaced, this one leaves its .part file behind; no row names
  // it, and clear() finds it by its name.
  EXPECT_EQ(parts, 1);
  EXPECT_EQ(run(cache_->clear()).value(), 1u);
}

TEST_F(CacheFileTest, FileSystemFailuresAreIoErrors) {
  auto task = [this](bool remove_before_create) -> Task<Result<CacheEntry>> {
    // The pass before has deleted the folder, so it is made again; the early pass then removes it
    // before the writer is created.
    fs::create_directories(dir_);
    if (remove_before_create) fs::remove_all(dir_);
    auto writer = co_await CacheWriter::create(cache_, rt_.pool.get_executor(), "n1", "v1", "e");
    if (!writer) co_return unexpected(std::move(writer.error()));
    const std::string piece = content_of(MiB + 3);
    if (auto w = co_await (*writer)->write(piece); !w) co_return unexpected(std::move(w.error()));
    fs::remove_all(dir_);  // the folder goes before the file is moved into place
    co_return co_await (*writer)->finish();
  };
  for (bool early : {true, false}) {
    auto failed = run(task(early));
    // No step on the way may bring the folder back.
    EXPECT_FALSE(fs::exists(dir_));
    ASSERT_FALSE(failed) << early;
    EXPECT_EQ(failed.error().kind(), ErrorKind::io) << early;
    // The text is the system's own message for a missing path, passed on unchanged.
    EXPECT_EQ(failed.error().text(), "No such file or directory") << early;
  }
}

TEST_F(CacheFileTest, WritersAndReadersRunSideBySide) {
  // Room for three entries: from the fourth on every write evicts while readers go on reading
  // what the index held a moment ago. Each version has a size of its own, and content_of(size)
  // is what it must read as.
  constexpr int kWriters = 3;
  // Twelve entries of about 2 MiB each go through a cache with room for three.
  constexpr int kRounds = 4;
  constexpr int kReaders = 3;
  cache_->set_limit(7 * MiB);
  // The coroutines share this list and the counters without a lock because they resume on that one
  // thread; the test's own thread reads them only after all have finished.
  std::vector<CacheEntry> published;  // touched on the io thread only
  int writing = kWriters;
  int hits = 0, misses = 0, while_writing = 0;
  std::vector<std::string> faults;

  auto writer = [&](int w) -> Task<void> {
    for (int r = 0; r < kRounds; ++r) {
      // Writer 2 in round 3 writes 2 MiB + 2030 bytes. A reader can work out the expected content
      // from the size alone, with no copy kept.
      const std::uint64_t size = 2 * MiB + 1000 * w + 10 * r;
      auto writing_one = write_task(content_of(size), 50'000 + w, "n" + std::to_string(w),
                                    "v" + std::to_string(r));
      auto entry = co_await std::move(writing_one);
      if (!entry) {
        faults.push_back("write: " + entry.error().display());
        break;
      }
      published.push_back(*entry);
    }
    // Reached after a failed write as well, since break leaves only the loop; otherwise the
    // readers would wait for this writer forever.
    --writing;
  };
  // A miss is a fair answer, as the file may have been evicted. An error or wrong bytes never is,
  // and goes into the list that is checked at the end.
  auto check = [&](const CacheEntry& entry, const Result<std::optional<std::string>>& got) {
    if (!got) {
      faults.push_back(entry.id + ": " + got.error().display());
    } else if (!*got) {
      ++misses;
    } else if (**got != content_of(entry.size)) {
      faults.push_back(entry.id + ": wrong bytes");
    } else {
      ++hits;
    }
  };
  auto reader = [&](int k) -> Task<void> {
    bool last_pass = false;
    while (!last_pass) {
      // Decided before the snapshot is taken, so each reader makes one full pass over the complete
      // list after the last writer is done.
      last_pass = writing == 0;
      // Entries as they were published (some evicted since), and as the index has them now.
      const std::vector<CacheEntry> seen = published;
      // The loop walks a copy because the writers may grow `published` at every co_await. Readers
      // 0 and 2 start at the first entry and reader 1 at the second, so they do not all move in
      // step.
      for (std::size_t i = k % 2; i < seen.size(); ++i) {
        auto reading = read_cached_range(cache_, rt_.pool.get_executor(), seen[i], 0, 3 * MiB);
        auto got = co_await std::move(reading);
        check(seen[i], got);
        // Counts reads that ended while a writer was still active; without any, the test would
        // have shown nothing about overlap.
        while_writing += writing > 0 ? 1 : 0;
        auto looking = cache_->lookup(seen[i].node_id, seen[i].version_id);
        auto found = co_await std::move(looking);
        if (!found) continue;
        // The row was there a moment ago, but its file may go before this read opens it, so a miss
        // is allowed here too.
        auto rereading = read_cached_range(cache_, rt_.pool.get_executor(), *found, 0, 3 * MiB);
        auto again = co_await std::move(rereading);
        check(*found, again);
      }
      auto counting = cache_->count();  // yields to the writers even when nothing was read
      co_await std::move(counting);
    }
  };

  std::vector<std::future<void>> running;
  for (int w = 0; w < kWriters; ++w) running.push_back(rt_.start(writer(w)));
  for (int k = 0; k < kReaders; ++k) running.push_back(rt_.start(reader(k)));
  // get() waits and rethrows. The coroutines refer to the locals above, so none may still be
  // running when the test returns.
  for (auto& r : running) r.get();

  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_GT(while_writing, 0);
  EXPECT_GT(hits, 0);
  // Certain to happen: the last pass reads all twelve published entries, and at most three of them
  // still have files.
  EXPECT_GT(misses, 0);
  EXPECT_EQ(published.size(), static_cast<std::size_t>(kWriters * kRounds));
  EXPECT_LT(count(), published.size());
  EXPECT_LE(usage(), 7 * MiB);
}

}  // namespace
}  // namespace sk::cache
