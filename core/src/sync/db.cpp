#include "sync/db.h"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <utility>

namespace sk::sync {

namespace fs = std::filesystem;

namespace {

// Run on every open: each statement leaves an existing file and its rows as they are.
constexpr std::string_view kSchema = R"(PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS entries(
  rel_path TEXT PRIMARY KEY, is_dir INTEGER NOT NULL, node_id TEXT NOT NULL,
  etag TEXT NOT NULL, version_id TEXT, size INTEGER NOT NULL,
  local_mtime_ns INTEGER NOT NULL, sha256 TEXT);
CREATE INDEX IF NOT EXISTS entries_node ON entries(node_id);
CREATE TABLE IF NOT EXISTS state(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS unverified(rel_path TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS one_sided(rel_path TEXT PRIMARY KEY, side INTEGER NOT NULL);)";

// With WAL, NORMAL keeps the file consistent after a crash and saves an fsync per commit; a power
// cut may undo the last commits, and the next cycle finds those items again on both sides.
constexpr std::string_view kSynchronous = "PRAGMA synchronous=NORMAL";

constexpr std::string_view kAll =
    "SELECT rel_path,is_dir,node_id,etag,version_id,size,local_mtime_ns,sha256 FROM entries "
    "ORDER BY rel_path";
constexpr std::string_view kBelow =
    "SELECT rel_path,is_dir,node_id,etag,version_id,size,local_mtime_ns,sha256 FROM entries "
    "WHERE rel_path>=?1||'/' AND rel_path<?1||'0' ORDER BY rel_path";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM entries";
constexpr std::string_view kFileCount = "SELECT COUNT(*) FROM entries WHERE is_dir=0";
constexpr std::string_view kUpsert =
    "INSERT INTO entries(rel_path,is_dir,node_id,etag,version_id,size,local_mtime_ns,sha256) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)\n"
    "ON CONFLICT(rel_path) DO UPDATE SET "
    "is_dir=excluded.is_dir,node_id=excluded.node_id,etag=excluded.etag,\n"
    "version_id=excluded.version_id,size=excluded.size,local_mtime_ns=excluded.local_mtime_ns,"
    "sha256=excluded.sha256";
// The row of ?1 and the rows below it. A range on the key instead of LIKE: names may hold "%",
// "_" and "\", and case matters; '0' is the byte after '/'.
constexpr std::string_view kRemove =
    "DELETE FROM entries WHERE rel_path=?1 OR (rel_path>=?1||'/' AND rel_path<?1||'0')";
// The same rows as kRemove take ?2 in place of their ?1 prefix. length and substr both count
// characters, so they agree on where the prefix ends.
constexpr std::string_view kRename =
    "UPDATE entries SET rel_path=?2||substr(rel_path,length(?1)+1) "
    "WHERE rel_path=?1 OR (rel_path>=?1||'/' AND rel_path<?1||'0')";
constexpr std::string_view kIntegrity = "PRAGMA integrity_check";
constexpr std::string_view kAnyMarked = "SELECT EXISTS(SELECT 1 FROM unverified)";
constexpr std::string_view kUnverified = "SELECT rel_path FROM unverified ORDER BY rel_path";
constexpr std::string_view kMarkAll =
    "INSERT OR IGNORE INTO unverified(rel_path) SELECT rel_path FROM entries";
constexpr std::string_view kUnmark = "DELETE FROM unverified WHERE rel_path=?1";
constexpr std::string_view kUnmarkTree =
    "DELETE FROM unverified WHERE rel_path=?1 OR (rel_path>=?1||'/' AND rel_path<?1||'0')";
// As kRename; a mark already at the target stands for the same row.
constexpr std::string_view kRenameMarks =
    "UPDATE OR REPLACE unverified SET rel_path=?2||substr(rel_path,length(?1)+1) "
    "WHERE rel_path=?1 OR (rel_path>=?1||'/' AND rel_path<?1||'0')";
// The identity in the folder's marker. Databases of earlier versions kept the folder's device and
// inode under 'root', which tell nothing of which folder it is: that key is dropped.
constexpr std::string_view kRoot = "SELECT value FROM state WHERE key='marker'";
constexpr std::string_view kSetRoot =
    "INSERT INTO state(key,value) VALUES('marker',?1) "
    "ON CONFLICT(key) DO UPDATE SET value=excluded.value";
constexpr std::string_view kForgetOldRoot = "DELETE FROM state WHERE key='root'";

constexpr std::string_view kOneSided = "SELECT rel_path,side FROM one_sided";
constexpr std::string_view kSetOneSided =
    "INSERT INTO one_sided(rel_path,side) VALUES(?1,?2) "
    "ON CONFLICT(rel_path) DO UPDATE SET side=excluded.side";
constexpr std::string_view kDropOneSided = "DELETE FROM one_sided WHERE rel_path=?1";

Error db_error(const sqlite::Failure& f) {
  return Error::message(fmt::format("база синхронизации: {}", f.message));
}

}  // namespace

Result<std::unique_ptr<SyncDb>> SyncDb::open(const fs::path& path, sqlite::Options options) {
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return unexpected(Error::io(ec));
  }
  auto db = sqlite::Connection::open(path.string(), std::move(options));
  if (!db) return unexpected(db_error(db.error()));
  if (auto schema = (*db)->execute(std::string(kSchema)); !schema)
    return unexpected(db_error(schema.error()));
  if (auto sync = (*db)->execute(std::string(kSynchronous)); !sync)
    return unexpected(db_error(sync.error()));
  auto opened = std::make_unique<SyncDb>(path, std::move(*db));
  // A file that cannot tell (a damaged one, say) still opens, for its integrity check; its marks
  // are then looked for at every use, and their reads fail as its other reads do.
  if (!opened->refresh_marked()) opened->marked_ = true;
  return opened;
}

Result<std::vector<SyncEntry>> SyncDb::all() {
  std::lock_guard lock(mu_);
  auto stmt = db_->prepare(kAll);
  if (!stmt) return unexpected(db_error(stmt.error()));
  return read_rows(*stmt);
}

Result<std::vector<SyncEntry>> SyncDb::below(std::string_view rel_path) {
  std::lock_guard lock(mu_);
  auto stmt = db_->prepare(kBelow);
  if (!stmt) return unexpected(db_error(stmt.error()));
  stmt->bind(1, rel_path);
  return read_rows(*stmt);
}

Result<std::vector<SyncEntry>> SyncDb::read_rows(sqlite::Statement& stmt) {
  std::vector<SyncEntry> rows;
  for (;;) {
    auto row = stmt.step();
    if (!row) return unexpected(db_error(row.error()));
    if (!*row) return rows;
    SyncEntry& e = rows.emplace_back();
    e.rel_path = stmt.column_text(0);
    e.is_dir = stmt.column_int(1) != 0;
    e.node_id = stmt.column_text(2);
    e.etag = stmt.column_text(3);
    if (!stmt.column_is_null(4)) e.version_id = stmt.column_text(4);
    e.size = static_cast<std::uint64_t>(stmt.column_int(5));
    e.local_mtime_ns = stmt.column_int(6);
    if (!stmt.column_is_null(7)) e.sha256 = stmt.column_text(7);
  }
}

namespace {

std::uint64_t count_of(sqlite::Connection& db, std::string_view query) {
  auto stmt = db.prepare(query);
  if (!stmt) return 0;
  auto row = stmt->step();
  if (!row || !*row) return 0;
  return static_cast<std::uint64_t>(stmt->column_int(0));
}

}  // namespace

std::uint64_t SyncDb::count() {
  std::lock_guard lock(mu_);
  return count_of(*db_, kCount);
}

std::uint64_t SyncDb::file_count() {
  std::lock_guard lock(mu_);
  return count_of(*db_, kFileCount);
}

Result<Ok> SyncDb::upsert(const SyncEntry& entry) {
  std::lock_guard lock(mu_);
  return put(entry);
}

Result<Ok> SyncDb::upsert_all(std::span<const SyncEntry> entries) {
  std::lock_guard lock(mu_);
  auto txn = sqlite::Transaction::begin(*db_);
  if (!txn) return unexpected(db_error(txn.error()));
  for (const SyncEntry& entry : entries)
    if (auto done = put(entry); !done) return done;
  if (auto done = txn->commit(); !done) return unexpected(db_error(done.error()));
  return Ok{};
}

Result<Ok> SyncDb::put(const SyncEntry& entry) {
  auto stmt = db_->prepare(kUpsert);
  if (!stmt) return unexpected(db_error(stmt.error()));
  stmt->bind(1, entry.rel_path)
      .bind(2, std::int64_t{entry.is_dir ? 1 : 0})
      .bind(3, entry.node_id)
      .bind(4, entry.etag);
  if (entry.version_id)
    stmt->bind(5, *entry.version_id);
  else
    stmt->bind_null(5);
  stmt->bind(6, static_cast<std::int64_t>(entry.size)).bind(7, entry.local_mtime_ns);
  if (entry.sha256)
    stmt->bind(8, *entry.sha256);
  else
    stmt->bind_null(8);
  if (auto done = stmt->run(); !done) return unexpected(db_error(done.error()));
  // The row now says what this client saw or wrote itself.
  return run_marks(kUnmark, entry.rel_path);
}

Result<Ok> SyncDb::remove(std::string_view rel_path) {
  std::lock_guard lock(mu_);
  auto stmt = db_->prepare(kRemove);
  if (!stmt) return unexpected(db_error(stmt.error()));
  if (auto done = stmt->bind(1, rel_path).run(); !done) return unexpected(db_error(done.error()));
  return run_marks(kUnmarkTree, rel_path);
}

Result<Ok> SyncDb::remove_keeping(std::string_view rel_path, std::span<const SyncEntry> kept) {
  std::lock_guard lock(mu_);
  auto txn = sqlite::Transaction::begin(*db_);
  if (!txn) return unexpected(db_error(txn.error()));
  auto stmt = db_->prepare(kRemove);
  if (!stmt) return unexpected(db_error(stmt.error()));
  if (auto done = stmt->bind(1, rel_path).run(); !done) return unexpected(db_error(done.error()));
  for (const SyncEntry& entry : kept)
    if (auto done = put(entry); !done) return done;
  if (auto done = txn->commit(); !done) return unexpected(db_error(done.error()));
  return Ok{};
}

Result<Ok> SyncDb::rename(std::string_view from, std::string_view to) {
  std::lock_guard lock(mu_);
  auto txn = sqlite::Transaction::begin(*db_);
  if (!txn) return unexpected(db_error(txn.error()));
  auto stmt = db_->prepare(kRename);
  if (!stmt) return unexpected(db_error(stmt.error()));
  if (auto done = stmt->bind(1, from).bind(2, to).run(); !done)
    return unexpected(db_error(done.error()));
  if (auto marks = run_marks(kRenameMarks, from, to); !marks) return marks;
  if (auto done = txn->commit(); !done) return unexpected(db_error(done.error()));
  return Ok{};
}

Result<Ok> SyncDb::run_marks(std::string_view sql, std::string_view first,
                             std::string_view second) {
  if (!marked_) return Ok{};
  auto stmt = db_->prepare(sql);
  if (!stmt) return unexpected(db_error(stmt.error()));
  stmt->bind(1, first);
  if (!second.empty()) stmt->bind(2, second);
  if (auto done = stmt->run(); !done) return unexpected(db_error(done.error()));
  return Ok{};
}

Result<Ok> SyncDb::refresh_marked() {
  auto stmt = db_->prepare(kAnyMarked);
  if (!stmt) return unexpected(db_error(stmt.error()));
  auto row = stmt->step();
  if (!row) return unexpected(db_error(row.error()));
  marked_ = *row && stmt->column_int(0) != 0;
  return Ok{};
}

Result<std::vector<std::string>> SyncDb::unverified() {
  std::lock_guard lock(mu_);
  std::vector<std::string> paths;
  if (!marked_) return paths;
  auto stmt = db_->prepare(kUnverified);
  if (!stmt) return unexpected(db_error(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return unexpected(db_error(row.error()));
    if (!*row) return paths;
    paths.push_back(stmt->column_text(0));
  }
}

Result<Ok> SyncDb::verified(std::span<const std::string> rel_paths) {
  std::lock_guard lock(mu_);
  if (!marked_ || rel_paths.empty()) return Ok{};
  auto txn = sqlite::Transaction::begin(*db_);
  if (!txn) return unexpected(db_error(txn.error()));
  for (const std::string& rel : rel_paths)
    if (auto done = run_marks(kUnmark, rel); !done) return done;
  if (auto done = txn->commit(); !done) return unexpected(db_error(done.error()));
  return refresh_marked();
}

Result<std::optional<std::string>> SyncDb::root_identity() {
  std::lock_guard lock(mu_);
  auto stmt = db_->prepare(kRoot);
  if (!stmt) return unexpected(db_error(stmt.error()));
  auto row = stmt->step();
  if (!row) return unexpected(db_error(row.error()));
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(stmt->column_text(0));
}

Result<Ok> SyncDb::set_root_identity(std::string_view identity, bool unverify) {
  std::lock_guard lock(mu_);
  auto txn = sqlite::Transaction::begin(*db_);
  if (!txn) return unexpected(db_error(txn.error()));
  auto stmt = db_->prepare(kSetRoot);
  if (!stmt) return unexpected(db_error(stmt.error()));
  if (auto done = stmt->bind(1, identity).run(); !done) return unexpected(db_error(done.error()));
  auto forget = db_->prepare(kForgetOldRoot);
  if (!forget) return unexpected(db_error(forget.error()));
  if (auto done = forget->run(); !done) return unexpected(db_error(done.error()));
  if (unverify) {
    auto mark = db_->prepare(kMarkAll);
    if (!mark) return unexpected(db_error(mark.error()));
    if (auto done = mark->run(); !done) return unexpected(db_error(done.error()));
  }
  if (auto done = txn->commit(); !done) return unexpected(db_error(done.error()));
  return refresh_marked();
}

Result<OneSided> SyncDb::one_sided() {
  std::lock_guard lock(mu_);
  auto stmt = db_->prepare(kOneSided);
  if (!stmt) return unexpected(db_error(stmt.error()));
  OneSided out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return unexpected(db_error(row.error()));
    if (!*row) return out;
    out.emplace(stmt->column_text(0), stmt->column_int(1) == 0 ? OneSide::local : OneSide::server);
  }
}

Result<Ok> SyncDb::set_one_sided(std::string_view rel_path, OneSide side) {
  std::lock_guard lock(mu_);
  auto stmt = db_->prepare(kSetOneSided);
  if (!stmt) return unexpected(db_error(stmt.error()));
  stmt->bind(1, rel_path).bind(2, std::int64_t{side == OneSide::local ? 0 : 1});
  if (auto done = stmt->run(); !done) return unexpected(db_error(done.error()));
  return Ok{};
}

Result<Ok> SyncDb::drop_one_sided(std::span<const std::string> rel_paths) {
  std::lock_guard lock(mu_);
  auto txn = sqlite::Transaction::begin(*db_);
  if (!txn) return unexpected(db_error(txn.error()));
  for (const std::string& rel : rel_paths) {
    auto stmt = db_->prepare(kDropOneSided);
    if (!stmt) return unexpected(db_error(stmt.error()));
    if (auto done = stmt->bind(1, rel).run(); !done) return unexpected(db_error(done.error()));
  }
  if (auto done = txn->commit(); !done) return unexpected(db_error(done.error()));
  return Ok{};
}

bool SyncDb::integrity_ok() {
  std::lock_guard lock(mu_);
  auto stmt = db_->prepare(kIntegrity);
  if (!stmt) return false;
  auto row = stmt->step();
  if (!row || !*row || stmt->column_is_null(0)) return false;
  return stmt->column_text(0) == "ok";
}

}  // namespace sk::sync
