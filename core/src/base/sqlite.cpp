#include "base/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace sk::sqlite {

namespace {

constexpr mode_t kPrivate = 0600;

Failure failure_of(sqlite3* db, int code) {
  const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return {code, text ? text : sqlite3_errstr(code)};
}

// A failure the hook asks for, with SQLite's text for its code.
std::optional<Failure> injected(const FailHook* fail, std::string_view sql) {
  if (!fail || !*fail) return std::nullopt;
  const int rc = (*fail)(sql);
  if (rc == SQLITE_OK) return std::nullopt;
  return Failure{rc, sqlite3_errstr(rc)};
}

Failure errno_failure(int code) {
  return {SQLITE_CANTOPEN, std::error_code(code, std::system_category()).message()};
}

bool is_plain_path(const std::string& name) {
  return !name.empty() && name != ":memory:" && !name.starts_with("file:");
}

// Creates a missing database file 0600, whatever the umask. An existing file is not opened here:
// closing a descriptor of it would drop the locks SQLite holds on it in this process. A file that
// cannot be created is left to SQLite, whose own open then tells why.
void create_private(const std::string& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivate);
  if (fd < 0) return;
  (void)::fchmod(fd, kPrivate);
  ::close(fd);
}

}  // namespace

// --- Statement

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(other.stmt_),
      fail_(other.fail_),
      bind_failure_(std::move(other.bind_failure_)) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && !bind_failure_) bind_failure_ = failure_of(db_, rc);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  const int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && !bind_failure_) bind_failure_ = failure_of(db_, rc);
  return *this;
}

Statement& Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && !bind_failure_) bind_failure_ = failure_of(db_, rc);
  return *this;
}

Outcome<bool> Statement::step() {
  if (bind_failure_) return unexpected(*bind_failure_);
  if (auto f = injected(fail_, sqlite3_sql(stmt_))) return unexpected(std::move(*f));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return unexpected(failure_of(db_, rc));
}

Outcome<Done> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return unexpected(std::move(row.error()));
    if (!*row) return Done{};
  }
}

std::int64_t Statement::column_int(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

std::string Statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  if (!text) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

// --- Connection

Outcome<std::unique_ptr<Connection>> Connection::open(const std::string& name, Options options) {
  // SQLite creates "-wal" and "-shm" with the mode of the database file.
  if (is_plain_path(name)) create_private(name);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    // The handle, when there is one, only carries the message.
    Failure f = failure_of(db, rc);
    sqlite3_close_v2(db);
    return unexpected(std::move(f));
  }
  // A URI names its file only once SQLite has read it, and a file from before may be wider open.
  // By path, not by a descriptor of our own (see create_private); nothing is written to it yet.
  const char* file = sqlite3_db_filename(db, "main");
  if (file && *file && ::chmod(file, kPrivate) != 0) {
    Failure f = errno_failure(errno);
    sqlite3_close_v2(db);
    return unexpected(std::move(f));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  return std::unique_ptr<Connection>(new Connection(db, std::move(options.fail)));
}

Connection::~Connection() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Failure Connection::failure() const {
  return failure_of(db_, sqlite3_extended_errcode(db_));
}

Outcome<Done> Connection::execute(const std::string& batch) {
  if (auto f = injected(&fail_, batch)) return unexpected(std::move(*f));
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, batch.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return Done{};
  Failure f{rc, message ? message : sqlite3_errstr(rc)};
  sqlite3_free(message);
  return unexpected(std::move(f));
}

Outcome<Statement> Connection::prepare(std::string_view sql) {
  auto found = statements_.find(std::string(sql));
  if (found == statements_.end()) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return unexpected(failure_of(db_, rc));
    if (!stmt) return unexpected(Failure{SQLITE_MISUSE, "not an SQL statement"});
    found = statements_.emplace(std::string(sql), stmt).first;
  }
  return Statement(db_, found->second, &fail_);
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

// --- Transaction

Outcome<Transaction> Transaction::begin(Connection& db, Kind kind) {
  auto begun = db.execute(kind == Kind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!begun) return unexpected(std::move(begun.error()));
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  // A failed commit may leave the transaction open; some failures have already ended it. Past the
  // test hook: a connection left inside a transaction could begin no other.
  if (db_ && db_->in_transaction()) sqlite3_exec(db_->db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Outcome<Done> Transaction::commit() {
  if (!db_) return unexpected(Failure{SQLITE_MISUSE, "no transaction"});
  auto done = db_->execute("COMMIT");
  if (done) db_ = nullptr;
  return done;
}

}  // namespace sk::sqlite
