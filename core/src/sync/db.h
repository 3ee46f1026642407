#pragma once

// A folder pair's database: the last state on which its local folder and its server folder
// agreed, one row per item. Operations are short and blocking; each holds the connection's mutex
// for its whole run. Callers on the io thread run them on the blocking pool.
//
// The rows are read from the file once and then kept in memory, so that a cycle does not read
// them all back each time: a write goes to the file first, and the copy follows it only once it
// has been committed. A write that fails drops the copy, and the next read takes the rows from the
// file again. The file stays the record; this object is its only writer of rows.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"
#include "sync/types.h"

namespace sk::sync {

class SyncDb {
 public:
  // Opens (creating the file and its folder when missing) and runs the schema.
  static Result<std::unique_ptr<SyncDb>> open(const std::filesystem::path& path,
                                              sqlite::Options options = {});

  const std::filesystem::path& path() const { return path_; }

  // Every row, by rel_path in byte order (a folder before what it holds). The rows are shared with
  // this object until its next write; they never change.
  Result<std::shared_ptr<const std::vector<SyncEntry>>> rows();
  // A copy of rows().
  Result<std::vector<SyncEntry>> all();
  // The rows below `rel_path` (not its own), by rel_path in byte order.
  Result<std::vector<SyncEntry>> below(std::string_view rel_path);
  // The number of rows; 0 when the query fails.
  std::uint64_t count();
  // The number of rows that are files, not folders; 0 when the query fails.
  std::uint64_t file_count();
  // Adds the row, or replaces the one with the same rel_path.
  Result<Ok> upsert(const SyncEntry& entry);
  // upsert of every row, all or none, in one commit.
  Result<Ok> upsert_all(std::span<const SyncEntry> entries);
  // The row of `rel_path` and every row below it; a path without rows is fine.
  Result<Ok> remove(std::string_view rel_path);
  // remove, then upsert of `kept`, all or none, in one commit.
  Result<Ok> remove_keeping(std::string_view rel_path, std::span<const SyncEntry> kept);
  // The row of `from` and every row below it move under `to`, all or none.
  Result<Ok> rename(std::string_view from, std::string_view to);
  // Rows not yet seen in the pair's folder since it became another one (the pair moved, or the
  // folder at its path is not the one recorded): they tell nothing of the local side. A row
  // leaves the list when it is written again or removed; a rename takes its mark along.
  Result<std::vector<std::string>> unverified();
  // These rows were seen as recorded.
  Result<Ok> verified(std::span<const std::string> rel_paths);
  // What the database knows of the folder the rows were made in.
  struct RootRecord {
    // As the folder's marker holds it; none before the folder was first marked.
    std::optional<std::string> identity;
    // What only that very marker file has (Marker::stamp); none in a database from before it.
    std::optional<std::string> stamp;
    // A marker being put in place whose identity is not yet recorded (the process may stop in
    // between): it is the pair's own.
    std::optional<std::string> pending;
  };
  Result<RootRecord> root_record();
  // A marker holding `identity` is about to be written; with `unverify` (the rows were made in
  // another folder), every row becomes unverified in the same commit.
  Result<Ok> begin_root_claim(std::string_view identity, bool unverify);
  // The marker holding `identity`, with `stamp`, is in place: the folder's identity from now on.
  Result<Ok> set_root_identity(std::string_view identity, std::string_view stamp);
  // Folders below the pair's that were another file system's root when last seen, by rel_path.
  Result<std::set<std::string, std::less<>>> mounts();
  Result<Ok> set_mounts(const std::set<std::string, std::less<>>& rel_paths);
  // Folders kept on one side only, by rel_path.
  Result<OneSided> one_sided();
  Result<Ok> set_one_sided(std::string_view rel_path, OneSide side);
  Result<Ok> drop_one_sided(std::span<const std::string> rel_paths);
  // Whether SQLite's integrity check says "ok"; false on any failure.
  bool integrity_ok();

  SyncDb(std::filesystem::path path, std::unique_ptr<sqlite::Connection> db)
      : path_(std::move(path)), db_(std::move(db)) {}

 private:
  // Rows written since `rows` was read: the row now, or none for a removed one.
  using Changes = std::map<std::string, std::optional<SyncEntry>, std::less<>>;
  struct Copy {
    std::shared_ptr<std::vector<SyncEntry>> rows;  // by rel_path
    Changes changed;
  };

  // The rows a prepared SELECT of every column yields, with the mutex held.
  Result<std::vector<SyncEntry>> read_rows(sqlite::Statement& stmt);
  // The copy of the rows, read from the file when there is none (mutex held).
  Result<Copy*> copy();
  // The copy's rows with its changes folded in (mutex held, copy_ set).
  const std::shared_ptr<std::vector<SyncEntry>>& merged();
  // The rows at `rel_path` (with `self`) and below it, as the file holds them (mutex held, copy_
  // set).
  std::vector<SyncEntry> at_or_below(std::string_view rel_path, bool self);
  // The copy follows a committed write; a failed one drops it (mutex held).
  void put_done(const SyncEntry& entry);
  void remove_done(std::string_view rel_path);
  void rename_done(std::string_view from, std::string_view to);
  template <class T>
  T dropped_on_failure(T result) {
    if (!result) copy_.reset();
    return result;
  }
  // upsert with the mutex held.
  Result<Ok> put(const SyncEntry& entry);
  // Statements that keep the unverified marks, run only while there are any (mutex held).
  Result<Ok> run_marks(std::string_view sql, std::string_view first, std::string_view second = {});
  Result<Ok> refresh_marked();
  // Sets the state's `key`, or drops it without a value (mutex held).
  Result<Ok> put_state(std::string_view key, std::optional<std::string_view> value);

  const std::filesystem::path path_;
  std::mutex mu_;
  std::unique_ptr<sqlite::Connection> db_;
  bool marked_ = false;       // whether any row is unverified; under mu_
  std::optional<Copy> copy_;  // none before the first read and after a failed write; under mu_
};

}  // namespace sk::sync
