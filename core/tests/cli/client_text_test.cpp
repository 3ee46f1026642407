// What the client subcommands print from the service's results, and the listing lines and
// indented JSON of remote paths.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "cli/detail/client.h"
#include "cli/detail/lenient.h"
#include "cli/remote_path.h"
#include "models/node.h"

namespace sk::cli::detail {
namespace {

using nlohmann::json;

// Each case hands status_text a partial answer and compares the whole text, so the table also
// fixes what stands in for a missing member: without version and instance the first line is
// "Skerry  , инстанс " with its blanks kept. Values of the wrong kind count as absent: logged_in 1
// is not JSON true and reads as not signed in, cycles -3 becomes 0, and the number 5 among the
// skipped names gives a line with an empty name.
TEST(ClientTextTest, StatusLines) {
  struct Case {
    const char* name;
    // Nested braces become an object when each element is a pair that begins with a string,
    // otherwise an array: {"a.tmp", 5} is the array of skipped names, while {{"state", "pending"}}
    // is an object with one member.
    json status;
    std::string text;
  };
  const Case cases[] = {
      {"without storages and pairs: the version and the drive only",
       {{"version", "0.1.95"}, {"instance", "default"}},
       "Skerry 0.1.95 , инстанс default\nДиск: не смонтирован\n"},
      {"tenant suffix only for a text tenant, an empty one included",
       {{"version", "0.1.95"},
        {"instance", "s2"},
        {"storages",
         {{{"key", "a"}, {"server", "https://a"}, {"tenant", ""}, {"logged_in", true}},
          {{"key", "b"}, {"server", "https://b"}, {"tenant", nullptr}, {"logged_in", 1}}}},
        {"disk", {{"mounted", true}, {"mount_point", "/Users/a/Skerry"}}}},
       "Skerry 0.1.95 , инстанс s2\n"
       "Хранилище a: https://a () — вход выполнен\n"
       "Хранилище b: https://b — нет входа\n"
       "Диск: смонтирован (/Users/a/Skerry)\n"},
      {"a paused pair with its reason and skipped files; counts read leniently",
       {{"pairs",
         {{{"id", "0a1b2c3d"},
           {"local_path", "/home/a/Docs"},
           {"remote_title", "Документы"},
           {"direction", "both"},
           {"paused", true},
           {"status",
            {{"files_tracked", 12},
             {"cycles", -3},
             {"paused_reason", "мало места"},
             {"skipped", {"a.tmp", 5}}}}}}},
        {"policy_app_too_old", "обновите приложение"},
        {"login", {{"state", "error"}, {"error", "отказ"}}}},
       "Skerry  , инстанс \nДиск: не смонтирован\n"
       "Пара 0a1b2c3d: /home/a/Docs <-> Документы [both] (пауза) файлов 12, циклов 0\n"
       "  остановлена: мало места\n"
       "  пропущено: a.tmp\n"
       "  пропущено: \n"
       "ВНИМАНИЕ: обновите приложение\n"
       "Вход не удался: отказ\n"},
      {"a pending sign-in",
       {{"login", {{"state", "pending"}}}},
       "Skerry  , инстанс \nДиск: не смонтирован\nВход: ждём подтверждения\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_text(c.status), c.text);
  }
}

// Columns are counted in characters, not bytes. "/дом/папка" has 10 characters in 18 bytes, so 30
// spaces fill the path to a width of 40; padding by bytes would add 22 and shift the title.
TEST(ClientTextTest, PairAndRemoteListsPadByCharacters) {
  const json status = {{"pairs",
                        {{{"id", "ab12cd34"},
                          {"local_path", "/дом/папка"},
                          {"remote_title", "Мой диск"},
                          {"direction", "upload_only"}}}}};
  EXPECT_EQ(pair_list_text(status),
            "ab12cd34 /дом/папка" + std::string(30, ' ') + " Мой диск [upload_only]\n");
  // An array where the status object belongs lists nothing and is no error.
  EXPECT_EQ(pair_list_text(json::array()), "");

  // root_id is preferred to id and title to name; the second place has to fall back on both. The
  // numeric root_id of the third is not text, so its column is 24 spaces, the same width as "r1"
  // and 22 spaces.
  const json places = {{{"id", "s1"}, {"root_id", "r1"}, {"title", "Мой диск"}},
                       {{"id", "n2"}, {"name", "Папка"}},
                       {{"root_id", 7}}};
  EXPECT_EQ(remote_text(places), "r1" + std::string(22, ' ') + " Мой диск\n" + "n2" +
                                     std::string(22, ' ') + " Папка\n" + std::string(24, ' ') +
                                     " \n");
  EXPECT_EQ(remote_text(json::object()), "");
}

// Outside text for a terminal: every control character and a backslash as an escape, the rest as
// it is; nothing printable is touched.
TEST(ClientTextTest, ShownEscapesControlCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"Отчёт «Q1» 🚀.pdf", "Отчёт «Q1» 🚀.pdf"},
      {"две\nстроки\r\t", "две\\nстроки\\r\\t"},
      {"\x1b[31mкрасный\x1b[0m", "\\e[31mкрасный\\e[0m"},
      {"\x1b]0;title\x07", "\\e]0;title\\a"},
      {std::string("\0\x01\b\v\f\x1f\x7f", 7), "\\x00\\x01\\b\\v\\f\\x1f\\x7f"},
      {"C1 \u009b2J \u0085 и не C1 \u00a0", "C1 \\u009b2J \\u0085 и не C1 \u00a0"},
      {"не UTF-8 \x9b\xff\xc3", "не UTF-8 \\x9b\\xff\\xc3"},
      {"a\\n", "a\\\\n"},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(shown(text), escaped) << text;
}

// A folder gets a slash and no size, even when it carries one. An entry without a type is listed
// like a file, a missing or negative size is 0, and title stands in for a missing name.
TEST(RemotePathTextTest, EntryLines) {
  const std::pair<json, std::string> cases[] = {
      {{{"type", "folder"}, {"name", "Документы"}, {"size", 5}}, "Документы/"},
      {{{"type", "file"}, {"name", "a.txt"}, {"size", 12}}, "a.txt\t12 Б"},
      {{{"type", "file"}, {"name", "a.txt"}}, "a.txt\t0 Б"},
      {{{"name", "a.txt"}, {"size", -4}}, "a.txt\t0 Б"},
      {{{"title", "Мой диск"}, {"type", "folder"}}, "Мой диск/"},
      {json::object(), "\t0 Б"},
  };
  for (const auto& [item, line] : cases) EXPECT_EQ(remote_path::entry_line(item), line);
}

// `ls` prints a listing read member by member; its lines are those of the parsed listing's
// elements, byte for byte.
TEST(RemotePathTextTest, ListingLinesEqualParsedOnes) {
  std::vector<models::Node> nodes;
  const auto add = [&](std::string name, models::NodeKind type, std::optional<std::uint64_t> size) {
    models::Node n;
    n.id = "n" + std::to_string(nodes.size());
    n.name = std::move(name);
    n.type = type;
    n.etag = "e";
    n.size = size;
    // Members called name and size one level down: a reader that did not keep track of depth would
    // take them for the node's own.
    n.recipients = std::vector<json>{{{"name", "x"}, {"size", 3}}};
    nodes.push_back(std::move(n));
  };
  add("Отчёт за 2024 год.txt", models::NodeKind::file, 1234567);
  add("Папка «Проекты»", models::NodeKind::folder, 99);
  add("кавычка \" и \\ обратная", models::NodeKind::file, std::nullopt);
  add("таб\tи\nперевод\u0001", models::NodeKind::file, 0);
  // The largest std::uint64_t, to try a size at the top of its range.
  add("🚀 emoji ∑", models::NodeKind::file, 18446744073709551615ull);
  add("", models::NodeKind::folder, std::nullopt);
  const std::string written = ipc_json::node_list_text(std::move(nodes));

  // The odd listing mixes elements that are no objects, sizes that are negative, fractional,
  // textual or beyond 64 bits, members given twice, and a nested object with a name of its own. No
  // expected line is written down for them: the parsed listing decides.
  const std::pair<const char*, std::string> cases[] = {
      {"the service's own answer", written},
      {"an empty listing", "[]"},
      {"not a listing", R"({"name":"a"})"},
      {"numbers as elements", "[12345,-6.5e3 ]"},
      {"odd elements and members",
       R"([1, null, "a", [], {},)"
       R"( {"title":"Место","type":"folder"},)"
       R"( {"name":7,"title":"по заголовку","size":5},)"
       R"( {"name":"минус","size":-3}, {"name":"дробь","size":2.5},)"
       R"( {"name":"огромный","size":123456789012345678901234567890},)"
       R"( {"name":"\u00e9\ud83d\ude00\/","size":"7"},)"
       R"( {"name":"первое","name":"второе","type":"folder","type":"file","size":1,"size":null},)"
       R"( {"type":"folder","type":5,"name":"a","nested":{"name":"b","size":[1,{"x":2}]}}])"},
  };
  // Both forms: as the names are (the agent's) and for a terminal (ls).
  for (const auto names : {remote_path::Names::exact, remote_path::Names::shown})
    for (const auto& [name, listing] : cases) {
      SCOPED_TRACE(name);
      auto parsed = sk::json::parse_any(listing);
      ASSERT_TRUE(parsed);
      std::string expected;
      // A listing that is no array is still valid JSON: the expected text stays empty and
      // entry_lines must succeed with it.
      if (parsed->is_array())
        for (const auto& item : *parsed) expected += remote_path::entry_line(item, names) + '\n';
      const auto lines = remote_path::entry_lines(listing, names);
      ASSERT_TRUE(lines) << lines.error().display();
      EXPECT_EQ(*lines, expected);
      // As it arrives: cut anywhere, in a number, a string or a character, the same lines.
      for (std::size_t cut = 0; cut <= listing.size(); ++cut) {
        // The cut runs over bytes from 0 to the full size, so at both ends one piece is empty, and
        // in between a two-byte Cyrillic letter is split as well. A number cut as "12" and "345"
        // must not end with the first piece.
        remote_path::EntryLines pieces(names);
        pieces.add(std::string_view(listing).substr(0, cut));
        pieces.add(std::string_view(listing).substr(cut));
        // finish is called on an rvalue: it ends the reading, and pieces is not used again.
        auto whole = std::move(pieces).finish();
        ASSERT_TRUE(whole) << cut << ": " << whole.error().display();
        EXPECT_EQ(*whole, expected) << cut;
      }
    }
  const auto listed = remote_path::entry_lines(written);
  ASSERT_TRUE(listed);
  // rfind with position 0 matches at the start or not at all, so this is a starts-with check. The
  // folder's size 99 does not appear.
  EXPECT_EQ(listed->rfind("Отчёт за 2024 год.txt\t1234567 Б\nПапка «Проекты»/\n", 0), 0u);
  // Without a second argument the names stay exact, so the line break inside this name is a real
  // one and the entry takes two lines of output.
  EXPECT_NE(listed->find("таб\tи\nперевод\u0001\t0 Б\n"), std::string::npos);
  const auto for_terminal = remote_path::entry_lines(written, remote_path::Names::shown);
  ASSERT_TRUE(for_terminal);
  // Only the name is escaped; the tab that separates it from the size stays a tab.
  EXPECT_NE(for_terminal->find("таб\\tи\\nперевод\\x01\t0 Б\n"), std::string::npos);

  // Several of these begin with a complete element. The lines already gathered from it must not
  // come back as a result: the listing as a whole fails, in one piece or in two.
  for (const std::string_view broken :
       {"", "[", R"([{"name":"a"})", R"([{"name":"a"}] x)", "[{\"name\"}]", "[1 2]", "[1,]"}) {
    EXPECT_FALSE(remote_path::entry_lines(broken)) << broken;
    for (std::size_t cut = 0; cut <= broken.size(); ++cut) {
      remote_path::EntryLines pieces;
      pieces.add(broken.substr(0, cut));
      pieces.add(broken.substr(cut));
      EXPECT_FALSE(std::move(pieces).finish()) << broken << " cut at " << cut;
    }
  }
}

// Lines are joined by a line break with none after the last, unlike entry_lines, which ends each
// line with one. A signed-in storage without a user gets the general wording, and an element that
// is no object reads like a storage with no address and no sign-in.
TEST(RemotePathTextTest, AgentTexts) {
  const std::vector<json> storages = {
      {{"server", "https://a"}, {"logged_in", true}, {"user", "Анна"}},
      {{"server", "https://b"}, {"logged_in", true}},
      {{"server", "https://c"}, {"logged_in", 1}, {"user", "Олег"}},  // only JSON true counts
      {{"logged_in", false}},
      "no object",
  };
  EXPECT_EQ(remote_path::agent_status_text(storages),
            "https://a: Анна\nhttps://b: вход выполнен\nhttps://c: вход не выполнен\n"
            ": вход не выполнен\n: вход не выполнен");
  // A title that is not text leaves an empty name, but the slash of a folder is still added.
  const std::vector<json> places = {{{"title", "Мой диск"}, {"id", "p1"}}, {{"title", 5}}};
  EXPECT_EQ(remote_path::agent_node_text(places), "Мой диск/\n/");
  const std::vector<json> items = {{{"name", "Папка"}, {"type", "folder"}},
                                   {{"name", "a.txt"}, {"size", 12}}};
  EXPECT_EQ(remote_path::agent_listing_text(items), "Папка/\na.txt\t12 Б");
  EXPECT_EQ(remote_path::agent_listing_text({}), "");
}

// Members come out sorted by key, whatever order they were given in, with two spaces a level; an
// empty array or object stays on its line as [] or {}.
TEST(RemotePathTextTest, PrettyJsonSortsAndIndents) {
  const json value = {{"b", {1, "два", json::object()}},
                      {"a", {{"y", nullptr}, {"x", true}}},
                      {"c", json::array()},
                      {"d", 1.5}};
  EXPECT_EQ(remote_path::pretty_json(value),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": true,\n"
            "    \"y\": null\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    \"два\",\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": 1.5\n"
            "}");
  // A bare value is accepted at the top level too, and its quote is escaped.
  EXPECT_EQ(remote_path::pretty_json("a\"b"), "\"a\\\"b\"");
}

}  // namespace
}  // namespace sk::cli::detail
