#include "cache/cache_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <vector>

#include "fixture.h"
#include "support/runtime.h"

namespace sk::cache {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t MiB = kChunkSize;

std::string content_of(std::uint64_t size) {
  std::string s(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class CacheFileTest : public test::CacheFixture {
 protected:
  void SetUp() override {
    CacheFixture::SetUp();
    cache_ = open(cipher_of('k'), std::numeric_limits<std::uint64_t>::max());
  }

  Task<Result<CacheEntry>> write_task(std::string content, std::size_t piece, std::string node,
                                      std::string version) {
    auto writer = co_await CacheWriter::create(cache_, rt_.pool.get_executor(), std::move(node),
                                               std::move(version), "etag-1");
    if (!writer) co_return unexpected(std::move(writer.error()));
    for (std::size_t at = 0; at < content.size(); at += piece) {
      auto part = std::string_view(content).substr(at, piece);
      auto written = co_await (*writer)->write(part);
      if (!written) co_return unexpected(std::move(written.error()));
    }
    co_return co_await (*writer)->finish();
  }

  CacheEntry write(const std::string& content, std::size_t piece = 100'003,
                   const std::string& node = "n1", const std::string& version = "v1") {
    auto entry = rt_.run(write_task(content, piece, node, version));
    EXPECT_TRUE(entry) << entry.error().display();
    return entry ? *entry : CacheEntry{};
  }

  Result<std::string> read(const CacheEntry& entry, std::uint64_t offset, std::uint64_t length) {
    return rt_.run(read_cached_range(cache_, rt_.pool.get_executor(), entry, offset, length));
  }

  client::test::Runtime rt_;
  std::shared_ptr<ContentCache> cache_;
};

TEST_F(CacheFileTest, LayoutAndRoundTripAtChunkBoundaries) {
  struct Case {
    std::uint64_t size;
    std::uint64_t chunks;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {MiB, 1}, {MiB + 1, 2}, {2 * MiB, 2}, {3 * MiB - 5, 3}};
  for (const auto& c : cases) {
    const std::string content = content_of(c.size);
    const CacheEntry entry = write(content, 65'536 + 1, "n" + std::to_string(c.size));
    SCOPED_TRACE(c.size);
    EXPECT_EQ(entry.size, c.size);
    EXPECT_EQ(entry.path, dir_ / (entry.id + ".skc"));
    EXPECT_FALSE(fs::exists(dir_ / (entry.id + ".skc.part")));
    const std::string stored = file_bytes(entry.path);
    EXPECT_EQ(stored.size(), 12 + c.size + 16 * c.chunks);
    EXPECT_EQ(stored.substr(0, 4), "SKC1");

    auto found = cache_->lookup(entry.node_id, "v1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, entry.id);
    EXPECT_EQ(found->size, c.size);
    EXPECT_EQ(found->etag, "etag-1");
    auto whole = read(*found, 0, c.size + 10);
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_TRUE(*whole == content);
  }
  // The second chunk of 1 MiB + 1 holds one byte at 12 + 0x100010.
  const std::string content = content_of(MiB + 1);
  const auto stored = file_bytes(write(content, MiB + 1, "one-more").path);
  const std::string last = stored.substr(12 + 0x100010);
  EXPECT_EQ(last.size(), 17u);
  auto plain = cache_->decrypt_chunk(stored.substr(4, 8), 1, "v1", last);
  EXPECT_EQ(plain.value(), content.substr(MiB));
}

TEST_F(CacheFileTest, RangesAreExactAcrossChunksAndCutAtTheSize) {
  const std::uint64_t size = 3 * MiB - 5;
  const std::string content = content_of(size);
  const CacheEntry entry = write(content);
  struct Case {
    std::uint64_t offset, length;
  };
  const Case cases[] = {
      {0, 1},        {MiB - 1, 2}, {MiB - 5, MiB + 10}, {2 * MiB, MiB}, {size - 1, 100}, {size, 1},
      {size + 7, 1}, {12345, 0},   {0, size},           {MiB, MiB},     {17, 3 * MiB},
  };
  for (const auto& c : cases) {
    auto got = read(entry, c.offset, c.length);
    ASSERT_TRUE(got) << c.offset << "+" << c.length << ": " << got.error().display();
    const std::string want = c.offset >= size ? std::string() : content.substr(c.offset, c.length);
    EXPECT_TRUE(*got == want) << c.offset << "+" << c.length << " gave " << got->size();
  }
}

TEST_F(CacheFileTest, EmptyContentReadsEmptyWithoutTheFile) {
  const CacheEntry entry = write("");
  EXPECT_EQ(file_bytes(entry.path).size(), 12u);
  EXPECT_EQ(cache_->usage(), 0u);
  fs::remove(entry.path);
  EXPECT_EQ(read(entry, 0, 1).value(), "");
}

TEST_F(CacheFileTest, DamageIsDetectedAndNeverReturnedAsContent) {
  const std::string content = content_of(3 * MiB);
  const CacheEntry entry = write(content);
  const std::string pristine = file_bytes(entry.path);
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
  tampered[12 + 0x100010 + 500] ^= 0x01;
  std::ofstream(entry.path, std::ios::binary | std::ios::trunc) << tampered;
  expect_error(read(entry, MiB, 1), ErrorKind::checksum, corrupt, "inside");
  expect_error(read(entry, MiB - 1, 2), ErrorKind::checksum, corrupt, "across");
  EXPECT_TRUE(read(entry, 0, MiB).value() == content.substr(0, MiB));
  EXPECT_TRUE(read(entry, 2 * MiB, MiB).value() == content.substr(2 * MiB));

  // Another data key, and another version id.
  std::ofstream(entry.path, std::ios::binary | std::ios::trunc) << pristine;
  cache_->set_key(cipher_of('o'), false, 0);
  expect_error(read(entry, 0, 1), ErrorKind::checksum, corrupt, "other key");
  cache_->set_key(cipher_of('k'), false, 0);
  CacheEntry renamed = entry;
  renamed.version_id = "v2";
  expect_error(read(renamed, 0, 1), ErrorKind::checksum, corrupt, "other version");
  EXPECT_TRUE(read(entry, 0, 1));

  // A file cut short inside its last chunk.
  fs::resize_file(entry.path, pristine.size() - 1);
  expect_error(read(entry, 3 * MiB - 1, 1), ErrorKind::io, "", "truncated");
  EXPECT_TRUE(read(entry, 0, 1));

  // A foreign header fails before any decryption, even without a key.
  std::string foreign = pristine;
  foreign[0] = 'X';
  std::ofstream(entry.path, std::ios::binary | std::ios::trunc) << foreign;
  cache_->set_key(std::nullopt, false, 0);
  expect_error(read(entry, 0, 1), ErrorKind::checksum, "файл кеша не того формата", "header");

  fs::remove(entry.path);
  expect_error(read(entry, 0, 1), ErrorKind::io, "", "missing");
}

TEST_F(CacheFileTest, SameContentUnderTwoVersionsIsStoredDifferently) {
  const std::string content = content_of(1000);
  const CacheEntry a = write(content, 1000, "n1", "v1");
  const CacheEntry b = write(content, 1000, "n1", "v2");
  EXPECT_NE(file_bytes(a.path), file_bytes(b.path));
  EXPECT_EQ(read(a, 0, 1000).value(), content);
  EXPECT_EQ(read(b, 0, 1000).value(), content);
}

TEST_F(CacheFileTest, WriterNeedsAnOpenCacheAndRegistersThenEvicts) {
  cache_->set_key(cipher_of('k'), true, kStart - 1);
  auto locked = rt_.run(write_task("abc", 3, "n1", "v1"));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind(), ErrorKind::message);
  EXPECT_EQ(locked.error().text(), "кеш закрыт до связи с сервером");

  cache_->set_key(cipher_of('k'), false, 0);
  cache_->set_limit(1500);
  const CacheEntry first = write(content_of(1000), 1000, "n1", "v1");
  now_ += 1;
  const CacheEntry second = write(content_of(1000), 1000, "n2", "v1");
  EXPECT_FALSE(cache_->lookup("n1", "v1"));
  EXPECT_FALSE(fs::exists(first.path));
  EXPECT_TRUE(cache_->lookup("n2", "v1"));
  EXPECT_EQ(cache_->usage(), 1000u);
}

TEST_F(CacheFileTest, AFailedWriteLeavesItsPartFileForClear) {
  auto task = [this]() -> Task<Result<CacheEntry>> {
    auto writer = co_await CacheWriter::create(cache_, rt_.pool.get_executor(), "n1", "v1", "e");
    if (!writer) co_return unexpected(std::move(writer.error()));
    const std::string piece = content_of(MiB - 1);
    if (auto w = co_await (*writer)->write(piece); !w) co_return unexpected(std::move(w.error()));
    cache_->set_key(std::nullopt, false, 0);  // the key goes while the body is still arriving
    co_return co_await (*writer)->finish();
  };
  auto failed = rt_.run(task());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "кеш закрыт до связи с сервером");
  EXPECT_EQ(cache_->count(), 0u);
  int parts = 0;
  for (const auto& e : fs::directory_iterator(dir_))
    parts += e.path().string().ends_with(".skc.part") ? 1 : 0;
  EXPECT_EQ(parts, 1);
  EXPECT_EQ(cache_->clear().value(), 1u);
}

TEST_F(CacheFileTest, FileSystemFailuresAreIoErrors) {
  auto task = [this](bool remove_before_create) -> Task<Result<CacheEntry>> {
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
    auto failed = rt_.run(task(early));
    EXPECT_FALSE(fs::exists(dir_));
    ASSERT_FALSE(failed) << early;
    EXPECT_EQ(failed.error().kind(), ErrorKind::io) << early;
    EXPECT_EQ(failed.error().text(), "No such file or directory") << early;
  }
}

TEST_F(CacheFileTest, WritersAndReadersRunSideBySide) {
  constexpr int kWriters = 4;
  std::vector<std::optional<Result<CacheEntry>>> entries(kWriters);
  std::vector<std::future<void>> running;
  for (int i = 0; i < kWriters; ++i)
    running.push_back(rt_.start(client::test::Runtime::keep(
        write_task(content_of(2 * MiB + 1000 * i), 50'000 + i, "n" + std::to_string(i), "v1"),
        entries[i])));
  for (auto& r : running) r.get();
  std::vector<std::optional<Result<std::string>>> reads(kWriters);
  running.clear();
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_TRUE(*entries[i]) << entries[i]->error().display();
    running.push_back(rt_.start(client::test::Runtime::keep(
        read_cached_range(cache_, rt_.pool.get_executor(), **entries[i], 0, 3 * MiB), reads[i])));
  }
  for (auto& r : running) r.get();
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_TRUE(*reads[i]) << reads[i]->error().display();
    EXPECT_TRUE(**reads[i] == content_of(2 * MiB + 1000 * i)) << i;
  }
  EXPECT_EQ(cache_->count(), static_cast<std::uint64_t>(kWriters));
}

}  // namespace
}  // namespace sk::cache
