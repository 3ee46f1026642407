#pragma once

// A small owner of one SQLite connection: opening with URI names, batches, and prepared statements
// kept by the connection and found again by their SQL text. Failures are values carrying SQLite's
// extended code and message; the caller wraps them in its own error text. A connection is used by
// one thread at a time (its owner serialises access).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::optional<Failure> bind_failure_;
};

class Connection {
 public:
  // Opens read-write, creating the file; "file:" URIs are understood. Extended result codes are
  // on and a busy database is waited for up to 5000 ms.
  static Outcome<std::unique_ptr<Connection>> open(const std::string& name);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs every statement of the text in order; rows are discarded.
  Outcome<Done> execute(const std::string& batch);
  // The statement of that SQL text, prepared on first use and kept.
  Outcome<Statement> prepare(std::string_view sql);
  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  Failure failure() const;

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace sk::sqlite
