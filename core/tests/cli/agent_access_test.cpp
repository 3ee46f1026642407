// The self-check's lines as the doctor subcommand prints them from a "doctor" reply.

#include "cli/detail/agent_access.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace sk::cli::detail {
namespace {

TEST(PrintCheckTest, Lines) {
  struct Case {
    const char* name;
    nlohmann::json checks;
    std::string text;
  };
  // Columns are counted in characters and not in UTF-8 bytes: the status is padded to 10 and the
  // id to 16, each followed by one space. "ОК" takes four bytes but still gets nine spaces. A
  // longer id pushes the message to the right, and an element that is no object still prints a
  // line, 11 + 17 = 28 spaces long.
  const Case cases[] = {
      {"no array", nullptr, ""},
      {"each status, fixed_by in brackets only when it is a text", nlohmann::json::parse(R"([
         {"status": "ok", "id": "network", "message": "сеть есть"},
         {"status": "warn", "id": "clock", "message": "часы", "fixed_by": null},
         {"status": "fail", "id": "pair_1", "message": "папки нет"},
         {"status": "fixed", "id": "cache", "message": "кэш", "fixed_by": "очищен"}])"),
       "ОК         network          сеть есть\n"
       "ВНИМАНИЕ   clock            часы\n"
       "СБОЙ       pair_1           папки нет\n"
       "ИСПРАВЛЕНО cache            кэш [очищен]\n"},
      {"an unknown status as it stands, one that is no text as nothing, long ids not cut",
       nlohmann::json::parse(R"([
         {"status": "skipped", "id": "drive", "message": "m"},
         {"status": 3, "id": "a_very_long_check_identifier"},
         "not an object"])"),
       "skipped    drive            m\n"
       "           a_very_long_check_identifier \n"
       "                            \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    print_check(out, c.checks);
    // The whole text is compared, so trailing spaces count: without a message the line ends in the
    // separator.
    EXPECT_EQ(out.str(), c.text);
  }
}

}  // namespace
}  // namespace sk::cli::detail
