/*
 * Runs the sync database against real SQLite files, each test in a temporary folder of its own.
 * The tests write rows through SyncDb, then compare what it answers with a table of expected rows,
 * with a second SyncDb on the same file, or with plain SQLite calls that bypass it. Failures are
 * provoked through the `fail` hook in the options, a lock held by another connection, or spoiled
 * bytes on disk. The table-driven tests delete the database folder before a case, so no rows carry
 * over from the one before.
 */
#include "sync/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace sk::sync {

// Failures show rows, not bytes.
void PrintTo(const SyncEntry& e, std::ostream* os) {
  *os << "{" << e.rel_path << (e.is_dir ? " dir " : " file ") << e.node_id << " " << e.etag << " "
      << e.version_id.value_or("NULL") << " " << e.size << " " << e.local_mtime_ns << " "
      << e.sha256.value_or("NULL") << "}";
}

namespace {

namespace fs = std::filesystem;

using Rows = std::vector<SyncEntry>;

// A row whose other columns tell where it came from, so a move shows it kept them.
SyncEntry row(std::string path, bool is_dir = false) {
  // The path is copied into the other columns before it is moved into rel_path, so that assignment
  // has to stay last. row("a/b") gives node_id "n:a/b", size 3 and a modification time ending in
  // 003.
  SyncEntry e;
  e.node_id = "n:" + path;
  e.etag = "e:" + path;
  e.version_id = "v:" + path;
  e.size = path.size();
  e.local_mtime_ns = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(path.size());
  e.sha256 = "h:" + path;
  e.is_dir = is_dir;
  e.rel_path = std::move(path);
  return e;
}

// rel_path -> node_id: what a remove or rename must leave.
std::map<std::string, std::string> paths_of(const Rows& rows) {
  std::map<std::string, std::string> out;
  for (const auto& r : rows) out[r.rel_path] = r.node_id;
  return out;
}

// Runs SQL on the file through a connection of its own.
void raw_exec(const fs::path& file, const std::string& sql) {
  // ASSERT_EQ returns from this helper alone: the calling test goes on after a failed open. It
  // also needs a function returning void, which is why raw_query, with its result to return, uses
  // EXPECT_EQ instead.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

// The first column of every row, as text.
std::vector<std::string> raw_query(const fs::path& file, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // Stays null when the SQL does not compile; the loop is then skipped, finalizing null does
  // nothing, and the caller gets an empty list beside the recorded failure.
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    // SQLite owns this text and may drop it at the next step, so it is copied at once. A NULL
    // column becomes the word "NULL" and cannot be told from a text column holding that word.
    const auto* text = sqlite3_column_text(stmt, 0);
    out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// Fixture with one database path per test. The connections are locals of the test bodies, so they
// close before the fixture's folder is removed.
class SyncDbTest : public ::testing::Test {
 protected:
  // Null after a failed open, with the failure already recorded. Tests must therefore check the
  // pointer with ASSERT_TRUE before using it. The error is read in the message only when the check
  // fails.
  std::unique_ptr<SyncDb> open(sqlite::Options options = {}) {
    auto db = SyncDb::open(file_, std::move(options));
    EXPECT_TRUE(db) << db.error().display();
    return db ? std::move(*db) : nullptr;
  }

  Rows all(SyncDb& db) {
    auto rows = db.all();
    EXPECT_TRUE(rows) << rows.error().display();
    return rows ? *rows : Rows{};
  }

  // The rows as the file holds them, read by a connection of its own.
  Rows in_file() {
    auto db = SyncDb::open(file_);
    EXPECT_TRUE(db);
    return db ? all(**db) : Rows{};
  }

  // A failed write stops the filling but not the calling test, which then works on with fewer
  // rows.
  void fill(SyncDb& db, const std::vector<std::string>& paths) {
    for (const auto& p : paths) ASSERT_TRUE(db.upsert(row(p)));
  }

  // Must stay above file_: members are initialised in the order of their declaration, and file_ is
  // built from this folder. The two folders below it do not exist yet, so opening the database has
  // to make them.
  test::TempDir dir_{"sk-syncdb"};
  fs::path file_ = dir_ / "sync" / "deep" / "pair-1.sqlite";
};

// The first block ends to close the connection; the second open then has to get the same rows from
// the file rather than from memory.
TEST_F(SyncDbTest, RowsRoundTripInByteOrderAndSurviveReopening) {
  Rows written;
  {
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_EQ(db->path(), file_);
    EXPECT_EQ(all(*db), Rows{});
    EXPECT_EQ(db->count(), 0u);
    EXPECT_TRUE(db->integrity_ok());

    SyncEntry bare = row("Zeta");
    bare.version_id.reset();
    bare.sha256.reset();
    bare.local_mtime_ns = 0;
    SyncEntry big = row("a/b");
    // The shift binds tighter than the "or", so this is 2^63 + 5. SQLite integers are signed
    // 64-bit, so the value has to survive being stored as a negative number and turned back on
    // reading.
    big.size = std::uint64_t{1} << 63 | 5;  // past the signed range
    big.local_mtime_ns = -1'500'000'000;    // before the epoch
    written = {bare, row("a", true), row("a b"), big, row("ab"), row("ё/ж")};
    // Written last to first, so the expected order can come only from sorting by path and not from
    // the order of insertion.
    for (auto it = written.rbegin(); it != written.rend(); ++it) ASSERT_TRUE(db->upsert(*it));
    EXPECT_EQ(all(*db), written);  // bytes: "Z" < "a" < "a b" < "a/b" < "ab" < "ё"
    EXPECT_EQ(db->count(), written.size());
  }
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(all(*db), written);
  EXPECT_EQ(db->count(), written.size());
}

// The file is read by other builds of the client: tables, columns, index and journal mode.
TEST_F(SyncDbTest, FileHasTheAgreedLayout) {
  {
    auto db = open();
    ASSERT_TRUE(db);
  }
  EXPECT_EQ(raw_query(file_, "SELECT name FROM pragma_table_info('entries') ORDER BY cid"),
            (std::vector<std::string>{"rel_path", "is_dir", "node_id", "etag", "version_id", "size",
                                      "local_mtime_ns", "sha256"}));
  // "notnull" is quoted because NOTNULL is an SQLite keyword. Ordering by cid lines the flags up
  // with the names checked above: rel_path, version_id and sha256 report 0, the other five columns
  // 1.
  EXPECT_EQ(raw_query(file_, "SELECT \"notnull\" FROM pragma_table_info('entries') ORDER BY cid"),
            (std::vector<std::string>{"0", "1", "1", "1", "0", "1", "1", "0"}));
  EXPECT_EQ(raw_query(file_, "SELECT pk FROM pragma_table_info('entries') ORDER BY cid")[0], "1");
  EXPECT_EQ(raw_query(file_, "SELECT name FROM pragma_table_info('state') ORDER BY cid"),
            (std::vector<std::string>{"key", "value"}));
  EXPECT_EQ(raw_query(file_, "SELECT name FROM pragma_index_info('entries_node')"),
            std::vector<std::string>{"node_id"});
  // WAL mode is stored in the database file, so a fresh connection that never asked for it still
  // reports it.
  EXPECT_EQ(raw_query(file_, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(raw_query(file_, "SELECT COUNT(*) FROM state"), std::vector<std::string>{"0"});

  // Rows written by someone else: any non-zero is_dir is a folder, NULLs are absent values.
  raw_exec(file_,
           "INSERT INTO entries VALUES('d',7,'n1','e1',NULL,0,0,NULL);"
           "INSERT INTO entries VALUES('f',0,'n2','e2','v2',3,9,'h2');");
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(all(*db), (Rows{{"d", true, "n1", "e1", std::nullopt, 0, 0, std::nullopt},
                            {"f", false, "n2", "e2", "v2", 3, 9, "h2"}}));
}

// The two versions of "a/f" differ in each column but the path. Writing first, second, first takes
// version_id from NULL to a value and back, and sha256 the other way round, so a column left out
// of the update would show. The count of 2 shows that replacing adds no row.
TEST_F(SyncDbTest, UpsertReplacesEveryColumnOfTheSameRow) {
  auto db = open();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->upsert(row("other")));
  SyncEntry first{"a/f", false, "n1", "e1", std::nullopt, 10, 100, "h1"};
  SyncEntry second{"a/f", true, "n2", "e2", "v2", 20, 200, std::nullopt};
  ASSERT_TRUE(db->upsert(first));
  ASSERT_TRUE(db->upsert(second));
  EXPECT_EQ(all(*db), (Rows{second, row("other")}));
  ASSERT_TRUE(db->upsert(first));
  EXPECT_EQ(all(*db), (Rows{first, row("other")}));
  EXPECT_EQ(db->count(), 2u);
}

// Rows whose names hold LIKE's wildcards and escape, other letter cases, and near prefixes.
const std::vector<std::string> kTree = {
    "a",  "a/b",  "a/b/c", "ab",   "a b", "a.b",   "A",    "A/b", "a%",  "a%/x",
    "aX", "aX/y", "a_",    "a_/y", "a\\", "a\\/z", "ab/q", "ё",   "ё/ж", "ё/ж/з",
};

TEST_F(SyncDbTest, RemoveTakesThePathAndOnlyWhatIsBelowIt) {
  struct Case {
    std::string path;
    std::vector<std::string> gone;
  };
  // Paths in `gone` stand in byte order, because the rows below are compared as a list. "a/" and
  // "" take nothing: no row has either name, and none starts with "a//" or "/". For "a", the
  // neighbours "a b", "a.b", "ab" and "aX" must stay although they share its first letter.
  const std::vector<Case> cases = {
      {"a", {"a", "a/b", "a/b/c"}},
      {"a/b", {"a/b", "a/b/c"}},
      {"a/b/c", {"a/b/c"}},
      {"A", {"A", "A/b"}},
      {"a%", {"a%", "a%/x"}},
      {"a_", {"a_", "a_/y"}},
      {"a\\", {"a\\", "a\\/z"}},
      {"ё", {"ё", "ё/ж", "ё/ж/з"}},
      {"missing", {}},
      {"a/", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fs::remove_all(dir_.path() / "sync");
    auto db = open();
    ASSERT_TRUE(db);
    fill(*db, kTree);
    auto expected = paths_of(all(*db));
    // Also checks the table itself: a path in `gone` that is not in kTree, or is listed twice,
    // ends the test here.
    for (const auto& p : c.gone) ASSERT_EQ(expected.erase(p), 1u) << p;

    // The rows below the path are the same range, without the path's own row.
    auto below = db->below(c.path);
    ASSERT_TRUE(below);
    std::vector<std::string> below_paths;
    for (const auto& r : *below) below_paths.push_back(r.rel_path);
    std::vector<std::string> under;
    for (const auto& p : c.gone)
      if (p != c.path) under.push_back(p);
    EXPECT_EQ(below_paths, under);

    ASSERT_TRUE(db->remove(c.path));
    EXPECT_EQ(paths_of(all(*db)), expected);
    EXPECT_EQ(db->count(), expected.size());
  }
}

TEST_F(SyncDbTest, RenameMovesThePathAndWhatIsBelowItKeepingTheirColumns) {
  struct Case {
    std::string from;
    std::string to;
    std::map<std::string, std::string> moved;  // old path -> new path
  };
  const std::vector<Case> cases = {
      {"a", "x", {{"a", "x"}, {"a/b", "x/b"}, {"a/b/c", "x/b/c"}}},
      {"a/b", "q/r/s", {{"a/b", "q/r/s"}, {"a/b/c", "q/r/s/c"}}},
      {"a/b", "b", {{"a/b", "b"}, {"a/b/c", "b/c"}}},
      {"A", "B", {{"A", "B"}, {"A/b", "B/b"}}},
      {"a%", "p", {{"a%", "p"}, {"a%/x", "p/x"}}},
      {"a_", "u", {{"a_", "u"}, {"a_/y", "u/y"}}},
      {"a\\", "s", {{"a\\", "s"}, {"a\\/z", "s/z"}}},
      {"ё", "дом", {{"ё", "дом"}, {"ё/ж", "дом/ж"}, {"ё/ж/з", "дом/ж/з"}}},
      {"ab", "ёё", {{"ab", "ёё"}, {"ab/q", "ёё/q"}}},
      {"a/b/c", "c", {{"a/b/c", "c"}}},
      {"missing", "m", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    fs::remove_all(dir_.path() / "sync");
    auto db = open();
    ASSERT_TRUE(db);
    fill(*db, kTree);
    const Rows before = all(*db);
    // Keyed by the new path, so walking the map gives byte order, the order all() answers in. Only
    // rel_path changes: after "a" -> "x" the row at "x/b" must still carry node_id "n:a/b".
    std::map<std::string, SyncEntry> expected;
    for (const auto& r : before) {
      const auto m = c.moved.find(r.rel_path);
      SyncEntry moved = r;
      if (m != c.moved.end()) moved.rel_path = m->second;
      expected.emplace(moved.rel_path, moved);
    }
    // emplace drops a second row with the same key, so a table entry that moves a row onto
    // another's path would lose one silently; equal sizes rule that out.
    ASSERT_EQ(expected.size(), before.size());

    auto renamed = db->rename(c.from, c.to);
    ASSERT_TRUE(renamed) << renamed.error().display();
    Rows want;
    for (auto& [path, r] : expected) want.push_back(r);
    EXPECT_EQ(all(*db), want);
  }
}

// The target taken at the top or only somewhere below: the move fails whole.
TEST_F(SyncDbTest, RenameOntoATakenPathFailsAndKeepsEveryRow) {
  struct Case {
    std::string from;
    std::string to;
    std::vector<std::string> rows;
  };
  // In the second case "a/b" could move to "x/b" before "a/c" meets the taken "x/c", so a rename
  // that stops halfway would leave rows in both places. The third has no row for "a" itself, and
  // the fourth collides two levels down, at "x/c/d".
  const std::vector<Case> cases = {
      {"a", "ab", {"a", "a/b", "ab"}},
      {"a", "x", {"a", "a/b", "a/c", "a/d", "x/c"}},
      {"a", "x", {"a/b", "a/c", "x/c"}},
      {"a/b", "x", {"a/b", "a/b/c", "a/b/c/d", "x/c/d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    fs::remove_all(dir_.path() / "sync");
    auto db = open();
    ASSERT_TRUE(db);
    fill(*db, c.rows);
    const Rows before = all(*db);

    auto renamed = db->rename(c.from, c.to);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().display(),
              "база синхронизации: UNIQUE constraint failed: entries.rel_path");
    EXPECT_EQ(all(*db), before);
    // The connection is usable afterwards.
    ASSERT_TRUE(db->upsert(row("later")));
    EXPECT_EQ(db->count(), before.size() + 1);
  }
}

// Folders kept on one side outlive the connection; a record set again takes the new side, and
// dropping a path without a record is fine.
TEST_F(SyncDbTest, FoldersKeptOnOneSideAreRecordedUntilDropped) {
  {
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_EQ(*db->one_sided(), OneSided{});
    ASSERT_TRUE(db->set_one_sided("a", OneSide::local));
    ASSERT_TRUE(db->set_one_sided("b/c", OneSide::local));
    ASSERT_TRUE(db->set_one_sided("b/c", OneSide::server));
  }
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->one_sided(), (OneSided{{"a", OneSide::local}, {"b/c", OneSide::server}}));
  const std::vector<std::string> ended = {"a", "never"};
  ASSERT_TRUE(db->drop_one_sided(ended));
  EXPECT_EQ(*db->one_sided(), (OneSided{{"b/c", OneSide::server}}));
}

// Every SQLite step of a write fails in turn: the rows are all as before or all as after, never
// in between, and the same write then goes through.
// A moved pair's rows stay unverified one by one until each is written again, removed, or said
// to be seen; a rename takes the mark along, and the marks outlive the connection.
TEST_F(SyncDbTest, UnverifiedMarksFollowTheirRows) {
  const std::vector<std::string> marked_all = {"a", "a/b", "a/c", "d", "e"};
  {
    auto db = open();
    ASSERT_TRUE(db);
    fill(*db, marked_all);
    EXPECT_EQ(db->root_record()->identity, std::nullopt);
    // Claiming a root takes two steps: begin_root_claim records the identity as pending and leaves
    // the current one alone, then set_root_identity makes it current with its stamp and clears the
    // pending value. The flag says whether existing rows become unverified; with false, none do.
    ASSERT_TRUE(db->begin_root_claim("1f2e", false));
    EXPECT_EQ(db->root_record()->pending, "1f2e");
    EXPECT_EQ(db->root_record()->identity, std::nullopt);
    ASSERT_TRUE(db->set_root_identity("1f2e", "7:1.000000002"));
    EXPECT_EQ(*db->unverified(), std::vector<std::string>{});
    // The pair moved to another folder: a new identity, every row marked in the same commit as
    // the claim begins, before the marker is written.
    ASSERT_TRUE(db->begin_root_claim("3d4c", true));
    EXPECT_EQ(*db->unverified(), marked_all);
    EXPECT_EQ(db->root_record()->identity, "1f2e");
    ASSERT_TRUE(db->set_root_identity("3d4c", "8:3.000000004"));
    const auto record = db->root_record();
    EXPECT_EQ(record->identity, "3d4c");
    EXPECT_EQ(record->stamp, "8:3.000000004");
    EXPECT_EQ(record->pending, std::nullopt);
  }
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->unverified(), marked_all);
  // Of the marked a, a/b, a/c, d and e, writing "d" again clears its mark, and "new" never had
  // one. The rename turns the first three into x, x/b and x/c, and the removal takes x/b away,
  // which leaves e, x and x/c.
  ASSERT_TRUE(db->upsert(row("d")));
  ASSERT_TRUE(db->upsert(row("new")));
  ASSERT_TRUE(db->rename("a", "x"));
  ASSERT_TRUE(db->remove("x/b"));
  EXPECT_EQ(*db->unverified(), (std::vector<std::string>{"e", "x", "x/c"}));
  const std::vector<std::string> seen = {"x", "e"};
  // Clears the marks of "x" and "e" without writing their rows. The mark does not spread
  // downwards: "x/c" stays unverified until the removal of "x" takes it along.
  ASSERT_TRUE(db->verified(seen));
  EXPECT_EQ(*db->unverified(), std::vector<std::string>{"x/c"});
  ASSERT_TRUE(db->remove("x"));
  EXPECT_EQ(*db->unverified(), std::vector<std::string>{});

  // Another folder found at the pair's path marks every row in the same commit as its identity.
  ASSERT_TRUE(db->begin_root_claim("5b6a", true));
  // Three rows are left by now: d, e and new. All are marked again, also "new", which was written
  // after the earlier claim.
  ASSERT_TRUE(db->set_root_identity("5b6a", "9:5.000000006"));
  EXPECT_EQ(db->root_record()->identity, "5b6a");
  EXPECT_EQ(db->unverified()->size(), db->count());
  EXPECT_EQ(all(*db).size(), 3u);
}

// For each kind of write the test makes the first hook call fail, then the second, and so on,
// until the write runs through. After each failure it compares the rows in memory with the file,
// and in the end both with a twin database where nothing failed.
TEST_F(SyncDbTest, AFailureAtAnyStepLeavesRowsAllOldOrAllNew) {
  struct Case {
    std::string name;
    std::function<Result<Ok>(SyncDb&)> write;
  };
  const SyncEntry changed{"a/b", true, "n9", "e9", std::nullopt, 9, 9, std::nullopt};
  const std::vector<Case> cases = {
      {"rename", [](SyncDb& db) { return db.rename("a", "x"); }},
      {"rename deeper", [](SyncDb& db) { return db.rename("a/b", "a/z/y"); }},
      {"remove", [](SyncDb& db) { return db.remove("a"); }},
      {"upsert new", [](SyncDb& db) { return db.upsert(row("new")); }},
      {"upsert existing", [&](SyncDb& db) { return db.upsert(changed); }},
      {"upsert several",
       [&](SyncDb& db) {
         const std::vector<SyncEntry> rows = {row("new"), changed, row("newer")};
         return db.upsert_all(rows);
       }},
      {"remove keeping",
       [&](SyncDb& db) {
         const std::vector<SyncEntry> kept = {row("a"), changed};
         return db.remove_keeping("a", kept);
       }},
  };
  // With unverified rows a single write runs two statements, and a failure at the second leaves
  // the first done: the rows kept in memory must then be read again from the file.
  for (const bool marked : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (marked ? " with unverified rows" : ""));
      fs::remove_all(dir_.path() / "sync");
      std::atomic<int> fail_at{0};
      std::atomic<int> steps{0};
      sqlite::Options options;
      // Counts calls only while fail_at is above zero. With fail_at = 3 the first two calls pass,
      // the third reports a write error and later ones pass again, so a rollback after the failure
      // is not disturbed. The lambda refers to the counters above, which must outlive the
      // connection; declaring them before `db` ensures that.
      options.fail = [&](std::string_view) {
        return fail_at > 0 && ++steps == fail_at ? SQLITE_IOERR_WRITE : SQLITE_OK;
      };
      auto db = open(std::move(options));
      ASSERT_TRUE(db);
      fill(*db, {"a", "a/b", "a/b/c", "a/b/c/d", "a/e", "ab", "z"});
      if (marked) {
        ASSERT_TRUE(db->begin_root_claim("1:2", true));
      }
      const Rows before = all(*db);
      Rows after;
      {
        // A second database with the same rows and no hook shows what the finished write must
        // leave. If it left the rows unchanged, old and new could not be told apart, hence the
        // ASSERT_NE below.
        auto other = SyncDb::open(dir_ / "sync" / "copy.sqlite");
        ASSERT_TRUE(other);
        fill(**other, {"a", "a/b", "a/b/c", "a/b/c/d", "a/e", "ab", "z"});
        if (marked) {
          ASSERT_TRUE((*other)->begin_root_claim("1:2", true));
        }
        ASSERT_TRUE(c.write(**other));
        after = all(**other);
        ASSERT_NE(after, before);
      }

      int failures = 0;
      // Success means that n has passed the last hook call of the write. The limit of 50 ends the
      // loop if a write keeps failing whatever n is.
      for (int n = 1;; ++n) {
        ASSERT_LT(n, 50) << "the write never went through";
        steps = 0;
        fail_at = n;
        auto written = c.write(*db);
        // Has to come before the `break`. When a write succeeds, fewer than n calls were counted,
        // so a later read through this connection could become the n-th and fail by mistake.
        fail_at = 0;
        if (written) break;
        ++failures;
        EXPECT_EQ(written.error().display(), "база синхронизации: disk I/O error") << n;
        // The rows kept in memory say what the file says.
        const Rows file = in_file();
        EXPECT_EQ(all(*db), file) << "after a failure at step " << n;
        Rows below;
        for (const auto& r : file)
          if (r.rel_path.starts_with("a/")) below.push_back(r);
        EXPECT_EQ(*db->below("a"), below) << n;
        // Without marks the file must be exactly as before. With marks the first statement may
        // already have taken effect, so the check above asks only that memory and file agree.
        if (!marked) {
          EXPECT_EQ(file, before) << "after a failure at step " << n;
        }
      }
      // A hook that the write never reached would let it succeed at n = 1 and the whole sweep
      // would test nothing.
      EXPECT_GT(failures, 0);
      EXPECT_EQ(all(*db), after);
      EXPECT_EQ(in_file(), after);
    }
}

// The rows kept in memory follow each write, whether or not they were read since the last one:
// they, the rows below a path and the count always say what the file says.
TEST_F(SyncDbTest, RowsInMemoryFollowEveryWrite) {
  auto db = open();
  ASSERT_TRUE(db);
  const SyncEntry changed{"a/b", true, "n9", "e9", std::nullopt, 9, 9, std::nullopt};
  // "a!" sorts between "a" and "a/b", since "!" comes before "/" in byte order. The rows below "a"
  // therefore do not follow directly after "a", and a lookup that assumes so would go wrong.
  const std::vector<SyncEntry> several = {row("a/b/c2"), changed, row("a!")};
  const std::vector<SyncEntry> kept = {row("m/k")};
  // The order matters, as each write builds on the last. "a/b" with its children moves to "m/n";
  // remove_keeping then clears "m" and everything below it and leaves "m/k", which it also has to
  // add. That row goes on to "a/m/k" and finally to "a/m", free because no row for "m" was left to
  // move there, and so ends up with node_id "n:m/k".
  const std::vector<std::function<Result<Ok>()>> writes = {
      [&] { return db->upsert(row("a")); },
      [&] { return db->upsert_all(several); },
      [&] { return db->upsert(row("a/b/c")); },
      [&] { return db->upsert(row("m")); },
      [&] { return db->upsert(row("m/x/y")); },
      [&] { return db->rename("a/b", "m/n"); },
      [&] { return db->remove_keeping("m", kept); },
      [&] { return db->rename("m", "a/m"); },
      [&] { return db->remove("a!"); },
      [&] { return db->rename("a/m/k", "a/m"); },
  };
  for (const bool read_between : {false, true}) {
    SCOPED_TRACE(read_between ? "read after each write" : "read at the end");
    fs::remove_all(dir_.path() / "sync");
    // The lambdas hold `db` by reference, so they write to whichever connection is assigned here.
    // A new local variable would leave them using the first one, whose file has just been deleted.
    db = open();
    ASSERT_TRUE(db);
    fill(*db, {"a/e", "z"});
    // Reading here gives the database rows in memory for the writes to keep up to date. In the
    // second pass this is the last read through `db` until all ten writes are done.
    ASSERT_EQ(all(*db).size(), 2u);
    for (std::size_t i = 0; i < writes.size(); ++i) {
      ASSERT_TRUE(writes[i]()) << i;
      if (!read_between && i + 1 < writes.size()) continue;
      const Rows file = in_file();
      EXPECT_EQ(all(*db), file) << i;
      EXPECT_EQ(db->count(), file.size()) << i;
      for (const std::string top : {"a", "a/m", "m"}) {
        Rows below;
        for (const auto& r : file)
          if (r.rel_path.starts_with(top + "/")) below.push_back(r);
        EXPECT_EQ(*db->below(top), below) << i << " " << top;
      }
    }
    EXPECT_EQ(paths_of(all(*db)),
              (std::map<std::string, std::string>{
                  {"a", "n:a"}, {"a/e", "n:a/e"}, {"a/m", "n:m/k"}, {"z", "n:z"}}));
  }
}

TEST_F(SyncDbTest, OpenFailuresTellWhatWentWrong) {
  struct Case {
    std::string name;
    std::function<fs::path()> prepare;
    ErrorKind kind;
    std::string display;
  };
  const fs::path root = dir_.path();
  auto write_file = [](const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  };
  // A case's prepare runs just before its open. The first fails while the folder is being made, so
  // it gives an io error with the system's text; the other two reach SQLite and give a message
  // error with SQLite's text. The junk file has to hold bytes, because SQLite takes an empty file
  // for a new database.
  const std::vector<Case> cases = {
      {"a file where the folder should be",
       [&] {
         write_file(root / "plain", "x");
         return root / "plain" / "sub" / "p.sqlite";
       },
       ErrorKind::io, "ввод-вывод: Not a directory"},
      {"a folder where the file should be",
       [&] {
         fs::create_directories(root / "taken.sqlite");
         return root / "taken.sqlite";
       },
       ErrorKind::message, "база синхронизации: unable to open database file"},
      {"a file that is no database",
       [&] {
         write_file(root / "junk.sqlite", std::string(8192, 'j'));
         return root / "junk.sqlite";
       },
       ErrorKind::message, "база синхронизации: file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = SyncDb::open(c.prepare());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), c.kind);
    EXPECT_EQ(opened.error().display(), c.display);
  }

  // A failing schema statement fails the open with SQLite's text.
  sqlite::Options options;
  // Picks the statement by its text, so whatever runs before the schema succeeds and the open
  // fails at creating tables.
  options.fail = [](std::string_view sql) {
    return sql.find("CREATE TABLE") != std::string_view::npos ? SQLITE_FULL : SQLITE_OK;
  };
  auto opened = SyncDb::open(root / "full.sqlite", std::move(options));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "база синхронизации: database or disk is full");
}

// A bare file name has no folder to create.
TEST_F(SyncDbTest, OpensABareNameInTheCurrentFolder) {
  const fs::path was = fs::current_path();
  fs::current_path(dir_.path());
  auto db = SyncDb::open("pair.sqlite");
  // The current folder belongs to the whole process, so it is put back before the first ASSERT,
  // which could leave the test early. The write further down still reaches the file, as SQLite
  // turns the name into a full path when it opens it.
  fs::current_path(was);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_TRUE((*db)->upsert(row("a")));
  EXPECT_TRUE(fs::exists(dir_ / "pair.sqlite"));
}

TEST_F(SyncDbTest, ReadsThatCannotFailAnswerZeroAndFalse) {
  std::atomic<bool> failing{false};
  sqlite::Options options;
  options.fail = [&](std::string_view) { return failing ? SQLITE_IOERR_READ : SQLITE_OK; };
  auto db = open(std::move(options));
  ASSERT_TRUE(db);
  fill(*db, {"a", "b"});
  // count() and integrity_ok() have no way to return an error, so a failed read looks like an
  // empty or damaged database; all() reports the reason. Once the hook lets reads through, the
  // same connection answers correctly again.
  failing = true;
  EXPECT_EQ(db->count(), 0u);
  EXPECT_FALSE(db->integrity_ok());
  auto rows = db->all();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().display(), "база синхронизации: disk I/O error");
  failing = false;
  EXPECT_EQ(db->count(), 2u);
  EXPECT_TRUE(db->integrity_ok());
}

TEST_F(SyncDbTest, ALockedDatabaseFailsWritesWithSqliteText) {
  sqlite::Options options;
  // A short wait for the lock: each of the three blocked writes below gives up after about 20 ms.
  options.busy_timeout_ms = 20;
  auto db = open(std::move(options));
  ASSERT_TRUE(db);
  fill(*db, {"a"});

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &other), SQLITE_OK);
  // Takes the write lock at once, without writing anything, and holds it until the ROLLBACK.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The plus sign turns each lambda into a plain function pointer. Lambdas have distinct types,
  // and the list needs elements of one type.
  for (auto* write :
       {+[](SyncDb& d) { return d.upsert(row("b")); }, +[](SyncDb& d) { return d.remove("a"); },
        +[](SyncDb& d) { return d.rename("a", "c"); }}) {
    auto failed = write(*db);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "база синхронизации: database is locked");
  }
  EXPECT_EQ(db->count(), 1u);  // readers go on under WAL
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(db->rename("a", "c"));
  EXPECT_EQ(paths_of(all(*db)), (std::map<std::string, std::string>{{"c", "n:a"}}));
}

TEST_F(SyncDbTest, ADamagedFileFailsTheIntegrityCheck) {
  {
    auto db = open();
    ASSERT_TRUE(db);
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(db->upsert(row("folder/file-" + std::to_string(i))));
    EXPECT_TRUE(db->integrity_ok());
  }
  // Closing the last connection folds the log into the file; spoil every page after the first,
  // which holds the schema.
  ASSERT_FALSE(fs::exists(file_.string() + "-wal"));
  const auto size = fs::file_size(file_);
  // Makes sure that the 400 rows filled several pages beyond the first; otherwise there would be
  // too little to spoil.
  ASSERT_GT(size, 4 * 4096u);
  {
    std::fstream f(file_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);
    // Reaches exactly to the end of the file, so its length stays the same. The first page is left
    // intact, which is why the open below still succeeds and the damage shows only in the
    // integrity check.
    const std::string junk(size - 4096, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->integrity_ok());
}

// Writers and readers on several threads: each operation runs whole under the lock.
TEST_F(SyncDbTest, OperationsFromSeveralThreadsDoNotInterleave) {
  auto db = open();
  ASSERT_TRUE(db);
  constexpr int kThreads = 4;
  constexpr int kRows = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread keeps to its own folder, "t0" to "t3", so no rename can meet a taken path and
    // any failure counts as an error. Failures go into an atomic counter that is checked after the
    // join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        const std::string path = "t" + std::to_string(t) + "/f" + std::to_string(i);
        if (!db->upsert(row(path))) ++failures;
        if (!db->all()) ++failures;
        if (i % 10 == 0 && !db->rename(path, path + "-moved")) ++failures;
        (void)db->count();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // 4 threads with 150 rows make 600. The 15 renames per thread move rows without adding any, so a
  // lost or doubled row changes this number.
  EXPECT_EQ(db->count(), std::uint64_t{kThreads * kRows});
  EXPECT_TRUE(db->integrity_ok());
}

}  // namespace
}  // namespace sk::sync
