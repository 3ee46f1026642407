/*
 * Drives one sync pair against a fake server and checks the outcome. The constructor makes a local
 * folder and a server folder, claims the local one and opens the engine; tests then change either
 * side, run cycles and compare. Local helpers act on the disk and remote helpers on the server's
 * tree, so the engine learns of a change only through its own cycles. in_sync sets disk, server
 * and database side by side, while settle repeats cycles until one has nothing left to do. Cycles
 * and in_sync need an open engine, which close takes away and open, reopen, relocate or point_to
 * bring back.
 */
#include "sync/integration/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/time.h"
#include "sync/ignore.h"

namespace sk::sync {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// CycleReport; failed assertions then print the readable form instead of raw bytes.
void PrintTo(const CycleReport& report, std::ostream* out) {
  *out << test::describe(report);
}

}  // namespace sk::sync

namespace sk::sync::test {

namespace fs = std::filesystem;

namespace {

// Compared with the route recorded for a request; settle and non_listing_requests use it to tell
// plain looking from real work.
constexpr std::string_view kListing = "GET nodes/*/children";

// Nanoseconds since the epoch. The cast comes before the multiplication so that the product is
// computed in 64 bits: 2 s and 5 ns give 2'000'000'005.
std::int64_t mtime_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Binary mode keeps the bytes exact for hashing and comparing. A file that cannot be opened
// throws, so it is not mistaken for an empty one.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The parent of a relative path, "" at the top.
std::string parent_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

std::string name_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// An empty prefix means the top, and yields the bare name without a leading slash.
std::string joined(std::string_view prefix, std::string_view name) {
  return prefix.empty() ? std::string(name) : fmt::format("{}/{}", prefix, name);
}

// A short readable form of file content for failure messages.
std::string preview(std::string_view content) {
  std::string shown;
  for (const char c : content.substr(0, 40)) {
    if (c == '\n') {
      shown += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // The cast to unsigned matters where char is signed: bytes from 0x80 up would be negative,
      // pass the test for control characters and break up UTF-8 names. A tab comes out as \x09.
      shown += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      shown += c;
    }
  }
  // The size is that of the whole content, so two texts that share their first 40 bytes can still
  // be told apart when their lengths differ.
  return fmt::format("{} bytes \"{}{}\"", content.size(), shown, content.size() > 40 ? "…" : "");
}

}  // namespace

// Leaves out zero counts and empty lists, so a quiet cycle reads "{ }" and a busier one, for
// example, "{ uploaded=2 errors=[a | b] }".
std::string describe(const CycleReport& r) {
  std::string out = "{";
  const auto count = [&](const char* name, std::uint32_t n) {
    if (n) out += fmt::format(" {}={}", name, n);
  };
  count("uploaded", r.uploaded);
  count("downloaded", r.downloaded);
  count("deleted_local", r.deleted_local);
  count("deleted_remote", r.deleted_remote);
  count("moved_local", r.moved_local);
  count("moved_remote", r.moved_remote);
  count("conflicts", r.conflicts);
  count("folders_created", r.folders_created);
  const auto list = [&](const char* name, const std::vector<std::string>& items) {
    if (items.empty()) return;
    out += fmt::format(" {}=[", name);
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " | " : "") + items[i];
    out += "]";
  };
  list("errors", r.errors);
  list("skipped", r.skipped);
  if (r.stopped) out += " stopped=" + *r.stopped;
  return out + " }";
}

::testing::AssertionResult nothing_lost(const Harness& pair,
                                        const std::vector<std::string>& written) {
  // Looks for each text as the entire content of some local file, wherever it lies, so a conflict
  // copy counts as kept. Ignored files do not count, and two equal texts are satisfied by one
  // file.
  const auto held = pair.local_contents();
  for (const auto& content : written) {
    if (std::find(held.begin(), held.end(), content) == held.end())
      return ::testing::AssertionFailure() << "\"" << content << "\" is gone";
  }
  return ::testing::AssertionSuccess();
}

// The watches are in place before the thread starts and before the constructor returns, so a
// delete that follows at once is queued for the thread's first poll.
SaveOnFirstDelete::SaveOnFirstDelete(std::vector<fs::path> folders,
                                     std::function<std::string(std::size_t)> content)
    : folders_(std::move(folders)), content_(std::move(content)) {
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  for (const auto& folder : folders_) ::inotify_add_watch(fd_, folder.c_str(), IN_DELETE);
  thread_ = std::thread([this] { run(); });
}

SaveOnFirstDelete::~SaveOnFirstDelete() {
  stop_ = true;
  // Joins before closing, because the thread polls fd_ until it ends; a descriptor closed earlier
  // could be reused for something else.
  thread_.join();
  ::close(fd_);
}

// Takes the lock because the watching thread may still be adding to the list.
std::vector<std::string> SaveOnFirstDelete::saved() {
  std::lock_guard lock(mu_);
  return saved_;
}

// Waits for the first delete in any watched folder, writes new.txt into every folder that still
// accepts it, and ends. The event itself is never read from the descriptor, since one wake-up is
// all that is needed.
void SaveOnFirstDelete::run() {
  while (!stop_) {
    struct pollfd p {
      fd_, POLLIN, 0
    };
    // The 20 ms limit lets the loop notice stop_ even when nothing is ever deleted.
    if (::poll(&p, 1, 20) <= 0) continue;
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      const std::string content = content_(i);
      // O_EXCL makes the open fail if new.txt is already there, so no other file's content is
      // overwritten and saved_ gets no entry for it.
      const int fd =
          ::open((folders_[i] / "new.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) continue;  // the folder went first
      const bool whole =
          ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
      ::close(fd);
      std::lock_guard lock(mu_);
      // Only content written in full is recorded, so a test can demand that everything in saved_
      // survives.
      if (whole) saved_.push_back(content);
    }
    break;
  }
  // Set on both ways out, so it says that the thread has finished, not that a delete was seen.
  done_ = true;
}

std::vector<std::string> non_listing_requests(const fake::FakeServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) {
    // A request that matched no route has an empty one and is shown as method and path, so that it
    // still stands out in a failed comparison.
    if (r.route != kListing) out.push_back(r.route.empty() ? r.method + " " + r.path : r.route);
  }
  return out;
}

// Gives the same unit as mtime_ns, so a server time and a file time can be compared directly. Text
// that does not parse gives nullopt.
std::optional<std::int64_t> server_time_ns(std::string_view text) {
  const auto t = time::parse_lenient(text);
  if (!t) return std::nullopt;
  return t->seconds * 1'000'000'000 + t->nanos;
}

// ---------------------------------------------------------------- the pair

Harness::Harness(client::test::Runtime& runtime, fake::FakeServer& server,
                 std::shared_ptr<client::ApiClient> api, PairOptions options)
    : runtime_(runtime), server_(server), api_(std::move(api)), options_(std::move(options)) {
  sync_dir_ = dir_ / "sync";
  storage_ = server_.personal_storage(client::test::kAlice);
  // The temporary folder's name is unique, so pairs of one server never share a folder.
  root_name_ = "pair-" + dir_.path().filename().string();
  cfg_.id = "pair-1";
  cfg_.storage_key = storage_;
  cfg_.local_path = dir_ / "local";
  cfg_.remote_root_id = server_.make_folder(server_.root_of(storage_), root_name_);
  cfg_.remote_title = root_name_;
  cfg_.direction = options_.direction;
  cfg_.ignore = options_.ignore;
  // The folder must exist before it is claimed, and it is claimed before open() hands the pair to
  // the engine.
  fs::create_directories(cfg_.local_path);
  // As the pair's addition does.
  if (auto claimed = PairEngine::claim_folder(sync_dir_, cfg_.id, cfg_.local_path, cfg_.direction);
      !claimed)
    throw std::runtime_error("marking the folder: " + claimed.error().human());
  open();
}

Harness::~Harness() = default;

// Builds the engine from the current cfg_ and db_fail_, so changes to either are passed on at the
// next open. A failure throws, and engine_ is then left as it was.
void Harness::open() {
  sqlite::Options db_options;
  db_options.fail = db_fail_;
  auto opened = PairEngine::open(api_, policy_, cfg_, sync_dir_, options_.device_name, db_options,
                                 options_.clock);
  if (!opened) throw std::runtime_error("opening the pair: " + opened.error().human());
  engine_ = std::move(*opened);
}

void Harness::close() {
  engine_.reset();
}

// Closes first so that the old engine is gone before a new one opens the same database; what the
// new one knows has to come from disk.
void Harness::reopen() {
  close();
  open();
}

// Marks the new folder while no engine is open, and changes cfg_ only once that has succeeded. If
// marking throws, the pair stays closed with its old path.
void Harness::relocate(const fs::path& folder) {
  close();
  if (auto marked = PairEngine::mark_relocated(sync_dir_, cfg_.id, folder, cfg_.direction); !marked)
    throw std::runtime_error("marking the move: " + marked.error().human());
  cfg_.local_path = folder;
  open();
}

// Unlike relocate, this does not call mark_relocated, so the engine opens on a folder that was not
// announced as the pair's new place.
void Harness::point_to(const fs::path& folder) {
  close();
  cfg_.local_path = folder;
  open();
}

// The engine is used without a check, so the pair must be open.
Result<CycleReport> Harness::cycle(bool refresh_remote) {
  return runtime_.run(engine_->reconcile(refresh_remote));
}

// Holds a cycle in the middle and runs `meanwhile` on the calling thread. The first `passed`
// requests of the route go through and the next one is gated: with passed = 2, the third is held.
// This puts a change at an exact point between two requests of one cycle.
Result<CycleReport> Harness::cycle_while(std::string_view route,
                                         const std::function<void()>& meanwhile,
                                         std::size_t passed) {
  std::vector<fake::Step> steps(passed, fake::Step::pass());
  steps.push_back(fake::Step::gated_answer());
  server_.script(route, std::move(steps));
  std::optional<Result<CycleReport>> out;
  // The coroutine takes the engine and the result by reference; both outlive it because
  // running.get() waits for its end before this function returns.
  auto body = [](PairEngine& engine, std::optional<Result<CycleReport>>& out) -> Task<void> {
    auto reconciling = engine.reconcile(true);
    out.emplace(co_await std::move(reconciling));
  };
  auto running = runtime_.start(body(*engine_, out));
  bool held = false;
  // Ends when a request is held or when the cycle finishes without reaching the gate; without the
  // second condition, a route that is asked for too rarely would hang the test.
  while (!(held = server_.gated_requests() > 0) &&
         running.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  if (held) meanwhile();
  // Has to come before get(): a cycle waiting for its held answer could not finish.
  server_.release_gated();
  running.get();
  // Drops steps that were not used up, which would otherwise affect later cycles.
  server_.clear_scripts();
  if (!held) return unexpected(Error::message(fmt::format("no request of {} was held", route)));
  return std::move(*out);
}

// Reports a failed cycle as a non-fatal test failure and returns an empty report, so the test runs
// on and its later checks still show their results.
CycleReport Harness::sync(bool refresh_remote) {
  auto report = cycle(refresh_remote);
  if (!report) {
    ADD_FAILURE() << "the cycle failed: " << report.error().human();
    return {};
  }
  return std::move(*report);
}

::testing::AssertionResult Harness::settle(int limit) {
  std::string last;
  for (int i = 0; i < limit; ++i) {
    // Log entries from this index on belong to the coming cycle.
    const std::size_t seen = server_.requests().size();
    auto report = cycle(true);
    if (!report) {
      last = "error: " + report.error().human();
      // A failed cycle uses up one of the `limit` tries but does not end the wait, so passing
      // faults may clear up.
      continue;
    }
    const auto log = server_.requests();
    const bool only_listings =
        std::all_of(log.begin() + static_cast<std::ptrdiff_t>(seen), log.end(),
                    [](const auto& r) { return r.route == kListing && r.status == 200; });
    // Both conditions are needed: an empty report alone could hide requests that changed nothing
    // countable, and a listing that was answered with an error proves no quiet.
    if (only_listings && *report == CycleReport{}) return ::testing::AssertionSuccess();
    last = describe(*report);
  }
  return ::testing::AssertionFailure()
         << "no quiet cycle within " << limit << " cycles; the last: " << last;
}

// ---------------------------------------------------------------- the local side

void Harness::write(std::string_view rel, std::string_view content) {
  const fs::path path = at(rel);
  fs::create_directories(path.parent_path());
  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushes inside the block so that a write error is noticed here, and the file is closed
    // before its time is read.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  }
  struct stat after {};
  if (::stat(path.c_str(), &after) != 0) throw std::runtime_error("cannot stat " + path.string());
  // File times come from a coarse clock: a quick rewrite can keep the time it had.
  if (existed && mtime_of(after) <= mtime_of(before)) {
    // One millisecond past the old time, so that the rewrite shows as newer: a file last changed
    // at 5'000'000'000 ns gets 5'001'000'000, passed on as 5 s and 1'000'000 ns. UTIME_OMIT leaves
    // the access time alone.
    const std::int64_t moved = mtime_of(before) + 1'000'000;
    const struct timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(moved / 1'000'000'000), static_cast<long>(moved % 1'000'000'000)}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
      throw std::runtime_error("cannot set the time of " + path.string());
  }
}

std::string Harness::read(std::string_view rel) const {
  return slurp(at(rel));
}

bool Harness::exists(std::string_view rel) const {
  std::error_code ec;
  // Looks at the entry itself, not at a link's target, so a dangling symlink exists. An error
  // while looking counts as absent.
  return fs::exists(fs::symlink_status(at(rel), ec));
}

void Harness::make_dir(std::string_view rel) {
  fs::create_directories(at(rel));
}

void Harness::remove(std::string_view rel) {
  // remove_all returns 0 when there was nothing there; throwing then keeps a mistyped path from
  // passing as a delete.
  if (fs::remove_all(at(rel)) == 0)
    throw std::runtime_error("nothing to remove at " + at(rel).string());
}

// Makes the target's parent folders first, since rename does not. The rename keeps the inode and
// modification time of a file, and replaces a file already at the target.
void Harness::move(std::string_view from, std::string_view to) {
  fs::create_directories(at(to).parent_path());
  fs::rename(at(from), at(to));
}

std::int64_t Harness::mtime_ns(std::string_view rel) const {
  struct stat st {};
  if (::stat(at(rel).c_str(), &st) != 0)
    throw std::runtime_error("cannot stat " + at(rel).string());
  return mtime_of(st);
}

void Harness::set_mtime_ns(std::string_view rel, std::int64_t ns) {
  const struct timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  if (::utimensat(AT_FDCWD, at(rel).c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set the time of " + at(rel).string());
}

// Maps each path relative to the local folder, with forward slashes, to what is there. lstat does
// not follow links, so symlinks and other special files are left out. Folders get size and time 0,
// as in_sync compares neither for them.
std::map<std::string, LocalItem> Harness::local_items() const {
  const IgnoreSet ignore(cfg_.ignore);
  std::map<std::string, LocalItem> out;
  for (auto it = fs::recursive_directory_iterator(local());
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(local()).generic_string();
    struct stat st {};
    // The entry may have vanished since the iterator listed it.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const bool folder = S_ISDIR(st.st_mode);
    // The pair's database is no content of the pair, should it ever live inside the folder.
    if (ignore.matches(rel) || it->path() == sync_dir_) {
      // Without this the walk would go on into the skipped folder and list its children, whose own
      // paths need not match an ignore rule.
      if (folder) it.disable_recursion_pending();
      continue;
    }
    if (folder) {
      out[rel] = LocalItem{true, 0, 0, {}};
    } else if (S_ISREG(st.st_mode)) {
      out[rel] =
          LocalItem{false, static_cast<std::uint64_t>(st.st_size), mtime_of(st), slurp(it->path())};
    }
  }
  return out;
}

// Finds names made of stem, ".conflict-", some text and the extension: for "docs/a.txt" that
// includes "docs/a.conflict-1.txt". Only the last dot counts, and a leading dot starts no
// extension, so copies of ".env" begin with ".env.conflict-". A missing folder gives an empty
// list.
std::vector<std::string> Harness::conflict_copies(std::string_view rel) const {
  const std::string name = name_of(rel);
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  const std::string prefix = stem + ".conflict-";
  const std::string folder = parent_of(rel);
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(at(folder), ec)) {
    const std::string candidate = entry.path().filename().string();
    // The length check demands at least one character between prefix and extension, and keeps the
    // two from overlapping.
    if (candidate.size() > prefix.size() + ext.size() && candidate.starts_with(prefix) &&
        candidate.ends_with(ext)) {
      out.push_back(joined(folder, candidate));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------- the server side

std::vector<std::string> Harness::local_contents() const {
  std::vector<std::string> out;
  for (const auto& [path, item] : local_items())
    if (!item.folder) out.push_back(item.content);
  // Sorted by content, with duplicates kept, so tests can compare the list with no regard to
  // paths.
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::string> Harness::remote_ids() const {
  std::map<std::string, std::string> out;
  for (const auto& item : remote_items()) out[item.path] = item.id;
  return out;
}

// Looks below the pair's own root folder in the storage. The callers here take an empty result to
// mean that nothing is at that path.
std::string Harness::remote_id(std::string_view rel) const {
  return server_.node_at(storage_, joined(root_name_, rel));
}

// Walks the path one name at a time, reusing folders that exist and making the others: for "a/b"
// it looks up "a", then "a/b". Returns the id of the last one, or the root's for an empty path.
std::string Harness::remote_make_dir(std::string_view rel) {
  std::string id = remote_root();
  std::string prefix;
  std::string_view rest = rel;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    prefix = joined(prefix, name);
    const std::string found = remote_id(prefix);
    id = found.empty() ? server_.make_folder(id, name) : found;
  }
  return id;
}

// An existing file gets a new version under the same id, so the engine meets an edit; otherwise
// the parents are made as needed and a new file is put there.
std::string Harness::remote_write(std::string_view rel, std::string_view content) {
  if (const std::string id = remote_id(rel); !id.empty()) {
    server_.put_version(id, content);
    return id;
  }
  const std::string parent = parent_of(rel);
  const std::string parent_id = parent.empty() ? remote_root() : remote_make_dir(parent);
  return server_.put_file(parent_id, name_of(rel), content);
}

void Harness::remote_remove(std::string_view rel) {
  const std::string id = remote_id(rel);
  if (id.empty()) throw std::runtime_error("nothing on the server at " + std::string(rel));
  server_.trash_node(id);
}

// Keeps the node's id, unlike a remove followed by a write. A change of both folder and name takes
// two steps: "a/x" to "b/y" is "b/x" in between. Moving inside one folder only renames.
void Harness::remote_move(std::string_view from, std::string_view to) {
  const std::string id = remote_id(from);
  if (id.empty()) throw std::runtime_error("nothing on the server at " + std::string(from));
  const std::string old_parent = parent_of(from);
  const std::string new_parent = parent_of(to);
  if (old_parent != new_parent) {
    server_.move_node(id, new_parent.empty() ? remote_root() : remote_make_dir(new_parent));
  }
  if (name_of(from) != name_of(to)) server_.rename_node(id, name_of(to));
}

std::string Harness::remote_read(std::string_view rel) const {
  const std::string id = remote_id(rel);
  if (id.empty()) throw std::runtime_error("nothing on the server at " + std::string(rel));
  return server_.content(id);
}

std::vector<fake::TreeItem> Harness::remote_items() const {
  return server_.tree(remote_root());
}

// ---------------------------------------------------------------- the check

::testing::AssertionResult Harness::in_sync(const std::set<std::string>& one_sided) const {
  const IgnoreSet ignore(cfg_.ignore);
  const auto local = local_items();
  std::map<std::string, fake::TreeItem> remote;
  for (auto& item : remote_items()) {
    // local_items has already dropped ignored paths, so the server's side must drop them too, or
    // each would be reported as one-sided.
    if (!ignore.matches(item.path)) remote.emplace(item.path, std::move(item));
  }
  std::map<std::string, SyncEntry> rows;
  std::vector<std::string> problems;
  if (!engine_) return ::testing::AssertionFailure() << "the pair is not open";
  auto all = engine_->db().all();
  if (!all) return ::testing::AssertionFailure() << "reading the database: " << all.error().human();
  for (auto& row : *all) {
    // Copied before the row is moved from, as the message for a duplicate still needs it.
    const std::string path = row.rel_path;
    if (!rows.emplace(path, std::move(row)).second)
      problems.push_back(fmt::format("\"{}\": two database rows", path));
  }

  // The union of all three sides, so that an item known to just one of them, even a leftover
  // database row, gets checked.
  std::set<std::string> paths;
  for (const auto& [p, _] : local) paths.insert(p);
  for (const auto& [p, _] : remote) paths.insert(p);
  for (const auto& [p, _] : rows) paths.insert(p);

  const auto kind = [](bool folder) { return folder ? "folder" : "file"; };
  for (const auto& path : paths) {
    const auto l = local.find(path);
    const auto r = remote.find(path);
    const auto b = rows.find(path);
    const bool has_l = l != local.end(), has_r = r != remote.end(), has_b = b != rows.end();
    const auto problem = [&](const std::string& text) {
      problems.push_back(fmt::format("\"{}\": {}", path, text));
    };
    if (has_l != has_r) {
      // one_sided excuses only the missing counterpart. A database row for such a path is still a
      // problem, since a row stands for an item present on both sides.
      const bool expected = one_sided.count(path) > 0;
      if (!expected) {
        problem(has_l
                    ? fmt::format("only local ({})", l->second.folder ? std::string("folder")
                                                                      : preview(l->second.content))
                    : fmt::format("only on the server ({})", r->second.folder
                                                                 ? std::string("folder")
                                                                 : preview(r->second.content)));
      }
      if (has_b) problem("a database row for an item on one side only");
      continue;
    }
    // Neither side has the path, so it can only have come from the database.
    if (!has_l) {
      problem("a database row for an item on neither side");
      continue;
    }
    const LocalItem& li = l->second;
    const fake::TreeItem& ri = r->second;
    if (li.folder != ri.folder) {
      problem(fmt::format("local {}, server {}", kind(li.folder), kind(ri.folder)));
      continue;
    }
    // The sizes are compared first, which spares the hash when they already differ.
    if (!li.folder && (li.size != ri.size || crypto::sha256_hex(li.content) != ri.sha256)) {
      problem(fmt::format("bytes differ: local {}, server {}", preview(li.content),
                          preview(ri.content)));
    }
    if (!has_b) {
      problem("no database row");
      continue;
    }
    const SyncEntry& row = b->second;
    if (row.is_dir != ri.folder) problem(fmt::format("database row of a {}", kind(row.is_dir)));
    if (row.node_id != ri.id)
      problem(fmt::format("database node {}, server node {}", row.node_id, ri.id));
    if (ri.folder) continue;  // a folder's tag moves with what is made inside it
    if (row.etag != ri.etag)
      problem(fmt::format("database etag {}, server etag {}", row.etag, ri.etag));
    // The hash is optional in a row and is checked only when present; hex digits may differ in
    // case.
    if (row.sha256 && !ascii::eq_ignore_case(*row.sha256, ri.sha256))
      problem(fmt::format("database sha256 {}, server sha256 {}", *row.sha256, ri.sha256));
    // Size and time must match the disk exactly: a row that lags behind the file it describes
    // fails the check even when the bytes agree.
    if (row.size != li.size) problem(fmt::format("database size {}, local {}", row.size, li.size));
    if (row.local_mtime_ns != li.mtime_ns)
      problem(fmt::format("database time {}, local {}", row.local_mtime_ns, li.mtime_ns));
  }
  if (problems.empty()) return ::testing::AssertionSuccess();

  auto failure = ::testing::AssertionFailure();
  failure << "local, server and database differ:\n";
  for (const auto& p : problems) failure << "  " << p << "\n";
  // Long listings are left out to keep the failure readable; the problems above are printed in any
  // case.
  if (paths.size() <= 60) {
    failure << "what each side holds (L local, S server, D database):\n";
    for (const auto& path : paths) {
      const auto l = local.find(path);
      const auto r = remote.find(path);
      const auto b = rows.find(path);
      std::string line = "  " + path;
      if (l != local.end())
        line += l->second.folder ? "  L:folder" : "  L:" + preview(l->second.content);
      if (r != remote.end())
        line += r->second.folder ? "  S:folder" : "  S:" + preview(r->second.content);
      if (b != rows.end()) line += fmt::format("  D:{}@{}", b->second.node_id, b->second.etag);
      failure << line << "\n";
    }
  }
  return failure;
}

// ---------------------------------------------------------------- the fixture

void SyncTest::SetUp() {
  // The base class goes first because signing in needs the server it sets up.
  ServerTest::SetUp();
  sign_in();
}

// Each call passes the same server and client, so two pairs made in one test stand for two devices
// or folders on one account.
std::unique_ptr<Harness> SyncTest::make_pair(PairOptions options) {
  return std::make_unique<Harness>(runtime_, *server_, client_, std::move(options));
}

}  // namespace sk::sync::test
