#include "cache/content_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "base/sqlite.h"
#include "base/time.h"

namespace sk::cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSchema = R"(PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS entries(
  id TEXT PRIMARY KEY,
  node_id TEXT NOT NULL,
  version_id TEXT NOT NULL,
  etag TEXT NOT NULL,
  size INTEGER NOT NULL,
  transformed INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  last_used INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS entries_node ON entries(node_id);)";

constexpr std::string_view kSelectEntry =
    "SELECT id, etag, size, transformed FROM entries WHERE node_id=?1 AND version_id=?2";
constexpr std::string_view kTouch = "UPDATE entries SET last_used=?1 WHERE id=?2";
constexpr std::string_view kDeleteVersion =
    "DELETE FROM entries WHERE node_id=?1 AND version_id=?2";
constexpr std::string_view kInsert =
    "INSERT INTO entries(id,node_id,version_id,etag,size,transformed,created_at,last_used) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?7)";
constexpr std::string_view kLeastRecent =
    "SELECT id FROM entries ORDER BY last_used ASC, created_at ASC LIMIT 1";
constexpr std::string_view kUsage = "SELECT COALESCE(SUM(size),0) FROM entries";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM entries";
constexpr std::string_view kNodeIds = "SELECT id FROM entries WHERE node_id=?1";
constexpr std::string_view kTransformedIds =
    "SELECT id FROM entries WHERE transformed=1 AND created_at <= ?1";
constexpr std::string_view kDeleteId = "DELETE FROM entries WHERE id=?1";
constexpr std::string_view kDeleteAll = "DELETE FROM entries";

constexpr std::string_view kEncryptFailed = "шифрование блока кеша не удалось";
constexpr std::string_view kDecryptFailed = "блок кеша не расшифровался: кеш повреждён";

Error index_error(const sqlite::Failure& f) {
  return Error::message(fmt::format("индекс кеша: {}", f.message));
}

std::array<char, crypto::AesGcm::nonce_size> chunk_nonce(std::string_view prefix,
                                                         std::uint32_t index) {
  std::array<char, crypto::AesGcm::nonce_size> nonce{};
  const std::size_t n = std::min<std::size_t>(prefix.size(), 8);
  std::copy_n(prefix.begin(), n, nonce.begin());
  for (int i = 0; i < 4; ++i) nonce[8 + i] = static_cast<char>((index >> (24 - 8 * i)) & 0xff);
  return nonce;
}

// "x.skc" and "x.part" are ours to remove; a leading dot alone is no stem.
bool is_cache_file(const std::string& name) {
  if (name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot);
  return ext == ".skc" || ext == ".part";
}

}  // namespace

std::int64_t unix_now() {
  return utc_now().seconds;
}

Result<std::shared_ptr<ContentCache>> ContentCache::finish_open(
    fs::path dir, std::optional<crypto::AesGcm> cipher, bool grace, std::int64_t grace_until,
    std::uint64_t limit, Clock clock) {
  auto db = sqlite::Connection::open((dir / "index.sqlite").string());
  if (!db) return unexpected(index_error(db.error()));
  if (auto schema = (*db)->execute(std::string(kSchema)); !schema)
    return unexpected(index_error(schema.error()));
  std::shared_ptr<ContentCache> cache(
      new ContentCache(std::move(dir), std::move(*db), std::move(clock)));
  cache->set_key(std::move(cipher), grace, grace_until);
  cache->set_limit(limit);
  return cache;
}

ContentCache::ContentCache(fs::path dir, std::unique_ptr<sqlite::Connection> db, Clock clock)
    : dir_(std::move(dir)),
      clock_(clock ? std::move(clock) : Clock(unix_now)),
      db_(std::move(db)) {}

ContentCache::~ContentCache() = default;

fs::path ContentCache::path_of(std::string_view id) const {
  return dir_ / fmt::format("{}.skc", id);
}

std::int64_t ContentCache::now() const {
  return clock_();
}

// --- index

std::optional<CacheEntry> ContentCache::lookup(std::string_view node_id,
                                               std::string_view version_id) {
  if (is_locked()) return std::nullopt;
  std::lock_guard lock(db_mu_);
  CacheEntry entry;
  {
    auto select = db_->prepare(kSelectEntry);
    if (!select) return std::nullopt;
    select->bind(1, node_id).bind(2, version_id);
    auto row = select->step();
    if (!row || !*row) return std::nullopt;
    entry.id = select->column_text(0);
    entry.etag = select->column_text(1);
    entry.size = static_cast<std::uint64_t>(select->column_int(2));
    entry.transformed = select->column_int(3) != 0;
  }
  if (auto touch = db_->prepare(kTouch)) touch->bind(1, now()).bind(2, entry.id).run();
  entry.node_id = node_id;
  entry.version_id = version_id;
  entry.path = path_of(entry.id);
  std::error_code ec;
  const auto status = fs::status(entry.path, ec);
  if (ec || !fs::exists(status)) {
    if (auto drop = db_->prepare(kDeleteId)) drop->bind(1, entry.id).run();
    return std::nullopt;
  }
  return entry;
}

Result<Ok> ContentCache::register_entry(const NewEntry& entry) {
  std::lock_guard lock(db_mu_);
  {
    auto drop = db_->prepare(kDeleteVersion);
    if (!drop) return unexpected(index_error(drop.error()));
    auto done = drop->bind(1, entry.node_id).bind(2, entry.version_id).run();
    if (!done) return unexpected(index_error(done.error()));
  }
  auto insert = db_->prepare(kInsert);
  if (!insert) return unexpected(index_error(insert.error()));
  insert->bind(1, entry.id)
      .bind(2, entry.node_id)
      .bind(3, entry.version_id)
      .bind(4, entry.etag)
      .bind(5, static_cast<std::int64_t>(entry.size))
      .bind(6, std::int64_t{entry.transformed ? 1 : 0})
      .bind(7, now());
  auto done = insert->run();
  if (!done) return unexpected(index_error(done.error()));
  return Ok{};
}

std::optional<std::string> ContentCache::least_recently_used() {
  std::lock_guard lock(db_mu_);
  auto select = db_->prepare(kLeastRecent);
  if (!select) return std::nullopt;
  auto row = select->step();
  if (!row || !*row) return std::nullopt;
  return select->column_text(0);
}

std::uint64_t ContentCache::evict() {
  std::uint64_t removed = 0;
  while (limit() < usage()) {
    auto id = least_recently_used();
    if (!id) break;
    delete_entry(*id);
    ++removed;
  }
  return removed;
}

std::uint64_t ContentCache::usage() {
  std::lock_guard lock(db_mu_);
  auto select = db_->prepare(kUsage);
  if (!select) return 0;
  auto row = select->step();
  if (!row || !*row) return 0;
  return static_cast<std::uint64_t>(select->column_int(0));
}

std::uint64_t ContentCache::count() {
  std::lock_guard lock(db_mu_);
  auto select = db_->prepare(kCount);
  if (!select) return 0;
  auto row = select->step();
  if (!row || !*row) return 0;
  return static_cast<std::uint64_t>(select->column_int(0));
}

Result<std::uint64_t> ContentCache::clear() {
  {
    std::lock_guard lock(db_mu_);
    auto drop = db_->prepare(kDeleteAll);
    if (!drop) return unexpected(index_error(drop.error()));
    auto done = drop->run();
    if (!done) return unexpected(index_error(done.error()));
  }
  std::uint64_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return removed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::error_code kind;
    if (!is_cache_file(path.filename().string()) || it->is_directory(kind)) continue;
    std::error_code rm;
    if (fs::remove(path, rm) && !rm) ++removed;
  }
  return removed;
}

std::vector<std::string> ContentCache::collect_ids(std::string_view sql, std::int64_t param) {
  std::vector<std::string> ids;
  std::lock_guard lock(db_mu_);
  auto select = db_->prepare(sql);
  if (!select) return ids;
  select->bind(1, param);
  for (auto row = select->step(); row && *row; row = select->step())
    ids.push_back(select->column_text(0));
  return ids;
}

std::vector<std::string> ContentCache::collect_ids(std::string_view sql, std::string_view param) {
  std::vector<std::string> ids;
  std::lock_guard lock(db_mu_);
  auto select = db_->prepare(sql);
  if (!select) return ids;
  select->bind(1, param);
  for (auto row = select->step(); row && *row; row = select->step())
    ids.push_back(select->column_text(0));
  return ids;
}

void ContentCache::remove_node(std::string_view node_id) {
  for (const auto& id : collect_ids(kNodeIds, node_id)) delete_entry(id);
}

std::uint64_t ContentCache::purge_transformed(std::uint64_t ttl) {
  // Saturating: a TTL beyond the clock's range selects nothing rather than wrapping.
  std::int64_t cutoff = 0;
  if (ttl > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      __builtin_sub_overflow(now(), static_cast<std::int64_t>(ttl), &cutoff))
    cutoff = std::numeric_limits<std::int64_t>::min();
  const auto ids = collect_ids(kTransformedIds, cutoff);
  for (const auto& id : ids) delete_entry(id);
  return ids.size();
}

void ContentCache::delete_entry(std::string_view id) {
  std::error_code ec;
  fs::remove(path_of(id), ec);
  std::lock_guard lock(db_mu_);
  if (auto drop = db_->prepare(kDeleteId)) drop->bind(1, id).run();
}

// --- key

bool ContentCache::is_locked() const {
  std::shared_lock lock(cipher_mu_);
  if (!cipher_) return true;
  if (!grace_.load()) return false;
  return now() > grace_until_.load();
}

void ContentCache::set_key(std::optional<crypto::AesGcm> cipher, bool grace,
                           std::int64_t grace_until) {
  std::unique_lock lock(cipher_mu_);
  cipher_ = std::move(cipher);
  grace_.store(grace);
  grace_until_.store(grace_until);
}

Result<Ok> ContentCache::encrypt_chunk_into(std::string_view prefix, std::uint32_t index,
                                            std::string_view version_id, std::string_view plaintext,
                                            std::span<char> out) const {
  std::shared_lock lock(cipher_mu_);
  if (!cipher_) return unexpected(Error::message(std::string(kLockedText)));
  const auto nonce = chunk_nonce(prefix, index);
  if (!cipher_->seal_into({nonce.data(), nonce.size()}, version_id, plaintext, out))
    return unexpected(Error::message(std::string(kEncryptFailed)));
  return Ok{};
}

Result<std::string> ContentCache::encrypt_chunk(std::string_view prefix, std::uint32_t index,
                                                std::string_view version_id,
                                                std::string_view plaintext) const {
  std::string out(plaintext.size() + crypto::AesGcm::tag_size, '\0');
  auto sealed = encrypt_chunk_into(prefix, index, version_id, plaintext, out);
  if (!sealed) return unexpected(std::move(sealed.error()));
  return out;
}

Result<Ok> ContentCache::decrypt_chunk_into(std::string_view prefix, std::uint32_t index,
                                            std::string_view version_id, std::string_view sealed,
                                            std::span<char> out) const {
  std::shared_lock lock(cipher_mu_);
  if (!cipher_) return unexpected(Error::message(std::string(kLockedText)));
  const auto nonce = chunk_nonce(prefix, index);
  if (!cipher_->open_into({nonce.data(), nonce.size()}, version_id, sealed, out))
    return unexpected(Error::checksum(std::string(kDecryptFailed)));
  return Ok{};
}

Result<std::string> ContentCache::decrypt_chunk(std::string_view prefix, std::uint32_t index,
                                                std::string_view version_id,
                                                std::string_view sealed) const {
  if (sealed.size() < crypto::AesGcm::tag_size)
    return unexpected(Error::checksum(std::string(kDecryptFailed)));
  std::string out(sealed.size() - crypto::AesGcm::tag_size, '\0');
  auto opened = decrypt_chunk_into(prefix, index, version_id, sealed, out);
  if (!opened) return unexpected(std::move(opened.error()));
  return out;
}

}  // namespace sk::cache
