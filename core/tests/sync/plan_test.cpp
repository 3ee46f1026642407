/*
 * Checks how plan_cycle turns three views of a sync pair, the server tree, the local tree and the
 * recorded rows, into an ordered list of actions, with no disk or server involved. The small
 * builders give items that agree by default, so a test states just the difference it is about and
 * the plan that must follow. Pair holds the views and the settings of one case, its helpers edit
 * them, and plan() hands them over together. Plans are mostly compared as text, line by line, so
 * the order of the actions counts as much as their kinds. Each case builds its own Pair, which
 * keeps one case from colouring the next.
 */
#include "sync/plan.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sk::sync {
namespace {

using settings::Direction;
using K = ActionKind;

// Builders: a server file or folder, a local item, a recorded row. Defaults describe one file of
// 10 bytes, modified at time 100, at version "v1" with etag "e1", that every side agrees on.
models::Node file_node(std::string id, std::string etag = "e1", std::string version = "v1") {
  // The id ties a node to its recorded row after a move, so a test that moves a file must keep the
  // same id in both views.
  models::Node n;
  n.id = std::move(id);
  n.type = models::NodeKind::file;
  n.etag = std::move(etag);
  n.size = 10;
  n.version_id = std::move(version);
  // Upper case on purpose against the "abc123" of file_row: where versions are missing and hashes
  // decide, an agreeing file stays equal only if case is ignored.
  n.sha256 = "ABC123";
  // Without this right a file new on the server is reported as skipped and not downloaded, so the
  // default has to grant it.
  n.can.download = true;
  return n;
}

// Sets no size, version or hash, which leaves the etag as the default field by which a test can
// make a folder look changed on the server.
models::Node folder_node(std::string id, std::string etag = "e1") {
  models::Node n;
  n.id = std::move(id);
  n.type = models::NodeKind::folder;
  n.etag = std::move(etag);
  n.can.download = true;
  return n;
}

// The size and time must equal the 10 and 100 in file_row. Either one off by a single unit already
// counts as an edit: size 11 or time 101 gives upload_new_version for a recorded file the server
// has not changed.
LocalFile local_file(std::uint64_t size = 10, std::int64_t mtime = 100) {
  return {size, mtime, false};
}

LocalFile local_folder() {
  return {0, 0, true};
}

// Filled by position: path, folder flag, id, etag, version, size, local time, hash. The etag "e1"
// and version "v1" must match file_node, and 10 and 100 must match local_file, or files meant to
// agree would plan work in each test that uses them.
SyncEntry file_row(std::string path, std::string id, std::string etag = "e1") {
  return {std::move(path), false, std::move(id), std::move(etag), "v1", 10, 100, "abc123"};
}

// Has no version or hash, and zero for size and time, in step with local_folder, so a folder row
// differs from its two sides only where a test changes something.
SyncEntry folder_row(std::string path, std::string id, std::string etag = "e1") {
  return {std::move(path), true, std::move(id), std::move(etag), std::nullopt, 0, 0, std::nullopt};
}

// Leaves the target path empty; actions that have a second path are built with moved().
SyncAction act(ActionKind kind, std::string path) {
  return {kind, std::move(path), {}};
}

SyncAction moved(ActionKind kind, std::string from, std::string to) {
  return {kind, std::move(from), std::move(to)};
}

// The three views of one pair and what planning makes of them.
struct Pair {
  RemoteTree remote;
  LocalTree local;
  std::vector<SyncEntry> base;
  Direction direction = Direction::both;
  // Holds names that must not be uploaded. The table below shows its reach: it stops the first
  // upload of an unrecorded file, but not a new folder, nor a file that already has a row.
  IgnoreSet forbidden;

  // A file every side agrees on.
  Pair& synced_file(const std::string& path, const std::string& id) {
    // Writes the same path and id into all three views. The row is appended with no check for an
    // existing one, so a second call for the same path would leave two rows, of which row() finds
    // the first.
    remote[path] = file_node(id);
    local[path] = local_file();
    base.push_back(file_row(path, id));
    return *this;
  }
  Pair& synced_folder(const std::string& path, const std::string& id) {
    remote[path] = folder_node(id);
    local[path] = local_folder();
    base.push_back(folder_row(path, id));
    return *this;
  }
  // Throws for an unknown path, so a mistyped name fails the test and does not quietly change
  // nothing. The reference points into the vector: use it before another synced_file or
  // synced_folder call, which may move the rows.
  SyncEntry& row(const std::string& path) {
    for (auto& r : base) {
      if (r.rel_path == path) return r;
    }
    throw std::logic_error("no row " + path);
  }
  // The server moved the node at `from` to `to`, which gives it a new etag.
  Pair& server_moves(const std::string& from, const std::string& to) {
    // Takes the entry out and puts it back under a new key, keeping the id, version and hash.
    // `from` must exist, as an empty handle has no key to set, and `to` must be free, or the
    // insert leaves the item there in place and the moved one is lost. The row stays at the old
    // path, which is what lets planning see a move. Just this one entry moves: what lies below a
    // folder needs its own call.
    auto node = remote.extract(from);
    node.key() = to;
    node.mapped().etag += "-moved";
    remote.insert(std::move(node));
    return *this;
  }
  Pair& local_moves(const std::string& from, const std::string& to) {
    // Keeps size and time, the two values by which a renamed local file can be recognised, since a
    // local item carries no id. As with server_moves, `from` must exist and `to` must be free.
    auto item = local.extract(from);
    item.key() = to;
    local.insert(std::move(item));
    return *this;
  }

  // Folders deliberately kept on one side, by path; planning reports the records that no longer
  // hold in one_sided_ended.
  OneSided one_sided;

  Plan plan() const {
    // Filled by position. The two null pointers and the 0 take the places of the unseen items, the
    // unverified rows and the root's length, which plan_of in the last test fills with real
    // values.
    return plan_cycle({remote, local, base, direction, forbidden, nullptr, nullptr, 0, &one_sided});
  }
};

// One action per line, so two plans are equal only with the same actions in the same order, as far
// as to_text tells them apart.
std::string texts(const std::vector<SyncAction>& actions) {
  std::string out;
  for (const auto& a : actions) out += to_text(a) + "\n";
  return out;
}

// Compares as text so that a failure shows the whole plan readably.
void expect_actions(const Plan& plan, const std::vector<SyncAction>& expected) {
  EXPECT_EQ(texts(plan.actions), texts(expected));
}

// A change made on top of a starting pair, and the plan it must give.
struct Variant {
  const char* what;
  std::function<void(Pair&)> change;
  std::vector<SyncAction> expected;
};

// Each variant gets a fresh Pair, on which `start` runs before `change`, so a change may rely on
// the paths the start made. Only the actions are compared; skipped and error texts are not looked
// at here.
void expect_variants(const std::function<void(Pair&)>& start, std::span<const Variant> variants) {
  for (const auto& v : variants) {
    SCOPED_TRACE(v.what);
    Pair pair;
    start(pair);
    v.change(pair);
    expect_actions(pair.plan(), v.expected);
  }
}

// Walks through the combinations of server item, local item and row at one path. For example,
// "deleted on server, changed here" has a local size of 11 against 10 in the row, so the file is
// uploaded again; with size 10 and time 100 it would be delete_local. No download-only case plans
// an upload, mkdir_remote or delete_remote, and no upload-only case plans a download, mkdir_local
// or delete_local.
TEST(PlanCycle, ComparisonTable) {
  // One path "p" in each case; R, L and B absent when not given.
  const auto r_changed = file_node("n", "e2");
  auto r_no_download = file_node("n");
  r_no_download.can.download = false;
  // The new etag asks for a download that the missing right forbids. The file is already recorded
  // here, so the plan stays silent, whereas a new file without the right gets a skipped text.
  auto r_changed_no_download = file_node("n", "e2");
  r_changed_no_download.can.download = false;
  // Shares the id "n" with the file nodes, so set against a file row it stands for an item whose
  // kind changed.
  const auto r_folder = folder_node("n");
  const auto r_folder_changed = folder_node("n", "e2");
  // Differs from the row by size alone, and l_touched by time alone, so the cases prove that
  // either is enough to count as a local edit.
  const auto l_bigger = local_file(11);
  const auto l_touched = local_file(10, 200);
  // As the server sends a shortcut to a file: no content of its own.
  auto r_shortcut = file_node("n");
  r_shortcut.size.reset();
  r_shortcut.version_id.reset();
  r_shortcut.sha256.reset();
  // The node's type stays file, so this field is what has to tell planning apart from an ordinary
  // file. A recorded path is then forgotten and the local file left in place, where a plain
  // changed node would give a download or a conflict.
  r_shortcut.shortcut = nlohmann::json{{"target_id", "t"}, {"target_type", "file"}};
  const std::string shortcut_skipped =
      "p: на сервере это ярлык, своего содержимого у него нет, пропущено";
  struct Case {
    const char* what;
    std::optional<models::Node> r;
    std::optional<LocalFile> l;
    std::optional<SyncEntry> b;
    Direction dir = Direction::both;
    bool forbidden = false;
    // Empty means that the plan must hold no action at all, not that the action is left unchecked.
    std::optional<ActionKind> action;
    std::string skipped;
  };
  const auto row = file_row("p", "n");
  const auto dir_row = folder_row("p", "n");
  const auto up = Direction::upload_only;
  const auto down = Direction::download_only;
  const auto both = Direction::both;
  // Grouped by who has the item: neither side, here only, the server only, both, and last the
  // shortcuts. Fields left out at the front are written {}, because the values are matched by
  // position.
  const Case cases[] = {
      {"gone on both sides", {}, {}, row, both, false, K::forget, ""},
      {"new local, download only", {}, local_file(), {}, down, false, {}, ""},
      {"new local folder", {}, local_folder(), {}, both, false, K::mkdir_remote, ""},
      {"new local folder, forbidden name", {}, local_folder(), {}, both, true, K::mkdir_remote, ""},
      {"new local file, forbidden name",
       {},
       local_file(),
       {},
       both,
       true,
       {},
       "p: загрузка запрещена политикой"},
      {"new local file", {}, local_file(), {}, both, false, K::upload, ""},
      {"new local file, upload only", {}, local_file(), {}, up, false, K::upload, ""},
      {"deleted on server, changed here", {}, l_bigger, row, both, false, K::upload, ""},
      {"deleted on server, touched here", {}, l_touched, row, both, false, K::upload, ""},
      {"deleted on server, changed here, forbidden name",
       {},
       l_bigger,
       row,
       both,
       true,
       K::upload,
       ""},
      {"deleted on server, file became folder here",
       {},
       local_folder(),
       row,
       both,
       false,
       K::mkdir_remote,
       ""},
      {"deleted on server, changed here, download only", {}, l_bigger, row, down, false, {}, ""},
      {"deleted on server, unchanged here, upload only",
       {},
       local_file(),
       row,
       up,
       false,
       K::forget,
       ""},
      {"deleted on server, unchanged here",
       {},
       local_file(),
       row,
       both,
       false,
       K::delete_local,
       ""},
      {"deleted folder on server", {}, local_folder(), dir_row, both, false, K::delete_local, ""},
      {"new on server, upload only", file_node("n"), {}, {}, up, false, K::accept_snapshot, ""},
      {"new folder on server", r_folder, {}, {}, both, false, K::mkdir_local, ""},
      {"new file on server", file_node("n"), {}, {}, both, false, K::download, ""},
      {"new file on server, no download right",
       r_no_download,
       {},
       {},
       both,
       false,
       {},
       "p: сервер запрещает скачивание"},
      {"deleted here, unchanged on server, download only",
       file_node("n"),
       {},
       row,
       down,
       false,
       K::forget,
       ""},
      {"deleted here, unchanged on server",
       file_node("n"),
       {},
       row,
       both,
       false,
       K::delete_remote,
       ""},
      {"deleted here, changed on server, upload only", r_changed, {}, row, up, false, {}, ""},
      {"deleted here, folder changed on server",
       r_folder_changed,
       {},
       dir_row,
       both,
       false,
       K::mkdir_local,
       ""},
      {"deleted here, file became folder on server",
       r_folder,
       {},
       row,
       both,
       false,
       K::mkdir_local,
       ""},
      {"deleted here, changed on server", r_changed, {}, row, both, false, K::download, ""},
      {"unrecorded folders on both sides",
       r_folder,
       local_folder(),
       {},
       both,
       false,
       K::accept_snapshot,
       ""},
      {"unrecorded files of equal size",
       file_node("n"),
       local_file(),
       {},
       both,
       false,
       K::conflict,
       ""},
      {"unrecorded files of different size",
       file_node("n"),
       l_bigger,
       {},
       both,
       false,
       K::conflict,
       ""},
      {"unrecorded file there, folder here",
       file_node("n"),
       local_folder(),
       {},
       both,
       false,
       K::conflict,
       ""},
      {"file changed on both sides", r_changed, l_bigger, row, both, false, K::conflict, ""},
      {"file changed on both sides, download only", r_changed, l_touched, row, down, false,
       K::conflict, ""},
      {"file changed on the server, became a folder here", r_changed, local_folder(), row, both,
       false, K::conflict, ""},
      {"file became a folder on both sides", r_folder, local_folder(), row, both, false,
       K::accept_snapshot, ""},
      {"changed on server, upload only", r_changed, local_file(), row, up, false,
       K::accept_snapshot, ""},
      {"folder changed on server", r_folder_changed, local_folder(), dir_row, both, false,
       K::accept_snapshot, ""},
      {"file changed on server", r_changed, local_file(), row, both, false, K::download, ""},
      {"file changed on server, no download right",
       r_changed_no_download,
       local_file(),
       row,
       both,
       false,
       {},
       ""},
      {"file changed here", file_node("n"), l_bigger, row, both, false, K::upload_new_version, ""},
      {"file touched here, forbidden name", file_node("n"), l_touched, row, both, true,
       K::upload_new_version, ""},
      {"file changed here, download only", file_node("n"), l_bigger, row, down, false, {}, ""},
      {"unchanged file", file_node("n"), local_file(), row, both, false, {}, ""},
      {"unchanged folder", r_folder, local_folder(), dir_row, both, false, {}, ""},
      {"shortcut on server", r_shortcut, {}, {}, both, false, {}, shortcut_skipped},
      {"shortcut on server, download only", r_shortcut, {}, {}, down, false, {}, shortcut_skipped},
      {"shortcut on server, a file of its name here",
       r_shortcut,
       local_file(),
       {},
       both,
       false,
       {},
       shortcut_skipped},
      {"shortcut on server, upload only, a file of its name here",
       r_shortcut,
       local_file(),
       {},
       up,
       false,
       {},
       shortcut_skipped},
      {"shortcut on server, recorded, changed here", r_shortcut, l_bigger, row, both, false,
       K::forget, shortcut_skipped},
      {"shortcut on server, recorded, gone here",
       r_shortcut,
       {},
       row,
       both,
       false,
       K::forget,
       shortcut_skipped},
      {"shortcut on server, upload only", r_shortcut, {}, {}, up, false, K::accept_snapshot, ""},
  };
  for (const auto& c : cases) {
    Pair pair;
    // An absent view must leave "p" out of its tree altogether; a default entry there would count
    // as an existing item.
    if (c.r) pair.remote["p"] = *c.r;
    if (c.l) pair.local["p"] = *c.l;
    if (c.b) pair.base.push_back(*c.b);
    pair.direction = c.dir;
    if (c.forbidden) pair.forbidden = IgnoreSet({"p"});
    const auto plan = pair.plan();
    std::vector<SyncAction> expected;
    if (c.action) expected.push_back(act(*c.action, "p"));
    EXPECT_EQ(texts(plan.actions), texts(expected)) << c.what;
    // An empty text demands an empty list, so a report nobody expected fails the case even when
    // the action is right.
    EXPECT_EQ(plan.skipped,
              c.skipped.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.skipped})
        << c.what;
    EXPECT_TRUE(plan.errors.empty()) << c.what;
  }
}

// One side put an item of the other kind where the recorded one was: the old one goes right
// before the new one is made, whatever the ranks of the two kinds. "q" is only on the server.
TEST(PlanCycle, ItemOfTheOtherKindReplacesTheRecordedOne) {
  // Deletes normally come after transfers, as OrderAndCounts shows. Here the delete of "p" has to
  // come forward, since one path cannot hold both kinds: for "folder became a file here" the plan
  // is delete_remote p, upload p, download q. When the direction forbids the change, neither half
  // of the pair is planned.
  const auto both = Direction::both;
  // A marker for the order: with the usual ranks the delete of "p" would land behind this
  // download.
  const auto download_q = act(K::download, "q");
  struct Case {
    const char* what;
    models::Node r;
    LocalFile l;
    SyncEntry b;
    Direction dir;
    std::vector<SyncAction> expected;
  };
  // A change made on the server comes with the new id "n2" against "n" in the row, as a new node
  // took the place of the old. A change made here shows only in the folder flag, with the server's
  // node still as recorded.
  const Case cases[] = {
      {"file became a folder here",
       file_node("n"),
       local_folder(),
       file_row("p", "n"),
       both,
       {act(K::delete_remote, "p"), act(K::mkdir_remote, "p"), download_q}},
      {"folder became a file here",
       folder_node("n"),
       local_file(),
       folder_row("p", "n"),
       both,
       {act(K::delete_remote, "p"), act(K::upload, "p"), download_q}},
      {"file became a folder here, download only",
       file_node("n"),
       local_folder(),
       file_row("p", "n"),
       Direction::download_only,
       {download_q}},
      {"file became a folder on the server",
       folder_node("n2"),
       local_file(),
       file_row("p", "n"),
       both,
       {act(K::delete_local, "p"), act(K::mkdir_local, "p"), download_q}},
      {"folder became a file on the server",
       file_node("n2"),
       local_folder(),
       folder_row("p", "n"),
       both,
       {act(K::delete_local, "p"), act(K::download, "p"), download_q}},
      {"folder became a file on the server, upload only",
       file_node("n2"),
       local_folder(),
       folder_row("p", "n"),
       Direction::upload_only,
       {act(K::accept_snapshot, "q")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair;
    pair.remote["p"] = c.r;
    pair.local["p"] = c.l;
    pair.base.push_back(c.b);
    pair.remote["q"] = file_node("q");
    pair.direction = c.dir;
    expect_actions(pair.plan(), c.expected);
  }
}

// The row is found again by its id at another path. The etag is now "e1-moved", so it cannot tell
// a rename from an edit; the version decides, and the hash where a version is missing. With
// neither to go by, the file counts as edited and is downloaded, so that new content is never
// taken for a mere rename.
TEST(PlanCycle, ServerMoveIsFollowedOnlyWhenNothingElseChanged) {
  // "doc.txt" was renamed on the server to "new.txt"; its etag changed with the rename.
  const auto followed = std::vector{moved(K::move_local, "doc.txt", "new.txt")};
  // The new content is fetched before the old local copy goes.
  const auto edited_there =
      std::vector{act(K::download, "new.txt"), act(K::delete_local, "doc.txt")};
  // The edited file no longer has a server node at its path, so it goes up there as a file of its
  // own, and the renamed node comes down beside it. Both contents survive.
  const auto edited_here = std::vector{act(K::upload, "doc.txt"), act(K::download, "new.txt")};
  const Variant variants[] = {
      {"rename only", [](Pair&) {}, followed},
      {"download only", [](Pair& p) { p.direction = Direction::download_only; }, followed},
      {"upload only: left alone", [](Pair& p) { p.direction = Direction::upload_only; }, {}},
      {"edited with the rename", [](Pair& p) { p.remote["new.txt"].version_id = "v2"; },
       edited_there},
      {"no versions, same hash in other case",
       [](Pair& p) {
         // Both versions are gone, so "ABC123" is set against the row's "abc123" and has to count
         // as equal.
         p.remote["new.txt"].version_id.reset();
         p.row("doc.txt").version_id.reset();
       },
       followed},
      {"no version here, other hash",
       [](Pair& p) {
         // One missing version is enough to fall back on the hash: "DEF456" against "abc123" means
         // an edit.
         p.row("doc.txt").version_id.reset();
         p.remote["new.txt"].sha256 = "DEF456";
       },
       edited_there},
      {"nothing to compare content by",
       [](Pair& p) {
         p.remote["new.txt"].version_id.reset();
         p.remote["new.txt"].sha256.reset();
       },
       edited_there},
      {"edited here", [](Pair& p) { p.local["doc.txt"].size = 11; }, edited_here},
      {"touched here", [](Pair& p) { p.local["doc.txt"].mtime_ns = 200; }, edited_here},
      {"new path taken here",
       [](Pair& p) { p.local["new.txt"] = local_file(); },
       {act(K::conflict, "new.txt"), act(K::delete_local, "doc.txt")}},
      {"old path taken there",
       [](Pair& p) { p.remote["doc.txt"] = file_node("other", "e9"); },
       {act(K::download, "doc.txt"), act(K::download, "new.txt")}},
  };
  expect_variants([](Pair& p) { p.synced_file("doc.txt", "n").server_moves("doc.txt", "new.txt"); },
                  variants);
}

// The row for "a.txt" has lost its local file, and the unrecorded "b.txt" has the same size 10 and
// time 100, so the two are paired. The etag must also be as recorded: "e2" alone ends the match,
// though version and hash are unchanged, and the server's file is downloaded again beside the
// upload of "b.txt".
TEST(PlanCycle, LocalMoveIsFollowedOnlyWhenTheServerKeptTheFile) {
  // The user renamed "a.txt" to "b.txt": same size and time, old path gone.
  const auto followed = std::vector{moved(K::move_remote, "a.txt", "b.txt")};
  // The upload stands before the delete, so the server has the content at the new path before it
  // loses the old one.
  const auto unmatched = std::vector{act(K::upload, "b.txt"), act(K::delete_remote, "a.txt")};
  const Variant variants[] = {
      {"rename only", [](Pair&) {}, followed},
      {"upload only", [](Pair& p) { p.direction = Direction::upload_only; }, followed},
      {"download only: left alone", [](Pair& p) { p.direction = Direction::download_only; }, {}},
      {"edited on the server",
       [](Pair& p) { p.remote["a.txt"].etag = "e2"; },
       {act(K::download, "a.txt"), act(K::upload, "b.txt")}},
      {"a folder on the server now",
       [](Pair& p) { p.remote["a.txt"] = folder_node("n"); },
       {act(K::mkdir_local, "a.txt"), act(K::upload, "b.txt")}},
      {"other size", [](Pair& p) { p.local["b.txt"].size = 11; }, unmatched},
      {"other time", [](Pair& p) { p.local["b.txt"].mtime_ns = 101; }, unmatched},
      {"target known to the server",
       [](Pair& p) { p.remote["b.txt"] = file_node("m"); },
       {act(K::conflict, "b.txt"), act(K::delete_remote, "a.txt")}},
  };
  expect_variants([](Pair& p) { p.synced_file("a.txt", "n").local_moves("a.txt", "b.txt"); },
                  variants);
}

// All three files are 10 bytes at time 100, so nothing tells them apart. The rows go in path order
// and each takes the first free target: a1 gets "x" and a2 gets "y", although the test renamed
// them the other way round. No target is left for a3, which becomes a delete.
TEST(PlanCycle, LocalMoveTargetsAreTakenOnceInPathOrder) {
  Pair pair;
  pair.synced_file("a1", "n1").synced_file("a2", "n2").synced_file("a3", "n3");
  pair.local_moves("a1", "y").local_moves("a2", "x");
  pair.local.erase("a3");
  expect_actions(pair.plan(), {moved(K::move_remote, "a1", "x"), moved(K::move_remote, "a2", "y"),
                               act(K::delete_remote, "a3")});
}

// Each side changed the same file in a different way; both changes must survive.
TEST(PlanCycle, ChangesOnBothSidesAreAllKept) {
  {
    // Moved here, edited there: the server's edit comes down, the moved copy goes up.
    Pair pair;
    pair.synced_file("a.txt", "n").local_moves("a.txt", "b.txt");
    // The changed etag is what rules out move_remote; following the rename would leave the
    // server's edit unfetched at this point.
    pair.remote["a.txt"].etag = "e2";
    pair.remote["a.txt"].version_id = "v2";
    expect_actions(pair.plan(), {act(K::download, "a.txt"), act(K::upload, "b.txt")});
  }
  {
    // Edited here, moved there: the edit goes up at its path, the server's file comes down.
    Pair pair;
    pair.synced_file("a.txt", "n").server_moves("a.txt", "b.txt");
    // Size 12 and time 300 both differ from the row, so following the server's move would treat an
    // edited file as the recorded one.
    pair.local["a.txt"] = local_file(12, 300);
    expect_actions(pair.plan(), {act(K::upload, "a.txt"), act(K::download, "b.txt")});
  }
  {
    // Edited and renamed there: the new content comes down under the new name.
    Pair pair;
    pair.synced_file("a.txt", "n").server_moves("a.txt", "b.txt");
    pair.remote["b.txt"].version_id = "v2";
    pair.remote["b.txt"].sha256 = "FFF000";
    expect_actions(pair.plan(), {act(K::download, "b.txt"), act(K::delete_local, "a.txt")});
  }
  {
    // Created on both sides with equal sizes: the conflict step decides by content.
    Pair pair;
    // No row is added, so there is no common starting point, and equal sizes alone do not make the
    // files count as the same.
    pair.remote["new.txt"] = file_node("n");
    pair.local["new.txt"] = local_file();
    expect_actions(pair.plan(), {act(K::conflict, "new.txt")});
  }
}

// One move_local for the folder stands for everything that moved along with it. The actions after
// it use paths as they are once the folder has moved: c.txt goes from "papers/sub/c.txt", not from
// "docs/sub/c.txt". The folder's move therefore has to come first. "top.txt" did not move and must
// not appear.
TEST(PlanCycle, FolderMovedOnServerCarriesWhatItHolds) {
  Pair pair;
  pair.synced_folder("docs", "D")
      .synced_file("docs/a.txt", "A")
      .synced_folder("docs/sub", "S")
      .synced_file("docs/sub/b.txt", "B")
      .synced_file("docs/sub/c.txt", "C")
      .synced_file("top.txt", "T");
  // substr(4) cuts off "docs", so "docs/sub/b.txt" becomes "papers/sub/b.txt" and "docs" itself
  // becomes "papers".
  for (const auto* path : {"docs", "docs/a.txt", "docs/sub", "docs/sub/b.txt", "docs/sub/c.txt"})
    pair.server_moves(path, "papers" + std::string(path).substr(4));
  // Inside the moved folder: a file renamed there, one new there, one new here.
  pair.server_moves("papers/sub/c.txt", "papers/c2.txt");
  pair.remote["papers/sub/new-there.txt"] = file_node("N");
  // Made under the old folder name, yet its upload is planned as "papers/new-here.txt", where the
  // file will be after the move.
  pair.local["docs/new-here.txt"] = local_file(5, 5);
  expect_actions(pair.plan(), {
                                  moved(K::move_local, "docs", "papers"),
                                  moved(K::move_local, "papers/sub/c.txt", "papers/c2.txt"),
                                  act(K::upload, "papers/new-here.txt"),
                                  act(K::download, "papers/sub/new-there.txt"),
                              });
}

// Compared by path alone, "docs" would look deleted on the server and "papers" new there, giving
// forget and accept_snapshot actions. Because the ids match the rows, both paths are taken as one
// moved folder and nothing is planned.
TEST(PlanCycle, FolderMovedOnServerIsOnlyClaimedInUploadOnlyMode) {
  Pair pair;
  pair.direction = Direction::upload_only;
  pair.synced_folder("docs", "D").synced_file("docs/a.txt", "A");
  pair.server_moves("docs", "papers").server_moves("docs/a.txt", "papers/a.txt");
  expect_actions(pair.plan(), {});
}

// Fixes the order of a mixed plan: folders made, moves, conflicts, transfers together with
// snapshots, deletes, and last the rows to forget, by path within each group. Folders come first
// so that "n" and "n/m" exist before "n/m/f" is downloaded into them.
TEST(PlanCycle, OrderAndCounts) {
  Pair pair;
  pair.synced_file("z-renamed-here", "R").local_moves("z-renamed-here", "y-renamed-here");
  pair.synced_file("m-renamed-there", "M").server_moves("m-renamed-there", "w-renamed-there");
  pair.remote["n"] = folder_node("F1");
  pair.remote["n/m"] = folder_node("F2");
  pair.remote["n/m/f"] = file_node("F3");
  pair.local["a"] = local_folder();
  pair.local["a/new"] = local_file(7, 7);
  pair.remote["both"] = file_node("X");
  pair.local["both"] = local_file();
  pair.synced_file("gone-here", "G1").local.erase("gone-here");
  pair.synced_file("gone-there", "G2").remote.erase("gone-there");
  pair.base.push_back(file_row("gone-both", "G3"));
  // With its default time the row would be 10 bytes at 100, just like "y-renamed-here". It sorts
  // before "z-renamed-here" and would take that target from it.
  pair.row("gone-here").local_mtime_ns = 555;  // no local file looks like it moved
  pair.synced_file("changed-there", "CT").remote["changed-there"].etag = "e2";
  pair.synced_folder("folder-changed", "FC").remote["folder-changed"].etag = "e2";

  const auto plan = pair.plan();
  expect_actions(plan, {
                           act(K::mkdir_remote, "a"),
                           act(K::mkdir_local, "n"),
                           act(K::mkdir_local, "n/m"),
                           moved(K::move_local, "m-renamed-there", "w-renamed-there"),
                           moved(K::move_remote, "z-renamed-here", "y-renamed-here"),
                           act(K::conflict, "both"),
                           act(K::upload, "a/new"),
                           act(K::download, "changed-there"),
                           act(K::accept_snapshot, "folder-changed"),
                           act(K::download, "n/m/f"),
                           act(K::delete_remote, "gone-here"),
                           act(K::delete_local, "gone-there"),
                           act(K::forget, "gone-both"),
                       });
  // The two deletes, one on each side; forgetting "gone-both" removes only a row and is not
  // counted.
  EXPECT_EQ(deletion_count(plan, pair.remote), 2u);
  // Of the 13 actions, accept_snapshot and forget do not count as work, which leaves 11.
  EXPECT_EQ(work_count(plan), 11u);
}

// A server folder goes with everything in it, whatever the plan lists below it: the guard counts
// each node it would take once.
TEST(PlanCycle, GuardCountsWhatServerFolderDeletesTake) {
  // The name "proj b" starts like "proj" but is not inside it, and since a space sorts before a
  // slash, it falls between "proj" and "proj/a" in path order. It has to be counted on its own and
  // must not cut short the count of what "proj" holds.
  Pair pair;
  pair.synced_folder("proj", "P").synced_file("proj/a", "A").synced_folder("proj/sub", "S");
  pair.synced_file("proj/sub/b", "B").synced_folder("proj b", "PB").synced_file("gone", "G");
  // Has neither a row nor a local file, so no delete names it, yet deleting "proj" would take it
  // along. That is why the count needs the server tree as well as the plan.
  pair.remote["proj/sub/new"] = file_node("N");
  pair.synced_file("kept", "K");
  for (const char* path : {"proj", "proj/a", "proj/sub", "proj/sub/b", "proj b"})
    pair.local.erase(path);
  pair.remote.erase("gone");
  const auto plan = pair.plan();
  // proj and its four nodes, "proj b", and the local delete of "gone".
  EXPECT_EQ(deletion_count(plan, pair.remote), 7u) << texts(plan.actions);
}

// The bad paths are in the rows alone, where an ordinary path gone from both sides would be
// forgotten; here not even that is planned. "dir/../x" would resolve to a place inside the root
// and is refused all the same. The good row is still planned, and the errors come in path order,
// not in the order the rows were added.
TEST(PlanCycle, UnsafeRecordedPathsAreReportedAndLeftAlone) {
  Pair pair;
  pair.synced_file("ok.txt", "OK");
  pair.local.erase("ok.txt");
  for (const auto* path : {"../up.txt", "a/../../b.txt", "/abs.txt", "dir/../x"})
    pair.base.push_back(file_row(path, std::string("id-") + path));
  const auto plan = pair.plan();
  expect_actions(plan, {act(K::delete_remote, "ok.txt")});
  EXPECT_EQ(plan.errors, (std::vector<std::string>{
                             "../up.txt: небезопасный путь пропущен",
                             "/abs.txt: небезопасный путь пропущен",
                             "a/../../b.txt: небезопасный путь пропущен",
                             "dir/../x: небезопасный путь пропущен",
                         }));
}

// A folder kept on one side alone stays so, with what lies below it, while the other side lacks
// it and it holds no file; any of those changing ends its record, and it is planned as any folder.
TEST(PlanCycle, FoldersKeptOnOneSideStaySoUntilTheyHoldAFile) {
  // A case gives the state of the folder "k", the plan for it, and whether its record must be
  // reported as ended.
  struct Case {
    const char* what;
    std::function<void(Pair&)> make;
    std::vector<SyncAction> expected;
    bool ended;
  };
  // Only "k" has a record; "k/sub" is covered by lying below it. Without the record, both would be
  // planned as mkdir_local.
  const auto on_server = [](Pair& p) {
    p.remote["k"] = folder_node("k");
    p.remote["k/sub"] = folder_node("s");
    p.one_sided["k"] = OneSide::server;
  };
  const auto here = [](Pair& p) {
    p.local["k"] = local_folder();
    p.local["k/sub"] = local_folder();
    p.one_sided["k"] = OneSide::local;
  };
  const std::vector<Case> cases = {
      {"kept on the server, empty folders below", on_server, {}, false},
      {"kept on the server, a file put in it there",
       [&](Pair& p) {
         on_server(p);
         // A file two levels down is enough to end the record of "k", and the whole branch is then
         // made here, parents first.
         p.remote["k/sub/new.txt"] = file_node("f");
       },
       {act(K::mkdir_local, "k"), act(K::mkdir_local, "k/sub"), act(K::download, "k/sub/new.txt")},
       true},
      {"kept on the server, made here again",
       [&](Pair& p) {
         on_server(p);
         // With "k" on both sides there is nothing left to make for it, so it is accepted as it
         // stands, while "k/sub" becomes an ordinary new folder.
         p.local["k"] = local_folder();
       },
       {act(K::mkdir_local, "k/sub"), act(K::accept_snapshot, "k")},
       true},
      {"kept on the server, gone there",
       [](Pair& p) { p.one_sided["k"] = OneSide::server; },
       {},
       true},
      {"kept here, empty folders below", here, {}, false},
      {"kept here, a file put in it",
       [&](Pair& p) {
         here(p);
         p.local["k/sub/new.txt"] = local_file();
       },
       {act(K::mkdir_remote, "k"), act(K::mkdir_remote, "k/sub"), act(K::upload, "k/sub/new.txt")},
       true},
      {"kept here, made on the server too",
       [&](Pair& p) {
         here(p);
         p.remote["k"] = folder_node("k");
       },
       {act(K::mkdir_remote, "k/sub"), act(K::accept_snapshot, "k")},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair;
    c.make(pair);
    const Plan plan = pair.plan();
    expect_actions(plan, c.expected);
    // A record that still holds must not be listed, so the list is compared in full in both kinds
    // of case.
    EXPECT_EQ(plan.one_sided_ended,
              c.ended ? std::vector<std::string>{"k"} : std::vector<std::string>{});
  }
}

// A pair whose three views agree on every path plans nothing; whatever else it holds that only a
// report or a record shows must still come out of the plan.
TEST(PlanCycle, AgreeingPairPlansNothingButStillReports) {
  // Four paths on which all views agree. The cases guard against a shortcut that sees no
  // difference and returns early, losing reports that do not depend on one.
  const auto start = [](Pair& p) {
    p.synced_folder("docs", "D").synced_file("docs/a.txt", "A").synced_file("docs/b.txt", "B");
    p.synced_file("top.txt", "T");
  };
  // Longer than the 255 bytes that common file systems allow for one name, so the path is reported
  // although all three views agree on it.
  const std::string long_name(300, 'n');
  std::set<std::string, std::less<>> unverified;
  LocalUnseen unseen;
  std::size_t root_length = 10;
  // Captures the three variables by reference, so what a case's `change` puts into them is seen
  // when the plan is made.
  const auto plan_of = [&](const Pair& p) {
    return plan_cycle({p.remote, p.local, p.base, p.direction, p.forbidden, &unseen, &unverified,
                       root_length, &p.one_sided});
  };
  struct Case {
    const char* what;
    std::function<void(Pair&)> change;
    std::function<void(const Plan&)> check;
  };
  const std::vector<Case> cases = {
      {"nothing else", [](Pair&) {},
       [](const Plan& plan) {
         EXPECT_TRUE(plan.actions.empty() && plan.errors.empty() && plan.skipped.empty() &&
                     plan.verified.empty() && plan.one_sided_ended.empty());
       }},
      {"a row waiting to be seen", [&](Pair&) { unverified.insert("docs/a.txt"); },
       [](const Plan& plan) {
         // The row agrees with both sides, so it is handed back as verified, and that must cause
         // no action.
         EXPECT_EQ(plan.verified, std::vector<std::string>{"docs/a.txt"});
         EXPECT_TRUE(plan.actions.empty());
       }},
      {"a record of a folder kept on one side",
       [](Pair& p) { p.one_sided["docs"] = OneSide::server; },
       [](const Plan& plan) { EXPECT_EQ(plan.one_sided_ended, std::vector<std::string>{"docs"}); }},
      {"an unreadable folder", [&](Pair&) { unseen.unreadable.insert("docs"); },
       [](const Plan& plan) {
         EXPECT_EQ(plan.errors,
                   std::vector<std::string>{"docs: папка не читается, её содержимое не сверяется"});
       }},
      {"a link seen at a synced path", [&](Pair&) { unseen.links.insert("top.txt"); },
       [](const Plan& plan) { EXPECT_EQ(plan.skipped.size(), 1u); }},
      {"a path beyond the system's limits",
       [&](Pair& p) { p.synced_file("docs/" + long_name, "L"); },
       [](const Plan& plan) { EXPECT_EQ(plan.skipped.size(), 1u); }},
      {"a folder path too long below a long root", [&](Pair&) { root_length = PATH_MAX - 40; },
       [](const Plan& plan) { EXPECT_FALSE(plan.skipped.empty()); }},
      {"an unsafe path on every side", [](Pair& p) { p.synced_file("docs/../x", "X"); },
       [](const Plan& plan) {
         EXPECT_EQ(plan.errors, std::vector<std::string>{"docs/../x: небезопасный путь пропущен"});
       }},
      {"a shortcut on the server", [](Pair& p) { p.remote["top.txt"].shortcut = true; },
       [](const Plan& plan) { expect_actions(plan, {act(K::forget, "top.txt")}); }},
      {"a folder where the row has a file", [](Pair& p) { p.local["top.txt"] = local_folder(); },
       [](const Plan& plan) {
         expect_actions(plan, {act(K::delete_remote, "top.txt"), act(K::mkdir_remote, "top.txt")});
       }},
      {"a file touched here", [](Pair& p) { p.local["docs/b.txt"].mtime_ns = 101; },
       [](const Plan& plan) { expect_actions(plan, {act(K::upload_new_version, "docs/b.txt")}); }},
      {"a row at another path than the server's and the folder's",
       [](Pair& p) { p.row("docs/b.txt").rel_path = "docs/c.txt"; },
       [](const Plan& plan) { EXPECT_FALSE(plan.actions.empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // These live outside the Pair and the cases write to them, so they are reset before each
    // `change`; otherwise the unreadable folder of one case would be reported in the next.
    unverified.clear();
    unseen = {};
    root_length = 10;
    Pair pair;
    start(pair);
    c.change(pair);
    c.check(plan_of(pair));
  }
}

}  // namespace
}  // namespace sk::sync
