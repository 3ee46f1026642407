// What the client subcommands print from the service's results, and the listing lines and
// indented JSON of remote paths.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/detail/client.h"
#include "cli/remote_path.h"

namespace sk::cli::detail {
namespace {

using nlohmann::json;

TEST(ClientTextTest, StatusLines) {
  struct Case {
    const char* name;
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

TEST(ClientTextTest, PairAndRemoteListsPadByCharacters) {
  const json status = {{"pairs",
                        {{{"id", "ab12cd34"},
                          {"local_path", "/дом/папка"},
                          {"remote_title", "Мой диск"},
                          {"direction", "upload_only"}}}}};
  EXPECT_EQ(pair_list_text(status),
            "ab12cd34 /дом/папка" + std::string(30, ' ') + " Мой диск [upload_only]\n");
  EXPECT_EQ(pair_list_text(json::array()), "");

  const json places = {{{"id", "s1"}, {"root_id", "r1"}, {"title", "Мой диск"}},
                       {{"id", "n2"}, {"name", "Папка"}},
                       {{"root_id", 7}}};
  EXPECT_EQ(remote_text(places), "r1" + std::string(22, ' ') + " Мой диск\n" + "n2" +
                                     std::string(22, ' ') + " Папка\n" + std::string(24, ' ') +
                                     " \n");
  EXPECT_EQ(remote_text(json::object()), "");
}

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
  const std::vector<json> places = {{{"title", "Мой диск"}, {"id", "p1"}}, {{"title", 5}}};
  EXPECT_EQ(remote_path::agent_node_text(places), "Мой диск/\n/");
  const std::vector<json> items = {{{"name", "Папка"}, {"type", "folder"}},
                                   {{"name", "a.txt"}, {"size", 12}}};
  EXPECT_EQ(remote_path::agent_listing_text(items), "Папка/\na.txt\t12 Б");
  EXPECT_EQ(remote_path::agent_listing_text({}), "");
}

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
  EXPECT_EQ(remote_path::pretty_json("a\"b"), "\"a\\\"b\"");
}

}  // namespace
}  // namespace sk::cli::detail
