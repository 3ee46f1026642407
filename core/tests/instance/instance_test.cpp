#include "instance.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sk::instance {
namespace {

using namespace std::string_literals;

TEST(CheckRelativePath, AcceptsOrdinaryNamesDotsAndDoubledSeparators) {
  for (const std::string path :
       {"a", "a/b/c", "./a", "a/./b", "a/.", ".", "a//b", "a/", "...", "..a", "a..", "a/..b/c",
        ".hidden/x", "имя с пробелом/файл.txt", "a\\..\\b"}) {
    auto checked = check_relative_path(path);
    EXPECT_TRUE(checked) << path << ": " << checked.error().display();
  }
}

TEST(CheckRelativePath, RefusesPathsThatLeaveTheFolderOrHoldNul) {
  struct Case {
    std::string path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"..", "путь выходит за пределы папки: .."},
      {"../a", "путь выходит за пределы папки: ../a"},
      {"a/..", "путь выходит за пределы папки: a/.."},
      {"a/../b", "путь выходит за пределы папки: a/../b"},
      {"a//../b", "путь выходит за пределы папки: a//../b"},
      {"/a", "путь выходит за пределы папки: /a"},
      {"/", "путь выходит за пределы папки: /"},
      {"//a", "путь выходит за пределы папки: //a"},
      {"a\0b"s, "путь содержит NUL"},
      {"a/b\0"s, "путь содержит NUL"},
      {"\0"s, "путь содержит NUL"},
  };
  for (const auto& c : cases) {
    auto checked = check_relative_path(c.path);
    ASSERT_FALSE(checked) << c.path;
    EXPECT_EQ(checked.error().kind(), ErrorKind::message) << c.path;
    EXPECT_EQ(checked.error().display(), c.text) << c.path;
  }
}

TEST(CleanLabel, KeepsWordsOfASafeShortLabel) {
  struct Case {
    std::string label;
    std::optional<std::string> cleaned;
  };
  const std::vector<Case> cases = {
      {"Skerry", "Skerry"},
      {"Диск: [Компания]   {тест}", "Диск Компания тест"},
      {"a\"b$c/d:e\\f", "a b c d e f"},
      {"\ttab\x7f\u00a0nbsp\u3000ideo\u0085", "tab nbsp ideo"},
      {std::string(50, 'x'), std::string(40, 'x')},
      {std::string(39, 'x').append(" yz"), std::string(39, 'x')},
      {std::string(38, 'x').append(" Ёж"), std::string(38, 'x').append(" Ё")},
      {"///", std::nullopt},
      {" \n ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_label(c.label), c.cleaned) << c.label;
}

}  // namespace
}  // namespace sk::instance
