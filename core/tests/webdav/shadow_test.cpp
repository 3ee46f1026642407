/*
 * Pins down how the shadow store and its file handles behave: which paths count as junk, what the
 * store keeps, evicts, renames and lists, and when a handle's bytes reach it. Paths are written as
 * slash-separated strings and split by segs before they are used. The ShadowFs tests call a store
 * of their own directly. The ShadowFile tests run each handle operation's task to its end on a
 * runtime, then look into the store that the handle shares with the fixture to see what a flush
 * left there.
 */
#include "webdav/shadow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/runtime.h"
#include "webdav/fs/sk_fs.h"

namespace sk::webdav {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr std::uint64_t kMiB = 1u << 20;

// Splits at each slash: "A/._x" gives "A" and "._x". An empty string gives no segments, which is
// how the tests name the top level. A trailing slash adds nothing, but a doubled one would add an
// empty segment.
Segments segs(std::string_view path) {
  Segments out;
  std::size_t start = 0;
  while (start < path.size()) {
    // Without a further slash, find gives npos; the min turns that into the end of the string, so
    // the last segment is cut right.
    const auto slash = std::min(path.find('/', start), path.size());
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// name -> (is_dir, data) of the direct children.
std::map<std::string, std::pair<bool, std::string>> children(const ShadowFs& store,
                                                             std::string_view path) {
  std::map<std::string, std::pair<bool, std::string>> out;
  // Modification times are left out, so that expectations can be written as plain values.
  for (auto& [name, entry] : store.list(segs(path))) out[name] = {entry.is_dir, entry.data};
  return out;
}

TEST(ShadowPath, JunkNamesAnywhereInThePath) {
  const struct {
    std::string_view path;
    bool shadow;
  } cases[] = {
      {"Storage/Folder/._report.docx", true},
      {"Storage/.DS_Store", true},
      {"Storage/.Trashes/501/file", true},  // a junk folder above an ordinary name
      {"Storage/~$report.docx", true},
      {"Storage/._", true},
      {"Storage/~$", true},
      {"Storage/.~lock.", true},  // exactly seven bytes
      {"Storage/.~lock.report.odt#", true},
      {"Storage/.~lock", false},
      {"Storage/.DS_Store2", false},
      {"Storage/.ds_store", false},  // letter case matters
      {".metadata_never_index", false},
      {"Storage/Docs/report.docx", false},
      {".hidden", true},
      {"S/.apdisk", true},
      {"S/.fseventsd", true},
      {"S/.TemporaryItems", true},
      {"S/.Spotlight-V100", true},
      {"S/.VolumeIcon.icns", true},
      {"S/.DocumentRevisions-V100", true},
      {"S/.com.apple.timemachine.donotpresent", true},
      {"S/.hidden.txt", false},
  };
  for (const auto& c : cases) {
    // Only the verdict for the whole path is checked, so a row says nothing of which segment
    // matched.
    EXPECT_EQ(shadow::is_shadow_path(segs(c.path)), c.shadow) << c.path;
  }
  // The empty path has no segment that could be a junk name.
  EXPECT_FALSE(shadow::is_shadow_path({}));
  // Marker names are told by a test of their own: ".metadata_never_index" is a marker here, yet
  // the table above has it as no shadow path.
  EXPECT_TRUE(shadow::is_marker_name(".metadata_never_index"));
  EXPECT_TRUE(shadow::is_marker_name(".ql_disablethumbnails"));
  EXPECT_FALSE(shadow::is_marker_name(".DS_Store"));
}

TEST(ShadowFs, MarkersAreInventedOnlyAtTheTopLevel) {
  ShadowFs store;
  for (const auto* name : {".metadata_never_index", ".ql_disablethumbnails"}) {
    // Nothing has been stored yet, so an answer here can only be an invented one.
    const auto marker = store.get(segs(name));
    ASSERT_TRUE(marker) << name;
    EXPECT_FALSE(marker->is_dir);
    EXPECT_EQ(marker->data, "");
    EXPECT_EQ(marker->modified, Timestamp{});
  }
  // Whatever is stored there, the top-level marker stays an empty file of the epoch.
  store.put_file(segs(".metadata_never_index"), "stored");
  EXPECT_EQ(store.get(segs(".metadata_never_index"))->data, "");
  // Deeper, the name is an ordinary key.
  EXPECT_FALSE(store.get(segs("Storage/.metadata_never_index")));
  store.put_file(segs("Storage/.metadata_never_index"), "x");
  EXPECT_EQ(store.get(segs("Storage/.metadata_never_index"))->data, "x");
}

TEST(ShadowFs, OversizedFileIsDroppedAndKeepsTheEarlierContent) {
  ShadowFs store;
  store.put_file(segs("S/._a"), "small");
  // 5 MiB is over the limit for one file, 4 MiB. The put must leave the key as it was, neither
  // cutting the new content short nor dropping the old.
  store.put_file(segs("S/._a"), std::string(5 * kMiB, 'x'));
  ASSERT_TRUE(store.get(segs("S/._a")));
  EXPECT_EQ(store.get(segs("S/._a"))->data, "small");

  // The limit is inclusive: one byte more is not stored at all, while exactly the limit is stored
  // whole.
  store.put_file(segs("S/._b"), std::string(kShadowFileLimit + 1, 'x'));
  EXPECT_FALSE(store.get(segs("S/._b")));
  store.put_file(segs("S/._b"), std::string(kShadowFileLimit, 'x'));
  ASSERT_TRUE(store.get(segs("S/._b")));
  EXPECT_EQ(store.get(segs("S/._b"))->data.size(), kShadowFileLimit);
}

TEST(ShadowFs, FullStoreEvictsTheOldestFilesNeverFolders) {
  // 16 files of 4 MiB fill the 64 MiB exactly; one more byte passes the limit. The files are
  // stored in descending key order, so the oldest are the ones with the largest keys.
  const struct {
    int folders;
    // With 2 folders there are 18 entries, and 18 / 2 + 1 = 10 files go. With 20 folders there are
    // 36, and 36 / 2 + 1 = 19 is held to the 16 files there are.
    std::size_t evicted;  // (entries / 2 + 1), at most the number of files
  } cases[] = {{2, 10}, {20, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folders);
    ShadowFs store;
    std::vector<std::string> files;
    for (int i = 15; i >= 0; --i) {
      // Adding 100 keeps every number at three digits, so key order and number order agree. The
      // first file stored is "._f115" and the last "._f100"; eviction by key instead of age would
      // drop the wrong end.
      files.push_back("._f" + std::to_string(100 + i));
      store.put_file(segs(files.back()), std::string(kShadowFileLimit, 'x'));
    }
    // Folders raise the number of entries, and with it the number evicted, but must not push the
    // store over its byte limit.
    for (int i = 0; i < c.folders; ++i) store.mkdir(segs(".Trashes" + std::to_string(i)));
    ASSERT_EQ(store.list({}).size(), 16u + c.folders) << "exactly 64 MiB needs no room";

    store.put_file(segs("._new"), "n");

    for (std::size_t i = 0; i < files.size(); ++i) {
      // The vector is in order of storing, so the index is the age rank. With 10 evicted, "._f115"
      // to "._f106" are gone and "._f105" to "._f100" remain.
      EXPECT_EQ(store.get(segs(files[i])).has_value(), i >= c.evicted) << files[i];
    }
    for (int i = 0; i < c.folders; ++i) {
      EXPECT_TRUE(store.get(segs(".Trashes" + std::to_string(i)))) << i;
    }
    ASSERT_TRUE(store.get(segs("._new")));
    EXPECT_EQ(store.get(segs("._new"))->data, "n");
  }
}

TEST(ShadowFs, RenameMovesTheWholeSubtree) {
  ShadowFs store;
  store.put_file(segs("A/._x"), "x");
  // No entry for "B" was ever made: a rename does not need the target's parent to exist.
  store.rename(segs("A/._x"), segs("B/._y"));
  EXPECT_FALSE(store.get(segs("A/._x")));
  ASSERT_TRUE(store.get(segs("B/._y")));
  EXPECT_EQ(store.get(segs("B/._y"))->data, "x");

  store.mkdir(segs("A/.Trashes"));
  store.put_file(segs("A/.Trashes/501"), "deep");
  store.put_file(segs("A/.Trashes/x"), "new x");
  // Shares the string prefix "A/.Trashes" without being below that folder, so a rename that
  // compared raw strings would wrongly take it along.
  store.put_file(segs("A/.TrashesOther"), "sibling");
  // Already stands where "A/.Trashes/x" will land, to show that the moved file wins.
  store.put_file(segs("A/.Trashes2/x"), "old x");
  // Taken before the rename, since the folder can't be found under its old path afterwards.
  const auto folder_time = store.get(segs("A/.Trashes"))->modified;

  store.rename(segs("A/.Trashes"), segs("A/.Trashes2"));

  EXPECT_THAT(
      children(store, "A"),
      UnorderedElementsAre(
          std::pair{std::string(".Trashes2"), std::pair{true, std::string()}},
          std::pair{std::string(".TrashesOther"), std::pair{false, std::string("sibling")}}));
  EXPECT_THAT(
      children(store, "A/.Trashes2"),
      UnorderedElementsAre(std::pair{std::string("501"), std::pair{false, std::string("deep")}},
                           std::pair{std::string("x"), std::pair{false, std::string("new x")}}));
  // The folder keeps its own modification time; a rename must not stamp it anew.
  EXPECT_EQ(store.get(segs("A/.Trashes2"))->modified, folder_time);
  EXPECT_THAT(children(store, "A/.Trashes"), IsEmpty());
}

TEST(ShadowFs, ListGivesDirectChildrenOnly) {
  ShadowFs store;
  store.mkdir(segs("A/.Trashes"));
  store.put_file(segs("A/.Trashes/x"), "x");
  store.put_file(segs("A/._a"), "a");
  // "AB" begins with "A" but is another folder, so its file must not show up in the listing of
  // "A".
  store.put_file(segs("AB/._b"), "b");
  store.put_file(segs(".DS_Store"), "top");

  EXPECT_THAT(
      children(store, "A"),
      UnorderedElementsAre(std::pair{std::string(".Trashes"), std::pair{true, std::string()}},
                           std::pair{std::string("._a"), std::pair{false, std::string("a")}}));
  EXPECT_THAT(children(store, "A/.Trashes"),
              ElementsAre(std::pair{std::string("x"), std::pair{false, std::string("x")}}));
  // "A" and "AB" are missing here although files lie below them: storing a file makes no entries
  // for its parent folders.
  EXPECT_THAT(children(store, ""), ElementsAre(std::pair{std::string(".DS_Store"),
                                                         std::pair{false, std::string("top")}}));
  // Listing a path that was never stored gives an empty result, not a failure.
  EXPECT_THAT(children(store, "Nowhere"), IsEmpty());
}

TEST(ShadowFs, MkdirRemoveAndReplace) {
  ShadowFs store;
  store.put_file(segs("A/._f"), "f");
  store.mkdir(segs("A/._f"));  // an existing entry stays as it is
  EXPECT_FALSE(store.get(segs("A/._f"))->is_dir);
  EXPECT_EQ(store.get(segs("A/._f"))->data, "f");

  store.mkdir(segs("A/.Trashes"));
  store.put_file(segs("A/.Trashes/x"), "x");
  store.put_file(segs("A/.Trashes2"), "sibling");
  // Removing a folder takes what is below it, but not ".Trashes2", which only shares its first
  // letters.
  store.remove(segs("A/.Trashes"));
  EXPECT_FALSE(store.get(segs("A/.Trashes")));
  EXPECT_FALSE(store.get(segs("A/.Trashes/x")));
  EXPECT_TRUE(store.get(segs("A/.Trashes2")));
  // Removing a path that isn't there must pass quietly.
  store.remove(segs("A/nothing"));

  // A file replaces a folder; what stood below it stays.
  store.mkdir(segs("A/.fseventsd"));
  store.put_file(segs("A/.fseventsd/log"), "log");
  store.put_file(segs("A/.fseventsd"), "file now");
  EXPECT_FALSE(store.get(segs("A/.fseventsd"))->is_dir);
  EXPECT_EQ(store.get(segs("A/.fseventsd/log"))->data, "log");
}

// Wraps the asynchronous file handle in blocking helpers. Failures become values that no test
// expects, so they show up as failed comparisons.
class ShadowFileTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return runtime_.run(std::move(task));
  }
  std::string read(ShadowFile& file, std::size_t count) {
    auto bytes = run(file.read_bytes(count));
    // Kept apart from "", which is a valid answer at the end of the file.
    return bytes ? *bytes : "<failed>";
  }
  std::string read_all(ShadowFile& file) { return read(file, 1 << 20); }
  std::uint64_t seek(ShadowFile& file, dav::SeekFrom from, std::int64_t offset) {
    auto pos = run(file.seek(from, offset));
    // A failed seek comes back as the largest 64-bit number, which no case expects as a position.
    return pos ? *pos : ~std::uint64_t{0};
  }
  // Looks at the store itself, not at a handle. nullopt means there is no entry, while an empty
  // string means an empty file was stored.
  std::optional<std::string> stored(std::string_view path) {
    auto entry = fs_->shadow.get(segs(path));
    if (!entry) return std::nullopt;
    return entry->data;
  }

  client::test::Runtime runtime_;
  // Handles get this same object, so what they flush can be seen through `stored`.
  std::shared_ptr<Inner> fs_ = std::make_shared<Inner>();
};

TEST_F(ShadowFileTest, WritesAppendWhateverThePosition) {
  ShadowFile file(fs_, segs("S/._doc"), "", true);
  ASSERT_TRUE(run(file.write_bytes("ab")));
  ASSERT_EQ(seek(file, dav::SeekFrom::start, 0), 0u);
  ASSERT_TRUE(run(file.write_bytes("cd")));
  EXPECT_EQ(run(file.metadata())->len, 4u);
  // Reading gives all four bytes without another seek: the append after the seek to 0 left the
  // position there.
  EXPECT_EQ(read_all(file), "abcd");
  EXPECT_FALSE(stored("S/._doc")) << "nothing is stored before the flush";
  ASSERT_TRUE(run(file.flush()));
  EXPECT_EQ(stored("S/._doc"), "abcd");
}

TEST_F(ShadowFileTest, SeekAndRead) {
  const struct {
    dav::SeekFrom from;
    std::int64_t offset;
    std::uint64_t pos;
    std::string rest;
  } cases[] = {
      {dav::SeekFrom::start, 2, 2, "23456789"},
      {dav::SeekFrom::start, 50, 50, ""},  // past the end: allowed, reads nothing
      {dav::SeekFrom::end, -3, 7, "789"},
      {dav::SeekFrom::end, 5, 10, ""},
      {dav::SeekFrom::end, -50, 0, "0123456789"},
      {dav::SeekFrom::current, 4, 8, "89"},  // from 4, where the setup seek left it
      {dav::SeekFrom::current, -9, 0, "0123456789"},
      {dav::SeekFrom::current, 100, 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    // A new handle for each row, so that no position carries over from the row before.
    ShadowFile file(fs_, segs("S/._r"), "0123456789", false);
    ASSERT_EQ(seek(file, dav::SeekFrom::start, 4), 4u);
    // Only a seek from the start may land past the end. The other two are held between 0 and 10:
    // from 4, -9 would be -5 and becomes 0, and +100 would be 104 and becomes 10.
    EXPECT_EQ(seek(file, c.from, c.offset), c.pos);
    EXPECT_EQ(read_all(file), c.rest);
  }

  ShadowFile file(fs_, segs("S/._r"), "0123456789", false);
  // A read of no bytes must not move the position, or the next read would not begin at "012".
  EXPECT_EQ(read(file, 0), "");
  EXPECT_EQ(read(file, 3), "012");
  EXPECT_EQ(read(file, 3), "345");
  EXPECT_EQ(seek(file, dav::SeekFrom::current, 0), 6u);
  // From past the end, a relative seek counts from the stored position and is held to the end.
  ASSERT_EQ(seek(file, dav::SeekFrom::start, 20), 20u);
  // 20 - 5 = 15, then held to 10. Holding the position to the end first would give 10 - 5 = 5.
  EXPECT_EQ(seek(file, dav::SeekFrom::current, -5), 10u);
}

TEST_F(ShadowFileTest, FlushStoresOnlyWhenChangedAndEmptiesTheHandle) {
  fs_->shadow.put_file(segs("S/._kept"), "kept");
  {
    // Opened for reading: nothing to store.
    ShadowFile reader(fs_, segs("S/._kept"), "kept", false);
    EXPECT_EQ(read_all(reader), "kept");
    // The entry is taken away so that a flush which stored anything would bring it back and be
    // noticed.
    fs_->shadow.remove(segs("S/._kept"));
    ASSERT_TRUE(run(reader.flush()));
    EXPECT_FALSE(stored("S/._kept"));
  }
  {
    // Opened for writing without a write: the bytes it was opened with are stored.
    ShadowFile writer(fs_, segs("S/._kept"), "kept", true);
    // Opening for writing counts as a change by itself; otherwise creating an empty file, as
    // below, would leave nothing in the store.
    ASSERT_TRUE(run(writer.flush()));
    EXPECT_EQ(stored("S/._kept"), "kept");
    ShadowFile truncating(fs_, segs("S/._empty"), "", true);
    ASSERT_TRUE(run(truncating.flush()));
    EXPECT_EQ(stored("S/._empty"), "");
  }
  {
    ShadowFile file(fs_, segs("S/._doc"), "old", true);
    ASSERT_TRUE(run(file.write_bytes("+1")));
    ASSERT_TRUE(run(file.flush()));
    EXPECT_EQ(stored("S/._doc"), "old+1");
    // The handle's copy went to the store: nothing left to read, and a second flush is a no-op.
    ASSERT_EQ(seek(file, dav::SeekFrom::start, 0), 0u);
    EXPECT_EQ(read_all(file), "");
    EXPECT_EQ(run(file.metadata())->len, 0u);
    // Other content under the same key shows whether the second flush writes: a stray store would
    // replace "other".
    fs_->shadow.put_file(segs("S/._doc"), "other");
    ASSERT_TRUE(run(file.flush()));
    EXPECT_EQ(stored("S/._doc"), "other");
    // A later write replaces the file with the new bytes alone.
    ASSERT_TRUE(run(file.write_bytes("new")));
    ASSERT_TRUE(run(file.flush()));
    EXPECT_EQ(stored("S/._doc"), "new");
  }
  // A handle's bytes past the store's limit go to disk (DriveOpsTest, where the drive has its
  // temporary folder and blocking pool).
}

}  // namespace
}  // namespace sk::webdav
