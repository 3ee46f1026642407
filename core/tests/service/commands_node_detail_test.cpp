// The node-detail commands, notifications and office sessions over the control socket against the
// fake server: what goes on the wire and what comes back, the commands' own refusals before any
// request, and the server's error answers.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/support/socket_commands.h"

namespace sk::service::test {
namespace {

using Json = nlohmann::json;

// Sends the commands for comments, tags, notifications, subscriptions, views, events and office
// sessions through reply(), and compares the recorded requests and the replies. SetUp() puts one
// file on the fake server, and most commands act on it. traffic() picks the requests of these
// areas out of the server's record, which a test empties with clear_requests() before the calls it
// judges. Four tests cover the successful exchanges, the refusals made before sending, the
// server's errors, and what an error may say about an office address.
class NodeDetailCommandsTest : public SocketCommandsTest {
 protected:
  // The base set-up must come first: it provides the server_ and root_ used for the file.
  void SetUp() override {
    SocketCommandsTest::SetUp();
    file_ = server_->put_file(root_, "plan.docx", "plan");
  }

  // Lists the areas these commands touch. The result is compared whole, so an additional request
  // in any of them fails a row.
  std::vector<Wire> traffic() const {
    return wire({"GET nodes/*/", "POST nodes/*/", "PUT nodes/*/", "GET tags", "POST tags",
                 "PATCH comments", "DELETE comments", "GET notifications", "POST notifications",
                 ""});
  }

  // Id of the file from SetUp(), used both as a parameter and inside the expected paths.
  std::string file_;
};

// One table run in order against one server state. A comment is added, listed, edited and deleted;
// tags are created, put on the file and taken off; notifications are listed before they are marked
// read. The checks after the loop address rows by index, so a new row belongs at the end or the
// indexes must follow.
TEST_F(NodeDetailCommandsTest, EveryCommandOnTheWireAndItsReply) {
  // Two unread records: row 12 must count 2, and the two mark-read rows after it bring the count
  // to 0.
  server_->add_notification(kAlice, {{"id", "n1"}, {"kind", "comment"}, {"read", false}});
  server_->add_notification(kAlice, {{"id", "n2"}, {"kind", "share"}, {"read", false}});
  const std::string node = "nodes/" + file_;
  struct Case {
    std::string cmd;
    Json params;
    Wire sent;
    Json result;  // the whole "result" where the command builds it; null: checked below
  };
  // Ids made by earlier rows are filled in as the table runs.
  std::string comment_id, tag_id;
  // Functions and not plain values, because comment_id and tag_id are still empty while the table
  // is built. Each row is made just before it is sent and reads the ids through its reference
  // capture.
  const std::vector<std::function<Case()>> cases = {
      [&] {
        // Spaces, the line break and the tab around the text are removed before sending, so only
        // the word itself is on the wire.
        return Case{"comment_add",
                    {{"node_id", file_}, {"text", "  \n Готово \t"}},
                    {"POST", api(node + "/comments"), "", {{"text", "Готово"}}},
                    nullptr};
      },
      [&] {
        return Case{"comments",
                    {{"node_id", file_}},
                    {"GET", api(node + "/comments"), "", nullptr},
                    nullptr};
      },
      // A cursor goes as it came (this one the server cannot read).
      [&] {
        return Case{"comments",
                    {{"node_id", file_}, {"cursor", "c1"}},
                    {"GET", api(node + "/comments"), "cursor=c1", nullptr},
                    nullptr};
      },
      // No blank test on an edit: the server judges the empty text.
      [&] {
        return Case{"comment_edit",
                    {{"comment_id", comment_id}, {"text", " Переделано "}},
                    {"PATCH", api("comments/" + comment_id), "", {{"text", "Переделано"}}},
                    nullptr};
      },
      [&] {
        // The command builds this result itself, so it is known whole. The same holds for the
        // mark-read rows.
        return Case{"comment_delete",
                    {{"comment_id", comment_id}},
                    {"DELETE", api("comments/" + comment_id), "", nullptr},
                    {{"ok", true}}};
      },
      [&] {
        // Without a colour the body has no "color" key at all, and the server picks one, checked
        // below as row 5.
        return Case{"tag_create",
                    {{"name", " Срочно "}},
                    {"POST", api("tags"), "", {{"name", "Срочно"}}},
                    nullptr};
      },
      [&] {
        return Case{"tag_create",
                    {{"name", "Архив"}, {"color", "#00ff00"}},
                    {"POST", api("tags"), "", {{"name", "Архив"}, {"color", "#00ff00"}}},
                    nullptr};
      },
      [&] {
        return Case{"tags", {}, {"GET", api("tags"), "", nullptr}, nullptr};
      },
      [&] {
        // The number 7 is dropped and the text id is sent: ids that are not texts do not reach the
        // server.
        return Case{"node_tags_set",
                    {{"node_id", file_}, {"tag_ids", Json::array({tag_id, 7})}},
                    {"PUT", api(node + "/tags"), "", {{"tag_ids", {tag_id}}}},
                    nullptr};
      },
      [&] {
        return Case{
            "node_tags", {{"node_id", file_}}, {"GET", api(node + "/tags"), "", nullptr}, nullptr};
      },
      [&] {
        // Has to run while the tag is still on the file; the next row takes all tags off.
        return Case{"tag_nodes",
                    {{"tag_id", tag_id}},
                    {"GET", api("tags/" + tag_id + "/nodes"), "", nullptr},
                    nullptr};
      },
      // An empty list goes as an empty array.
      [&] {
        return Case{"node_tags_set",
                    {{"node_id", file_}},
                    {"PUT", api(node + "/tags"), "", {{"tag_ids", Json::array()}}},
                    {{"items", Json::array()}}};
      },
      [&] {
        return Case{"notifications", {}, {"GET", api("notifications"), "", nullptr}, nullptr};
      },
      // Only text ids are sent.
      [&] {
        return Case{"notifications_read",
                    {{"ids", {1, "n1"}}},
                    {"POST", api("notifications/read"), "", {{"ids", {"n1"}}}},
                    {{"ok", true}}};
      },
      [&] {
        // "all" wins over "ids": the body holds "all" alone, and "n2" is not sent.
        return Case{"notifications_read",
                    {{"ids", {"n2"}}, {"all", true}},
                    {"POST", api("notifications/read"), "", {{"all", true}}},
                    {{"ok", true}}};
      },
      [&] {
        // Asked before any subscription is set, so row 15 is the starting state with no event on.
        return Case{"subscription",
                    {{"node_id", file_}},
                    {"GET", api(node + "/subscription"), "", nullptr},
                    nullptr};
      },
      [&] {
        return Case{"subscription_set",
                    {{"node_id", file_}, {"events", {"comment"}}, {"channels", {"email"}}},
                    {"PUT",
                     api(node + "/subscription"),
                     "",
                     {{"events", {"comment"}}, {"channels", {"email"}}}},
                    nullptr};
      },
      // Empty events are accepted with any channels; both lists always go.
      [&] {
        return Case{"subscription_set",
                    {{"node_id", file_}},
                    {"PUT",
                     api(node + "/subscription"),
                     "",
                     {{"events", Json::array()}, {"channels", Json::array()}}},
                    nullptr};
      },
      [&] {
        return Case{"node_views",
                    {{"node_id", file_}},
                    {"GET", api(node + "/views"), "", nullptr},
                    {{"items", Json::array()}, {"total", 0}}};
      },
      [&] {
        // The limit of 100 is sent by the command itself; the caller did not ask for one.
        return Case{"node_events",
                    {{"node_id", file_}},
                    {"GET", api(node + "/events"), "limit=100", nullptr},
                    nullptr};
      },
      [&] {
        return Case{"node_events",
                    {{"node_id", file_}, {"cursor", "c3"}},
                    {"GET", api(node + "/events"), "cursor=c3&limit=100", nullptr},
                    nullptr};
      },
      [&] {
        return Case{"access_summary",
                    {{"node_id", file_}},
                    {"GET", api(node + "/access-summary"), "", nullptr},
                    nullptr};
      },
      [&] {
        // Takes the file as "id" where the other commands use "node_id". Without a "mode" the
        // session is asked for viewing.
        return Case{"office_session",
                    {{"id", file_}},
                    {"POST", api(node + "/office-session"), "", {{"mode", "view"}}},
                    nullptr};
      },
      [&] {
        return Case{"office_session",
                    {{"id", file_}, {"mode", "edit"}},
                    {"POST", api(node + "/office-session"), "", {{"mode", "edit"}}},
                    nullptr};
      },
      // An id is one path segment, whatever it holds.
      [&] {
        return Case{"node_views",
                    {{"node_id", "a/b c"}},
                    {"GET", api("nodes/a%2Fb%20c/views"), "", nullptr},
                    nullptr};
      },
  };
  std::vector<Json> results;
  for (const auto& make : cases) {
    // Built here, after the earlier rows have stored their ids, and only once, so the trace and
    // the comparison see the same row.
    const Case c = make();
    SCOPED_TRACE(c.cmd + " " + c.params.dump());
    // Cleared for each row, so traffic() holds this row's request alone.
    server_->clear_requests();
    const Json answer = reply(c.cmd, c.params);
    EXPECT_EQ(traffic(), std::vector<Wire>{c.sent});
    results.push_back(answer);
    if (!c.result.is_null()) {
      EXPECT_EQ(answer, Json({{"ok", true}, {"result", c.result}}));
    }
    if (c.cmd == "comment_add") comment_id = answer["result"]["id"];
    // Two tags are created, and the test for an empty id keeps the first one. Without it the
    // second tag would take its place in the later rows.
    if (c.cmd == "tag_create" && tag_id.empty()) tag_id = answer["result"]["id"];
  }
  // The server's answers pass unchanged.
  EXPECT_EQ(results[0]["result"]["text"], "Готово");
  // Row 1 ran between the adding and the deleting of the comment, so it is the one entry to find.
  EXPECT_EQ(results[1]["result"]["items"][0]["id"], comment_id);
  EXPECT_EQ(results[3]["result"]["text"], "Переделано");
  EXPECT_EQ(results[5]["result"]["color"], "#808080");
  EXPECT_EQ(results[6]["result"]["color"], "#00ff00");
  EXPECT_EQ(results[7]["result"]["items"].size(), 2u);
  EXPECT_EQ(results[8]["result"]["items"][0]["id"], tag_id);
  EXPECT_EQ(results[10]["result"]["items"][0]["id"], file_);
  // Counted before the mark-read rows ran.
  EXPECT_EQ(results[12]["result"]["unread"], 2);
  EXPECT_EQ(server_->requests("POST notifications/read").size(), 0u);  // cleared per row
  // Asked anew after the table: "n1" was marked by its id and "n2" by "all", so none is left
  // unread.
  EXPECT_EQ(reply("notifications")["result"]["unread"], 0);
  // The records list every event or channel with a flag. This keeps the ids of those that are on,
  // so a check can name the exact set.
  const auto on_ids = [](const Json& records) {
    std::vector<std::string> ids;
    for (const auto& r : records) {
      if (r["on"] == true) ids.push_back(r["id"]);
    }
    return ids;
  };
  EXPECT_EQ(on_ids(results[15]["result"]["events"]), std::vector<std::string>{});
  EXPECT_EQ(results[16]["result"]["events"][1],
            Json({{"id", "comment"}, {"name", "Новый комментарий"}, {"on", true}}));
  EXPECT_EQ(on_ids(results[16]["result"]["channels"]), std::vector<std::string>{"email"});
  // Row 17 sent empty lists, which switched off the "comment" event that row 16 had switched on.
  EXPECT_EQ(on_ids(results[17]["result"]["events"]), std::vector<std::string>{});
  EXPECT_EQ(results[19]["result"]["items"][0]["kind"], "comment");
  EXPECT_EQ(results[21]["result"]["owner"]["name"], "Алиса");
  // The viewing and the editing session have the same form.
  for (const std::size_t row : {22u, 23u}) {
    const Json& session = results[row]["result"];
    // Exactly "url" and "expires_at": the reply to the client has no further key.
    EXPECT_EQ(session.size(), 2u) << session;
    EXPECT_TRUE(session["url"].get<std::string>().starts_with(server_->url() + "/office/"));
    EXPECT_FALSE(session["expires_at"].get<std::string>().empty());
  }
  // The id "a/b c" went out as one escaped segment, and the server answered that it has no such
  // node.
  EXPECT_EQ(results[24],
            Json({{"ok", false}, {"error", "Файл или папка не найдены"}, {"code", "not_found"}}));
}

// Every row fails inside the service, and its error tells which argument is judged first. A
// "comment_add" with no parameters complains of "text", not of "node_id"; a subscription with
// events but no channels is refused for the channels although "node_id" is missing as well.
TEST_F(NodeDetailCommandsTest, RefusalsBeforeAnyRequestInReadingOrder) {
  struct Case {
    std::string cmd;
    Json params;
    std::string error;
  };
  // Blank means more than ASCII spaces: a comment of a space, a line break, a tab and U+3000 is
  // empty. For "notifications_read" the ids 1 and 2 are dropped as no texts, and "all" given as
  // the text "true" is not JSON true, so nothing is left to mark.
  const std::vector<Case> cases = {
      {"comments", {{"storage_key", "nope"}, {"node_id", "n"}}, "хранилище nope не добавлено"},
      {"comments", {{"cursor", "c"}}, "нужен node_id"},
      {"comment_add", {}, "нужен text"},
      {"comment_add", {{"text", " \n\t\u3000 "}, {"node_id", "n"}}, "Комментарий пустой"},
      {"comment_add", {{"text", "ok"}}, "нужен node_id"},
      {"comment_edit", {{"text", "x"}}, "нужен comment_id"},
      {"comment_edit", {{"comment_id", "c"}, {"text", ""}}, "нужен text"},
      {"comment_delete", {{"comment_id", 5}}, "нужен comment_id"},
      {"tag_create", {{"color", "#fff"}}, "нужен name"},
      {"tag_create", {{"name", "   "}}, "Имя тега пустое"},
      {"tag_nodes", {}, "нужен tag_id"},
      {"node_tags", {}, "нужен node_id"},
      {"node_tags_set", {{"tag_ids", {"t"}}}, "нужен node_id"},
      {"notifications_read", {}, "нужны ids или all"},
      {"notifications_read", {{"ids", "n1"}}, "нужны ids или all"},
      {"notifications_read", {{"ids", {1, 2}}, {"all", "true"}}, "нужны ids или all"},
      {"subscription", {}, "нужен node_id"},
      {"subscription_set", {{"events", {"comment"}}}, "Выберите, куда присылать"},
      {"subscription_set", {{"events", {"comment"}}, {"channels", {"email"}}}, "нужен node_id"},
      {"node_views", {}, "нужен node_id"},
      {"node_events", {{"cursor", "c"}}, "нужен node_id"},
      {"access_summary", {}, "нужен node_id"},
      {"office_session", {{"mode", "edit"}}, "нет id"},
      {"office_session", {{"id", 7}}, "нет id"},
      {"node_views", {{"node_id", ".."}}, "недопустимый идентификатор в адресе запроса: .."},
      {"comment_delete", {{"comment_id", "."}}, "недопустимый идентификатор в адресе запроса: ."},
  };
  server_->clear_requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.params.dump());
    // Compared whole, so the service's own refusals carry no "code".
    EXPECT_EQ(reply(c.cmd, c.params), Json({{"ok", false}, {"error", c.error}}));
  }
  // Checked once for all rows: none of them led to a request.
  EXPECT_EQ(traffic(), std::vector<Wire>{});
}

// Three kinds of answers: errors the fake server gives by its own rules, errors scripted for cases
// its state does not produce here, and bodies that are not JSON.
TEST_F(NodeDetailCommandsTest, ServerErrorsAndAnswersThatAreNoJson) {
  const std::string folder = server_->make_folder(root_, "Папка");
  const std::string bobs =
      server_->put_file(server_->root_of(server_->personal_storage(kBob)), "b.docx", "b");
  // The share lets Alice see Bob's file but only as a viewer, so the editing row is refused for
  // the missing right and not because the file is unknown to her.
  server_->add_share(bobs, kAlice, "viewer");
  struct Case {
    std::string cmd;
    Json params;
    Json reply;
  };
  const std::vector<Case> cases = {
      {"node_tags",
       {{"node_id", "missing"}},
       {{"ok", false}, {"error", "Файл или папка не найдены"}, {"code", "not_found"}}},
      {"comment_edit",
       {{"comment_id", "missing"}, {"text", "x"}},
       {{"ok", false}, {"error", "Комментарий не найден"}, {"code", "not_found"}}},
      {"office_session",
       {{"id", folder}},
       {{"ok", false}, {"error", "Это папка"}, {"code", "not_a_file"}}},
      {"office_session",
       {{"id", "missing"}},
       {{"ok", false}, {"error", "Файл или папка не найдены"}, {"code", "not_found"}}},
      // Editing needs the right to write; a reader is refused with the server's code.
      {"office_session",
       {{"id", bobs}, {"mode", "edit"}},
       {{"ok", false}, {"error", "Недостаточно прав"}, {"code", "forbidden"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.params.dump());
    EXPECT_EQ(reply(c.cmd, c.params), c.reply);
  }
  // A refused tag: the server's status with its code.
  server_->script("POST tags", {fake::Step::error(409, "tag_exists", "Такой тег уже есть")});
  EXPECT_EQ(reply("tag_create", {{"name", "Дубль"}}),
            Json({{"ok", false}, {"error", "Такой тег уже есть"}, {"code", "tag_exists"}}));
  // Someone else's comment: the server's 403 with its code.
  const Json mine = reply("comment_add", {{"node_id", file_}, {"text", "моё"}});
  server_->script("PATCH comments/*",
                  {fake::Step::error(403, "forbidden", "Это чужой комментарий")});
  EXPECT_EQ(reply("comment_edit", {{"comment_id", mine["result"]["id"]}, {"text", "x"}}),
            Json({{"ok", false}, {"error", "Это чужой комментарий"}, {"code", "forbidden"}}));

  // A GET answered with no JSON fails with the reader's error; the mark-read's answer is not read.
  server_->script("GET nodes/*/views", {fake::Step::raw(200, "<html/>")});
  const Json views = reply("node_views", {{"node_id", file_}});
  EXPECT_EQ(views["ok"], false);
  // No code, since the server sent no error: the answer had status 200 and could not be read.
  EXPECT_FALSE(views.contains("code"));
  server_->script("GET notifications", {fake::Step::raw(200, "<html/>")});
  const Json listed = reply("notifications");
  EXPECT_EQ(listed["ok"], false);
  EXPECT_FALSE(listed.contains("code"));
  server_->script("POST notifications/read", {fake::Step::raw(200, "<html/>")});
  // Succeeds although the body is HTML, because the result is built by the command and depends on
  // nothing in the answer.
  EXPECT_EQ(reply("notifications_read", {{"all", true}}),
            Json({{"ok", true}, {"result", {{"ok", true}}}}));
}

// An office address opens a session by what it contains, so a failure to read the answer must not
// quote it. Each body below carries the address in a form that cannot give a session.
TEST_F(NodeDetailCommandsTest, OfficeAddressesNeverReachAnErrorText) {
  // A marker that occurs nowhere else, so finding it in a reply means the address was copied
  // there.
  const std::string secret = "tok-5ecret-77";
  const std::string address = server_->url() + "/office/" + secret + "?mode=view";
  // The bodies fail at different points: a missing or wrongly typed field, JSON that ends too
  // early, and a text or a list where an object belongs. A parser's message may quote its input,
  // so the broken JSON matters as much as the wrong types.
  const std::vector<std::string> answers = {
      Json({{"url", address}}).dump(),                                   // no expiry
      Json({{"url", address}, {"expires_at", 1700000000}}).dump(),       // not a text
      Json({{"url", {{"href", address}}}, {"expires_at", "t"}}).dump(),  // not a text either
      "{\"url\":\"" + address + "\",",                                   // cut off
      Json(address).dump(),                                              // the address alone
      Json::array({address}).dump(),                                     // in a list
  };
  for (const auto& body : answers) {
    SCOPED_TRACE(body);
    server_->script("POST nodes/*/office-session",
                    {fake::Step::raw(200, body, "application/json")});
    const Json failed = reply("office_session", {{"id", file_}});
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["error"].get<std::string>().find(secret), std::string::npos) << failed;
    // The whole reply is searched too, so the address may not slip out under a key other than
    // "error".
    EXPECT_EQ(failed.dump().find(secret), std::string::npos) << failed;
  }
}

}  // namespace
}  // namespace sk::service::test
