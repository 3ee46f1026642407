// Drive paths resolved against the fake server over TLS: the storage folders, the walk, the
// caches of server answers and the virtual search and versions folders.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "integration/fixture.h"
#include "models/version.h"
#include "support/temp_dir.h"
#include "webdav/fs/sk_fs.h"

namespace sk::webdav {
namespace {

using client::test::kAlice;

// Paths are split into segments and resolved to one of several kinds of place on the drive, and
// the tests check both the kind and the requests it cost. Storages, single nodes, folder listings
// and searches are remembered in the drive's Inner with the time they were fetched, while version
// lists are asked for anew each time. A test usually clears the request log, resolves a path and
// counts requests by route; it ages or invalidates the caches when it needs fresh answers. The
// later fixture adds a file with three versions to the same set-up.
constexpr char kMyDrive[] = "Мой диск";

// Every test gets a new SkFs, so its caches start out empty and the counts of requests do not
// depend on other tests.
class DriveResolve : public client::test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    sign_in();
    storage_ = server_->personal_storage(kAlice);
    root_ = server_->root_of(storage_);
    // The drive is built last because it works through the client that sign_in() has made ready.
    drive_ = std::make_unique<SkFs>(client_, nullptr, nullptr, tmp_.path());
  }

  Result<Resolved> resolve(std::string_view path) {
    return run(resolve_path(drive_->inner(), path_segments(path)));
  }
  // The node an Item, SearchHit or VersionsView carries.
  template <class Kind>
  std::string id_of(std::string_view path) {
    // A failure comes back as text in place of the id. It cannot match an expected id, and the
    // failed comparison then prints the reason.
    auto r = resolve(path);
    if (!r) return "error: " + r.error().display();
    if (!std::holds_alternative<Kind>(*r)) return "another kind";
    return std::get<Kind>(*r).node.id;
  }
  std::size_t asked(std::string_view route) const { return server_->requests(route).size(); }
  // Every request of the caches: storages, nodes and listings.
  std::array<std::size_t, 3> lookups() const {
    // The single star stands for one path segment: a listing request is counted in the third
    // number and not also in the second.
    return {asked("GET storages"), asked("GET nodes/*"), asked("GET nodes/*/children")};
  }
  // Makes every entry of the caches this old.
  void age(std::chrono::seconds by) {
    // The fetch times are moved back instead of waiting. Ages add up for entries that are not
    // fetched again in between, so 6 s and then 55 s make 61 s.
    Inner& in = *drive_->inner();
    in.storages.fetched_at -= by;
    for (auto& [id, entry] : in.nodes) entry.fetched_at -= by;
    for (auto& [id, entry] : in.listings) entry.fetched_at -= by;
    for (auto& [key, entry] : in.searches) entry.fetched_at -= by;
  }

  // Declared before drive_, and members are destroyed in reverse order, so the folder outlasts the
  // drive that was given its path.
  test::TempDir tmp_{"sk-resolve"};
  std::string storage_;
  std::string root_;
  std::unique_ptr<SkFs> drive_;
};

// The ASSERT leaves only this helper, not the calling test. The message is compared too, as it
// names the segment that was missing.
void expect_not_found(const Result<Resolved>& r, std::string_view message) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 404);
  EXPECT_EQ(r.error().detail().code, "not_found");
  EXPECT_EQ(r.error().detail().message, message);
}

TEST_F(DriveResolve, TopNeedsNoServer) {
  server_->clear_requests();
  // None of these spellings holds a segment, and the top is answered without even the list of
  // storages.
  for (const char* path : {"", "/", "//"}) {
    auto r = resolve(path);
    ASSERT_TRUE(r) << path;
    EXPECT_TRUE(std::holds_alternative<resolved::Top>(*r)) << path;
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(DriveResolve, StorageFolderAndWalk) {
  const std::string docs = server_->make_folder(root_, "Документы");
  const std::string plan = server_->put_file(docs, "план.txt", "x");

  auto top = resolve("/Мой диск");
  ASSERT_TRUE(top) << top.error().display();
  ASSERT_TRUE(std::holds_alternative<resolved::StorageRoot>(*top));
  EXPECT_EQ(std::get<resolved::StorageRoot>(*top).storage.id, storage_);
  EXPECT_EQ(std::get<resolved::StorageRoot>(*top).storage.root_id, root_);

  // Empty segments and "." are skipped, and ".." is dropped as well instead of going up. Climbing
  // would have left the last path looking for a storage called "Документы".
  for (const char* path : {"/Мой диск/Документы", "/Мой диск/Документы/", "//Мой диск//Документы",
                           "/Мой диск/./Документы", "/Мой диск/../Документы"}) {
    EXPECT_EQ(id_of<resolved::Item>(path), docs) << path;
  }
  EXPECT_EQ(id_of<resolved::Item>("/Мой диск/Документы/план.txt"), plan);

  expect_not_found(resolve("/Мой диск/Документы/нет.txt"), "Нет такого файла или папки: нет.txt");
  // The storage is looked up before anything below it, so the message names the storage although a
  // further segment follows.
  expect_not_found(resolve("/Чужой диск/Документы"), "Нет хранилища Чужой диск");
}

TEST_F(DriveResolve, NamesMatchAcrossCompositionEscapesButNotCase) {
  // The same visible name in two forms: "e" followed by a combining accent here, and the single
  // character in the next file.
  const std::string decomposed = server_->put_file(root_, "cafe\xCC\x81.txt", "d");
  const std::string composed = server_->put_file(root_, "caf\xC3\xA9.txt", "c");
  const std::string blank = server_->put_file(root_, "a b.txt", "b");
  const std::string percent = server_->put_file(root_, "100%", "p");

  // The listing holds both forms (the decomposed one first): the first match wins, whichever form
  // the segment has.
  EXPECT_EQ(id_of<resolved::Item>("/Мой диск/caf\xC3\xA9.txt"), decomposed);
  EXPECT_EQ(id_of<resolved::Item>("/Мой диск/cafe\xCC\x81.txt"), decomposed);
  server_->trash_node(decomposed);
  // The trashed file is still in the remembered listing, which would go on answering for it until
  // that expires.
  drive_->invalidate_folder(root_);
  EXPECT_EQ(id_of<resolved::Item>("/Мой диск/cafe\xCC\x81.txt"), composed);

  // An escape in the path is decoded before the comparison, so %20 finds the blank.
  EXPECT_EQ(id_of<resolved::Item>("/Мой диск/a%20b.txt"), blank);
  // A percent sign with no digits after it is not an escape and has to stay as it is.
  EXPECT_EQ(id_of<resolved::Item>("/Мой диск/100%"), percent);
  expect_not_found(resolve("/Мой диск/CAF\xC3\x89.txt"),
                   "Нет такого файла или папки: CAF\xC3\x89.txt");
  expect_not_found(resolve("/мой диск"), "Нет хранилища мой диск");
}

TEST_F(DriveResolve, SharedStorageTitlesCarryIds) {
  fake::StorageSpec spec;
  spec.title = "Проекты";
  spec.members = {kAlice};
  // Both storages get the same title on purpose; only the id in brackets tells their folders
  // apart, and the bare title finds neither.
  const std::string first = server_->add_storage(spec);
  const std::string second = server_->add_storage(spec);

  for (const auto& id : {first, second}) {
    auto r = resolve("/Проекты (" + id + ")");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(std::get<resolved::StorageRoot>(*r).storage.id, id);
  }
  expect_not_found(resolve("/Проекты"), "Нет хранилища Проекты");
}

TEST_F(DriveResolve, PathBelowAFileIsNotFoundWithoutListingIt) {
  const std::string file = server_->put_file(root_, "план.txt", "x");
  server_->clear_requests();
  // The segment above is a file, which can have no children, so the answer follows from its kind.
  expect_not_found(resolve("/Мой диск/план.txt/глава"), "Нет такого файла или папки: глава");
  // The root's own listing is allowed, as it is needed to find the file. Only a listing request
  // with the file's id in its path would be wrong.
  for (const auto& r : server_->requests("GET nodes/*/children"))
    EXPECT_EQ(r.path.find(file), std::string::npos) << r.target;
}

TEST_F(DriveResolve, RepeatsAreAnsweredFromCachesForTheirLifetimes) {
  const std::string docs = server_->make_folder(root_, "Документы");
  server_->put_file(docs, "план.txt", "x");
  constexpr char kPath[] = "/Мой диск/Документы/план.txt";
  using Counts = std::array<std::size_t, 3>;  // storages, nodes, listings

  server_->clear_requests();
  ASSERT_TRUE(resolve(kPath));
  // One list of storages, one single node, and two listings: the storage's root and the folder
  // below it.
  EXPECT_EQ(lookups(), (Counts{1, 1, 2}));
  ASSERT_TRUE(resolve(kPath));
  EXPECT_EQ(lookups(), (Counts{1, 1, 2}));

  // Listings live 5 s, the storages list and single nodes 60 s.
  age(std::chrono::seconds(6));
  ASSERT_TRUE(resolve(kPath));
  // At 6 s both listings are past their 5 s, while the storages and the node are still good.
  EXPECT_EQ(lookups(), (Counts{1, 1, 4}));
  age(std::chrono::seconds(55));
  ASSERT_TRUE(resolve(kPath));
  // The storages and the node are now 61 s old and are fetched a second time. The listings,
  // renewed in the step before, have aged 55 s and expire again.
  EXPECT_EQ(lookups(), (Counts{2, 2, 6}));

  // One folder's listing only.
  drive_->invalidate_folder(docs);
  ASSERT_TRUE(resolve(kPath));
  // Just the one listing is fetched again; that of the root was renewed a moment ago and still
  // holds.
  EXPECT_EQ(lookups(), (Counts{2, 2, 7}));

  // Everything, the storages list too, well within its minute.
  drive_->invalidate_all();
  ASSERT_TRUE(resolve(kPath));
  EXPECT_EQ(lookups(), (Counts{3, 3, 9}));
}

TEST_F(DriveResolve, ChangesShowAfterInvalidation) {
  const std::string file = server_->put_file(root_, "старое.txt", "x");
  EXPECT_EQ(id_of<resolved::Item>("/Мой диск/старое.txt"), file);
  // The rename happens on the server alone, and the drive is not told of it.
  server_->rename_node(file, "новое.txt");
  // Still the cached listing.
  EXPECT_EQ(id_of<resolved::Item>("/Мой диск/старое.txt"), file);
  drive_->invalidate_all();
  expect_not_found(resolve("/Мой диск/старое.txt"), "Нет такого файла или папки: старое.txt");
  EXPECT_EQ(id_of<resolved::Item>("/Мой диск/новое.txt"), file);
}

TEST_F(DriveResolve, EmptyStoragesAnswerIsAskedForAgain) {
  // One scripted answer with no storages; the request after it gets the true list. Clearing the
  // request log afterwards does not remove the script.
  server_->script("GET storages",
                  {fake::Step::raw(200, R"({"items":[],"next_cursor":null})", "application/json")});
  server_->clear_requests();
  expect_not_found(resolve("/Мой диск"), "Нет хранилища Мой диск");
  auto again = resolve("/Мой диск");
  ASSERT_TRUE(again) << again.error().display();
  // An empty list is not remembered. If it were, the drive would stay empty for the 60 s that a
  // list of storages lives.
  EXPECT_EQ(asked("GET storages"), 2u);
}

TEST_F(DriveResolve, FailedCallsSurfaceAndAreNotCached) {
  server_->make_folder(root_, "Документы");
  for (const char* route : {"GET storages", "GET nodes/*", "GET nodes/*/children"}) {
    // Without this the route under test could be answered from what the round before had fetched,
    // and its scripted error would not be met.
    drive_->invalidate_all();
    server_->clear_requests();
    server_->script(route, {fake::Step::error(500, "internal", "сбой")});
    auto failed = resolve("/Мой диск/Документы");
    ASSERT_FALSE(failed) << route;
    EXPECT_EQ(failed.error().status(), 500) << route;
    EXPECT_EQ(failed.error().detail().code, "internal") << route;

    auto retried = resolve("/Мой диск/Документы");
    ASSERT_TRUE(retried) << route << ": " << retried.error().display();
    // One failed request and one for the retry: the error was neither remembered nor repeated by
    // the client within a single resolve.
    EXPECT_EQ(asked(route), 2u) << route;
  }
}

// --- the search folder

TEST_F(DriveResolve, SearchFolderAndQueryAskNothingOfTheSearch) {
  // A server folder of the same name in the storage's root is hidden by the virtual one; deeper
  // down the name is an ordinary one.
  server_->make_folder(root_, ".search");
  const std::string docs = server_->make_folder(root_, "Документы");
  const std::string deeper = server_->make_folder(docs, ".search");

  auto folder = resolve("/Мой диск/.search");
  ASSERT_TRUE(folder);
  // The virtual folder wins over the server's folder of the same name, which would have come back
  // as an Item.
  EXPECT_TRUE(std::holds_alternative<resolved::SearchFolder>(*folder));
  auto query = resolve("/Мой диск/.search/отчёт за май");
  ASSERT_TRUE(query);
  ASSERT_TRUE(std::holds_alternative<resolved::SearchQuery>(*query));
  EXPECT_EQ(std::get<resolved::SearchQuery>(*query).storage.id, storage_);
  EXPECT_EQ(std::get<resolved::SearchQuery>(*query).query, "отчёт за май");
  // A query becomes a folder without being run; the search is sent only when something inside that
  // folder is resolved.
  EXPECT_EQ(asked("GET search"), 0u);

  EXPECT_EQ(id_of<resolved::Item>("/Мой диск/Документы/.search"), deeper);
  // Only the exact name opens the virtual folder.
  expect_not_found(resolve("/Мой диск/.Search"), "Нет такого файла или папки: .Search");
}

TEST_F(DriveResolve, SearchHitsOfOneNameAreNumberedAndEachOpensItsOwn) {
  const std::string f1 = server_->make_folder(root_, "f1");
  const std::string f2 = server_->make_folder(root_, "f2");
  // Three files share a name and the fourth already has the name the numbering would give the
  // second. The number has to move on past it, which yields "a.txt" and the numbers 2 to 4.
  std::set<std::string> files = {
      server_->put_file(root_, "a.txt", "1"),
      server_->put_file(f1, "a.txt", "2"),
      server_->put_file(f2, "a.txt", "3"),
      // Already holds the name the second a.txt would get.
      server_->put_file(root_, "a (2).txt", "4"),
  };
  server_->clear_requests();

  std::set<std::string> opened;
  for (const char* name : {"a.txt", "a (2).txt", "a (3).txt", "a (4).txt"}) {
    // Which file gets which number is left open here; the id only has to be one of the four.
    const std::string id = id_of<resolved::SearchHit>(std::string("/Мой диск/.search/a/") + name);
    EXPECT_TRUE(files.count(id)) << name << ": " << id;
    opened.insert(id);
  }
  // Four names and four different ids: no two names open the same file, and none of the files is
  // out of reach.
  EXPECT_EQ(opened, files);
  // The four resolves share one search, as its results are remembered for the query.
  EXPECT_EQ(asked("GET search"), 1u);
  const auto sent = server_->requests("GET search").at(0).query;
  EXPECT_NE(sent.find("storage_id=" + storage_), std::string::npos) << sent;

  expect_not_found(resolve("/Мой диск/.search/a/a (5).txt"),
                   "Нет такого файла или папки: a (5).txt");
  // Nothing below a hit, even a folder.
  expect_not_found(resolve("/Мой диск/.search/f/f1/x"), "Нет такого файла или папки: x");
  // The path below a hit is refused without running its query "f", so the count has not changed.
  EXPECT_EQ(asked("GET search"), 1u);

  // Results live 5 s.
  age(std::chrono::seconds(6));
  EXPECT_TRUE(files.count(id_of<resolved::SearchHit>("/Мой диск/.search/a/a (4).txt")));
  EXPECT_EQ(asked("GET search"), 2u);
}

TEST_F(DriveResolve, SearchNumbersExtensionsFromTheLastDot) {
  const std::string f1 = server_->make_folder(root_, "f1");
  for (const auto& folder : {root_, f1}) {
    server_->put_file(folder, ".profile", "");
    server_->put_file(folder, "archive.tar.gz", "");
  }
  models::Storage storage;
  storage.id = storage_;
  // Called directly to see all the names at once; of the storage only the id is filled in.
  auto results = run(cached_search(drive_->inner(), storage, "r"));
  ASSERT_TRUE(results) << results.error().display();
  std::vector<std::string> names;
  for (const auto& n : *results) names.push_back(n.name);
  std::sort(names.begin(), names.end());
  // The number goes before the last dot, giving "archive.tar (2).gz". The leading dot of
  // ".profile" starts no extension, so there the number goes to the end.
  EXPECT_EQ(names, (std::vector<std::string>{".profile", ".profile (2)", "archive.tar (2).gz",
                                             "archive.tar.gz"}));
}

TEST_F(DriveResolve, SearchPagesUntilTwoThousandAreHeld) {
  // Six pages of 300 make 1800, still below 2000, and the seventh makes 2100. The limit is thus
  // passed in the middle of a page.
  server_->set_page_size(300);
  const std::string many = server_->make_folder(root_, "many");
  std::vector<std::pair<std::string, std::string>> files;  // name, id
  for (int i = 0; i < 2500; ++i) {
    std::string name = "q" + std::to_string(i);
    std::string id = server_->put_file(many, name, "");
    files.emplace_back(std::move(name), std::move(id));
  }
  // Pairs compare by name first, as text, so "q10" comes before "q2". The index into this list is
  // then the place in the search results.
  std::sort(files.begin(), files.end());  // the server's order
  server_->clear_requests();

  // The seventh page brings the total to 2100; it is kept whole and nothing more is asked for.
  EXPECT_EQ(id_of<resolved::SearchHit>("/Мой диск/.search/q/" + files[2099].first),
            files[2099].second);
  expect_not_found(resolve("/Мой диск/.search/q/" + files[2100].first),
                   "Нет такого файла или папки: " + files[2100].first);
  const auto pages = server_->requests("GET search");
  // Both resolves are served by these seven pages. The file at index 2100 exists on the server but
  // lies beyond what is held, so it is not found and not searched for.
  ASSERT_EQ(pages.size(), 7u);
  EXPECT_EQ(pages[0].query.find("cursor="), std::string::npos);
  for (std::size_t i = 1; i < pages.size(); ++i)
    EXPECT_NE(pages[i].query.find("cursor="), std::string::npos) << i;
}

TEST_F(DriveResolve, FailedSearchIsNotCached) {
  const std::string file = server_->put_file(root_, "отчёт.txt", "x");
  // One hit to a page makes the two matching files take two requests.
  server_->set_page_size(1);
  server_->put_file(root_, "отчёт 2.txt", "x");
  // The second page fails: what the first brought is dropped with it.
  server_->script("GET search", {fake::Step::pass(), fake::Step::error(500, "internal")});
  auto failed = resolve("/Мой диск/.search/отчёт/отчёт.txt");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status(), 500);
  EXPECT_EQ(id_of<resolved::SearchHit>("/Мой диск/.search/отчёт/отчёт.txt"), file);
  // Two requests for the failed try and two for the next: the search begins again at its first
  // page instead of going on from the one that worked.
  EXPECT_EQ(asked("GET search"), 4u);
}

// --- the versions folder

class DriveVersions : public DriveResolve {
 protected:
  void SetUp() override {
    DriveResolve::SetUp();
    docs_ = server_->make_folder(root_, "Документы");
    file_ = server_->put_file(docs_, "отчёт.docx", "первая");
    // With the content it was created with, the file has three versions after these two calls.
    server_->put_version(file_, "вторая");
    server_->put_version(file_, "третья");
    auto listed = run(client_->versions(file_));
    ASSERT_TRUE(listed) << listed.error().display();
    versions_ = *listed;
    ASSERT_EQ(versions_.size(), 3u);
    // The request for versions just above must not count in the tests, which expect the number to
    // start from zero.
    server_->clear_requests();
  }
  // Builds the name with the drive's own function, so the tests do not fix its form but check that
  // a name the drive gives also opens. The node needs nothing but its name for that.
  std::string name_of(const models::Version& v) {
    models::Node file;
    file.name = "отчёт.docx";
    return fs::version_name(v, file);
  }

  std::string docs_;
  std::string file_;
  std::vector<models::Version> versions_;
};

TEST_F(DriveVersions, FoldersAndFilesAreViews) {
  auto top = resolve("/Мой диск/.versions");
  ASSERT_TRUE(top);
  EXPECT_TRUE(std::holds_alternative<resolved::VersionsFolder>(*top));
  EXPECT_EQ(id_of<resolved::VersionsView>("/Мой диск/.versions/Документы"), docs_);
  // A file and a folder give the same kind of view here; the difference shows only one segment
  // further down.
  EXPECT_EQ(id_of<resolved::VersionsView>("/Мой диск/.versions/Документы/отчёт.docx"), file_);
  expect_not_found(resolve("/Мой диск/.versions/Нет"), "Нет такого файла или папки: Нет");
  // Reaching a view needs no version list, and a missing name is settled by the folder listings
  // alone.
  EXPECT_EQ(asked("GET nodes/*/versions"), 0u);
}

TEST_F(DriveVersions, EachVersionNameOpensThatVersion) {
  for (const auto& v : versions_) {
    const std::string name = name_of(v);
    auto r = resolve("/Мой диск/.versions/Документы/отчёт.docx/" + name);
    ASSERT_TRUE(r) << name << ": " << r.error().display();
    ASSERT_TRUE(std::holds_alternative<resolved::VersionEntry>(*r)) << name;
    EXPECT_EQ(std::get<resolved::VersionEntry>(*r).node.id, file_);
    // The node is the same for all three names, so only the version id can show that each opened
    // its own.
    EXPECT_EQ(std::get<resolved::VersionEntry>(*r).version.version_id, v.version_id) << name;
  }
  // Asked anew each time.
  EXPECT_EQ(asked("GET nodes/*/versions"), versions_.size());
}

TEST_F(DriveVersions, UnknownNamesAreNotFound) {
  expect_not_found(resolve("/Мой диск/.versions/Документы/отчёт.docx/v9 отчёт.docx"),
                   "Нет такого файла или папки: v9 отчёт.docx");
  // The segment above is a file, so its versions have to be asked for before the name can be
  // called unknown.
  EXPECT_EQ(asked("GET nodes/*/versions"), 1u);

  // Below a folder, a name that is no child never asks for versions.
  expect_not_found(resolve("/Мой диск/.versions/Документы/" + name_of(versions_[0])),
                   "Нет такого файла или папки: " + name_of(versions_[0]));
  // Nor does a path deeper than a version.
  expect_not_found(resolve("/Мой диск/.versions/Документы/нет/" + name_of(versions_[0])),
                   "Нет такого файла или папки: нет");
  // Still the one request from the first check: neither of the two later paths reached a file
  // whose versions could be listed.
  EXPECT_EQ(asked("GET nodes/*/versions"), 1u);
}

TEST_F(DriveVersions, VersionsFailureSurfaces) {
  server_->script("GET nodes/*/versions", {fake::Step::error(500, "internal")});
  auto failed = resolve("/Мой диск/.versions/Документы/отчёт.docx/" + name_of(versions_[0]));
  ASSERT_FALSE(failed);
  // The server's own status comes through. A failed request must not look like a version that does
  // not exist.
  EXPECT_EQ(failed.error().status(), 500);
  EXPECT_EQ(failed.error().detail().code, "internal");
}

}  // namespace
}  // namespace sk::webdav
