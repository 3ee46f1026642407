/*
 * Checks how the metadata record given out over WebDAV is built from a server node, a file version
 * or a fixed form, and which entity tag it then answers with. A tag that came with the source is
 * answered as stored; without one the tag is computed from length and modification time. A size or
 * time the source lacks becomes zero.
 */
#include "webdav/meta.h"

#include <gtest/gtest.h>

#include "models/node.h"
#include "models/version.h"

namespace sk::webdav {
namespace {

TEST(SkMeta, ServerEtagLosesQuotesAndWeakMarker) {
  struct Case {
    std::string etag;
    std::string stored;
  };
  // Weak markers go first, however many there are, then one surrounding pair of quotes: W/W/"abc"
  // gives abc, while the lone inner quote of a"b stays.
  const Case cases[] = {
      {"W/\"abc\"", "abc"},   {"\"abc\"", "abc"}, {"abc", "abc"},
      {"W/W/\"abc\"", "abc"}, {"\"\"", ""},       {"a\"b", "a\"b"},
  };
  for (const auto& c : cases) {
    models::Node node;
    node.etag = c.etag;
    const SkMeta meta = SkMeta::from_node(node);
    // ASSERT, not EXPECT: the next line dereferences the optional, so the test has to stop here if
    // it is empty.
    ASSERT_TRUE(meta.etag) << c.etag;
    EXPECT_EQ(*meta.etag, c.stored) << c.etag;
    // A stored tag is answered as it is, even an empty one: never replaced by a computed one.
    EXPECT_EQ(meta.entity_tag(), c.stored) << c.etag;
  }
}

TEST(SkMeta, ServerItemTakesSizeTimeAndType) {
  models::Node file;
  file.size = 42;
  file.modified_at = Timestamp{1714558830, 250'000'000};
  const SkMeta meta = SkMeta::from_node(file);
  EXPECT_EQ(meta.len, 42u);
  EXPECT_EQ(meta.modified, (Timestamp{1714558830, 250'000'000}));
  EXPECT_FALSE(meta.is_dir);

  models::Node folder;
  folder.type = models::NodeKind::folder;
  const SkMeta bare = SkMeta::from_node(folder);
  EXPECT_EQ(bare.len, 0u);
  EXPECT_EQ(bare.modified, Timestamp{});
  EXPECT_TRUE(bare.is_dir);

  // A leap second's fraction past a whole second is carried over.
  models::Node leap;
  leap.modified_at = Timestamp{59, 1'500'000'000};
  EXPECT_EQ(SkMeta::from_node(leap).modified, (Timestamp{60, 500'000'000}));
}

TEST(SkMeta, ComputedTagIsLengthAndMillisecondsInHex) {
  struct Case {
    SkMeta meta;
    std::string tag;
  };
  SkMeta shadow_file;
  shadow_file.len = 16;
  // Length 16 is hex 10, and 1 s plus 500'000'000 ns is 1500 ms, hex 5dc.
  shadow_file.modified = Timestamp{1, 500'000'000};
  SkMeta before_epoch;
  before_epoch.len = 255;
  // A time before the epoch counts as 0 ms, so the tag is ff-0.
  before_epoch.modified = Timestamp{-5, 0};
  SkMeta far_future;
  far_future.len = 1;
  // The fraction is cut, not rounded: it adds 999 ms, giving 253402300799999 ms in all.
  far_future.modified = Timestamp{253402300799, 999'999'999};  // 9999-12-31T23:59:59.999
  const Case cases[] = {
      {SkMeta::virtual_folder(), "0-0"}, {SkMeta::marker_file(), "0-0"},
      {shadow_file, "10-5dc"},           {before_epoch, "ff-0"},
      {far_future, "1-e677d21fdbff"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.meta.entity_tag(), c.tag) << debug_text(c.meta);
}

TEST(SkMeta, FixedForms) {
  const SkMeta folder = SkMeta::virtual_folder();
  EXPECT_TRUE(folder.is_dir);
  EXPECT_EQ(folder.len, 0u);
  EXPECT_EQ(folder.modified, Timestamp{});
  EXPECT_FALSE(folder.etag);

  const SkMeta marker = SkMeta::marker_file();
  EXPECT_FALSE(marker.is_dir);
  EXPECT_EQ(marker.len, 0u);
  EXPECT_FALSE(marker.etag);

  models::Version version;
  version.version_id = "v-7";
  version.size = 300;
  version.created_at = Timestamp{1000, 0};
  const SkMeta of_version = SkMeta::from_version(version);
  // A version has no tag of its own here; its id stands in as one.
  EXPECT_EQ(of_version, (SkMeta{300, Timestamp{1000, 0}, false, "v-7"}));

  const SkMeta unknown = SkMeta::from_version(models::Version{});
  EXPECT_EQ(unknown, (SkMeta{0, Timestamp{}, false, std::nullopt}));
}

TEST(SkMeta, DebugTextNamesFieldsInOrder) {
  EXPECT_EQ(debug_text(SkMeta{16, Timestamp{1, 500'000'000}, false, "e1"}),
            "SkMeta { len: 16, modified: 1.500000000, is_dir: false, etag: \"e1\" }");
  EXPECT_EQ(debug_text(SkMeta::virtual_folder()),
            "SkMeta { len: 0, modified: 0.000000000, is_dir: true, etag: none }");
}

}  // namespace
}  // namespace sk::webdav
