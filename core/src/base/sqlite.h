#pragma once

// A small owner of one SQLite connection: opening with URI names, batches, prepared statements
// kept by the connection and found again by their SQL text, and transactions that roll back
// unless committed. Failures are values carrying SQLite's extended code and message; the caller
// wraps them in its own error text. A connection is used by one thread at a time (its owner
// serialises access).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/expected.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sk::sqlite {

struct Failure {
  int code = 0;  // extended result code
  std::string message;
};

template <class T>
using Outcome = Expected<T, Failure>;

struct Done {};

class Connection;

// Test hook: asked with the SQL text before every step and batch; a non-zero SQLite result code
// fails that call as if SQLite had returned it.
using FailHook = std::function<int(std::string_view sql)>;

struct Options {
  int busy_timeout_ms = 5000;
  FailHook fail;
};

// A cached statement in use. It is reset and its bindings cleared when this handle goes, so the
// next use of the same SQL starts afresh. Only one handle per SQL text may be alive at a time.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters count from 1. A failed bind is kept and reported by the next step.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind_null(int index);

  // True with a row to read, false when the statement has finished.
  Outcome<bool> step();
  // Steps until the statement has finished, ignoring rows.
  Outcome<Done> run();

  std::int64_t column_int(int index) const;
  std::string column_text(int index) const;
  bool column_is_null(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, const FailHook* fail)
      : db_(db), stmt_(stmt), fail_(fail) {}

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  const FailHook* fail_ = nullptr;
  std::optional<Failure> bind_failure_;
};

class Connection {
 public:
  // Opens read-write, creating the file; "file:" URIs are understood. Extended result codes are
  // on and a busy database is waited for up to the options' timeout. The database file is made
  // 0600 (a plain path is created so before SQLite opens it), and SQLite gives its "-wal" and
  // "-shm" files the same mode.
  static Outcome<std::unique_ptr<Connection>> open(const std::string& name, Options options = {});

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs every statement of the text in order; rows are discarded.
  Outcome<Done> execute(const std::string& batch);
  // The statement of that SQL text, prepared on first use and kept.
  Outcome<Statement> prepare(std::string_view sql);
  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Whether a transaction is open (SQLite may end one itself when a statement fails badly).
  bool in_transaction() const;

 private:
  friend class Transaction;
  Connection(sqlite3* db, FailHook fail) : db_(db), fail_(std::move(fail)) {}
  Failure failure() const;

  sqlite3* db_;
  FailHook fail_;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

// One transaction of a connection. Rolled back when it goes without a successful commit, so an
// early return leaves the database as it was.
class Transaction {
 public:
  enum class Kind {
    deferred,   // reads first; takes the write lock at the first write
    immediate,  // takes the write lock at once: for work that writes
  };

  static Outcome<Transaction> begin(Connection& db, Kind kind = Kind::immediate);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Outcome<Done> commit();

 private:
  explicit Transaction(Connection* db) : db_(db) {}

  Connection* db_;
};

}  // namespace sk::sqlite
