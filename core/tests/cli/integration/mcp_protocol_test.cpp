// The agent server's protocol lines, as an agent application meets them: `sk-core mcp` as a
// process of its own, lines on its standard input, replies on its standard output; no service runs.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/support/run_core.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Each test hands `sk-core mcp` its complete input, waits for the process to end and compares what
// came out: the exit code, the reply lines and, for a fatal input, the message on standard error.
// mcp() is the one path to the process; it cuts standard output into Replies, and the tests
// compare those lines as exact strings, so spacing and member order count as much as values. Every
// call starts a fresh process, so nothing carries over from one input to the next.
struct Replies {
  sk::test::Ran ran;
  std::vector<std::string> lines;  // of standard output, each without its line feed
};

class McpProtocolTest : public ::testing::Test {
 protected:
  // The input is handed over whole and the result comes back only after the run, with 30 s as its
  // limit. A test therefore sees all replies together and cannot react to one before sending the
  // next line.
  static Replies mcp(std::string input) {
    Replies out{sk::test::run_core({"mcp"}, std::move(input), std::nullopt, 30s), {}};
    const std::string& text = out.ran.out;
    std::size_t start = 0;
    // Only text closed by a line feed becomes a line. For "ab\ncd" the loop stores "ab" and leaves
    // `start` at 3 while the size is 5, so the check after the loop fails instead of the tail
    // being lost silently. An empty line would be stored as an empty string and show up in the
    // comparison.
    for (auto feed = text.find('\n'); feed != std::string::npos; feed = text.find('\n', start)) {
      out.lines.push_back(text.substr(start, feed - start));
      start = feed + 1;
    }
    // Every reply ends with its line feed.
    EXPECT_EQ(start, text.size()) << text;
    return out;
  }

  sk::test::TempHome home_{"sk-mcp-proto"};
};

// A request without an "id" member is a notification and gets no reply, while an explicit null id
// is answered with null. The cases keep these two apart.
TEST_F(McpProtocolTest, EachLineGetsItsReplyOrNone) {
  // Sent last in several cases: its reply shows that the server was still reading after the lines
  // before it were ignored or refused.
  const std::string ping2 = R"({"id":2,"jsonrpc":"2.0","result":{}})";
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> replies;
  };
  // Replies must match byte for byte, including the parser's columns: `{"id":1,` ends after 8
  // characters, so the end is reported at column 8, and in `{"id":3} x` the stray x is the 10th
  // character. An id that is an object comes back with its members sorted at each level, and a
  // method that is not a string is reported like a missing one, with an empty name.
  const std::vector<Case> cases = {
      {"initialize names the agent's protocol version",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{}}})"
       "\n",
       {R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"skerry","version":"0.1.95"}}})"}},
      {"initialize without params",
       R"({"jsonrpc":"2.0","id":"a","method":"initialize"})"
       "\n",
       {R"({"id":"a","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"skerry","version":"0.1.95"}}})"}},
      {"ping with a null id",
       R"({"id":null,"method":"ping"})"
       "\n",
       {R"({"id":null,"jsonrpc":"2.0","result":{}})"}},
      {"notifications, values that are no object and blank lines get nothing",
       "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
       "{\"method\":\"tools/call\",\"params\":{\"name\":\"skerry_trash\"}}\n"
       "[1,2]\n3\n\"ping\"\n\n   \n\t\r\n\xC2\xA0\xE3\x80\x80\n"
       "{\"id\":2,\"method\":\"ping\"}\n",
       {ping2}},
      {"a line that is not JSON, then the next one answered",
       "{\"id\":1,\n{\"id\":3} x\n{\"id\":2,\"method\":\"ping\"}\n",
       {R"({"error":{"code":-32700,"message":"не JSON: EOF while parsing a value at line 1 column 8"},"id":null,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32700,"message":"не JSON: trailing characters at line 1 column 10"},"id":null,"jsonrpc":"2.0"})",
        ping2}},
      {"unknown and missing methods keep their id, whatever it is",
       "{\"id\":7}\n{\"id\":{\"z\":[{\"b\":1,\"a\":2}],\"y\":0},\"method\":\"Ping\"}\n"
       "{\"id\":8,\"method\":\"ресурсы/список\"}\n{\"id\":9,\"method\":5}\n",
       {R"({"error":{"code":-32601,"message":"нет метода "},"id":7,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32601,"message":"нет метода Ping"},"id":{"y":0,"z":[{"a":2,"b":1}]},"jsonrpc":"2.0"})",
        R"({"error":{"code":-32601,"message":"нет метода ресурсы/список"},"id":8,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32601,"message":"нет метода "},"id":9,"jsonrpc":"2.0"})"}},
      {"carriage return and line feed, and a last line without either",
       "{\"id\":1,\"method\":\"ping\"}\r\n{\"id\":2,\"method\":\"ping\"}",
       {R"({"id":1,"jsonrpc":"2.0","result":{}})", ping2}},
      {"a tool call without a service",
       R"({"id":5,"method":"tools/call","params":{"name":"skerry_nope","arguments":{}}})"
       "\n",
       {R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"служба Skerry не запущена","type":"text"}],"isError":true}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Replies got = mcp(c.input);
    // Protocol and tool errors travel inside the replies, so the process still ends with 0 once
    // its input runs out.
    EXPECT_EQ(got.ran.code, 0) << got.ran.err;
    EXPECT_EQ(got.lines, c.replies);
  }
}

TEST_F(McpProtocolTest, LongLinesAndTheToolList) {
  // Far beyond the reader's 8 KiB piece: a line has no limit.
  const std::string id(100'000, 'x');
  // The id is echoed, so the first reply is as long as the request: one call exercises long lines
  // in both directions. The second request shows that reading resumes at the right byte after the
  // long line.
  const Replies got = mcp("{\"id\":\"" + id + "\",\"method\":\"ping\"}\n" +
                          R"({"id":1,"method":"tools/list","params":{}})" + "\n");
  ASSERT_EQ(got.ran.code, 0) << got.ran.err;
  // Fatal on a mismatch, because both lines are indexed below.
  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_EQ(got.lines[0], "{\"id\":\"" + id + "\",\"jsonrpc\":\"2.0\",\"result\":{}}");

  // Compact, members in byte order at every level, no escapes for non-ASCII text.
  const Json reply = Json::parse(got.lines[1]);
  // A default nlohmann::json object keeps its keys sorted, and dump() without arguments adds no
  // whitespace and leaves UTF-8 as it is. Text that comes through parse and dump unchanged was
  // therefore already in that form.
  EXPECT_EQ(reply.dump(), got.lines[1]);
  const Json server_path = {{"type", "string"},
                            {"description", "Путь от места: Мой диск/Документы/отчёт.pdf"}};
  const Json local_path = {{"type", "string"},
                           {"description", "Абсолютный путь на этом компьютере"}};
  const Json text = {{"type", "string"}};
  // Tools without parameters pass Json::object(), since an empty Json would be null and not `{}`.
  // An empty `required` still becomes an empty array, so the member is expected in each schema.
  const auto tool = [](const char* name, const char* description, Json properties,
                       std::vector<std::string> required, bool read_only, bool destructive) {
    return Json{
        {"name", name},
        {"description", description},
        {"inputSchema", {{"type", "object"}, {"properties", properties}, {"required", required}}},
        {"annotations", {{"readOnlyHint", read_only}, {"destructiveHint", destructive}}}};
  };
  // Arrays compare by position, so the order of the tools is part of the expectation. Only
  // skerry_trash carries the destructive hint; the four tools that change nothing on either side
  // carry the read-only one.
  const Json tools = Json::array({
      tool("skerry_status", "Состояние: сервер, учётная запись, место на диске Skerry.",
           Json::object(), {}, true, false),
      tool("skerry_list",
           "Содержимое папки на корпоративном диске. Без пути: места верхнего уровня (Мой диск, "
           "диски команд).",
           {{"path", server_path}}, {}, true, false),
      tool("skerry_search", "Поиск файлов и папок на корпоративном диске по имени и содержимому.",
           {{"query", text}}, {"query"}, true, false),
      tool("skerry_read",
           "Прочитать текстовый файл с корпоративного диска (до 1 МБ). Для остальных файлов: "
           "skerry_download.",
           {{"path", server_path}}, {"path"}, true, false),
      tool("skerry_download", "Скачать файл с корпоративного диска на этот компьютер.",
           {{"path", server_path}, {"local", local_path}}, {"path", "local"}, false, false),
      tool("skerry_upload",
           "Загрузить файл с этого компьютера в папку на корпоративном диске. Занятое имя: копия "
           "с номером.",
           {{"local", local_path}, {"folder", server_path}}, {"local", "folder"}, false, false),
      tool("skerry_mkdir", "Создать папку внутри существующей папки на корпоративном диске.",
           {{"folder", server_path}, {"name", text}}, {"folder", "name"}, false, false),
      tool("skerry_move", "Перенести файл или папку в другую папку на корпоративном диске.",
           {{"path", server_path}, {"to", server_path}}, {"path", "to"}, false, false),
      tool("skerry_trash",
           "Переместить файл или папку в корзину на корпоративном диске. Безвозвратно не удаляет.",
           {{"path", server_path}}, {"path"}, false, true),
  });
  // The extra parentheses keep the preprocessor from splitting the braced value at its commas.
  EXPECT_EQ(reply, (Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"tools", tools}}}}));
}

// Unlike a line that is not JSON, which gets an error reply and lets the server go on, a line with
// the byte 0xFF, which UTF-8 never contains, stops it with status 2. The valid request after it
// stays unanswered, but the reply to the one before it has already been written.
TEST_F(McpProtocolTest, BytesThatAreNotUtf8EndTheServer) {
  const Replies got =
      mcp("{\"id\":1,\"method\":\"ping\"}\n{\"id\":\"\xff\",\"method\":\"ping\"}\n"
          "{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(got.ran.code, 2);
  EXPECT_EQ(got.lines, std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":{}})"});
  EXPECT_EQ(got.ran.err, "Ошибка: ввод-вывод: стандартный ввод: строка не в UTF-8\n");
}

}  // namespace
