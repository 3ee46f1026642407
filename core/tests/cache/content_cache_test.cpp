/*
 * Exercises the cache's index and chunk cipher with small made-up entries in a real folder. add()
 * writes a one-byte file and registers a row with whatever size the test claims, so limits are
 * judged by the sizes in the index and not by the disk. A test then moves the clock now_, the
 * limit or the key, runs an operation, and compares rows with files through count(), usage() and
 * ids(). add() leaves the clock at its own time, so the order of calls decides what counts as
 * least recently used.
 */
#include "cache/content_cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "fixture.h"
#include "support/eventually.h"

namespace sk::cache {
namespace {

namespace fs = std::filesystem;

class ContentCacheTest : public test::CacheFixture {
 protected:
  void SetUp() override {
    CacheFixture::SetUp();
    // Registering does not enforce this limit: add() may go past 1000, and the excess stays until
    // evict() is called.
    cache_ = open(cipher_of('k'), 1000);
  }

  // A row and a file standing for a cached version; `at` is the registration time.
  void add(const std::string& id, const std::string& node, const std::string& version,
           std::uint64_t size, std::int64_t at, bool transformed = false) {
    now_ = at;
    // The file comes first because a lookup drops any row whose file is missing. Its one byte is
    // unrelated to the registered size.
    std::ofstream(cache_->path_of(id)) << "x";
    ASSERT_TRUE(
        run(cache_->register_entry({id, node, version, "e-" + version, size, transformed})));
  }
  std::optional<CacheEntry> lookup(std::string node, std::string version) {
    return run(cache_->lookup(std::move(node), std::move(version)));
  }
  std::uint64_t count() { return run(cache_->count()); }
  std::uint64_t usage() { return run(cache_->usage()); }
  // A failure is recorded and counts as 0 removed; the test that expects an error calls the cache
  // directly.
  std::uint64_t evict() {
    auto removed = run(cache_->evict());
    EXPECT_TRUE(removed) << removed.error().display();
    return removed ? *removed : 0;
  }

  // Ids of the indexed entries whose files are there; read without touching their last use.
  std::set<std::string> ids() {
    // Files ending in .part have another extension and are left out. Comparing with count()
    // catches a row without its file as well as a file without its row.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().extension() == ".skc") out.insert(e.path().stem().string());
    EXPECT_EQ(out.size(), count());
    return out;
  }

  std::shared_ptr<ContentCache> cache_;
};

TEST_F(ContentCacheTest, OpensAndKeepsTheIndexAcrossRestarts) {
  add("a", "n1", "v1", 10, kStart);
  EXPECT_TRUE(fs::exists(dir_ / "index.sqlite"));
  // The old connection is closed first, so the reopened cache can know the entry only from what is
  // on disk.
  cache_.reset();
  cache_ = open(cipher_of('k'), 1000);
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(usage(), 10u);

  // The folder is not created on demand: a path whose parent is missing ends in SQLite's own
  // message.
  auto missing = run(ContentCache::finish_open(dir_ / "no" / "such", rt_.pool.get_executor(),
                                               std::nullopt, false, 0, 0));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::message);
  EXPECT_EQ(missing.error().text(), "индекс кеша: unable to open database file");
}

TEST_F(ContentCacheTest, LookupFindsMarksUseAndRepairsAVanishedFile) {
  // Registered as transformed so that the flag, too, is seen to come back from the index.
  add("a", "n1", "v1", 10, kStart, true);
  auto e = lookup("n1", "v1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "a");
  EXPECT_EQ(e->node_id, "n1");
  EXPECT_EQ(e->version_id, "v1");
  EXPECT_EQ(e->etag, "e-v1");
  EXPECT_EQ(e->path, dir_ / "a.skc");
  EXPECT_EQ(e->size, 10u);
  EXPECT_TRUE(e->transformed);
  EXPECT_FALSE(lookup("n1", "v2"));
  EXPECT_FALSE(lookup("n2", "v1"));

  fs::remove(dir_ / "a.skc");
  EXPECT_FALSE(lookup("n1", "v1"));
  EXPECT_EQ(count(), 0u);  // the row went with the file
}

TEST_F(ContentCacheTest, RegisteringAgainReplacesTheRowButLeavesTheOldFile) {
  add("a", "n1", "v1", 10, kStart);
  add("b", "n1", "v1", 20, kStart + 1);
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(lookup("n1", "v1")->id, "b");
  EXPECT_TRUE(fs::exists(dir_ / "a.skc"));
  // 20 and not 30: the replaced row no longer counts, even though its file is still on disk.
  EXPECT_EQ(usage(), 20u);
}

TEST_F(ContentCacheTest, EvictsLeastRecentlyUsedFirstAndCreationBreaksTies) {
  // c is used last; a and b share a last use, a was created first.
  add("a", "n1", "v1", 300, kStart);
  // Created at 5 and not looked up since, so its last use is 5 as well. The lookup below gives a
  // the same 5, and a goes first because it was created at 0.
  add("b", "n2", "v2", 300, kStart + 5);
  add("c", "n3", "v3", 300, kStart + 1);
  now_ = kStart + 5;
  ASSERT_TRUE(lookup("n1", "v1"));  // a: last use 5, created 0
  now_ = kStart + 9;
  ASSERT_TRUE(lookup("n3", "v3"));  // c: last use 9

  cache_->set_limit(900);  // usage equal to the limit
  // 900 is not over 900. Only the next limit, 899, makes one entry go, which leaves 600.
  EXPECT_EQ(evict(), 0u);
  cache_->set_limit(899);  // one byte over
  EXPECT_EQ(evict(), 1u);
  EXPECT_EQ(ids(), (std::set<std::string>{"b", "c"}));
  EXPECT_FALSE(fs::exists(dir_ / "a.skc"));

  cache_->set_limit(300);
  EXPECT_EQ(evict(), 1u);
  EXPECT_EQ(ids(), (std::set<std::string>{"c"}));

  cache_->set_limit(0);
  // No entry is spared here, so a limit of 0 empties the cache; the exception for a new entry
  // belongs to the write that made it.
  EXPECT_EQ(evict(), 1u);
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(usage(), 0u);
  EXPECT_EQ(evict(), 0u);
}

TEST_F(ContentCacheTest, EvictionStopsAtTheFirstEntryItCannotRemove) {
  // Another connection holds the write lock, so no row can go; the busy wait is shortened.
  sqlite::Options index;
  index.busy_timeout_ms = 50;
  cache_ = open(cipher_of('k'), 1000, false, 0, index);
  add("a", "n1", "v1", 600, kStart);
  add("b", "n2", "v2", 600, kStart + 1);
  auto other = sqlite::Connection::open((dir_ / "index.sqlite").string());
  ASSERT_TRUE(other);
  // Takes SQLite's write lock at once, without writing anything; reads from the cache's connection
  // still go through.
  ASSERT_TRUE((*other)->execute("BEGIN IMMEDIATE"));
  // Should the eviction keep trying, the lock goes after a while and the test fails rather than
  // hangs.
  std::promise<void> evicted;
  std::thread holder([&, done = evicted.get_future()] {
    done.wait_for(sk::test::kHangLimit);
    (void)(*other)->execute("ROLLBACK");
  });
  auto removed = run(cache_->evict());
  // Wakes the holder, which rolls back. The join has to come before the first ASSERT, because
  // returning from the test with a joinable thread would end the process.
  evicted.set_value();
  holder.join();
  ASSERT_FALSE(removed) << *removed << " removed";
  EXPECT_EQ(removed.error().kind(), ErrorKind::message);
  EXPECT_EQ(removed.error().text(), "индекс кеша: database is locked");
  EXPECT_EQ(ids(), (std::set<std::string>{"a", "b"}));  // rows and files as they were

  // With the lock gone the same call succeeds: 1200 is over 1000, and dropping the older entry
  // leaves 600.
  EXPECT_EQ(evict(), 1u);
  EXPECT_EQ(ids(), (std::set<std::string>{"b"}));
}

TEST_F(ContentCacheTest, ARegistrationThatFailsKeepsTheRowItWouldReplace) {
  // Atomic because the hook reads it on the thread that does the index work while the test sets it
  // here.
  std::atomic<bool> fail_insert{false};
  sqlite::Options index;
  index.fail = [&](std::string_view sql) {
    // Only the INSERT fails, so anything the registration did earlier in its transaction has to be
    // undone for the old row to survive.
    return fail_insert && sql.starts_with("INSERT") ? SQLITE_FULL : SQLITE_OK;
  };
  cache_ = open(cipher_of('k'), 1000, false, 0, std::move(index));
  add("a", "n1", "v1", 10, kStart);
  fail_insert = true;
  auto failed = run(cache_->register_entry({"b", "n1", "v1", "e-v1", 20, false}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "индекс кеша: database or disk is full");
  fail_insert = false;
  auto kept = lookup("n1", "v1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id, "a");
  EXPECT_EQ(usage(), 10u);
  // The connection is out of the failed transaction: the next registration goes through.
  add("b", "n1", "v1", 20, kStart + 1);
  EXPECT_EQ(lookup("n1", "v1").value().id, "b");
}

TEST_F(ContentCacheTest, IndexAndItsJournalFilesAreOnlyTheOwners) {
  // A fresh folder and no umask to lean on.
  cache_.reset();
  // SetUp has already created an index; it must go, so that all three files are made again under
  // the open umask.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  // The umask belongs to the whole process, so it is put back before the checks, where an ASSERT
  // could leave early.
  const mode_t umask_before = ::umask(0);
  cache_ = open(cipher_of('k'), 1000);
  // A write makes sure that the journal files exist by the time they are examined.
  add("a", "n1", "v1", 10, kStart);
  ::umask(umask_before);
  for (const char* name : {"index.sqlite", "index.sqlite-wal", "index.sqlite-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(ContentCacheTest, RemoveNodeTakesEveryVersionOfThatNode) {
  add("a", "n1", "v1", 1, kStart);
  add("b", "n1", "v9", 1, kStart);
  add("c", "n2", "v2", 1, kStart);
  run(cache_->remove_node("n1"));
  EXPECT_EQ(count(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "a.skc"));
  EXPECT_FALSE(fs::exists(dir_ / "b.skc"));
  EXPECT_TRUE(lookup("n2", "v2"));
  // An unknown node is no error and takes nothing with it.
  run(cache_->remove_node("unknown"));
  EXPECT_EQ(count(), 1u);
}

TEST_F(ContentCacheTest, PurgeTakesTransformedEntriesAtOrPastTheirTimeToLive) {
  add("old", "n1", "v1", 1, kStart, true);
  add("young", "n2", "v2", 1, kStart + 1, true);
  add("plain", "n3", "v3", 1, kStart - 5000, false);
  // The ages are now 600 for old, 599 for young and 5600 for plain. Only old reaches the 600
  // allowed; plain is not transformed, so its age does not matter.
  now_ = kStart + 600;
  EXPECT_EQ(run(cache_->purge_transformed(600)), 1u);
  EXPECT_EQ(ids(), (std::set<std::string>{"young", "plain"}));
  // The largest value must not wrap around into a cutoff in the future, which would take young as
  // well.
  EXPECT_EQ(run(cache_->purge_transformed(std::numeric_limits<std::uint64_t>::max())), 0u);
}

TEST_F(ContentCacheTest, ClearRemovesCacheFilesOnlyAndKeepsTheIndex) {
  add("a", "n1", "v1", 1, kStart);
  // ".skc" has nothing before the suffix and "skc" has no dot, so neither counts as a cache file;
  // orphan.skc goes although no row names it.
  for (const char* name : {"orphan.skc", "b.skc.part", "notes.txt", ".skc", "skc"})
    std::ofstream(dir_ / name) << "x";
  // A folder with a matching name must stay.
  fs::create_directory(dir_ / "folder.skc");
  auto removed = run(cache_->clear());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 3u);  // a.skc, orphan.skc, b.skc.part
  EXPECT_EQ(count(), 0u);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.insert(e.path().filename().string());
  for (const char* kept : {"index.sqlite", "notes.txt", ".skc", "skc", "folder.skc"})
    EXPECT_TRUE(left.count(kept)) << kept;
  EXPECT_FALSE(left.count("a.skc") || left.count("orphan.skc") || left.count("b.skc.part"));
}

TEST_F(ContentCacheTest, LockedCacheMissesAndGraceEndsStrictlyAfterItsDeadline) {
  add("a", "n1", "v1", 1, kStart);
  cache_->set_key(std::nullopt, false, 0);
  EXPECT_TRUE(cache_->is_locked());
  // A miss although the row and file are there; the open cases below find the same entry again, so
  // locking deletes nothing.
  EXPECT_FALSE(lookup("n1", "v1"));

  struct Case {
    bool cipher;
    bool grace;
    std::int64_t until;
    bool locked;
  };
  // At time kStart a deadline of kStart still counts as open, while kStart - 1 is over. Without a
  // key the cache is locked even with 100 seconds of grace left.
  const Case cases[] = {
      {true, false, 0, false},           {true, true, kStart, false},
      {true, true, kStart - 1, true},    {true, true, kStart + 100, false},
      {false, true, kStart + 100, true},
  };
  now_ = kStart;
  for (const auto& c : cases) {
    cache_->set_key(c.cipher ? std::optional(cipher_of('k')) : std::nullopt, c.grace, c.until);
    EXPECT_EQ(cache_->is_locked(), c.locked) << c.cipher << c.grace << c.until;
    EXPECT_EQ(lookup("n1", "v1").has_value(), !c.locked);
  }
}

TEST_F(ContentCacheTest, ChunkCipherNeedsAKeyAndTheSameChunkIdentity) {
  const std::string prefix = "8bytes!!";
  auto sealed = cache_->encrypt_chunk(prefix, 7, "v1", "content");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 7u + 16u);
  EXPECT_EQ(cache_->decrypt_chunk(prefix, 7, "v1", *sealed).value(), "content");

  // Each attempt changes one thing, the chunk number, the version or the prefix, and each alone
  // must make decryption fail.
  for (auto bad : {cache_->decrypt_chunk(prefix, 8, "v1", *sealed),
                   cache_->decrypt_chunk(prefix, 7, "v2", *sealed),
                   cache_->decrypt_chunk("other!!!", 7, "v1", *sealed)}) {
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::checksum);
    EXPECT_EQ(bad.error().text(), "блок кеша не расшифровался: кеш повреждён");
  }

  // An expired grace locks the index but not the chunk cipher.
  cache_->set_key(cipher_of('k'), true, kStart - 10);
  EXPECT_TRUE(cache_->decrypt_chunk(prefix, 7, "v1", *sealed));

  cache_->set_key(std::nullopt, false, 0);
  // Without a key the kind is message and not checksum, so a caller can tell a locked cache from a
  // damaged one.
  for (auto locked : {cache_->encrypt_chunk(prefix, 0, "v1", "x"),
                      cache_->decrypt_chunk(prefix, 7, "v1", *sealed)}) {
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind(), ErrorKind::message);
    EXPECT_EQ(locked.error().text(), "кеш закрыт до связи с сервером");
  }
}

}  // namespace
}  // namespace sk::cache
