#include "cache/content_cache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "fixture.h"

namespace sk::cache {
namespace {

namespace fs = std::filesystem;

class ContentCacheTest : public test::CacheFixture {
 protected:
  void SetUp() override {
    CacheFixture::SetUp();
    cache_ = open(cipher_of('k'), 1000);
  }

  // A row and a file standing for a cached version; `at` is the registration time.
  void add(const std::string& id, const std::string& node, const std::string& version,
           std::uint64_t size, std::int64_t at, bool transformed = false) {
    now_ = at;
    std::ofstream(cache_->path_of(id)) << "x";
    ASSERT_TRUE(cache_->register_entry({id, node, version, "e-" + version, size, transformed}));
  }

  // Ids of the indexed entries whose files are there; read without touching their last use.
  std::set<std::string> ids() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().extension() == ".skc") out.insert(e.path().stem().string());
    EXPECT_EQ(out.size(), cache_->count());
    return out;
  }

  std::shared_ptr<ContentCache> cache_;
};

TEST_F(ContentCacheTest, OpensAndKeepsTheIndexAcrossRestarts) {
  add("a", "n1", "v1", 10, kStart);
  EXPECT_TRUE(fs::exists(dir_ / "index.sqlite"));
  cache_.reset();
  cache_ = open(cipher_of('k'), 1000);
  EXPECT_EQ(cache_->count(), 1u);
  EXPECT_EQ(cache_->usage(), 10u);

  auto missing = ContentCache::finish_open(dir_ / "no" / "such", std::nullopt, false, 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::message);
  EXPECT_EQ(missing.error().text(), "индекс кеша: unable to open database file");
}

TEST_F(ContentCacheTest, LookupFindsMarksUseAndRepairsAVanishedFile) {
  add("a", "n1", "v1", 10, kStart, true);
  auto e = cache_->lookup("n1", "v1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "a");
  EXPECT_EQ(e->node_id, "n1");
  EXPECT_EQ(e->version_id, "v1");
  EXPECT_EQ(e->etag, "e-v1");
  EXPECT_EQ(e->path, dir_ / "a.skc");
  EXPECT_EQ(e->size, 10u);
  EXPECT_TRUE(e->transformed);
  EXPECT_FALSE(cache_->lookup("n1", "v2"));
  EXPECT_FALSE(cache_->lookup("n2", "v1"));

  fs::remove(dir_ / "a.skc");
  EXPECT_FALSE(cache_->lookup("n1", "v1"));
  EXPECT_EQ(cache_->count(), 0u);  // the row went with the file
}

TEST_F(ContentCacheTest, RegisteringAgainReplacesTheRowButLeavesTheOldFile) {
  add("a", "n1", "v1", 10, kStart);
  add("b", "n1", "v1", 20, kStart + 1);
  EXPECT_EQ(cache_->count(), 1u);
  EXPECT_EQ(cache_->lookup("n1", "v1")->id, "b");
  EXPECT_TRUE(fs::exists(dir_ / "a.skc"));
  EXPECT_EQ(cache_->usage(), 20u);
}

TEST_F(ContentCacheTest, EvictsLeastRecentlyUsedFirstAndCreationBreaksTies) {
  // c is used last; a and b share a last use, a was created first.
  add("a", "n1", "v1", 300, kStart);
  add("b", "n2", "v2", 300, kStart + 5);
  add("c", "n3", "v3", 300, kStart + 1);
  now_ = kStart + 5;
  ASSERT_TRUE(cache_->lookup("n1", "v1"));  // a: last use 5, created 0
  now_ = kStart + 9;
  ASSERT_TRUE(cache_->lookup("n3", "v3"));  // c: last use 9

  cache_->set_limit(900);  // usage equal to the limit
  EXPECT_EQ(cache_->evict(), 0u);
  cache_->set_limit(899);  // one byte over
  EXPECT_EQ(cache_->evict(), 1u);
  EXPECT_EQ(ids(), (std::set<std::string>{"b", "c"}));
  EXPECT_FALSE(fs::exists(dir_ / "a.skc"));

  cache_->set_limit(300);
  EXPECT_EQ(cache_->evict(), 1u);
  EXPECT_EQ(ids(), (std::set<std::string>{"c"}));

  cache_->set_limit(0);
  EXPECT_EQ(cache_->evict(), 1u);
  EXPECT_EQ(cache_->count(), 0u);
  EXPECT_EQ(cache_->usage(), 0u);
  EXPECT_EQ(cache_->evict(), 0u);
}

TEST_F(ContentCacheTest, RemoveNodeTakesEveryVersionOfThatNode) {
  add("a", "n1", "v1", 1, kStart);
  add("b", "n1", "v9", 1, kStart);
  add("c", "n2", "v2", 1, kStart);
  cache_->remove_node("n1");
  EXPECT_EQ(cache_->count(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "a.skc"));
  EXPECT_FALSE(fs::exists(dir_ / "b.skc"));
  EXPECT_TRUE(cache_->lookup("n2", "v2"));
  cache_->remove_node("unknown");
  EXPECT_EQ(cache_->count(), 1u);
}

TEST_F(ContentCacheTest, PurgeTakesTransformedEntriesAtOrPastTheirTimeToLive) {
  add("old", "n1", "v1", 1, kStart, true);
  add("young", "n2", "v2", 1, kStart + 1, true);
  add("plain", "n3", "v3", 1, kStart - 5000, false);
  now_ = kStart + 600;
  EXPECT_EQ(cache_->purge_transformed(600), 1u);
  EXPECT_EQ(ids(), (std::set<std::string>{"young", "plain"}));
  EXPECT_EQ(cache_->purge_transformed(std::numeric_limits<std::uint64_t>::max()), 0u);
}

TEST_F(ContentCacheTest, ClearRemovesCacheFilesOnlyAndKeepsTheIndex) {
  add("a", "n1", "v1", 1, kStart);
  for (const char* name : {"orphan.skc", "b.skc.part", "notes.txt", ".skc", "skc"})
    std::ofstream(dir_ / name) << "x";
  fs::create_directory(dir_ / "folder.skc");
  auto removed = cache_->clear();
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 3u);  // a.skc, orphan.skc, b.skc.part
  EXPECT_EQ(cache_->count(), 0u);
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
  EXPECT_FALSE(cache_->lookup("n1", "v1"));

  struct Case {
    bool cipher;
    bool grace;
    std::int64_t until;
    bool locked;
  };
  const Case cases[] = {
      {true, false, 0, false},           {true, true, kStart, false},
      {true, true, kStart - 1, true},    {true, true, kStart + 100, false},
      {false, true, kStart + 100, true},
  };
  now_ = kStart;
  for (const auto& c : cases) {
    cache_->set_key(c.cipher ? std::optional(cipher_of('k')) : std::nullopt, c.grace, c.until);
    EXPECT_EQ(cache_->is_locked(), c.locked) << c.cipher << c.grace << c.until;
    EXPECT_EQ(cache_->lookup("n1", "v1").has_value(), !c.locked);
  }
}

TEST_F(ContentCacheTest, ChunkCipherNeedsAKeyAndTheSameChunkIdentity) {
  const std::string prefix = "8bytes!!";
  auto sealed = cache_->encrypt_chunk(prefix, 7, "v1", "content");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 7u + 16u);
  EXPECT_EQ(cache_->decrypt_chunk(prefix, 7, "v1", *sealed).value(), "content");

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
  for (auto locked : {cache_->encrypt_chunk(prefix, 0, "v1", "x"),
                      cache_->decrypt_chunk(prefix, 7, "v1", *sealed)}) {
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind(), ErrorKind::message);
    EXPECT_EQ(locked.error().text(), "кеш закрыт до связи с сервером");
  }
}

}  // namespace
}  // namespace sk::cache
