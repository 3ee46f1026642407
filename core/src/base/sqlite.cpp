#include "base/sqlite.h"

#include <sqlite3.h>

namespace sk::sqlite {

namespace {

constexpr int kBusyTimeoutMs = 5000;

Failure failure_of(sqlite3* db, int code) {
  const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return {code, text ? text : sqlite3_errstr(code)};
}

}  // namespace

// --- Statement

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), bind_failure_(std::move(other.bind_failure_)) {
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

Outcome<std::unique_ptr<Connection>> Connection::open(const std::string& name) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    // The handle, when there is one, only carries the message.
    Failure f = failure_of(db, rc);
    sqlite3_close_v2(db);
    return unexpected(std::move(f));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Failure Connection::failure() const {
  return failure_of(db_, sqlite3_extended_errcode(db_));
}

Outcome<Done> Connection::execute(const std::string& batch) {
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
  return Statement(db_, found->second);
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

}  // namespace sk::sqlite
