#include "base/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "base/crypto.h"

namespace sk::sqlite {
namespace {

namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
    db_.reset();
    fs::remove_all(dir_);
  }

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
  for (int round = 0; round < 2; ++round) {
    auto s = db_->prepare(select);
    ASSERT_TRUE(s->step().value());
    EXPECT_EQ(s->column_text(0), "id0");
    EXPECT_EQ(s->column_int(1), 0);
  }
  auto nulls = db_->prepare("SELECT n FROM t WHERE id = ?1");
  ASSERT_TRUE(nulls->bind(1, std::string_view("null")).step().value());
  EXPECT_TRUE(nulls->column_is_null(0));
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
    EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  }
  {
    // A bind failure surfaces at the step, and the statement stays usable.
    auto s = db_->prepare("SELECT n FROM t WHERE id = ?1");
    auto range = s->bind(2, std::int64_t{1}).step();
    ASSERT_FALSE(range);
    EXPECT_EQ(range.error().code, SQLITE_RANGE);
    EXPECT_EQ(range.error().message, "column index out of range");
  }
  auto again = db_->prepare("SELECT n FROM t WHERE id = ?1");
  EXPECT_TRUE(again->bind(1, std::string_view("a")).step().value());
  EXPECT_EQ(again->column_int(0), 1);

  auto nowhere = Connection::open((dir_ / "missing" / "x.sqlite").string());
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().code, SQLITE_CANTOPEN);
  EXPECT_EQ(nowhere.error().message, "unable to open database file");
}

}  // namespace
}  // namespace sk::sqlite
