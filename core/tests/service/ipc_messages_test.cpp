// Request lines read and written, and the failure reply made from each kind of error.

#include <nlohmann/json.hpp>

#include "base/error_detail.h"
#include "base/json.h"
#include "service/ipc.h"

namespace sk::service::test {
namespace {

// cmd is taken out of the parsed object and the remaining keys become params. A line with cmd
// alone must leave an empty object there, not null, so the two compare as different values.
TEST(IpcMessages, ReadsRequestsInAnyKeyOrder) {
  const auto plain = ipc::Request::from_json(R"({"cmd":"ping"})");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->cmd, "ping");
  EXPECT_EQ(plain->params, nlohmann::json::object());

  const auto mixed = ipc::Request::from_json(
      " \t{ \"x\" : 1, \"cmd\":\"p\\u0069ng\", \"x\": {\"deep\":[null]}, \"s\":\"\" } \r\n");
  ASSERT_TRUE(mixed) << mixed.error().text();
  EXPECT_EQ(mixed->cmd, "ping");
  // The later of two equal keys wins.
  EXPECT_EQ(mixed->params, (nlohmann::json{{"x", {{"deep", {nullptr}}}}, {"s", ""}}));
}

// The whole text is compared, position included, so a change in how columns are counted fails
// here. Columns start at 1: in {"cmd":5} the 5 is the eighth character, and in {"cmd":"ping"} x
// the stray x is the sixteenth. Empty input reports column 0. A repeated cmd is refused, unlike a
// repeated parameter, where the later value wins.
TEST(IpcMessages, RefusesMalformedRequestsWithTheReadersText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `cmd` at line 1 column 2"},
      {R"({"cmd":"a","cmd":"b"})", "duplicate field `cmd` at line 1 column 17"},
      {R"({"cmd":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"(["ping"])", "invalid type: sequence, expected struct Request at line 1 column 1"},
      {R"("ping")", "invalid type: string \"ping\", expected struct Request at line 1 column 6"},
      {R"({"cmd":"ping"} x)", "trailing characters at line 1 column 16"},
      {R"({"cmd":"ping")", "EOF while parsing an object at line 1 column 13"},
  };
  for (const auto& [line, text] : cases) {
    const auto read = ipc::Request::from_json(line);
    ASSERT_FALSE(read) << line;
    EXPECT_EQ(read.error().text(), text) << line;
  }
}

// Nothing is converted: the text "true" and the number 1 are not booleans, and the number 5 is not
// a text. An empty text is still a value, distinct from an absent one.
TEST(IpcMessages, AccessorsTakeOnlyTheirOwnType) {
  auto request = *ipc::Request::from_json(
      R"({"cmd":"c","id":5,"empty":"","on":"true","one":1,"off":false,"nul":null})");
  EXPECT_EQ(request.str("id"), std::nullopt);
  EXPECT_EQ(request.str("empty"), "");
  EXPECT_EQ(request.str("nul"), std::nullopt);
  EXPECT_EQ(request.str("absent"), std::nullopt);
  EXPECT_EQ(request.boolean("on"), std::nullopt);
  EXPECT_EQ(request.boolean("one"), std::nullopt);
  EXPECT_EQ(request.boolean("nul"), std::nullopt);
  // A stored false must come back as a value; an empty optional would not equal false.
  EXPECT_EQ(request.boolean("off"), false);
  // raw tells a key holding null from a missing key, which str and boolean both report as none.
  ASSERT_NE(request.raw("nul"), nullptr);
  EXPECT_TRUE(request.raw("nul")->is_null());
}

TEST(IpcMessages, WritesTheCompactLineAndReadsItBack) {
  auto request = ipc::Request::make("list_children")
                     .param_string("parent_id", "n\"1\n")
                     .param_bool("all", false)
                     .param_string("parent_id", "n2");
  // Written straight into params, since the limit is a number. In the line cmd comes first and the
  // parameters follow sorted by key, not in the order they were set; the second parent_id replaced
  // the first.
  request.params["limit"] = 50;
  const std::string line = request.to_line();
  EXPECT_EQ(line, "{\"cmd\":\"list_children\",\"all\":false,\"limit\":50,\"parent_id\":\"n2\"}\n");
  // The newline that ends the line is cut off before reading back.
  const auto back = ipc::Request::from_json(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cmd, request.cmd);
  EXPECT_EQ(back->params, request.params);
}

TEST(IpcMessages, FailureRepliesByKindOfError) {
  ErrorDetail busy;
  busy.code = "rate_limited";
  busy.message = "Слишком много запросов";
  busy.retry_after_s = 30;
  // Copied from busy, so the retry delay has to be cleared for its key to drop out of the reply.
  ErrorDetail gone = busy;
  gone.code = "not_found";
  gone.message = "Нет такого узла";
  gone.retry_after_s.reset();
  TransportFailure untrusted;
  untrusted.text = "certificate verify failed: unknown issuer";
  untrusted.connect_failed = true;

  // The HTTP status does not appear in the reply. Network and certificate failures get a fixed
  // text plus a code, so "Connection refused" is dropped, while message and io errors carry their
  // text and no code. The certificate failure yields tls_untrusted even with connect_failed set.
  const std::pair<Error, std::string_view> cases[] = {
      {Error::server(busy, 429),
       R"({"ok":false,"error":"Слишком много запросов","code":"rate_limited","retry_after_s":30})"},
      {Error::server(gone, 404), R"({"ok":false,"error":"Нет такого узла","code":"not_found"})"},
      {Error::from_transport(untrusted),
       R"({"ok":false,"error":"Сервер предъявил сертификат, которому это устройство не доверяет. Если в организации свой центр сертификации, получите его сертификат у ИТ-службы и добавьте в настройках сети приложения.","code":"tls_untrusted"})"},
      {Error::network("не удалось соединиться (Connection refused)"),
       R"({"ok":false,"error":"Нет связи с сервером. Проверьте интернет и попробуйте ещё раз.","code":"network"})"},
      {Error::message("нужен node_id"), R"({"ok":false,"error":"нужен node_id"})"},
      {Error::io(std::make_error_code(std::errc::permission_denied)),
       R"({"ok":false,"error":"ввод-вывод: Permission denied"})"},
  };
  for (const auto& [error, line] : cases)
    EXPECT_EQ(models::reply_line(ipc::from_error(error)), std::string(line) + "\n");

  // A null result is written out as a key, not omitted.
  EXPECT_EQ(models::reply_line(models::Response::success(nullptr)),
            "{\"ok\":true,\"result\":null}\n");
}

}  // namespace
}  // namespace sk::service::test
