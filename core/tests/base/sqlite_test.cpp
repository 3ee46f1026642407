/*
 * Tries the SQLite wrapper on real database files: reuse of cached statements, error codes and
 * messages, transactions, the failure hook and file modes. The fixture gives a test its own folder
 * with one table and one open connection; where a second party is needed, another connection is
 * opened on the same file. Statements and transactions do their cleanup when dropped, so the inner
 * blocks in the tests are part of what is tested: they end a handle before the next check.
 */
#include "base/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"

namespace sk::sqlite {
namespace {

namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The uuid keeps test processes that run at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("sk-sqlite-" + crypto::uuid_v4());
    fs::create_directories(dir_);
    auto db = Connection::open("file:" + (dir_ / "t.sqlite").string() + "?mode=rwc");
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    ASSERT_TRUE(
        db_->execute("CREATE TABLE t(id TEXT PRIMARY KEY, n INTEGER); "
                     "CREATE INDEX t_n ON t(n);"));
  }
  void TearDown() override {
    // The connection is closed before its files are removed.
    db_.reset();
    fs::remove_all(dir_);
  }

  // Counts what db_ itself sees, including rows of its own open transaction. A result of -1, which
  // COUNT(*) cannot give, means that the statement was not prepared.
  std::int64_t count() {
    auto s = db_->prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(s && s->step().value());
    return s ? s->column_int(0) : -1;
  }

  fs::path dir_;
  std::unique_ptr<Connection> db_;
};

TEST_F(SqliteTest, CachedStatementsStartAfreshOnEveryUse) {
  constexpr std::string_view insert = "INSERT INTO t(id, n) VALUES(?1, ?2)";
  // The same SQL text is prepared each round. Were the bindings of the round before still in
  // place, the second insert would repeat id0 and break the primary key.
  for (int i = 0; i < 3; ++i) {
    auto s = db_->prepare(insert);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind(1, "id" + std::to_string(i)).bind(2, std::int64_t{i}).run());
    EXPECT_EQ(db_->changes(), 1);
  }
  {
    auto s = db_->prepare(insert);
    ASSERT_TRUE(s->bind(1, std::string_view("null")).bind_null(2).run());
  }
  EXPECT_EQ(count(), 4);

  // A handle dropped after its first row leaves the statement ready for the next use.
  constexpr std::string_view select = "SELECT id, n FROM t WHERE n IS NOT NULL ORDER BY n";
  // Each round reads one of three rows and drops the handle. The second must begin at id0 again
  // and not go on with id1.
  for (int round = 0; round < 2; ++round) {
    auto s = db_->prepare(select);
    ASSERT_TRUE(s->step().value());
    EXPECT_EQ(s->column_text(0), "id0");
    EXPECT_EQ(s->column_int(1), 0);
  }
  auto nulls = db_->prepare("SELECT n FROM t WHERE id = ?1");
  ASSERT_TRUE(nulls->bind(1, std::string_view("null")).step().value());
  EXPECT_TRUE(nulls->column_is_null(0));
  // The end of the rows is a successful step with the value false, not an error.
  EXPECT_FALSE(nulls->step().value());
}

TEST_F(SqliteTest, FailuresCarryTheExtendedCodeAndMessage) {
  auto bad = db_->prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, SQLITE_ERROR);
  EXPECT_EQ(bad.error().message, "near \"SELEC\": syntax error");

  ASSERT_TRUE(db_->execute("INSERT INTO t VALUES('a', 1)"));
  auto twice = db_->execute("INSERT INTO t VALUES('a', 2)");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "UNIQUE constraint failed: t.id");
  {
    auto s = db_->prepare("INSERT INTO t VALUES(?1, 2)");
    auto dup = s->bind(1, std::string_view("a")).run();
    ASSERT_FALSE(dup);
    // The extended code tells a primary key from other unique constraints, which the message does
    // not: it says UNIQUE for both.
    EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  }
  {
    // A bind failure surfaces at the step, and the statement stays usable.
    auto s = db_->prepare("SELECT n FROM t WHERE id = ?1");
    // The statement has only ?1, so index 2 is out of range. bind returns the handle for chaining
    // and has to keep the error until step can return it.
    auto range = s->bind(2, std::int64_t{1}).step();
    ASSERT_FALSE(range);
    EXPECT_EQ(range.error().code, SQLITE_RANGE);
    EXPECT_EQ(range.error().message, "column index out of range");
  }
  // The same text as in the block above, so a bind error left on a cached statement would show
  // here.
  auto again = db_->prepare("SELECT n FROM t WHERE id = ?1");
  EXPECT_TRUE(again->bind(1, std::string_view("a")).step().value());
  EXPECT_EQ(again->column_int(0), 1);

  // SQLite creates a missing file but not a missing folder.
  auto nowhere = Connection::open((dir_ / "missing" / "x.sqlite").string());
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().code, SQLITE_CANTOPEN);
  EXPECT_EQ(nowhere.error().message, "unable to open database file");
}

TEST_F(SqliteTest, ATransactionHoldsUntilCommittedAndRollsBackWhenDropped) {
  {
    auto txn = Transaction::begin(*db_);
    ASSERT_TRUE(txn);
    EXPECT_TRUE(db_->in_transaction());
    ASSERT_TRUE(db_->execute("INSERT INTO t VALUES('kept', 1)"));
    ASSERT_TRUE(txn->commit());
  }
  {
    auto txn = Transaction::begin(*db_, Transaction::Kind::deferred);
    ASSERT_TRUE(txn);
    // Nothing commits this row; the end of the block rolls it back, which leaves only 'kept' to be
    // counted.
    ASSERT_TRUE(db_->execute("INSERT INTO t VALUES('dropped', 2)"));
  }
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_EQ(count(), 1);

  // A second writer waits for the first and, past its busy timeout, neither begins nor commits.
  ASSERT_TRUE(db_->execute("PRAGMA journal_mode=WAL"));
  Options brief;
  brief.busy_timeout_ms = 20;
  auto other = Connection::open((dir_ / "t.sqlite").string(), brief);
  ASSERT_TRUE(other);
  auto first = Transaction::begin(*db_);
  ASSERT_TRUE(first);
  // Begin takes the write lock at once by default, so the conflict shows here and not at the first
  // write.
  auto second = Transaction::begin(**other);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, SQLITE_BUSY);
  EXPECT_FALSE((*other)->in_transaction());
  {
    auto reading = Transaction::begin(**other, Transaction::Kind::deferred);
    ASSERT_TRUE(reading);
    // A deferred transaction gets its snapshot at its first read. This select therefore has to run
    // before the commit below, or the snapshot would not be stale. WAL mode lets that commit go
    // through while the reader is still open.
    auto s = (*other)->prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(s->step().value());
    ASSERT_TRUE(db_->execute("INSERT INTO t VALUES('first', 3)"));
    ASSERT_TRUE(first->commit());
    // The reader's snapshot is older than the commit: it may not write now, and rolls back.
    auto stale = (*other)->execute("INSERT INTO t VALUES('second', 4)");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, SQLITE_BUSY_SNAPSHOT);
  }
  EXPECT_FALSE((*other)->in_transaction());
  EXPECT_EQ(count(), 2);
}

TEST_F(SqliteTest, TheHookFailsTheStepsAndBatchesItNames) {
  std::vector<std::string> asked;
  Options hooked;
  // The hook gets the SQL text and returns a result code; SQLITE_OK lets the statement run. It
  // writes to asked by reference, so asked is declared before the connection that holds the hook.
  hooked.fail = [&](std::string_view sql) {
    asked.emplace_back(sql);
    return sql.starts_with("INSERT") || sql == "COMMIT" ? SQLITE_IOERR_WRITE : SQLITE_OK;
  };
  auto db = Connection::open((dir_ / "t.sqlite").string(), hooked);
  ASSERT_TRUE(db);
  {
    auto s = (*db)->prepare("INSERT INTO t VALUES(?1, 1)");
    auto failed = s->bind(1, std::string_view("x")).run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, SQLITE_IOERR_WRITE);
    EXPECT_EQ(failed.error().message, "disk I/O error");
  }
  // Goes through the connection without a hook, so there is a row for the DELETE below to remove
  // and for the rollback to bring back.
  ASSERT_TRUE(db_->execute("INSERT INTO t VALUES('kept', 1)"));
  {
    auto txn = Transaction::begin(**db);
    ASSERT_TRUE(txn);
    ASSERT_TRUE((*db)->execute("DELETE FROM t"));
    EXPECT_FALSE(txn->commit());
    EXPECT_TRUE((*db)->in_transaction());  // a commit that failed leaves it to the destructor
  }
  EXPECT_FALSE((*db)->in_transaction());
  // The rollback is not in the list although it took place: the hook is not asked about it, so a
  // hook that fails statements cannot keep the transaction open.
  EXPECT_EQ(asked, (std::vector<std::string>{"INSERT INTO t VALUES(?1, 1)", "BEGIN IMMEDIATE",
                                             "DELETE FROM t", "COMMIT"}));
  EXPECT_EQ(count(), 1);
}

// SQLite gives "-wal" and "-shm" the mode of the database file, whatever the umask.
TEST_F(SqliteTest, DatabaseFilesAreOnlyTheOwners) {
  // An empty file is a valid new database to SQLite. With mode 0644 it shows that opening also
  // narrows a file that was there before.
  std::ofstream(dir_ / "old.sqlite").flush();
  fs::permissions(dir_ / "old.sqlite", fs::perms(0644));
  // With a umask of 0 nothing is masked out, so the 0600 checked below cannot come from the
  // environment. The umask is process-wide and is put back after the loop.
  const mode_t umask_before = ::umask(0);
  const std::string names[] = {
      (dir_ / "plain.sqlite").string(),
      "file:" + (dir_ / "uri.sqlite").string() + "?mode=rwc",
      (dir_ / "old.sqlite").string(),
  };
  const fs::path files[] = {dir_ / "plain.sqlite", dir_ / "uri.sqlite", dir_ / "old.sqlite"};
  // Keeps the connections open until the files are checked: closing the last one on a WAL database
  // normally deletes "-wal" and "-shm".
  std::vector<std::unique_ptr<Connection>> open;
  for (const auto& name : names) {
    auto db = Connection::open(name);
    ASSERT_TRUE(db) << name;
    ASSERT_TRUE(
        (*db)->execute("PRAGMA journal_mode=WAL; CREATE TABLE x(a); INSERT INTO x VALUES(1)"));
    open.push_back(std::move(*db));
  }
  ::umask(umask_before);
  for (const auto& file : files) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      const std::string path = file.string() + suffix;
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
  }
}

}  // namespace
}  // namespace sk::sqlite
