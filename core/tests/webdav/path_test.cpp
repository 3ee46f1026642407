/*
 * Table-driven checks of the small functions that turn request paths into names and server objects
 * into the names the drive shows. They cover path splitting, name comparison, storage titles,
 * version names and the not-found error. Each test calls its function directly, with no fixture,
 * and compares the result with literal values. Text is compared byte for byte, so the tables also
 * fix how composed and decomposed Unicode is treated.
 */
#include <gtest/gtest.h>

#include "webdav/fs/sk_fs.h"

namespace sk::webdav {
namespace {

// Both display alike but differ as bytes: the composed form takes five, the decomposed one six.
const std::string kComposed = "caf\xC3\xA9";     // "café" with U+00E9
const std::string kDecomposed = "cafe\xCC\x81";  // "cafe" and U+0301

TEST(PathSegments, SplitsNormalisesAndNeverClimbs) {
  struct Case {
    std::string path;
    Segments segments;
  };
  // Empty segments and "." vanish. ".." is dropped too and does not remove its parent, so
  // "/S/../dir" keeps "S"; "..a" is an ordinary name. The byte FF, which is not valid UTF-8,
  // becomes U+FFFD. Its literal is split because "\xFFb" would be read as one longer escape.
  const Case cases[] = {
      {"", {}},
      {"/", {}},
      {"//", {}},
      {"/Мой диск", {"Мой диск"}},
      {"/S/dir/", {"S", "dir"}},
      {"/S//dir///f", {"S", "dir", "f"}},
      {"/S/./dir/.", {"S", "dir"}},
      {"/S/../dir", {"S", "dir"}},
      {"/../../S", {"S"}},
      {"S/dir", {"S", "dir"}},
      {"/S/..a/.b", {"S", "..a", ".b"}},
      {"/" + kDecomposed, {kComposed}},
      {"/a\xFF"
       "b",
       {"a\xEF\xBF\xBD"
        "b"}},
      {"/a%20b", {"a%20b"}},  // escapes are the layer's business, not undone here
  };
  for (const auto& c : cases) EXPECT_EQ(path_segments(c.path), c.segments) << c.path;
}

TEST(SameName, BytesCompositionAndSegmentEscapes) {
  struct Case {
    std::string server;
    std::string segment;
    bool same;
  };
  // The two arguments are not interchangeable: only the segment is unescaped. In "%%41" the first
  // "%" is followed by "%4", which is no hex pair, so it stays, and "%41" becomes "A", giving
  // "%A".
  const Case cases[] = {
      {"report.docx", "report.docx", true},
      {"Report.docx", "report.docx", false},  // letter case always matters
      {kComposed, kDecomposed, true},
      {kDecomposed, kComposed, true},
      {"a b", "a%20b", true},
      {"a%20b", "a b", false},  // the server's name is never decoded
      {"a%20b", "a%20b", true},
      {"100%", "100%", true},
      {"100", "100%", false},
      {"50% off", "50%25 off", true},
      {"%A", "%%41", true},  // a "%" that starts no escape stays
      {"a%2", "a%2", true},  // too near the end to be an escape
      {"a%zz", "a%zz", true},
      {"a/b", "a%2Fb", true},
      {"A", "%61", false},              // decoded, still case-sensitive
      {kComposed, "cafe%CC%81", true},  // decoded, then composed
      {"\xC3", "%C3", false},           // decodes to bytes that are no UTF-8
      {"x", "%C3", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs::same_name(c.server, c.segment), c.same) << c.server << " / " << c.segment;
  }
}

TEST(StorageTitle, SharedTitlesCarryTheirIds) {
  std::vector<models::Storage> all(3);
  all[0].id = "s1";
  all[0].title = "Проекты";
  all[1].id = "s2";
  all[1].title = "Проекты";
  all[2].id = "s3";
  all[2].title = "Мой диск";
  EXPECT_EQ(fs::storage_title(all[0], all), "Проекты (s1)");
  EXPECT_EQ(fs::storage_title(all[1], all), "Проекты (s2)");
  EXPECT_EQ(fs::storage_title(all[2], all), "Мой диск");
  // Titles are compared as bytes: a decomposed twin is another title.
  all[1].title = kDecomposed;
  // Neither title now equals the other, so the id is no longer appended.
  all[0].title = kComposed;
  EXPECT_EQ(fs::storage_title(all[0], all), kComposed);
}

TEST(VersionName, NumberTimeAndFileName) {
  models::Node file;
  file.name = "report.docx";
  struct Case {
    std::optional<std::uint64_t> number;
    std::optional<Timestamp> created;
    std::string name;
  };
  // A missing number prints as 0, and a missing time leaves two spaces in a row. The first case's
  // fraction is cut, not rounded, so the seconds stay 30. The 1969 date lies before the Unix epoch
  // and must still split into the right date and time.
  const Case cases[] = {
      {3, Timestamp::from_civil(2024, 5, 1, 10, 20, 30, 999'000'000),
       "v3 2024-05-01 10-20-30 report.docx"},
      {3, std::nullopt, "v3  report.docx"},
      {std::nullopt, Timestamp::from_civil(1999, 12, 31, 23, 59, 59),
       "v0 1999-12-31 23-59-59 report.docx"},
      {12, Timestamp::from_civil(1969, 7, 20, 20, 17, 40), "v12 1969-07-20 20-17-40 report.docx"},
  };
  for (const auto& c : cases) {
    models::Version version;
    version.number = c.number;
    version.created_at = c.created;
    EXPECT_EQ(fs::version_name(version, file), c.name);
  }
}

TEST(NotFound, NamesTheSegment) {
  const Error e = fs::not_found("отчёт.docx");
  EXPECT_EQ(e.kind(), ErrorKind::server);
  EXPECT_EQ(e.status(), 404);
  EXPECT_EQ(e.detail().code, "not_found");
  EXPECT_EQ(e.detail().message, "Нет такого файла или папки: отчёт.docx");
}

}  // namespace
}  // namespace sk::webdav
