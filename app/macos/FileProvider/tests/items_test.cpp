// Nodes as File Provider items, and the errors the system is given.

#include <gtest/gtest.h>

#include "file_provider_item.h"

namespace skfp::test {
namespace {

using nlohmann::json;

// Unless a test says otherwise the root's id is "r", so a node with that id is treated as the root
// and any other is not.
FileProviderItem item_of(json node, std::string root = "r") {
  return FileProviderItem(SkNode(std::move(node)), std::move(root));
}

// A folder starts at 3 and a file at 1. In the second case create_children false takes 2 away and
// delete adds 32: 3 - 2 + 32 = 33. Only real booleans count, so "yes", "true" and 1 leave the
// starting value alone.
TEST(ItemCapabilities, FollowTheRightsMap) {
  struct Case {
    json node;
    unsigned caps;
  };
  // On a file these four rights add 46 to the 1 it starts with, which gives 47. On the root they
  // add nothing.
  const json all = {{"write", true}, {"rename", true}, {"move", true}, {"delete", true}};
  const std::vector<Case> cases = {
      {{{"id", "f"}, {"type", "folder"}}, 3},
      {{{"id", "f"}, {"type", "folder"}, {"can", {{"create_children", false}, {"delete", true}}}},
       33},
      {{{"id", "f"}, {"type", "folder"}, {"can", {{"create_children", "yes"}}}}, 3},
      {{{"id", "f"}, {"type", "folder"}, {"can", {{"write", false}}}}, 3},
      {{{"id", "n"}}, 1},
      {{{"id", "n"}, {"can", all}}, 47},
      {{{"id", "n"}, {"can", {{"write", "true"}, {"rename", 1}, {"create_children", true}}}}, 1},
      {{{"id", "n"}, {"can", "everything"}}, 1},
      // The root stays where it is, under its name, whatever the server allows.
      {{{"id", "r"}, {"type", "folder"}, {"can", all}}, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(item_of(c.node).capabilities(), c.caps) << c.node;
}

// Fractions are cut off, so 1.9 gives 1, but the sign is judged before that: -0.5 is no size,
// although cutting it would give 0. The largest signed 64-bit number still fits, while larger ones
// must give none and not wrap to a negative.
TEST(ItemSizes, AreWholeBytesOrNone) {
  const std::vector<std::pair<json, std::optional<std::int64_t>>> cases = {
      {12, 12},
      {0, 0},
      {1.9, 1},
      {"12", std::nullopt},
      {-1, std::nullopt},
      {-0.5, std::nullopt},
      {9223372036854775807LL, 9223372036854775807LL},
      {18446744073709551615ULL, std::nullopt},
      {1e19, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [size, expected] : cases)
    EXPECT_EQ(item_of({{"id", "n"}, {"size", size}}).documentSize(), expected) << size;
  // A missing size and an explicit null must come out alike.
  EXPECT_EQ(item_of({{"id", "n"}}).documentSize(), std::nullopt);
}

// Offsets are taken off to reach UTC: 15:30 at +03:30 and 09:00 at -03:00 are both 12:00. A date
// that does not exist, such as 29 February 2023, is rejected and not rolled over to March. The
// fractions used are exact in binary, so the doubles can be compared for equality.
TEST(ItemDates, ReadInternetTimesWithOrWithoutFractions) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"2024-03-01T12:00:00Z", 1709294400.0},
      {"2024-03-01T12:00:00.250Z", 1709294400.25},
      {"2024-03-01T15:30:00+03:30", 1709294400.0},
      {"2024-03-01T09:00:00.5-03:00", 1709294400.5},
      {"1970-01-01T00:00:00Z", 0.0},
      {"2024-02-29T00:00:00Z", 1709164800.0},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-03-01 12:00:00", std::nullopt},
      {"2024-03-01T12:00:00", std::nullopt},
      {"2024-03-01T12:00:00.Z", std::nullopt},
      {"2024-03-01T12:00:00+0300", std::nullopt},
      {"2024-13-01T12:00:00Z", std::nullopt},
      {"2024-03-01T12:00:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(item_of({{"id", "n"}, {"modified_at", text}}).contentModificationDate(), expected)
        << text;
  // A number is not read as seconds since 1970: only text counts as a time.
  EXPECT_EQ(item_of({{"id", "n"}, {"modified_at", 5}}).contentModificationDate(), std::nullopt);
}

TEST(ItemVersions, AreTheEtagsBytesForBoth) {
  EXPECT_EQ(item_of({{"id", "n"}, {"etag", "e-7"}}).itemVersion(), (fp::ItemVersion{"e-7", "e-7"}));
  EXPECT_EQ(item_of({{"id", "n"}}).itemVersion(), (fp::ItemVersion{"", ""}));
  // An etag that is not text counts as missing and is not converted to "7".
  EXPECT_EQ(item_of({{"id", "n"}, {"etag", 7}}).itemVersion(), (fp::ItemVersion{"", ""}));
}

// The root's own id, parent and name from the server are all replaced, so "Личное" under "x"
// becomes "Skerry" under itself. Elsewhere a parent that is the root, or is missing, becomes the
// root container, and other parents pass through.
TEST(ItemIdentity, TheRootIsTheRootContainer) {
  struct Case {
    json node;
    std::string id, parent, name;
  };
  const std::vector<Case> cases = {
      {{{"id", "r"}, {"name", "Личное"}, {"parent_id", "x"}},
       fp::kRootContainer,
       fp::kRootContainer,
       "Skerry"},
      {{{"id", "n"}, {"name", "a.txt"}, {"parent_id", "r"}}, "n", fp::kRootContainer, "a.txt"},
      {{{"id", "n"}, {"name", "a.txt"}}, "n", fp::kRootContainer, "a.txt"},
      {{{"id", "n"}, {"name", "a.txt"}, {"parent_id", "f"}}, "n", "f", "a.txt"},
      {json::object(), "", fp::kRootContainer, ""},
  };
  for (const auto& c : cases) {
    const auto item = item_of(c.node);
    EXPECT_EQ(item.itemIdentifier(), c.id) << c.node;
    EXPECT_EQ(item.parentItemIdentifier(), c.parent) << c.node;
    EXPECT_EQ(item.filename(), c.name) << c.node;
  }
  // A store without a root yet makes no item the root.
  EXPECT_EQ(item_of({{"id", ""}}, "").itemIdentifier(), "");
  EXPECT_EQ(item_of({{"id", "f"}, {"type", "folder"}}).contentType(), fp::kFolderType);
  EXPECT_EQ(item_of({{"id", "n"}, {"name", "a.pdf"}}).contentType(), "com.adobe.pdf");
}

// The code decides and the text is only carried along. An expired anchor makes the system list
// everything again, so a bad cursor has to map to it and not to a general error.
TEST(ProviderError, GoesByTheCoresCode) {
  struct Case {
    Failure failure;
    fp::Error expected;
  };
  // Errors that already have the system's form must pass through unchanged, so the same value
  // stands on both sides of its case.
  const fp::Error not_signed_in = fp::fileProviderError(fp::kNotAuthenticated);
  const std::vector<Case> cases = {
      {SkError{"Файл или папка не найдены", "not_found"},
       {fp::kErrorDomain, fp::kNoSuchItem, "Файл или папка не найдены"}},
      {SkError{"Курсор не разобран", "invalid_cursor"},
       {fp::kErrorDomain, fp::kSyncAnchorExpired, "Курсор не разобран"}},
      // A text that only mentions a missing thing or 404 is no missing item.
      {SkError{"отчёт 404.exe: загрузка запрещена политикой", std::nullopt},
       {kErrorDomain, 1, "отчёт 404.exe: загрузка запрещена политикой"}},
      {SkError{"у хранилища нет корня", std::nullopt}, {kErrorDomain, 1, "у хранилища нет корня"}},
      {SkError{"занято", "conflict"}, {kErrorDomain, 1, "занято"}},
      {not_signed_in, not_signed_in},
      {fp::posixError(ENOENT), fp::posixError(ENOENT)},
  };
  for (const auto& c : cases) EXPECT_EQ(SkStore::providerError(c.failure), c.expected);
}

}  // namespace
}  // namespace skfp::test
