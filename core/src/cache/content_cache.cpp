/*
 * Keeps the encrypted cache files on disk in step with an SQLite index of them, and seals and
 * opens their chunks. Index calls wrap their work in a job that on_index runs on one strand, so
 * jobs share the single connection one at a time. Chunk encryption and decryption bypass the
 * strand and run on the caller's thread under a shared lock on the cipher, which set_key takes
 * exclusively. A generation counter joins the two sides: a new key or a clear raises it, and a
 * registration carrying an older number is refused. finish_open creates the schema and installs
 * key and limit before handing out the cache.
 */
#include "cache/content_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <mutex>

#include <boost/asio/strand.hpp>

#include "base/sqlite.h"
#include "base/time.h"

namespace sk::cache {

namespace fs = std::filesystem;

namespace {

// Runs at each open, hence the IF NOT EXISTS clauses. Only id is unique here: that a node and
// version pair has a single row is kept by register_now, which deletes before it inserts. The size
// column holds plaintext bytes, so the totals used for the limit leave out the chunk tags.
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
// Parameter 7 fills both created_at and last_used, so a new entry starts as the most recently used
// one.
constexpr std::string_view kInsert =
    "INSERT INTO entries(id,node_id,version_id,etag,size,transformed,created_at,last_used) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?7)";
// last_used is in whole seconds, so ties are ordinary; among them the entry registered first goes
// first.
constexpr std::string_view kLeastRecent =
    "SELECT id FROM entries ORDER BY last_used ASC, created_at ASC LIMIT 1";
constexpr std::string_view kLeastRecentBut =
    "SELECT id FROM entries WHERE id<>?1 ORDER BY last_used ASC, created_at ASC LIMIT 1";
// SUM over no rows is NULL; COALESCE turns an empty index into 0.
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

// What tells two data keys apart without keeping the key: the tag of an empty message under a
// fixed nonce. A chunk could only share that nonce if its file drew an all-zero prefix.
std::string key_check(const crypto::AesGcm& cipher) {
  static constexpr std::array<char, crypto::AesGcm::nonce_size> nonce{};
  return cipher.seal({nonce.data(), nonce.size()}, "sk-cache-key-check", "").value_or("");
}

// Builds the nonce from up to 8 prefix bytes followed by the chunk index in big-endian order.
// Index 258 (0x00000102) puts 0, 0, 1, 2 into bytes 8 to 11. A longer prefix is cut and a shorter
// one leaves zeros behind it. GCM must not see the same nonce twice under one key, so two files
// may not share a prefix; within a file the index keeps chunks apart.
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
  // Only the last dot counts: "a.b.part" matches and ".skc" does not. "index.sqlite" and SQLite's
  // "index.sqlite-wal" beside it have other endings, so clear_now leaves the open database in
  // place.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot);
  return ext == ".skc" || ext == ".part";
}

}  // namespace

std::int64_t unix_now() {
  return utc_now().seconds;
}

Task<Result<std::shared_ptr<ContentCache>>> ContentCache::finish_open(
    fs::path dir, boost::asio::any_io_executor blocking, std::optional<crypto::AesGcm> cipher,
    bool grace, std::int64_t grace_until, std::uint64_t limit, Clock clock, sqlite::Options index) {
  using Opened = Result<std::unique_ptr<sqlite::Connection>>;
  // Takes its own copy of dir, because the original is moved into the cache further down. Opening
  // and the schema script both touch the disk, so they share one job on the pool.
  std::function<Opened()> job = [dir, index = std::move(index)]() mutable -> Opened {
    auto db = sqlite::Connection::open((dir / "index.sqlite").string(), std::move(index));
    if (!db) return unexpected(index_error(db.error()));
    if (auto schema = (*db)->execute(std::string(kSchema)); !schema)
      return unexpected(index_error(schema.error()));
    return std::move(*db);
  };
  auto opening = run_blocking(blocking, std::move(job));
  auto db = co_await std::move(opening);
  if (!db) co_return unexpected(std::move(db.error()));
  std::shared_ptr<ContentCache> cache(
      new ContentCache(std::move(dir), std::move(blocking), std::move(*db), std::move(clock)));
  // Done before the pointer is returned, so no caller meets the cache without its key and limit. A
  // first cipher already moves the generation from 0 to 1.
  cache->set_key(std::move(cipher), grace, grace_until);
  cache->set_limit(limit);
  co_return cache;
}

// The strand is made from the member blocking_, not from the parameter, which has been moved from
// by then. This relies on blocking_ being declared before index_ in the class.
ContentCache::ContentCache(fs::path dir, boost::asio::any_io_executor blocking,
                           std::unique_ptr<sqlite::Connection> db, Clock clock)
    : dir_(std::move(dir)),
      clock_(clock ? std::move(clock) : Clock(unix_now)),
      blocking_(std::move(blocking)),
      index_(boost::asio::make_strand(blocking_)),
      db_(std::move(db)) {}

ContentCache::~ContentCache() = default;

fs::path ContentCache::path_of(std::string_view id) const {
  return dir_ / fmt::format("{}.skc", id);
}

std::int64_t ContentCache::now() const {
  return clock_();
}

template <class T>
Task<T> ContentCache::on_index(std::function<T(ContentCache&)> job) {
  // The job owns a reference to the cache, so the connection outlives work still queued after the
  // last caller has let go. shared_from_this needs the cache to be held by a shared_ptr already,
  // as finish_open arranges.
  std::function<T()> bound = [self = shared_from_this(), job = std::move(job)] {
    return job(*self);
  };
  auto done = run_blocking(index_, std::move(bound));
  co_return co_await std::move(done);
}

// --- index

Task<std::optional<CacheEntry>> ContentCache::lookup(std::string node_id, std::string version_id) {
  // Checked before queueing, so a locked cache costs no visit to the strand. The key can still
  // change before the job runs or after a hit; decrypt_chunk_into therefore checks for a cipher
  // itself.
  if (is_locked()) co_return std::nullopt;
  std::function<std::optional<CacheEntry>(ContentCache&)> job =
      [node_id = std::move(node_id), version_id = std::move(version_id)](ContentCache& c) {
        return c.lookup_now(node_id, version_id);
      };
  auto done = on_index(std::move(job));
  co_return co_await std::move(done);
}

std::optional<CacheEntry> ContentCache::lookup_now(const std::string& node_id,
                                                   const std::string& version_id) {
  CacheEntry entry;
  {
    // The block ends the select before the same connection goes on to write.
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
  // A failed touch is ignored: the entry only keeps its older place in the eviction order, and the
  // lookup still counts as a hit.
  if (auto touch = db_->prepare(kTouch)) (void)touch->bind(1, now()).bind(2, entry.id).run();
  entry.node_id = node_id;
  entry.version_id = version_id;
  entry.path = path_of(entry.id);
  std::error_code ec;
  const auto status = fs::status(entry.path, ec);
  if (ec || !fs::exists(status)) {
    if (auto drop = db_->prepare(kDeleteId)) (void)drop->bind(1, entry.id).run();
    return std::nullopt;
  }
  return entry;
}

Task<Result<Ok>> ContentCache::register_entry(NewEntry entry,
                                              std::optional<std::uint64_t> generation) {
  std::function<Result<Ok>(ContentCache&)> job = [entry = std::move(entry),
                                                  generation](ContentCache& c) {
    return c.register_now(entry, generation);
  };
  auto done = on_index(std::move(job));
  co_return co_await std::move(done);
}

Result<Ok> ContentCache::register_now(const NewEntry& entry,
                                      std::optional<std::uint64_t> generation) {
  // The old row goes only if the new one comes.
  auto txn = sqlite::Transaction::begin(*db_);
  if (!txn) return unexpected(index_error(txn.error()));
  {
    // Both statements stay uncommitted until the generation check below. An early return leaves
    // the transaction without its commit, so the previous row survives a failed insert.
    auto drop = db_->prepare(kDeleteVersion);
    if (!drop) return unexpected(index_error(drop.error()));
    auto done = drop->bind(1, entry.node_id).bind(2, entry.version_id).run();
    if (!done) return unexpected(index_error(done.error()));
  }
  {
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
  }
  // Checked and committed under the cipher lock, so no new key comes in between; clear() bumps
  // the generation on this strand.
  std::shared_lock lock(cipher_mu_);
  // A writer that began in generation 3 and arrives after a clear has made it 4 is refused here.
  // Without a generation the check is skipped.
  if (generation && *generation != generation_.load())
    return unexpected(Error::message(std::string(kStaleText)));
  auto committed = txn->commit();
  if (!committed) return unexpected(index_error(committed.error()));
  return Ok{};
}

Task<Result<std::uint64_t>> ContentCache::evict(std::optional<std::string> keep) {
  std::function<Result<std::uint64_t>(ContentCache&)> job =
      [keep = std::move(keep)](ContentCache& c) { return c.evict_now(keep); };
  auto done = on_index(std::move(job));
  co_return co_await std::move(done);
}

// Evicts one entry per round and sums again, so a limit changed meanwhile counts from the next
// round. With limit 100 and 130 bytes used, removing the oldest entry of 20 leaves 110, and
// removing the next of 30 leaves 80, which ends the loop after two. It also ends when nothing but
// the kept entry is left, even if that one alone exceeds the limit.
Result<std::uint64_t> ContentCache::evict_now(const std::optional<std::string>& keep) {
  std::uint64_t removed = 0;
  for (;;) {
    auto used = usage_now();
    if (!used) return unexpected(index_error(used.error()));
    if (limit() >= *used) return removed;
    auto id = least_recently_used(keep);
    if (!id) return unexpected(index_error(id.error()));
    if (!*id) return removed;
    // A failed removal would bring the same entry back at once.
    auto gone = delete_now(**id);
    if (!gone) return unexpected(std::move(gone.error()));
    if (*gone) ++removed;
  }
}

sqlite::Outcome<std::uint64_t> ContentCache::usage_now() {
  auto select = db_->prepare(kUsage);
  if (!select) return unexpected(std::move(select.error()));
  auto row = select->step();
  if (!row) return unexpected(std::move(row.error()));
  return *row ? static_cast<std::uint64_t>(select->column_int(0)) : 0;
}

// An empty optional means that no candidate is left, which evict_now treats as a normal end and
// not as an error.
sqlite::Outcome<std::optional<std::string>> ContentCache::least_recently_used(
    const std::optional<std::string>& keep) {
  auto select = db_->prepare(keep ? kLeastRecentBut : kLeastRecent);
  if (!select) return unexpected(std::move(select.error()));
  if (keep) select->bind(1, *keep);
  auto row = select->step();
  if (!row) return unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return std::optional(select->column_text(0));
}

Task<Result<Ok>> ContentCache::delete_entry(std::string id) {
  std::function<Result<Ok>(ContentCache&)> job = [id = std::move(id)](ContentCache& c) {
    auto gone = c.delete_now(id);
    return gone ? Result<Ok>(Ok{}) : Result<Ok>(unexpected(std::move(gone.error())));
  };
  auto done = on_index(std::move(job));
  co_return co_await std::move(done);
}

// The order is row, file, commit. If the file cannot be removed, the return skips the commit and
// the row stays. If the commit itself fails, the row is left without a file, and the next lookup
// of it drops it.
Result<bool> ContentCache::delete_now(const std::string& id) {
  // The row goes only with its file; a file that is already gone is no obstacle.
  auto txn = sqlite::Transaction::begin(*db_);
  if (!txn) return unexpected(index_error(txn.error()));
  bool had_row = false;
  {
    auto drop = db_->prepare(kDeleteId);
    if (!drop) return unexpected(index_error(drop.error()));
    auto done = drop->bind(1, id).run();
    if (!done) return unexpected(index_error(done.error()));
    // Read straight after the delete, since it reports on the connection's latest change.
    had_row = db_->changes() > 0;
  }
  std::error_code ec;
  // Removing a file that does not exist sets no error code, so a row whose file is already gone
  // can still be deleted.
  fs::remove(path_of(id), ec);
  if (ec) return unexpected(Error::io(ec));
  auto committed = txn->commit();
  if (!committed) return unexpected(index_error(committed.error()));
  return had_row;
}

Task<std::uint64_t> ContentCache::usage() {
  auto reading = totals();
  const auto read = co_await std::move(reading);
  co_return read.bytes;
}

Task<std::uint64_t> ContentCache::count() {
  auto reading = totals();
  const auto read = co_await std::move(reading);
  co_return read.files;
}

Task<ContentCache::Totals> ContentCache::totals() {
  // One job reads both numbers, so no registration or eviction on the strand can fall between
  // them.
  std::function<Totals(ContentCache&)> job = [](ContentCache& c) {
    Totals out;
    if (auto used = c.usage_now()) out.bytes = *used;
    auto select = c.db_->prepare(kCount);
    if (!select) return out;
    auto row = select->step();
    if (row && *row) out.files = static_cast<std::uint64_t>(select->column_int(0));
    return out;
  };
  auto done = on_index(std::move(job));
  co_return co_await std::move(done);
}

Task<Result<std::uint64_t>> ContentCache::clear() {
  std::function<Result<std::uint64_t>(ContentCache&)> job = [](ContentCache& c) {
    return c.clear_now();
  };
  auto done = on_index(std::move(job));
  co_return co_await std::move(done);
}

// Rows go first: if that fails, neither the generation nor a file has been touched. Once the index
// is empty, a file that resists removal is merely left over and can no longer be found by lookup.
// Files are matched by name and not by row, which also catches those of replaced versions and
// unfinished writes.
Result<std::uint64_t> ContentCache::clear_now() {
  {
    auto drop = db_->prepare(kDeleteAll);
    if (!drop) return unexpected(index_error(drop.error()));
    auto done = drop->run();
    if (!done) return unexpected(index_error(done.error()));
  }
  // Writers that have not registered yet would bring back what this removes.
  generation_.fetch_add(1);
  std::uint64_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  // The index is already empty here, so an unreadable folder gives 0 files removed and not an
  // error.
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

// Collects the ids first, so the select has ended before delete_now opens its transaction on the
// same connection. An error midway gives the ids read so far. The overloads differ only in whether
// the parameter is bound as a number or as text.
std::vector<std::string> ContentCache::collect_ids(std::string_view sql, std::int64_t param) {
  std::vector<std::string> ids;
  auto select = db_->prepare(sql);
  if (!select) return ids;
  select->bind(1, param);
  for (auto row = select->step(); row && *row; row = select->step())
    ids.push_back(select->column_text(0));
  return ids;
}

std::vector<std::string> ContentCache::collect_ids(std::string_view sql, std::string_view param) {
  std::vector<std::string> ids;
  auto select = db_->prepare(sql);
  if (!select) return ids;
  select->bind(1, param);
  for (auto row = select->step(); row && *row; row = select->step())
    ids.push_back(select->column_text(0));
  return ids;
}

Task<void> ContentCache::remove_node(std::string node_id) {
  std::function<Ok(ContentCache&)> job = [node_id = std::move(node_id)](ContentCache& c) {
    // Each entry is deleted in a transaction of its own, so one that fails does not hold back the
    // others.
    for (const auto& id : c.collect_ids(kNodeIds, node_id)) (void)c.delete_now(id);
    return Ok{};
  };
  auto done = on_index(std::move(job));
  co_await std::move(done);
}

Task<std::uint64_t> ContentCache::purge_transformed(std::uint64_t ttl) {
  std::function<std::uint64_t(ContentCache&)> job = [ttl](ContentCache& c) -> std::uint64_t {
    // Saturating: a TTL beyond the clock's range selects nothing rather than wrapping.
    std::int64_t cutoff = 0;
    // At time 1000 a ttl of 300 gives cutoff 700, and an entry created at 700 is still selected.
    // The first test guards the cast: a ttl above the signed maximum would turn negative.
    if (ttl > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        __builtin_sub_overflow(c.now(), static_cast<std::int64_t>(ttl), &cutoff))
      cutoff = std::numeric_limits<std::int64_t>::min();
    const auto ids = c.collect_ids(kTransformedIds, cutoff);
    for (const auto& id : ids) (void)c.delete_now(id);
    return ids.size();
  };
  auto done = on_index(std::move(job));
  co_return co_await std::move(done);
}

// --- key

bool ContentCache::is_locked() const {
  // Taken so that cipher, grace flag and deadline are read as one set; set_key writes all three
  // under the exclusive lock.
  std::shared_lock lock(cipher_mu_);
  if (!cipher_) return true;
  if (!grace_.load()) return false;
  // The deadline second itself still counts as open: with a deadline of 500 the cache is usable at
  // 500 and locked at 501.
  return now() > grace_until_.load();
}

// Clearing the cipher leaves key_check_ alone, so locking and then returning with the same key
// keeps the generation and writers in progress can still register. Going from key A to B and back
// to A raises it twice, because only the last key is remembered. The check is computed before the
// lock to keep the exclusive section short.
void ContentCache::set_key(std::optional<crypto::AesGcm> cipher, bool grace,
                           std::int64_t grace_until) {
  std::optional<std::string> check;
  if (cipher) check = key_check(*cipher);
  std::unique_lock lock(cipher_mu_);
  if (check && check != key_check_) {
    key_check_ = std::move(check);
    generation_.fetch_add(1);
  }
  cipher_ = std::move(cipher);
  grace_.store(grace);
  grace_until_.store(grace_until);
}

std::uint64_t ContentCache::generation() const {
  return generation_.load();
}

// The version id goes in as associated data: it is not stored in the output, but decryption fails
// unless the same id, prefix and index are given again. That stops a chunk from being read as part
// of another version or at another position. The shared lock lets chunks run in parallel while
// set_key waits for them.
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
  // The tag adds 16 bytes: a full chunk of 1048576 bytes becomes 1048592.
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
  // A wrong key, version id, prefix or index and altered bytes all end here alike; GCM does not
  // tell them apart.
  if (!cipher_->open_into({nonce.data(), nonce.size()}, version_id, sealed, out))
    return unexpected(Error::checksum(std::string(kDecryptFailed)));
  return Ok{};
}

Result<std::string> ContentCache::decrypt_chunk(std::string_view prefix, std::uint32_t index,
                                                std::string_view version_id,
                                                std::string_view sealed) const {
  // Must come before the subtraction, which is unsigned: 10 bytes minus 16 would wrap to a huge
  // size. Exactly 16 bytes is valid and opens to an empty chunk.
  if (sealed.size() < crypto::AesGcm::tag_size)
    return unexpected(Error::checksum(std::string(kDecryptFailed)));
  std::string out(sealed.size() - crypto::AesGcm::tag_size, '\0');
  auto opened = decrypt_chunk_into(prefix, index, version_id, sealed, out);
  if (!opened) return unexpected(std::move(opened.error()));
  return out;
}

}  // namespace sk::cache
