// The drive's file-system operations against the fake server over TLS: what each path answers,
// which requests reach the server, and which cached listings a change drops.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "cache/content_cache.h"
#include "integration/fixture.h"
#include "models/policy.h"
#include "models/version.h"
#include "policy/state.h"
#include "webdav/fs/sk_fs.h"

namespace sk::webdav {
namespace {

using client::test::kAlice;
using client::test::ServerTest;
using dav::FsError;
using dav::OpenOptions;

// The personal storage the fake server makes for every user.
constexpr char kMine[] = "Мой диск";
// The star stands for any node id, so this pattern matches child listings of all folders;
// listings_of then narrows the matches to one folder.
constexpr char kChildren[] = "GET nodes/*/children";

OpenOptions for_reading() {
  OpenOptions o;
  o.read = true;
  return o;
}

// An overwriting save: a missing file is created and an existing one is emptied, so an existing
// name is no error here.
OpenOptions for_writing() {
  OpenOptions o;
  o.write = true;
  o.truncate = true;
  o.create = true;
  return o;
}

// Leaves create and truncate unset, so a file that already has the name is answered with exists
// and its content is not touched.
OpenOptions create_new() {
  OpenOptions o;
  o.write = true;
  o.create_new = true;
  return o;
}

std::vector<std::string> names(const std::vector<SkEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// The rest is either empty, which gives the storage itself, or starts with its own slash:
// at("/Docs") becomes "/Мой диск/Docs".
std::string at(std::string_view rest) {
  return std::string("/") + kMine + std::string(rest);
}

fake::StorageSpec team(std::string title) {
  fake::StorageSpec spec;
  spec.title = std::move(title);
  spec.members = {kAlice};
  return spec;
}

// The shadow store is keyed by segments without slashes, and the storage title is the first one:
// {kMine, "._a"} is the entry behind at("/._a").
Segments segs_of(std::initializer_list<std::string> parts) {
  return Segments(parts);
}

// Runs one SkFs against the fake server with a signed-in user. The tests change state from three
// sides: through the drive, directly on server_, and directly in the shadow store. They then check
// the drive's answers, the server's request log and the temporary directory. The cache and the
// policy are shared pointers, so a test can inspect or change them after the drive is built.
class DriveOpsTest : public ServerTest {
 protected:
  // The base set-up goes first because server_, client_ and runtime_ come from it. A failed
  // assertion here makes gtest skip the test body, so no test runs with a null fs_.
  void SetUp() override {
    ServerTest::SetUp();
    sign_in();
    // The random part keeps runs that share the system's temporary directory apart, so one run's
    // clean-up cannot delete another's files.
    scratch_ = std::filesystem::temp_directory_path() / ("sk-drive-ops-" + crypto::uuid_v4());
    std::filesystem::create_directories(scratch_ / "cache");
    storage_ = server_->personal_storage(kAlice);
    root_ = server_->root_of(storage_);
    auto cache = run(cache::ContentCache::finish_open(
        scratch_ / "cache", runtime_.pool.get_executor(),
        crypto::AesGcm::create(std::string(32, 'k')), false, 0, 64u << 20));
    ASSERT_TRUE(cache) << cache.error().display();
    cache_ = *cache;
    fs_ = std::make_unique<SkFs>(client_, cache_, policy_, tmp_dir());
  }
  // gtest calls this after a failed SetUp too; resetting pointers that were never filled does
  // nothing. The drive goes before the cache, and both go before the directory their files live
  // in.
  void TearDown() override {
    fs_.reset();
    cache_.reset();
    std::error_code ec;
    // The overload with an error code does not throw, so a directory that cannot be removed does
    // not fail the test.
    std::filesystem::remove_all(scratch_, ec);
  }

  // SetUp does not create this directory. Tests rely on that: its absence after a refused open
  // shows that no temporary file was started.
  std::filesystem::path tmp_dir() const { return scratch_ / "instance" / "tmp"; }
  // Gives tests the shadow store itself, so they can plant or inspect entries without going
  // through the path rules of the drive.
  Inner& inner() { return *fs_->inner(); }

  // Replaces the whole policy, so an earlier call's extension does not survive a later one. The
  // upload part is optional and has to be emplaced before its list can be used. The drive sees the
  // change because it was built with the same policy_ pointer.
  void forbid_extension(std::string ext) {
    models::Policy policy;
    policy.upload.emplace();
    policy.upload->forbidden_extensions.push_back(std::move(ext));
    policy_->set(std::move(policy));
  }

  // Every body the handle gives, to its end.
  std::string read_all(dav::DavFile& file) {
    std::string out;
    for (;;) {
      // Asks for at most 65536 bytes at a time. An empty chunk means the end; a failed read is
      // recorded and also ends the loop, so an error cannot make it spin.
      auto chunk = run(file.read_bytes(1 << 16));
      EXPECT_TRUE(chunk);
      if (!chunk || chunk->empty()) return out;
      out += *chunk;
    }
  }

  // Requests to the children of one folder seen so far.
  std::size_t listings_of(const std::string& folder_id) const {
    // Counts what the log still holds, so a before and after pair is comparable only when
    // clear_requests is not called between them. The folder is found by its id as a substring of
    // the request path.
    const auto seen = server_->requests(kChildren);
    return std::count_if(seen.begin(), seen.end(), [&](const fake::LoggedRequest& r) {
      return r.path.find(folder_id) != std::string::npos;
    });
  }

  std::filesystem::path scratch_;
  std::string storage_;
  std::string root_;
  std::shared_ptr<cache::ContentCache> cache_;
  // Made with the fixture object, so it already exists when SetUp hands it to the drive.
  std::shared_ptr<policy::PolicyState> policy_ = std::make_shared<policy::PolicyState>();
  std::unique_ptr<SkFs> fs_;
};

TEST_F(DriveOpsTest, MarkersAtTheTopAreEmptyFilesThatCannotBeWritten) {
  // Drops what sign-in and set-up sent, so the empty log checked below speaks only for the marker
  // paths.
  server_->clear_requests();
  for (const char* marker : {"/.metadata_never_index", "/.ql_disablethumbnails"}) {
    SCOPED_TRACE(marker);
    auto meta = run(fs_->metadata(marker));
    ASSERT_TRUE(meta);
    EXPECT_EQ(*meta, SkMeta::marker_file());
    auto reading = run(fs_->open(marker, for_reading()));
    ASSERT_TRUE(reading);
    EXPECT_EQ(read_all(**reading), "");
    auto writing = run(fs_->open(marker, for_writing()));
    ASSERT_FALSE(writing);
    EXPECT_EQ(writing.error(), FsError::forbidden);
    // Removing one succeeds and changes nothing: the store never holds them.
    EXPECT_TRUE(run(fs_->remove(marker)));
    EXPECT_TRUE(run(fs_->metadata(marker)));
  }
  EXPECT_TRUE(server_->requests().empty());

  // Deeper in a storage the name is an ordinary one.
  auto deeper = run(fs_->metadata(at("/.metadata_never_index")));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), FsError::not_found);
  EXPECT_TRUE(run(fs_->open(at("/.metadata_never_index"), for_writing())));
}

TEST_F(DriveOpsTest, LocalizedIsNeverFoundEvenWhenTheServerHasIt) {
  const auto folder = server_->make_folder(root_, "Docs");
  server_->put_file(folder, ".localized", "x");
  auto listed = run(fs_->read_dir(at("/Docs")));
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), std::vector<std::string>{".localized"});

  // The listing above shows the name, yet a lookup and an open of it both fail: the refusal
  // belongs to resolving the path, not to listing the folder.
  auto meta = run(fs_->metadata(at("/Docs/.localized")));
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error(), FsError::not_found);
  auto opened = run(fs_->open(at("/Docs/.localized"), for_reading()));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), FsError::not_found);
}

TEST_F(DriveOpsTest, WritesRefusedBeforeAnyRequest) {
  forbid_extension("exe");
  struct Case {
    std::string path;
    OpenOptions options;
  };
  OpenOptions append_only;
  // The write flag stays false here, which shows that append alone is enough for an open to be
  // treated as a write.
  append_only.append = true;
  // The first two paths lie in no storage, and the next three are in the virtual folders, which
  // take no writes. The last two hit the policy: "TOOL.EXE" matches "exe" whatever its case. Docs
  // was never made, so forbidden rather than not_found shows that the name is checked before the
  // parent is looked up.
  const std::vector<Case> cases = {
      {"/top.txt", for_writing()},
      {"/", for_writing()},
      {at("/.search/q/new.txt"), for_writing()},
      {at("/.versions/new.txt"), append_only},
      {at("/.versions"), create_new()},
      {at("/tool.exe"), for_writing()},
      {at("/Docs/TOOL.EXE"), create_new()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server_->clear_requests();
    auto opened = run(fs_->open(c.path, c.options));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), FsError::forbidden);
    EXPECT_TRUE(server_->requests().empty());
  }
  // A refused open must not leave even the temporary directory behind, let alone a file in it.
  EXPECT_FALSE(std::filesystem::exists(tmp_dir()));
}

TEST_F(DriveOpsTest, WriteNeedsAFolderAsParent) {
  server_->put_file(root_, "plain.txt", "x");
  // A missing parent and a parent that is a file get the same answer, so the caller cannot tell
  // the two apart from the error.
  for (const char* rest : {"/missing/a.txt", "/plain.txt/a.txt"}) {
    SCOPED_TRACE(rest);
    auto opened = run(fs_->open(at(rest), for_writing()));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), FsError::not_found);
  }
}

TEST_F(DriveOpsTest, ExistingNamesDecideCreateNewAndOverwrite) {
  server_->put_file(root_, "taken.txt", "old");
  server_->make_folder(root_, "dir.txt");
  const auto locked = server_->put_file(root_, "locked.txt", "keep");
  // The refusal tested here comes from the rights on the node itself; the path and the name would
  // both be acceptable.
  server_->set_node_rights(locked, {{"write", false}});

  auto exists = run(fs_->open(at("/taken.txt"), create_new()));
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error(), FsError::exists);
  EXPECT_FALSE(std::filesystem::exists(tmp_dir()));

  auto read_only = run(fs_->open(at("/locked.txt"), for_writing()));
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error(), FsError::forbidden);

  // A folder of that name is passed over; an overwrite of a writable file goes ahead.
  for (const auto& [rest, options] :
       {std::pair{"/dir.txt", create_new()}, std::pair{"/taken.txt", for_writing()}}) {
    SCOPED_TRACE(rest);
    // Taken before the open, so that only the file this open adds is counted, whatever the
    // previous round left in the directory.
    std::set<std::filesystem::path> before;
    if (std::filesystem::exists(tmp_dir()))
      for (const auto& e : std::filesystem::directory_iterator(tmp_dir())) before.insert(e.path());
    auto writer = run(fs_->open(at(rest), options));
    ASSERT_TRUE(writer);
    std::vector<std::filesystem::path> temps;
    for (const auto& e : std::filesystem::directory_iterator(tmp_dir()))
      if (!before.contains(e.path())) temps.push_back(e.path());
    ASSERT_EQ(temps.size(), 1u);
    const auto name = temps[0].filename().string();
    EXPECT_TRUE(name.starts_with("put-") && name.ends_with(".part")) << name;
    // The fixed parts "put-" and ".part" make 9 characters and the part between them 36, so the
    // whole name has 45.
    EXPECT_EQ(name.size(), std::string("put-.part").size() + 36) << name;
    struct stat st {};
    ASSERT_EQ(::stat(temps[0].c_str(), &st), 0);
    // The mask strips the file type bits from the mode. What remains must be read and write for
    // the owner only, since the file will hold the user's unsent content.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::filesystem::file_size(temps[0]), 0u);
  }
}

TEST_F(DriveOpsTest, OpensFilesForReadingAndRefusesFolders) {
  const auto docs = server_->make_folder(root_, "Docs");
  const auto file = server_->put_file(docs, "a.txt", "first");
  // Gives the file a second version, so the plain path must read "second" while the first content
  // stays reachable only through the versions view.
  server_->put_version(file, "second");

  auto current = run(fs_->open(at("/Docs/a.txt"), for_reading()));
  ASSERT_TRUE(current);
  EXPECT_EQ(read_all(**current), "second");

  auto versions = run(client_->versions(file));
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 2u);
  auto listed = run(fs_->read_dir(at("/.versions/Docs/a.txt")));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // The server lists the current version first; the older one still reads as it was.
  const std::string older = (*listed)[1].name;
  auto old = run(fs_->open(at("/.versions/Docs/a.txt/" + older), for_reading()));
  ASSERT_TRUE(old);
  EXPECT_EQ(read_all(**old), "first");

  // The empty string is the storage itself. The last path names a file on the server, but in the
  // versions view it acts as a folder of versions, so it cannot be read as a file either.
  for (const char* rest : {"", "/Docs", "/.search", "/.versions/Docs/a.txt"}) {
    SCOPED_TRACE(rest);
    auto opened = run(fs_->open(at(rest), for_reading()));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), FsError::forbidden);
  }
  auto top = run(fs_->open("/", for_reading()));
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error(), FsError::forbidden);
}

// A server name that cannot stand as one path segment would give an href that climbs or splits.
TEST_F(DriveOpsTest, ServerNamesThatAreNoPathSegmentAreLeftOut) {
  const auto docs = server_->make_folder(root_, "Odd");
  server_->put_file(docs, "ok.txt", "o");
  // The files are created under plain names first and then renamed on the server, which puts the
  // odd names into its listing without the drive taking part.
  server_->rename_node(server_->put_file(docs, "x1", "a"), "..");
  server_->rename_node(server_->put_file(docs, "x2", "b"), "a/b");
  // The versions view lists the same server names as the ordinary one, so it has to leave the same
  // ones out.
  for (const std::string& path : {at("/Odd"), at("/.versions/Odd")}) {
    auto listed = run(fs_->read_dir(path));
    ASSERT_TRUE(listed) << path;
    EXPECT_EQ(names(*listed), (std::vector<std::string>{"ok.txt"})) << path;
  }
}

TEST_F(DriveOpsTest, ListingsInTheirOrder) {
  server_->add_storage(team("Отдел"));
  const auto docs = server_->make_folder(root_, "Docs");
  server_->put_file(root_, "b.txt", "bb");
  server_->put_file(docs, "inner.txt", "i");
  // One stored entry sits inside the storage and the next at the top, where its name is the only
  // segment. Each must show up only in the listing of its own level.
  inner().shadow.put_file(segs_of({kMine, ".DS_Store"}), "junk");
  inner().shadow.put_file(segs_of({"._top"}), "t");

  auto storages = run(client_->storages());
  ASSERT_TRUE(storages);
  std::vector<std::string> expected;
  // The expected titles come from the client's own answer, so the test fixes the drive's order to
  // the server's and assumes only that the personal storage is first.
  for (const auto& s : *storages) expected.push_back(s.title);
  ASSERT_GE(expected.size(), 2u);
  EXPECT_EQ(expected[0], kMine);
  // The number of storages is also the index of the first marker, because the markers follow
  // directly after them; with two storages it is 2.
  const std::size_t markers = expected.size();
  expected.insert(expected.end(), {".metadata_never_index", ".ql_disablethumbnails", "._top"});
  auto top = run(fs_->read_dir("/"));
  ASSERT_TRUE(top);
  EXPECT_EQ(names(*top), expected);
  EXPECT_TRUE((*top)[0].meta.is_dir);
  EXPECT_EQ((*top)[markers].meta, SkMeta::marker_file());

  auto storage = run(fs_->read_dir(at("")));
  ASSERT_TRUE(storage);
  const auto server_names = names(*storage);
  // Two server items, two virtual folders and one stored file, in that order. The file inside Docs
  // is not counted, and "._top" belongs to the level above.
  ASSERT_EQ(server_names.size(), 5u);
  EXPECT_EQ((std::vector<std::string>(server_names.begin(), server_names.begin() + 2)),
            (std::vector<std::string>{"Docs", "b.txt"}));
  EXPECT_EQ((std::vector<std::string>(server_names.begin() + 2, server_names.end())),
            (std::vector<std::string>{".search", ".versions", ".DS_Store"}));
  // Sizes tell the sources apart: "bb" on the server has 2 bytes and the stored "junk" has 4.
  EXPECT_EQ((*storage)[1].meta.len, 2u);
  EXPECT_EQ((*storage)[4].meta.len, 4u);
  EXPECT_EQ((*storage)[2].meta, SkMeta::virtual_folder());

  // An exact match: the virtual folders appear at the root of a storage and not in the folders
  // below it.
  auto folder = run(fs_->read_dir(at("/Docs")));
  ASSERT_TRUE(folder);
  EXPECT_EQ(names(*folder), std::vector<std::string>{"inner.txt"});

  for (const char* rest : {"/.search", "/.versions"}) {
    auto empty = run(fs_->read_dir(at(rest)));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
  }

  auto file = run(fs_->read_dir(at("/b.txt")));
  ASSERT_FALSE(file);
  // Listing a server file is a general failure, whereas listing a file held in the shadow store is
  // answered with not_found, as ShadowPathsAnswerFromTheStore checks.
  EXPECT_EQ(file.error(), FsError::general_failure);
}

TEST_F(DriveOpsTest, TopLevelWithoutStoragesStillListsTheMarkers) {
  // The scripted answer takes the place of the server's real storage list, which would hold at
  // least the personal storage.
  server_->script("GET storages", {fake::Step::raw(200, R"({"items":[]})", "application/json")});
  auto top = run(fs_->read_dir("/"));
  ASSERT_TRUE(top);
  EXPECT_EQ(names(*top),
            (std::vector<std::string>{".metadata_never_index", ".ql_disablethumbnails"}));
}

TEST_F(DriveOpsTest, VersionsViewShowsEveryItemAsAFolder) {
  const auto docs = server_->make_folder(root_, "Docs");
  const auto file = server_->put_file(docs, "a.txt", "one");
  server_->put_version(file, "two!");
  server_->make_folder(docs, "Sub");

  auto view = run(fs_->read_dir(at("/.versions/Docs")));
  ASSERT_TRUE(view);
  ASSERT_EQ(view->size(), 2u);
  // Both the file and the subfolder must equal the virtual folder's metadata, so the file shows no
  // size or tag of its own here.
  for (const auto& entry : *view) EXPECT_EQ(entry.meta, SkMeta::virtual_folder()) << entry.name;

  auto meta = run(fs_->metadata(at("/.versions/Docs/a.txt")));
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->is_dir);

  auto versions = run(client_->versions(file));
  ASSERT_TRUE(versions);
  auto entries = run(fs_->read_dir(at("/.versions/Docs/a.txt")));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), versions->size());
  // version_name takes the node next to the version, so a node with just the id and name is built
  // by hand. The loop then compares entry by entry, which also fixes the order to that of the
  // client's answer.
  models::Node node;
  node.id = file;
  node.name = "a.txt";
  for (std::size_t i = 0; i < entries->size(); ++i) {
    EXPECT_EQ((*entries)[i].name, fs::version_name((*versions)[i], node));
    EXPECT_EQ((*entries)[i].meta, SkMeta::from_version((*versions)[i]));
    EXPECT_FALSE((*entries)[i].meta.is_dir);
  }
  // Asking for one version by its path must give the same metadata as its line in the listing.
  auto version_meta = run(fs_->metadata(at("/.versions/Docs/a.txt/") + (*entries)[0].name));
  ASSERT_TRUE(version_meta);
  EXPECT_EQ(*version_meta, (*entries)[0].meta);
}

TEST_F(DriveOpsTest, StoragesSharingATitleGetDistinctNames) {
  const auto one = server_->add_storage(team("Проект"));
  const auto two = server_->add_storage(team("Проект"));
  server_->put_file(server_->root_of(two), "only-in-two.txt", "2");

  auto top = run(fs_->read_dir("/"));
  ASSERT_TRUE(top);
  const auto listed = names(*top);
  // Each storage that shares a title carries its id in brackets, the first one included, and the
  // bare title is not listed at all. A name therefore does not depend on which storage comes
  // first.
  const std::string first = "Проект (" + one + ")";
  const std::string second = "Проект (" + two + ")";
  EXPECT_NE(std::find(listed.begin(), listed.end(), first), listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(), second), listed.end());
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "Проект"), listed.end());

  // The name must also resolve back to the right storage: only the second one holds this file.
  auto inside = run(fs_->read_dir("/" + second));
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->front().name, "only-in-two.txt");
}

TEST_F(DriveOpsTest, QuotaIsThePersonalStoragesEvenWhenListedLater) {
  // The team storage comes first with 5 of 50 used, the personal one second with 7 used and a null
  // limit. The drive must answer 7 and no total, so neither the position nor the presence of a
  // limit decides the choice.
  const nlohmann::json storages = {{"items",
                                    {{{"id", "t1"},
                                      {"kind", "team"},
                                      {"title", "Команда"},
                                      {"root_id", "r1"},
                                      {"quota", {{"used", 5}, {"limit", 50}}}},
                                     {{"id", "p1"},
                                      {"kind", "personal"},
                                      {"title", "Мой"},
                                      {"root_id", "r2"},
                                      {"quota", {{"used", 7}, {"limit", nullptr}}}}}}};
  server_->script("GET storages", {fake::Step::raw(200, storages.dump(), "application/json")});
  auto quota = run(fs_->quota());
  ASSERT_TRUE(quota);
  EXPECT_EQ(quota->used, 7u);
  EXPECT_EQ(quota->total, std::nullopt);
}

TEST_F(DriveOpsTest, QuotaFallsBackToTheFirstStorage) {
  struct Case {
    nlohmann::json items;
    std::uint64_t used;
    std::optional<std::uint64_t> total;
  };
  // Without a personal storage, the first of two teams gives 3 of 9, not 4 of 8 and not a sum. A
  // first storage without a quota, and an empty list, both give 0 used and no total.
  const std::vector<Case> cases = {
      {nlohmann::json::array({{{"id", "t1"},
                               {"kind", "team"},
                               {"title", "A"},
                               {"root_id", "r1"},
                               {"quota", {{"used", 3}, {"limit", 9}}}},
                              {{"id", "t2"},
                               {"kind", "team"},
                               {"title", "B"},
                               {"root_id", "r2"},
                               {"quota", {{"used", 4}, {"limit", 8}}}}}),
       3, 9},
      {nlohmann::json::array(
           {{{"id", "s1"}, {"kind", "shared_with_me"}, {"title", "A"}, {"root_id", "r1"}}}),
       0, std::nullopt},
      {nlohmann::json::array(), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items.dump());
    // Without this, a storage list kept from the previous case could answer, and the newly
    // scripted one would not be read.
    fs_->invalidate_all();
    const nlohmann::json body = {{"items", c.items}};
    server_->script("GET storages", {fake::Step::raw(200, body.dump(), "application/json")});
    auto quota = run(fs_->quota());
    ASSERT_TRUE(quota);
    EXPECT_EQ(quota->used, c.used);
    EXPECT_EQ(quota->total, c.total);
  }
}

TEST_F(DriveOpsTest, StoredFilesAtOrdinaryPathsWinOverTheServer) {
  server_->put_file(root_, "a.txt", "server bytes");
  inner().shadow.put_file(segs_of({kMine, "a.txt"}), "kept");
  auto meta = run(fs_->metadata(at("/a.txt")));
  ASSERT_TRUE(meta);
  // The stored "kept" has 4 bytes and the server's text 12, so the length shows which one
  // answered. The missing etag confirms it.
  EXPECT_EQ(meta->len, 4u);
  EXPECT_EQ(meta->etag, std::nullopt);
  auto reading = run(fs_->open(at("/a.txt"), for_reading()));
  ASSERT_TRUE(reading);
  EXPECT_EQ(read_all(**reading), "kept");

  // A stored folder does not.
  server_->make_folder(root_, "d");
  inner().shadow.mkdir(segs_of({kMine, "d"}));
  auto folder = run(fs_->metadata(at("/d")));
  ASSERT_TRUE(folder);
  // The folder exists in both places, and the etag shows that the answer is the server's.
  EXPECT_TRUE(folder->etag.has_value());
}

TEST_F(DriveOpsTest, ShadowPathsAnswerFromTheStore) {
  server_->clear_requests();
  auto written = run(fs_->open(at("/._a.txt"), for_writing()));
  ASSERT_TRUE(written);
  ASSERT_TRUE(run((*written)->write_bytes("abc")));
  ASSERT_TRUE(run((*written)->flush()));
  // The size is asked for while the writing handle is still open: the flushed bytes must be
  // visible without waiting for it to be destroyed.
  auto meta = run(fs_->metadata(at("/._a.txt")));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->len, 3u);

  ASSERT_TRUE(run(fs_->create_dir(at("/.Trashes"))));
  ASSERT_TRUE(run(fs_->create_dir(at("/.Trashes/501"))));
  auto trash = run(fs_->read_dir(at("/.Trashes")));
  ASSERT_TRUE(trash);
  EXPECT_EQ(names(*trash), std::vector<std::string>{"501"});
  auto not_folder = run(fs_->read_dir(at("/._a.txt")));
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error(), FsError::not_found);
  auto missing = run(fs_->open(at("/.DS_Store"), for_reading()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), FsError::not_found);
  // The failed lookups count too: a junk name missing from the store is answered without asking
  // the server whether it has one.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(DriveOpsTest, CreateFolderAndTheListingIsFetchedAgain) {
  // Fills the cached listing first. Otherwise the later read would go to the server in any case
  // and would prove nothing about the change dropping it.
  ASSERT_TRUE(run(fs_->read_dir(at(""))));
  const auto before = listings_of(root_);
  ASSERT_TRUE(run(fs_->create_dir(at("/New"))));
  EXPECT_FALSE(server_->node_at(storage_, "New").empty());
  auto listed = run(fs_->read_dir(at("")));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->front().name, "New");
  // Exactly one more request: a kept listing would add none, and the folder would not appear.
  EXPECT_EQ(listings_of(root_), before + 1);

  // An existing name is the server's conflict, answered as exists.
  server_->put_file(root_, "taken", "x");
  // The file was put on the server without the drive's knowledge, so cached listings are dropped
  // before the conflict is tried.
  fs_->invalidate_all();
  auto conflict = run(fs_->create_dir(at("/taken")));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), FsError::exists);

  server_->clear_requests();
  for (const std::string& path :
       std::vector<std::string>{"/Top", at("/.search"), at("/.versions/x")}) {
    SCOPED_TRACE(path);
    auto refused = run(fs_->create_dir(path));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), FsError::forbidden);
  }
  // A junk name at the top is the store's to keep.
  EXPECT_TRUE(run(fs_->create_dir("/.Trashes")));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(DriveOpsTest, RemoveDeletesOnTheServerAndDropsCachedContent) {
  const auto docs = server_->make_folder(root_, "Docs");
  const auto file = server_->put_file(docs, "a.txt", "data");
  // The entry is tied to the file by its node id, so removing the path has to reach the content
  // cache through that id; the count going from 1 to 0 shows that it does.
  ASSERT_TRUE(run(cache_->register_entry(
      {.id = "e1", .node_id = file, .version_id = "v", .etag = "t", .size = 4})));
  ASSERT_EQ(run(cache_->count()), 1u);

  ASSERT_TRUE(run(fs_->read_dir(at("/Docs"))));
  const auto before = listings_of(docs);
  ASSERT_TRUE(run(fs_->remove(at("/Docs/a.txt"))));
  EXPECT_TRUE(server_->node_at(storage_, "Docs/a.txt").empty());
  EXPECT_EQ(run(cache_->count()), 0u);
  auto listed = run(fs_->read_dir(at("/Docs")));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(listings_of(docs), before + 1);

  // The server's refusal decides the kind.
  const auto kept = server_->put_file(docs, "kept.txt", "k");
  server_->set_node_rights(kept, {{"delete", false}});
  fs_->invalidate_all();
  auto refused = run(fs_->remove(at("/Docs/kept.txt")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FsError::forbidden);
}

TEST_F(DriveOpsTest, RemoveRefusals) {
  const auto file = server_->put_file(root_, "a.txt", "data");
  server_->put_version(file, "more");
  auto versions = run(fs_->read_dir(at("/.versions/a.txt")));
  ASSERT_TRUE(versions);
  ASSERT_FALSE(versions->empty());

  server_->clear_requests();
  for (const std::string& path :
       std::vector<std::string>{"/", at(""), at("/.versions"), at("/.search"),
                                at("/.versions/a.txt/") + versions->front().name}) {
    SCOPED_TRACE(path);
    auto refused = run(fs_->remove(path));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), FsError::forbidden);
  }
  // Only DELETE requests are ruled out, unlike in the tests that want an empty log; a lookup on
  // the way to a refusal would be accepted here.
  EXPECT_TRUE(server_->requests("DELETE nodes/*").empty());
  EXPECT_FALSE(server_->node_at(storage_, "a.txt").empty());
}

TEST_F(DriveOpsTest, RemoveOfStoreOnlyPathsAsksNothing) {
  inner().shadow.put_file(segs_of({kMine, "._a"}), "x");
  inner().shadow.put_file(segs_of({kMine, "copy.txt"}), "y");
  server_->clear_requests();
  // The second path has an ordinary name but exists only in the store. The last two exist nowhere,
  // and removing them still succeeds.
  for (const char* rest : {"/._a", "/copy.txt", "/._never-there", "/.Trashes/501/x"}) {
    SCOPED_TRACE(rest);
    EXPECT_TRUE(run(fs_->remove(at(rest))));
  }
  EXPECT_FALSE(inner().shadow.get(segs_of({kMine, "._a"})));
  EXPECT_FALSE(inner().shadow.get(segs_of({kMine, "copy.txt"})));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(DriveOpsTest, RenameAndMoveOnTheServer) {
  const auto docs = server_->make_folder(root_, "Docs");
  const auto other = server_->make_folder(root_, "Other");
  const auto file = server_->put_file(docs, "a.txt", "data");
  // Both folders are listed up front, so the listings after the rename and the move show whether
  // the cached ones were dropped.
  ASSERT_TRUE(run(fs_->read_dir(at("/Docs"))));
  ASSERT_TRUE(run(fs_->read_dir(at("/Other"))));

  server_->clear_requests();
  // A rename onto the same path succeeds and sends nothing.
  ASSERT_TRUE(run(fs_->rename(at("/Docs/a.txt"), at("/Docs/a.txt"))));
  EXPECT_TRUE(server_->requests().empty());

  ASSERT_TRUE(run(fs_->rename(at("/Docs/a.txt"), at("/Docs/b.txt"))));
  auto patches = server_->requests("PATCH nodes/*");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(patches[0].body), (nlohmann::json{{"name", "b.txt"}}));
  // The condition lets the server refuse when the item has changed since it was listed;
  // RenameOfAnItemChangedMeanwhileIsExists shows that refusal.
  EXPECT_TRUE(patches[0].header("If-Match").has_value());
  EXPECT_EQ(server_->node_at(storage_, "Docs/b.txt"), file);
  auto renamed = run(fs_->read_dir(at("/Docs")));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(names(*renamed), std::vector<std::string>{"b.txt"});

  const auto before_docs = listings_of(docs);
  const auto before_other = listings_of(other);
  ASSERT_TRUE(run(fs_->rename(at("/Docs/b.txt"), at("/Other/b.txt"))));
  patches = server_->requests("PATCH nodes/*");
  ASSERT_EQ(patches.size(), 2u);
  // The name stays the same in this move, so only the new parent is sent, just as the rename above
  // sent only the name.
  EXPECT_EQ(nlohmann::json::parse(patches[1].body), (nlohmann::json{{"parent_id", other}}));
  EXPECT_EQ(server_->node_at(storage_, "Other/b.txt"), file);
  auto moved_from = run(fs_->read_dir(at("/Docs")));
  auto moved_to = run(fs_->read_dir(at("/Other")));
  ASSERT_TRUE(moved_from && moved_to);
  EXPECT_TRUE(moved_from->empty());
  EXPECT_EQ(names(*moved_to), std::vector<std::string>{"b.txt"});
  // A move changes two folders, so both cached listings must go, each costing one new request.
  EXPECT_EQ(listings_of(docs), before_docs + 1);
  EXPECT_EQ(listings_of(other), before_other + 1);
}

TEST_F(DriveOpsTest, RenameRefusalsSendNothing) {
  server_->add_storage(team("Отдел"));
  server_->put_file(root_, "a.txt", "data");
  server_->clear_requests();
  struct Case {
    std::string from, to;
  };
  // In order: into another storage, to the top level, renaming a storage itself, into a virtual
  // folder, and from the server to a junk name.
  const std::vector<Case> cases = {
      {at("/a.txt"), "/Отдел/a.txt"},       {at("/a.txt"), "/a.txt"},       {at(""), at("/x")},
      {at("/a.txt"), at("/.search/a.txt")}, {at("/a.txt"), at("/._a.txt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    auto refused = run(fs_->rename(c.from, c.to));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), FsError::forbidden);
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(DriveOpsTest, RenameOfAnItemChangedMeanwhileIsExists) {
  const auto file = server_->put_file(root_, "a.txt", "data");
  ASSERT_TRUE(run(fs_->read_dir(at(""))));
  // The change bypasses the drive, which still holds the tag from the listing above. The rename
  // sends that old tag, the server answers 412, and the drive turns this into exists.
  server_->put_version(file, "newer");
  auto stale = run(fs_->rename(at("/a.txt"), at("/b.txt")));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), FsError::exists);
  EXPECT_EQ(server_->node_at(storage_, "a.txt"), file);
  const auto patches = server_->requests("PATCH nodes/*");
  // One request only: the drive does not retry with a fresh tag, so the newer version is not
  // renamed unnoticed.
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].status, 412);
}

TEST_F(DriveOpsTest, CopyOnTheServer) {
  const auto docs = server_->make_folder(root_, "Docs");
  server_->put_file(root_, "a.txt", "data");
  ASSERT_TRUE(run(fs_->read_dir(at("/Docs"))));
  const auto before = listings_of(docs);
  ASSERT_TRUE(run(fs_->copy(at("/a.txt"), at("/Docs/copy.txt"))));
  const auto copied = server_->node_at(storage_, "Docs/copy.txt");
  ASSERT_FALSE(copied.empty());
  EXPECT_EQ(server_->content(copied), "data");
  auto listed = run(fs_->read_dir(at("/Docs")));
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), std::vector<std::string>{"copy.txt"});
  EXPECT_EQ(listings_of(docs), before + 1);

  server_->clear_requests();
  for (const std::string& to : std::vector<std::string>{"/x.txt", at("/.versions/x.txt")}) {
    auto refused = run(fs_->copy(at("/a.txt"), to));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), FsError::forbidden);
  }
  EXPECT_TRUE(server_->requests().empty());

  // A server file copied to a junk name: the store holds no source.
  auto junk = run(fs_->copy(at("/a.txt"), at("/._a.txt")));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error(), FsError::not_found);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(DriveOpsTest, CopiesInvolvingTheStoreStayInIt) {
  inner().shadow.put_file(segs_of({kMine, "._a"}), "bytes");
  server_->clear_requests();
  ASSERT_TRUE(run(fs_->copy(at("/._a"), at("/._b"))));
  // A copy to an ordinary name stays in the store, while a rename to one uploads, as the next test
  // shows.
  ASSERT_TRUE(run(fs_->copy(at("/._a"), at("/plain.txt"))));
  const auto stored = inner().shadow.get(segs_of({kMine, "plain.txt"}));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data, "bytes");
  EXPECT_EQ(inner().shadow.get(segs_of({kMine, "._b"}))->data, "bytes");
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(server_->node_at(storage_, "plain.txt").empty());
}

TEST_F(DriveOpsTest, RenameOutOfTheStoreUploads) {
  inner().shadow.put_file(segs_of({kMine, "._draft"}), "hello");
  ASSERT_TRUE(run(fs_->read_dir(at(""))));
  const auto before = listings_of(root_);
  ASSERT_TRUE(run(fs_->rename(at("/._draft"), at("/final.txt"))));
  const auto uploaded = server_->node_at(storage_, "final.txt");
  ASSERT_FALSE(uploaded.empty());
  EXPECT_EQ(server_->content(uploaded), "hello");
  // The stored original goes once the upload has succeeded; the test below checks that it stays
  // when the upload fails.
  EXPECT_FALSE(inner().shadow.get(segs_of({kMine, "._draft"})));
  auto listed = run(fs_->read_dir(at("")));
  ASSERT_TRUE(listed);
  // Server items come before the virtual folders and stored files, so the uploaded file is the
  // first entry.
  EXPECT_EQ(listed->front().name, "final.txt");
  EXPECT_EQ(listings_of(root_), before + 1);

  // Inside the store a rename stays there.
  server_->clear_requests();
  inner().shadow.put_file(segs_of({kMine, "._x"}), "x");
  ASSERT_TRUE(run(fs_->rename(at("/._x"), at("/._y"))));
  EXPECT_EQ(inner().shadow.get(segs_of({kMine, "._y"}))->data, "x");
  auto missing = run(fs_->rename(at("/._gone"), at("/there.txt")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), FsError::not_found);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(DriveOpsTest, RenameOutOfTheStoreToAForbiddenNameKeepsTheJunkFile) {
  forbid_extension("exe");
  inner().shadow.put_file(segs_of({kMine, "._tool"}), "MZ");
  server_->clear_requests();
  // The source name is harmless under the policy, so it is the new name that must be checked, and
  // before any upload starts.
  auto refused = run(fs_->rename(at("/._tool"), at("/tool.exe")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FsError::forbidden);
  ASSERT_TRUE(inner().shadow.get(segs_of({kMine, "._tool"})));
  EXPECT_TRUE(server_->requests().empty());

  // A failed upload keeps it too.
  server_->script("POST uploads", {fake::Step::error(507, "quota_exceeded")});
  // This name passes the policy, so the upload request is really sent and meets the scripted 507,
  // which becomes insufficient_storage.
  auto full = run(fs_->rename(at("/._tool"), at("/tool.bin")));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), FsError::insufficient_storage);
  EXPECT_TRUE(inner().shadow.get(segs_of({kMine, "._tool"})));
}

TEST_F(DriveOpsTest, RenameOfAStoredFileAtAnOrdinaryPathUploadsIt) {
  // A copy out of a junk name leaves a stored file at an ordinary path; the drive lists it, so a
  // rename of it must not answer not found.
  inner().shadow.put_file(segs_of({kMine, "._a"}), "content");
  ASSERT_TRUE(run(fs_->copy(at("/._a"), at("/a.txt"))));
  ASSERT_TRUE(run(fs_->rename(at("/a.txt"), at("/b.txt"))));
  const auto uploaded = server_->node_at(storage_, "b.txt");
  ASSERT_FALSE(uploaded.empty());
  EXPECT_EQ(server_->content(uploaded), "content");
  EXPECT_FALSE(inner().shadow.get(segs_of({kMine, "a.txt"})));
}

// An application that saves through ".TemporaryItems" and then moves the file onto its real name
// must not lose a save of any size: content past the store's memory limit waits on disk.
TEST_F(DriveOpsTest, LargeSaveThroughTheStoreReachesTheServer) {
  // 9 * 1048576 + 3 = 9437187 bytes. In pieces of 262144 that makes 36 full writes and a last one
  // of 3 bytes, so the short tail is tested too.
  std::string content(9 * (1u << 20) + 3, '\0');
  // The product alone repeats every 256 bytes, so swapped pieces would look the same. The quotient
  // shifts the pattern by one every 4093 bytes, which makes neighbouring pieces differ.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4093);
  const std::string temp = at("/.TemporaryItems/save.tmp");
  {
    auto opened = run(fs_->open(temp, for_writing()));
    ASSERT_TRUE(opened);
    for (std::size_t off = 0; off < content.size(); off += 256 * 1024) {
      ASSERT_TRUE(run((*opened)->write_bytes(content.substr(off, 256 * 1024))));
    }
    ASSERT_TRUE(run((*opened)->flush()));
  }
  auto meta = run(fs_->metadata(temp));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->len, content.size());
  {
    const auto held = inner().shadow.get(segs_of({kMine, ".TemporaryItems", "save.tmp"}));
    ASSERT_TRUE(held);
    // The metadata above gave the full length, so empty data here means that the bytes are kept
    // outside memory, not that they are lost.
    EXPECT_TRUE(held->data.empty()) << "held in memory";
  }
  auto reading = run(fs_->open(temp, for_reading()));
  ASSERT_TRUE(reading);
  // Compared as a plain boolean, so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(read_all(**reading) == content);
  // Lets go of the reading handle, so that nothing in the test still holds the temporary file when
  // the directory is expected to be empty.
  reading->reset();

  // A copy inside the store and the original both leave no file behind once they are gone.
  ASSERT_TRUE(run(fs_->copy(temp, at("/.TemporaryItems/copy.tmp"))));
  ASSERT_TRUE(run(fs_->rename(temp, at("/Report.docx"))));
  const auto uploaded = server_->node_at(storage_, "Report.docx");
  ASSERT_FALSE(uploaded.empty());
  EXPECT_TRUE(server_->content(uploaded) == content);
  EXPECT_FALSE(inner().shadow.get(segs_of({kMine, ".TemporaryItems", "save.tmp"})));
  // Removing the folder takes copy.tmp with it; the original already left the store through the
  // rename.
  ASSERT_TRUE(run(fs_->remove(at("/.TemporaryItems"))));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_dir()));
}

// A body that cannot move to disk fails its write: the client never hears that it was stored.
TEST_F(DriveOpsTest, LargeBodyThatCannotMoveToDiskFailsTheWrite) {
  // A plain file named "instance" takes the place of the parent of tmp_dir(), so that directory
  // cannot be created and a body has nowhere on disk to go.
  std::filesystem::create_directories(scratch_);
  { std::ofstream blocker(scratch_ / "instance"); }
  auto opened = run(fs_->open(at("/._big"), for_writing()));
  ASSERT_TRUE(opened);
  // These 4194304 bytes are still accepted without the disk; the single byte that follows is the
  // one that fails.
  ASSERT_TRUE(run((*opened)->write_bytes(std::string(4u << 20, 'a'))));
  auto failed = run((*opened)->write_bytes("b"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), FsError::general_failure);
}

}  // namespace
}  // namespace sk::webdav
