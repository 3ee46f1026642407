/*
 * Keeps the sync rows in SQLite and mirrors them in memory as a sorted vector plus a map of later
 * changes. A row write runs its statements inside dropped_on_failure, and on success the matching
 * *_done method enters the same change in the map. rows() folds the map into the vector, while
 * below() walks the two side by side. The private helpers rely on the mutex being held already,
 * since one thread cannot lock a std::mutex twice. Marks, root identity, mounts and one-sided
 * folders have no such mirror; marked_ only saves statements on the marks while there are none.
 */
#include "sync/db.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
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
CREATE TABLE IF NOT EXISTS one_sided(rel_path TEXT PRIMARY KEY, side INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS mounts(rel_path TEXT PRIMARY KEY);)";

// With WAL, NORMAL keeps the file consistent after a crash and saves an fsync per commit; a power
// cut may undo the last commits, and the next cycle finds those items again on both sides.
constexpr std::string_view kSynchronous = "PRAGMA synchronous=NORMAL";

// read_rows takes the columns by position, so their order here must match it. The order by key is
// byte order, the same as comparing std::string, and the binary search in row_at and the merge in
// each_row depend on it.
constexpr std::string_view kAll =
    "SELECT rel_path,is_dir,node_id,etag,version_id,size,local_mtime_ns,sha256 FROM entries "
    "ORDER BY rel_path";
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
// EXISTS yields one row holding 0 or 1, whatever the number of marks.
constexpr std::string_view kAnyMarked = "SELECT EXISTS(SELECT 1 FROM unverified)";
constexpr std::string_view kUnverified = "SELECT rel_path FROM unverified ORDER BY rel_path";
// Rows marked earlier keep their mark; without OR IGNORE the first of them would fail the
// statement.
constexpr std::string_view kMarkAll =
    "INSERT OR IGNORE INTO unverified(rel_path) SELECT rel_path FROM entries";
constexpr std::string_view kUnmark = "DELETE FROM unverified WHERE rel_path=?1";
constexpr std::string_view kUnmarkTree =
    "DELETE FROM unverified WHERE rel_path=?1 OR (rel_path>=?1||'/' AND rel_path<?1||'0')";
// As kRename; a mark already at the target stands for the same row.
constexpr std::string_view kRenameMarks =
    "UPDATE OR REPLACE unverified SET rel_path=?2||substr(rel_path,length(?1)+1) "
    "WHERE rel_path=?1 OR (rel_path>=?1||'/' AND rel_path<?1||'0')";
// The identity in the folder's marker, its marker file's stamp, and a marker being written.
// Databases of earlier versions kept the folder's device and inode under 'root', which tell
// nothing of which folder it is: that key is dropped.
constexpr std::string_view kRootState =
    "SELECT key,value FROM state WHERE key IN ('marker','marker_stamp','marker_pending')";
// Callers write a key without knowing whether it is there: a second write replaces the value.
constexpr std::string_view kSetState =
    "INSERT INTO state(key,value) VALUES(?1,?2) "
    "ON CONFLICT(key) DO UPDATE SET value=excluded.value";
constexpr std::string_view kDropState = "DELETE FROM state WHERE key=?1";

constexpr std::string_view kMounts = "SELECT rel_path FROM mounts ORDER BY rel_path";
constexpr std::string_view kClearMounts = "DELETE FROM mounts";
constexpr std::string_view kAddMount = "INSERT INTO mounts(rel_path) VALUES(?1)";

// `side` is 0 for local and 1 for server, as set_one_sided writes it.
constexpr std::string_view kOneSided = "SELECT rel_path,side FROM one_sided";
constexpr std::string_view kSetOneSided =
    "INSERT INTO one_sided(rel_path,side) VALUES(?1,?2) "
    "ON CONFLICT(rel_path) DO UPDATE SET side=excluded.side";
constexpr std::string_view kDropOneSided = "DELETE FROM one_sided WHERE rel_path=?1";

Error db_error(const sqlite::Failure& f) {
  return Error::message(fmt::format("база синхронизации: {}", f.message));
}

// Calls `f(row, changed)` with each row of [rb, re) and of the changes [cb, ce), both by path, in
// path order; a change stands for the row of its path, and a removal for none.
template <class RowIt, class ChangeIt, class F>
void each_row(RowIt rb, RowIt re, ChangeIt cb, ChangeIt ce, F&& f) {
  // Rows a, b, d with the changes b (removed) and c (written) give a and d unchanged and c
  // changed, in the order a, c, d. Both ranges must be sorted by the same byte order and hold a
  // path at most once.
  while (rb != re || cb != ce) {
    // With the changes used up, the loop condition guarantees that a row is left, so rb may be
    // read.
    if (cb == ce || (rb != re && rb->rel_path < cb->first)) {
      f(*rb++, false);
      continue;
    }
    // The old row is passed over whether its change replaces or removes it; otherwise a replaced
    // path would come out twice.
    if (rb != re && rb->rel_path == cb->first) ++rb;
    if (cb->second) f(*cb->second, true);
    ++cb;
  }
}

// The first row at or after `key`.
std::vector<SyncEntry>::iterator row_at(std::vector<SyncEntry>& rows, std::string_view key) {
  // A binary search, so the rows must be sorted by rel_path. For a path without a row this is the
  // place where it would stand, or end().
  return std::lower_bound(rows.begin(), rows.end(), key,
                          [](const SyncEntry& e, std::string_view k) { return e.rel_path < k; });
}

}  // namespace

Result<std::unique_ptr<SyncDb>> SyncDb::open(const fs::path& path, sqlite::Options options) {
  // A bare file name has no parent, and then there is no folder to create.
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
  // From here on no lock is needed for refresh_marked: no other thread can know the object before
  // it is returned.
  auto opened = std::make_unique<SyncDb>(path, std::move(*db));
  // A file that cannot tell (a damaged one, say) still opens, for its integrity check; its marks
  // are then looked for at every use, and their reads fail as its other reads do.
  if (!opened->refresh_marked()) opened->marked_ = true;
  return opened;
}

// The caller gets the vector itself, not a copy of it. Its reference raises the use count, which
// tells a later merged() to copy the rows instead of moving them out from under the reader.
Result<std::shared_ptr<const std::vector<SyncEntry>>> SyncDb::rows() {
  std::lock_guard lock(mu_);
  if (auto loaded = copy(); !loaded) return unexpected(std::move(loaded.error()));
  return std::shared_ptr<const std::vector<SyncEntry>>(merged());
}

// Takes no lock of its own, as rows() does. The copying happens after the mutex is released, which
// works because a vector that a reader holds is not modified.
Result<std::vector<SyncEntry>> SyncDb::all() {
  auto shared = rows();
  if (!shared) return unexpected(std::move(shared.error()));
  return **shared;
}

Result<std::vector<SyncEntry>> SyncDb::below(std::string_view rel_path) {
  std::lock_guard lock(mu_);
  if (auto loaded = copy(); !loaded) return unexpected(std::move(loaded.error()));
  // The pending changes are read along with the rows but not folded in, so a small subtree does
  // not cost a rebuild of the whole vector.
  return at_or_below(rel_path, false);
}

// On failure copy_ stays empty, so the next call tries the file again. The pointer is good only
// while the mutex is held, since a failed write destroys the copy.
Result<SyncDb::Copy*> SyncDb::copy() {
  if (!copy_) {
    auto stmt = db_->prepare(kAll);
    if (!stmt) return unexpected(db_error(stmt.error()));
    auto read = read_rows(*stmt);
    if (!read) return unexpected(std::move(read.error()));
    copy_.emplace(Copy{std::make_shared<std::vector<SyncEntry>>(std::move(*read)), {}});
  }
  return &*copy_;
}

const std::shared_ptr<std::vector<SyncEntry>>& SyncDb::merged() {
  Copy& c = *copy_;
  // Without changes the same vector goes out again, so repeated reads share one set of rows.
  if (c.changed.empty()) return c.rows;
  // Rows that no reader holds any more are moved, not copied; the changes always are.
  const bool own = c.rows.use_count() == 1;
  // The result is built in a new vector and then swapped in; readers of the old one keep it as it
  // was.
  auto rows = std::make_shared<std::vector<SyncEntry>>();
  rows->reserve(c.rows->size() + c.changed.size());
  each_row(c.rows->begin(), c.rows->end(), c.changed.begin(), c.changed.end(),
           [&](SyncEntry& e, bool changed) {
             if (own || changed)
               rows->push_back(std::move(e));
             else
               rows->push_back(e);
           });
  // The reservation counts each change as a new row. With 1000 rows and 10 replacements it makes
  // room for 1010 while 1000 are kept, so the surplus is given back.
  rows->shrink_to_fit();
  c.rows = std::move(rows);
  // The changed rows were moved out above, so what is left in the map must not be read again.
  c.changed.clear();
  return c.rows;
}

std::vector<SyncEntry> SyncDb::at_or_below(std::string_view rel_path, bool self) {
  Copy& c = *copy_;
  std::vector<SyncEntry> out;
  const auto add = [&out](const SyncEntry& e, bool) { out.push_back(e); };
  auto& rows = *c.rows;
  // The item's own row is looked up apart from those below it because they need not be neighbours:
  // "a-b" sorts between "a" and "a/x", as "-" comes before "/". One range from "a" on would take
  // in "a-b".
  if (self) {
    const auto row = row_at(rows, rel_path);
    const auto change = c.changed.find(rel_path);
    // Each range holds one element or none. A row that exists only as a change is still found, and
    // one removed by a change is left out.
    each_row(row, row != rows.end() && row->rel_path == rel_path ? row + 1 : row, change,
             change == c.changed.end() ? change : std::next(change), add);
  }
  // As in the statements: '0' is the byte after '/'.
  const std::string low = std::string(rel_path) + '/';
  // For "a" the range runs from "a/" up to but not including "a0", which covers "a/x" and "a/x/y"
  // but neither "a-b" nor "ab".
  const std::string high = std::string(rel_path) + '0';
  each_row(row_at(rows, low), row_at(rows, high), c.changed.lower_bound(low),
           c.changed.lower_bound(high), add);
  return out;
}

// Without a copy there is nothing to keep in step, and the next read takes the row from the file.
// With one, the write must already be committed, or readers would see a row the file may not have.
void SyncDb::put_done(const SyncEntry& entry) {
  if (copy_) copy_->changed.insert_or_assign(entry.rel_path, entry);
}

void SyncDb::remove_done(std::string_view rel_path) {
  if (!copy_) return;
  // at_or_below returns copies, so the map can be changed while they are walked. The search also
  // covers rows that so far exist only as changes; an empty value then hides them.
  for (auto& e : at_or_below(rel_path, true))
    copy_->changed.insert_or_assign(std::move(e.rel_path), std::nullopt);
}

void SyncDb::rename_done(std::string_view from, std::string_view to) {
  if (!copy_) return;
  auto moved = at_or_below(from, true);
  // All the old paths are marked removed before the first new one goes in, so a path that is both
  // an old and a new one ends up holding its row.
  for (const auto& e : moved) copy_->changed.insert_or_assign(e.rel_path, std::nullopt);
  for (auto& e : moved) {
    // Renaming "docs" to "old/docs" cuts 4 bytes: "docs/a.txt" leaves "/a.txt" and becomes
    // "old/docs/a.txt", and the row of "docs" itself leaves an empty rest.
    e.rel_path = std::string(to) + e.rel_path.substr(from.size());
    // The key is a separate copy because the entry moved in beside it must keep its own rel_path.
    std::string key = e.rel_path;
    copy_->changed.insert_or_assign(std::move(key), std::move(e));
  }
}

Result<std::vector<SyncEntry>> SyncDb::read_rows(sqlite::Statement& stmt) {
  std::vector<SyncEntry> rows;
  for (;;) {
    auto row = stmt.step();
    if (!row) return unexpected(db_error(row.error()));
    // A step without a row is the normal end, and an empty table gives an empty vector. A failed
    // step returns the error instead of the rows read so far.
    if (!*row) return rows;
    SyncEntry& e = rows.emplace_back();
    e.rel_path = stmt.column_text(0);
    e.is_dir = stmt.column_int(1) != 0;
    e.node_id = stmt.column_text(2);
    e.etag = stmt.column_text(3);
    // NULL leaves the optional unset, which keeps "no version" distinct from an empty text.
    if (!stmt.column_is_null(4)) e.version_id = stmt.column_text(4);
    e.size = static_cast<std::uint64_t>(stmt.column_int(5));
    e.local_mtime_ns = stmt.column_int(6);
    if (!stmt.column_is_null(7)) e.sha256 = stmt.column_text(7);
  }
}

namespace {

// A failure and an empty table both give 0, so a caller cannot tell them apart.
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
  // The map cannot simply be added to the vector's size, as a change may replace or remove a row;
  // merging first settles that.
  if (copy_) return merged()->size();
  return count_of(*db_, kCount);
}

std::uint64_t SyncDb::file_count() {
  std::lock_guard lock(mu_);
  if (copy_) {
    const auto rows = merged();
    return static_cast<std::uint64_t>(
        std::count_if(rows->begin(), rows->end(), [](const SyncEntry& e) { return !e.is_dir; }));
  }
  return count_of(*db_, kFileCount);
}

Result<Ok> SyncDb::upsert(const SyncEntry& entry) {
  std::lock_guard lock(mu_);
  // The order matters: a failure drops the copy before anything else can read it, and put_done
  // runs only for a row that is in the file.
  auto written = dropped_on_failure(put(entry));
  if (written) put_done(entry);
  return written;
}

Result<Ok> SyncDb::upsert_all(std::span<const SyncEntry> entries) {
  std::lock_guard lock(mu_);
  // The lambda is called on the spot, so that each early return passes through dropped_on_failure
  // and the transaction object is gone before the copy is updated.
  auto written = dropped_on_failure([&]() -> Result<Ok> {
    auto txn = sqlite::Transaction::begin(*db_);
    if (!txn) return unexpected(db_error(txn.error()));
    for (const SyncEntry& entry : entries)
      if (auto done = put(entry); !done) return done;
    if (auto done = txn->commit(); !done) return unexpected(db_error(done.error()));
    return Ok{};
  }());
  if (written)
    for (const SyncEntry& entry : entries) put_done(entry);
  return written;
}

// Opens no transaction itself: upsert_all and remove_keeping call it within theirs, and upsert
// runs it alone.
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
  // SQLite integers are signed 64-bit, hence the cast; read_rows casts back to the unsigned size.
  stmt->bind(6, static_cast<std::int64_t>(entry.size)).bind(7, entry.local_mtime_ns);
  if (entry.sha256)
    stmt->bind(8, *entry.sha256);
  else
    stmt->bind_null(8);
  if (auto done = stmt->run(); !done) return unexpected(db_error(done.error()));
  // The row now says what this client saw or wrote itself.
  return run_marks(kUnmark, entry.rel_path);
}

// A path without rows deletes nothing and still succeeds; remove_done then finds nothing to mark
// either.
Result<Ok> SyncDb::remove(std::string_view rel_path) {
  std::lock_guard lock(mu_);
  auto written = dropped_on_failure([&]() -> Result<Ok> {
    auto stmt = db_->prepare(kRemove);
    if (!stmt) return unexpected(db_error(stmt.error()));
    if (auto done = stmt->bind(1, rel_path).run(); !done) return unexpected(db_error(done.error()));
    return run_marks(kUnmarkTree, rel_path);
  }());
  if (written) remove_done(rel_path);
  return written;
}

Result<Ok> SyncDb::remove_keeping(std::string_view rel_path, std::span<const SyncEntry> kept) {
  std::lock_guard lock(mu_);
  auto written = dropped_on_failure([&]() -> Result<Ok> {
    auto txn = sqlite::Transaction::begin(*db_);
    if (!txn) return unexpected(db_error(txn.error()));
    auto stmt = db_->prepare(kRemove);
    if (!stmt) return unexpected(db_error(stmt.error()));
    if (auto done = stmt->bind(1, rel_path).run(); !done) return unexpected(db_error(done.error()));
    // The kept rows may lie below `rel_path`, so they are written after the delete, which would
    // otherwise take them too.
    for (const SyncEntry& entry : kept)
      if (auto done = put(entry); !done) return done;
    if (auto done = txn->commit(); !done) return unexpected(db_error(done.error()));
    return Ok{};
  }());
  if (written) {
    // The same order as in the file. The other way round, remove_done would find the kept rows in
    // the map and mark them removed.
    remove_done(rel_path);
    for (const SyncEntry& entry : kept) put_done(entry);
  }
  return written;
}

Result<Ok> SyncDb::rename(std::string_view from, std::string_view to) {
  std::lock_guard lock(mu_);
  auto written = dropped_on_failure([&]() -> Result<Ok> {
    auto txn = sqlite::Transaction::begin(*db_);
    if (!txn) return unexpected(db_error(txn.error()));
    // A target path held by a row that is not itself moving breaks the primary key and fails the
    // rename. The marks, in contrast, are replaced in that case.
    auto stmt = db_->prepare(kRename);
    if (!stmt) return unexpected(db_error(stmt.error()));
    if (auto done = stmt->bind(1, from).bind(2, to).run(); !done)
      return unexpected(db_error(done.error()));
    // In the same transaction as the rows, because a mark refers to its row only by path: a commit
    // between the two would leave marks on paths the rows have left.
    if (auto marks = run_marks(kRenameMarks, from, to); !marks) return marks;
    if (auto done = txn->commit(); !done) return unexpected(db_error(done.error()));
    return Ok{};
  }());
  if (written) rename_done(from, to);
  return written;
}

Result<Ok> SyncDb::run_marks(std::string_view sql, std::string_view first,
                             std::string_view second) {
  // Most calls come with every row write, so with no marks about they end here without a
  // statement.
  if (!marked_) return Ok{};
  auto stmt = db_->prepare(sql);
  if (!stmt) return unexpected(db_error(stmt.error()));
  stmt->bind(1, first);
  // Statements with a single parameter leave `second` empty, and only ?1 is bound.
  if (!second.empty()) stmt->bind(2, second);
  if (auto done = stmt->run(); !done) return unexpected(db_error(done.error()));
  return Ok{};
}

Result<Ok> SyncDb::refresh_marked() {
  auto stmt = db_->prepare(kAnyMarked);
  if (!stmt) return unexpected(db_error(stmt.error()));
  auto row = stmt->step();
  if (!row) return unexpected(db_error(row.error()));
  // A failed read returns before this and leaves the flag as it was. The flag may be true with no
  // marks left, since upsert and remove do not refresh it; that only costs a statement that
  // matches nothing. False while marks exist would make them go unseen.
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
  // With no marks or no paths there is nothing to delete, so no transaction is opened.
  if (!marked_ || rel_paths.empty()) return Ok{};
  auto txn = sqlite::Transaction::begin(*db_);
  if (!txn) return unexpected(db_error(txn.error()));
  for (const std::string& rel : rel_paths)
    if (auto done = run_marks(kUnmark, rel); !done) return done;
  if (auto done = txn->commit(); !done) return unexpected(db_error(done.error()));
  // The last mark may be gone now; this is where the flag can return to false and later writes
  // stop running mark statements.
  return refresh_marked();
}

Result<SyncDb::RootRecord> SyncDb::root_record() {
  std::lock_guard lock(mu_);
  auto stmt = db_->prepare(kRootState);
  if (!stmt) return unexpected(db_error(stmt.error()));
  RootRecord out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return unexpected(db_error(row.error()));
    if (!*row) return out;
    const std::string key = stmt->column_text(0);
    // The query lets through three keys only, so what is neither of the first two is
    // "marker_pending". A key without a row leaves its field unset.
    auto& field = key == "marker" ? out.identity : key == "marker_stamp" ? out.stamp : out.pending;
    field = stmt->column_text(1);
  }
}

// Opens no transaction, so that callers can set several keys in one commit. Dropping a key that is
// not there succeeds.
Result<Ok> SyncDb::put_state(std::string_view key, std::optional<std::string_view> value) {
  auto stmt = db_->prepare(value ? kSetState : kDropState);
  if (!stmt) return unexpected(db_error(stmt.error()));
  stmt->bind(1, key);
  if (value) stmt->bind(2, *value);
  if (auto done = stmt->run(); !done) return unexpected(db_error(done.error()));
  return Ok{};
}

Result<Ok> SyncDb::begin_root_claim(std::string_view identity, bool unverify) {
  std::lock_guard lock(mu_);
  auto txn = sqlite::Transaction::begin(*db_);
  if (!txn) return unexpected(db_error(txn.error()));
  // Stays recorded until set_root_identity drops it, so a stop between the two calls leaves the
  // identity for root_record to return as `pending`.
  if (auto done = put_state("marker_pending", identity); !done) return done;
  if (unverify) {
    auto mark = db_->prepare(kMarkAll);
    if (!mark) return unexpected(db_error(mark.error()));
    if (auto done = mark->run(); !done) return unexpected(db_error(done.error()));
  }
  if (auto done = txn->commit(); !done) return unexpected(db_error(done.error()));
  // Needed after marking: with the flag still false, unverified() would return an empty list and
  // later row writes would leave their marks in place.
  return refresh_marked();
}

Result<Ok> SyncDb::set_root_identity(std::string_view identity, std::string_view stamp) {
  std::lock_guard lock(mu_);
  auto txn = sqlite::Transaction::begin(*db_);
  if (!txn) return unexpected(db_error(txn.error()));
  // An empty optional drops its key. The new identity and stamp appear in the same commit in which
  // the pending claim goes, so root_record does not find the claim finished by halves.
  for (const auto& [key, value] :
       {std::pair<std::string_view, std::optional<std::string_view>>{"marker", identity},
        {"marker_stamp", stamp},
        {"marker_pending", std::nullopt},
        {"root", std::nullopt}})
    if (auto done = put_state(key, value); !done) return done;
  if (auto done = txn->commit(); !done) return unexpected(db_error(done.error()));
  return Ok{};
}

Result<std::set<std::string, std::less<>>> SyncDb::mounts() {
  std::lock_guard lock(mu_);
  auto stmt = db_->prepare(kMounts);
  if (!stmt) return unexpected(db_error(stmt.error()));
  std::set<std::string, std::less<>> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return unexpected(db_error(row.error()));
    if (!*row) return out;
    out.insert(stmt->column_text(0));
  }
}

// Replaces the whole list; an empty set leaves none. The plain INSERT meets no duplicate, as the
// table has just been cleared and a set holds each path once.
Result<Ok> SyncDb::set_mounts(const std::set<std::string, std::less<>>& rel_paths) {
  std::lock_guard lock(mu_);
  auto txn = sqlite::Transaction::begin(*db_);
  if (!txn) return unexpected(db_error(txn.error()));
  auto clear = db_->prepare(kClearMounts);
  if (!clear) return unexpected(db_error(clear.error()));
  if (auto done = clear->run(); !done) return unexpected(db_error(done.error()));
  for (const std::string& rel : rel_paths) {
    auto stmt = db_->prepare(kAddMount);
    if (!stmt) return unexpected(db_error(stmt.error()));
    if (auto done = stmt->bind(1, rel).run(); !done) return unexpected(db_error(done.error()));
  }
  if (auto done = txn->commit(); !done) return unexpected(db_error(done.error()));
  return Ok{};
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
    // Mirrors set_one_sided: 0 is local, and another value is read as server.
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

// A path that is not listed deletes nothing and is no error. A failure returns before the commit,
// so the list is not shortened in part.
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
  // The check answers with a single row "ok" when it finds nothing, and otherwise with rows
  // describing problems, so the first row is enough to decide.
  if (!row || !*row || stmt->column_is_null(0)) return false;
  return stmt->column_text(0) == "ok";
}

}  // namespace sk::sync
