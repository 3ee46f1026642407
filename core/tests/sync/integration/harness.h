#pragma once

// One folder pair against the fake server: a local folder of the test's own, a folder of alice's
// personal storage as its server side, the pair's policy, settings and open engine. Tests change
// either side through the helpers (the server side as another user would, straight in the fake
// server's model), run cycles, and after each step ask the one question that matters: do the
// local folder, the server folder and the pair's database agree?

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "instance/settings.h"
#include "integration/fixture.h"
#include "models/policy.h"
#include "policy/state.h"
#include "skfake/fake_server.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
#include "sync/engine.h"

namespace sk::sync {
// For GoogleTest's messages.
void PrintTo(const CycleReport& report, std::ostream* out);
}  // namespace sk::sync

namespace sk::sync::test {

struct PairOptions {
  settings::Direction direction = settings::Direction::both;
  std::vector<std::string> ignore;  // the user's masks
  std::string device_name = "Test Laptop";
  std::function<Timestamp()> clock;  // the engine's; the system's when empty
};

// A file or folder of the local folder, as the checks read it.
struct LocalItem {
  bool folder = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string content;
};

class Harness {
 public:
  Harness(client::test::Runtime& runtime, fake::FakeServer& server,
          std::shared_ptr<client::ApiClient> api, PairOptions options = {});
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // --- the pair
  const std::filesystem::path& local() const { return cfg_.local_path; }
  const std::filesystem::path& sync_dir() const { return sync_dir_; }
  const std::string& remote_root() const { return cfg_.remote_root_id; }
  const settings::PairConfig& config() const { return cfg_; }
  const std::string& device_name() const { return options_.device_name; }
  policy::PolicyState& policy() { return *policy_; }
  void set_policy(models::Policy p) { policy_->set(std::move(p)); }
  PairEngine& engine() { return *engine_; }
  // Test hook on every database step of the engines opened from now on (see sqlite::FailHook).
  void set_db_fail(sqlite::FailHook hook) { db_fail_ = std::move(hook); }
  // Lets the engine go and opens the pair again, as a restarted service does.
  void reopen();
  void close();
  // Moves the pair to another local folder as the service does: the engine stops, the database
  // is marked, the pair opens again on `folder`, keeping its database.
  void relocate(const std::filesystem::path& folder);
  // Opens the pair again on `folder` without telling it, as an edited settings file does.
  void point_to(const std::filesystem::path& folder);

  Result<CycleReport> cycle(bool refresh_remote = true);
  // A cycle that must return a report (a failed cycle fails the test with its error).
  CycleReport sync(bool refresh_remote = true);
  // A cycle whose request of `route` ("GET files/*/content") after the first `passed` ones the
  // server holds while `meanwhile` runs, then answers: a change made at a known point of the
  // cycle. Fails when the cycle ends without such a request.
  Result<CycleReport> cycle_while(std::string_view route, const std::function<void()>& meanwhile,
                                  std::size_t passed = 0);
  // Cycles until one asks the server for nothing but listings and reports nothing; false when
  // that does not happen within `limit` cycles.
  ::testing::AssertionResult settle(int limit = 5);

  // --- the local side, as the user changes it
  std::filesystem::path at(std::string_view rel) const { return local() / rel; }
  // Writes the file whole (folders on the way made). A rewrite always shows as a change: when
  // the file system's clock has not moved on, the modification time is moved on by hand.
  void write(std::string_view rel, std::string_view content);
  std::string read(std::string_view rel) const;
  bool exists(std::string_view rel) const;
  void make_dir(std::string_view rel);
  void remove(std::string_view rel);                      // a file, or a folder with what it holds
  void move(std::string_view from, std::string_view to);  // folders on the way made
  std::int64_t mtime_ns(std::string_view rel) const;
  void set_mtime_ns(std::string_view rel, std::int64_t ns);
  // Everything below the pair's folder except ignored names, by relative path.
  std::map<std::string, LocalItem> local_items() const;
  // The contents of every local file, sorted.
  std::vector<std::string> local_contents() const;
  // Names of the conflict copies of `rel` next to it: "{stem}.conflict-*{ext}", relative paths.
  std::vector<std::string> conflict_copies(std::string_view rel) const;

  // --- the server side, as another user changes it
  // A new file, or a new version of the file already there (folders on the way made). Returns
  // the node id.
  std::string remote_write(std::string_view rel, std::string_view content);
  std::string remote_make_dir(std::string_view rel);
  void remote_remove(std::string_view rel);  // to the trash
  // A rename, a move or both.
  void remote_move(std::string_view from, std::string_view to);
  std::string remote_id(std::string_view rel) const;  // "" when there is none
  std::string remote_read(std::string_view rel) const;
  std::vector<fake::TreeItem> remote_items() const;
  // Node id by path of everything on the server below the pair's folder.
  std::map<std::string, std::string> remote_ids() const;

  // local == server == database: the same paths and kinds on both sides (ignored names left
  // out), the same bytes in every file, and one database row per path with the server's node id
  // (and, for a file, its etag) and the local size and modification time. `one_sided` names paths
  // that are expected on one side only (never uploaded or never downloaded); they must have no
  // row. The failure lists every difference.
  ::testing::AssertionResult in_sync(const std::set<std::string>& one_sided = {}) const;

 private:
  void open();

  client::test::Runtime& runtime_;
  fake::FakeServer& server_;
  std::shared_ptr<client::ApiClient> api_;
  PairOptions options_;
  sk::test::TempDir dir_{"sk-sync"};
  std::filesystem::path sync_dir_;
  std::string storage_;
  std::string root_name_;  // the pair's folder in the storage's root
  std::shared_ptr<policy::PolicyState> policy_ = std::make_shared<policy::PolicyState>();
  settings::PairConfig cfg_;
  sqlite::FailHook db_fail_;
  std::shared_ptr<PairEngine> engine_;
};

// The fake server over TLS with alice signed in; the pairs a test makes share it.
class SyncTest : public client::test::ServerTest {
 protected:
  void SetUp() override;
  std::unique_ptr<Harness> make_pair(PairOptions options = {});
};

// Every written content is still there: at its path or in a conflict copy.
::testing::AssertionResult nothing_lost(const Harness& pair,
                                        const std::vector<std::string>& written);

// Saves a new file, "new.txt" with `content(i)`, into each of the folders as soon as anything
// inside one of them is deleted, racing the deletion: what it managed to write is what must
// survive.
class SaveOnFirstDelete {
 public:
  SaveOnFirstDelete(std::vector<std::filesystem::path> folders,
                    std::function<std::string(std::size_t)> content);
  ~SaveOnFirstDelete();
  SaveOnFirstDelete(const SaveOnFirstDelete&) = delete;
  SaveOnFirstDelete& operator=(const SaveOnFirstDelete&) = delete;
  // Whether it has seen a delete and made its saves.
  bool done() const { return done_; }
  // The contents it wrote.
  std::vector<std::string> saved();

 private:
  void run();

  std::vector<std::filesystem::path> folders_;
  std::function<std::string(std::size_t)> content_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::vector<std::string> saved_;
  std::thread thread_;
};

// A report on one line: its non-zero counters, then its lists and stop text.
std::string describe(const CycleReport& report);

// "METHOD route" of every request the server saw since its log was last cleared, except the
// listings of folders.
std::vector<std::string> non_listing_requests(const fake::FakeServer& server);

// Nanoseconds since the epoch of a server time text; none when it does not read.
std::optional<std::int64_t> server_time_ns(std::string_view text);

}  // namespace sk::sync::test
