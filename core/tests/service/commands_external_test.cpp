// The external-storage commands over the control socket against the fake server: what goes on the
// wire and what comes back, the argument errors in their reading order, the server's error
// answers, the organisation's upload gates, and local files that are never written or read
// through a link.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "service/support/socket_commands.h"

namespace sk::service::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Sends the external-storage commands through reply() and checks both ends of each exchange: the
// request the fake server recorded and the reply that came back. SetUp() prepares one connection
// holding a single file and a local folder for downloads and uploads, and the tests build on that
// state. traffic() gives the recorded external requests since the last clear_requests(), so a test
// clears them before the calls it wants to judge. names_in() shows what a command left in the
// local folder, which is how leftover temporary files are noticed.
class ExternalCommandsTest : public SocketCommandsTest {
 protected:
  // The base set-up goes first, because server_ and home_ are used right after it. The seeded
  // content is 5 bytes long, and the "bytes" of the download row in the first test rests on that.
  void SetUp() override {
    SocketCommandsTest::SetUp();
    conn_ = server_->add_external("Файловый сервер");
    server_->put_external_file(conn_, "/Docs/a.txt", "alpha");
    local_ = home_.path() / "local";
    fs::create_directories(local_);
  }

  // The tests compare this whole list, not a part of it, so a second external request made by a
  // command fails a row just as a wrong one does.
  std::vector<Wire> traffic() const {
    return wire({"GET external", "POST external", "PUT external", "DELETE external", ""});
  }

  // Files in the folder, by name.
  static std::vector<std::string> names_in(const fs::path& folder) {
    // Sorted because a directory iterator gives entries in no fixed order, and the callers compare
    // with a literal list.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The id the server gave the connection in SetUp(). It goes both into the commands' "conn" and
  // into the expected request paths.
  std::string conn_;
  // Holds local files only, so a test can name its complete content after a download and see that
  // nothing else stayed there.
  fs::path local_;
};

// One table run from top to bottom against one server state. The rows depend on each other: "/New"
// is made, renamed to "/Newer" and then deleted, and "/Docs" is deleted only after its file has
// been copied, downloaded and joined by an upload. The checks after the loop address rows by
// index, so a row put in the middle shifts them.
TEST_F(ExternalCommandsTest, EveryCommandOnTheWireAndItsReply) {
  const std::string dest = (local_ / "report.pdf").string();
  // 15 bytes, the size expected in the upload's reply below.
  test::write_file(local_ / "up.txt", "to the far side");
  const std::string base = "external/" + conn_;
  struct Case {
    std::string cmd;
    Json params;
    Wire sent;
    Json result;  // the reply's "result" where it is known whole; null: checked below
  };
  // Each row holds the command, its parameters, the one request expected as method, path, query
  // and body, and the result. A null body stands for a request whose body is not JSON or is
  // absent, as with the upload.
  const std::vector<Case> cases = {
      {"external_list", {}, {"GET", api("external"), "", nullptr}, nullptr},
      // Without a path the query still carries one, empty.
      {"external_items",
       {{"conn", conn_}},
       {"GET", api(base + "/items"), "path=", nullptr},
       nullptr},
      {"external_items",
       {{"conn", conn_}, {"path", "/Docs"}},
       {"GET", api(base + "/items"), "path=%2FDocs", nullptr},
       nullptr},
      {"external_mkdir",
       {{"conn", conn_}, {"path", "/New"}},
       {"POST", api(base + "/folders"), "", {{"path", "/New"}}},
       nullptr},
      {"external_rename",
       {{"conn", conn_}, {"from", "/New"}, {"to", "/Newer"}},
       {"POST", api(base + "/rename"), "", {{"from", "/New"}, {"to", "/Newer"}}},
       {{"path", "/Newer"}}},
      {"external_copy_to_drive",
       {{"conn", conn_}, {"path", "/Docs/a.txt"}},
       {"POST", api(base + "/copy-to-drive"), "", {{"path", "/Docs/a.txt"}}},
       nullptr},
      // Only JSON true asks for a recursive delete.
      {"external_delete",
       {{"conn", conn_}, {"path", "/Newer"}, {"recursive", "true"}},
       {"DELETE", api(base + "/items"), "path=%2FNewer", nullptr},
       {{"ok", true}}},
      {"external_download",
       {{"dest", dest}, {"conn", conn_}, {"path", "/Docs/a.txt"}},
       {"GET", api(base + "/content"), "path=%2FDocs%2Fa.txt", nullptr},
       {{"path", dest}, {"bytes", 5}}},
      {"external_upload",
       {{"local_path", (local_ / "up.txt").string()}, {"conn", conn_}, {"path", "/Docs/up.txt"}},
       {"PUT", api(base + "/content"), "path=%2FDocs%2Fup.txt", nullptr},
       nullptr},
      {"external_delete",
       {{"conn", conn_}, {"path", "/Docs"}, {"recursive", true}},
       {"DELETE", api(base + "/items"), "path=%2FDocs&recursive=true", nullptr},
       {{"ok", true}}},
      // A connection id is one path segment, whatever it holds.
      {"external_items",
       {{"conn", "a/b?c"}, {"path", "/"}},
       {"GET", api("external/a%2Fb%3Fc/items"), "path=%2F", nullptr},
       nullptr},
  };
  std::vector<Json> results;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.params.dump());
    // Cleared for each row, so that traffic() holds this row's request alone.
    server_->clear_requests();
    const Json answer = reply(c.cmd, c.params);
    // An ASSERT, not an EXPECT: it leaves the test before the row is stored, so the checks by
    // index below run only when all rows have their entry in results.
    ASSERT_EQ(traffic(), std::vector<Wire>{c.sent});
    results.push_back(answer);
    if (!c.result.is_null()) {
      // The whole reply is compared, so an additional key next to "ok" and "result" would fail
      // here.
      EXPECT_EQ(answer, Json({{"ok", true}, {"result", c.result}}));
    }
  }
  EXPECT_EQ(results[0]["result"]["items"][0]["id"], conn_);
  EXPECT_TRUE(results[0]["result"]["items"][0]["name"].is_string());
  EXPECT_EQ(results[0]["result"]["items"][0]["read_only"], false);
  EXPECT_EQ(results[2]["result"]["items"][0]["can"]["write"], true);
  // Row 1 sent an empty path, and the server's answer names the root for it.
  EXPECT_EQ(results[1]["result"]["path"], "/");
  EXPECT_EQ(results[2]["result"]["items"][0]["name"], "a.txt");
  EXPECT_EQ(results[3]["result"]["type"], "folder");
  EXPECT_EQ(results[5]["result"]["name"], "a.txt");
  // Row 5 copied the file to the drive. The id in its reply is looked up among the drive's files,
  // which shows that the copy carries the bytes of the source and not just its name.
  EXPECT_EQ(server_->content(results[5]["result"]["id"].get<std::string>()), "alpha");
  EXPECT_EQ(test::read_file(dest), "alpha");
  // The download left its destination and no temporary file beside it; "up.txt" is the file this
  // test wrote itself.
  EXPECT_EQ(names_in(local_), (std::vector<std::string>{"report.pdf", "up.txt"}));
  EXPECT_EQ(results[8]["result"]["path"], "/Docs/up.txt");
  EXPECT_EQ(results[8]["result"]["size"], 15);
  // Row 10 asked for connection "a/b?c". Its escaped id travelled as one segment, and the server
  // answered that it knows no such connection.
  EXPECT_EQ(results[10],
            Json({{"ok", false}, {"error", "Подключение не найдено"}, {"code", "not_found"}}));
}

// Each row leaves out or spoils some arguments, and the error tells which one is read first. A
// download with an empty "dest" and nothing else complains of "dest", so that comes before "conn"
// and "path"; a rename with only "to" complains of "conn".
TEST_F(ExternalCommandsTest, ArgumentErrorsInReadingOrderSendNothing) {
  // Never created in this test. The upload rows still report the missing "conn" or "path", so
  // those are checked before the file is looked for.
  const std::string file = (local_ / "setup.exe").string();
  struct Case {
    std::string cmd;
    Json params;
    std::string error;
  };
  // An unknown storage is reported even when "conn" is missing too. An empty string and a value of
  // another type, such as the number 5, count as a missing argument.
  const std::vector<Case> cases = {
      {"external_list", {{"storage_key", "nope"}}, "хранилище nope не добавлено"},
      {"external_items", {{"storage_key", "nope"}}, "хранилище nope не добавлено"},
      {"external_items", {{"path", "/"}}, "нужен conn"},
      {"external_items", {{"conn", ""}}, "нужен conn"},
      {"external_download", {{"conn", conn_}, {"path", "/a"}}, "нужен dest"},
      {"external_download", {{"dest", ""}}, "нужен dest"},
      {"external_download", {{"dest", "/tmp/x"}, {"path", "/a"}}, "нужен conn"},
      {"external_download", {{"dest", "/tmp/x"}, {"conn", conn_}}, "нужен path"},
      {"external_upload", {{"conn", conn_}, {"path", "/a"}}, "нужен local_path"},
      {"external_upload", {{"local_path", file}, {"path", "/a"}}, "нужен conn"},
      {"external_upload", {{"local_path", file}, {"conn", 5}}, "нужен conn"},
      {"external_upload", {{"local_path", file}, {"conn", conn_}}, "нужен path"},
      {"external_mkdir", {{"path", "/a"}}, "нужен conn"},
      {"external_mkdir", {{"conn", conn_}}, "нужен path"},
      {"external_rename", {{"conn", conn_}, {"to", "/b"}}, "нужен from"},
      {"external_rename", {{"conn", conn_}, {"from", "/a"}}, "нужен to"},
      {"external_rename", {{"to", "/b"}}, "нужен conn"},
      {"external_delete", {{"path", "/a"}}, "нужен conn"},
      {"external_delete", {{"conn", conn_}, {"recursive", true}}, "нужен path"},
      {"external_copy_to_drive", {{"conn", conn_}}, "нужен path"},
      // "." and ".." never become a path step of the request.
      {"external_items", {{"conn", ".."}}, "недопустимый идентификатор в адресе запроса: .."},
      {"external_mkdir",
       {{"conn", "."}, {"path", "/a"}},
       "недопустимый идентификатор в адресе запроса: ."},
      {"external_download",
       {{"dest", "/tmp/x"}, {"conn", ".."}, {"path", "/a"}},
       "недопустимый идентификатор в адресе запроса: .."},
  };
  server_->clear_requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.params.dump());
    // Compared whole, so these errors must come without a "code"; the server's own errors in the
    // next test carry one.
    EXPECT_EQ(reply(c.cmd, c.params), Json({{"ok", false}, {"error", c.error}}));
  }
  // One check for the entire table: not a single row got as far as an external request.
  EXPECT_EQ(traffic(), std::vector<Wire>{});

  // The extension may not use them at all, wherever its files lie.
  ipc::Request asked{"external_download", {{"dest", "/tmp/x"}, {"conn", conn_}, {"path", "/a"}}};
  for (const char* cmd : {"external_download", "external_upload"}) {
    asked.cmd = cmd;
    // Asked of the service directly rather than over a socket. The parameters are complete for a
    // download, so the refusal is about the command and not about its arguments.
    const auto checked = service_->check_extension_request(asked);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().human(), fmt::format("команда {} расширению недоступна", cmd));
  }
}

// Refusals made by the server come back with its text and its code, and the checks after the table
// show that neither side's files changed. The last part answers with bodies that are not JSON.
TEST_F(ExternalCommandsTest, ServerErrorAnswersReachTheClient) {
  const std::string locked = server_->add_external("Архив");
  server_->put_external_file(locked, "/old.txt", "old");
  server_->set_external_read_only(locked);
  test::write_file(local_ / "up.txt", "new");
  struct Case {
    std::string cmd;
    Json params;
    Json reply;
  };
  // The last two rows rely on SetUp(): "/Docs" exists, so it cannot be made again, and it holds
  // "a.txt", so it cannot be deleted without "recursive".
  const std::vector<Case> cases = {
      {"external_items",
       {{"conn", "nope"}},
       {{"ok", false}, {"error", "Подключение не найдено"}, {"code", "not_found"}}},
      {"external_download",
       {{"dest", (local_ / "x").string()}, {"conn", conn_}, {"path", "/Docs/none.txt"}},
       {{"ok", false}, {"error", "Файл не найден"}, {"code", "not_found"}}},
      {"external_mkdir",
       {{"conn", locked}, {"path", "/New"}},
       {{"ok", false},
        {"error", "Подключение открыто только для чтения"},
        {"code", "external_read_only"}}},
      {"external_upload",
       {{"local_path", (local_ / "up.txt").string()}, {"conn", locked}, {"path", "/old.txt"}},
       {{"ok", false},
        {"error", "Подключение открыто только для чтения"},
        {"code", "external_read_only"}}},
      {"external_mkdir",
       {{"conn", conn_}, {"path", "/Docs"}},
       {{"ok", false}, {"error", "Путь уже занят"}, {"code", "exists"}}},
      {"external_delete",
       {{"conn", conn_}, {"path", "/Docs"}},
       {{"ok", false}, {"error", "Папка не пуста"}, {"code", "not_empty"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.params.dump());
    EXPECT_EQ(reply(c.cmd, c.params), c.reply);
  }
  // The refused upload offered "new" for this path, so "old" shows that nothing was overwritten.
  EXPECT_EQ(server_->external_file(locked, "/old.txt"), "old");
  EXPECT_EQ(server_->external_file(conn_, "/Docs/a.txt"), "alpha");
  // The failed download did not create its destination "x", not even empty.
  EXPECT_EQ(names_in(local_), std::vector<std::string>{"up.txt"});
  // A read-only connection says so, and so do its entries.
  const Json connections = reply("external_list")["result"]["items"];
  ASSERT_EQ(connections.size(), 2u);
  // Written so that the order of the list does not matter: both sides are true for the locked
  // connection and both are false for the other.
  EXPECT_EQ(connections[0]["read_only"] == true, connections[0]["id"] == locked);
  EXPECT_EQ(connections[1]["read_only"] == true, connections[1]["id"] == locked);
  const Json old = reply("external_items", {{"conn", locked}})["result"]["items"][0];
  EXPECT_EQ(old["can"]["read"], true);
  EXPECT_EQ(old["can"]["write"], false);
  EXPECT_EQ(old["can"]["delete"], false);

  // A GET answered with something other than JSON fails with the reader's error; a change so
  // answered (or answered with nothing) gives null.
  server_->script("GET external", {fake::Step::raw(200, "<html>busy</html>")});
  const Json listed = reply("external_list");
  EXPECT_EQ(listed["ok"], false);
  // The failure arose while reading the answer, not from an error the server sent, so there is no
  // code to pass on.
  EXPECT_FALSE(listed.contains("code"));
  EXPECT_FALSE(listed["error"].get<std::string>().empty());
  server_->script("POST external/*/folders", {fake::Step::raw(201, "<html>made</html>")});
  EXPECT_EQ(reply("external_mkdir", {{"conn", conn_}, {"path", "/Made"}}),
            Json({{"ok", true}, {"result", nullptr}}));
  server_->script("PUT external/*/content", {fake::Step::raw(200, "", "text/plain")});
  EXPECT_EQ(reply("external_upload", {{"local_path", (local_ / "up.txt").string()},
                                      {"conn", conn_},
                                      {"path", "/Docs/up.txt"}}),
            Json({{"ok", true}, {"result", nullptr}}));
}

// Follows one destination through a failed download, a successful one and one over a link. The
// file there changes only when the new content is complete.
TEST_F(ExternalCommandsTest, DownloadPlacesOnlyAWholeBodyAndNeverWritesThroughALink) {
  // Longer than the 600 bytes after which the first answer is cut, so a partial file could not
  // pass for the whole one.
  const std::string thousand(1000, 'x');
  server_->put_external_file(conn_, "/big.bin", thousand);
  const fs::path dest = local_ / "report.pdf";
  test::write_file(dest, "old");
  const Json params = {{"dest", dest.string()}, {"conn", conn_}, {"path", "/big.bin"}};

  // Cut short: the connection's failure, the old file as it was and nothing left beside it.
  server_->script("GET external/*/content", {fake::Step::cut(600)});
  const Json cut = reply("external_download", params);
  EXPECT_EQ(cut["ok"], false);
  EXPECT_EQ(cut["code"], "network");
  // 600 of 1000 bytes had arrived by then, and none of them may show in the destination.
  EXPECT_EQ(test::read_file(dest), "old");
  EXPECT_EQ(names_in(local_), std::vector<std::string>{"report.pdf"});

  // Without an announced length whatever arrived is the file.
  server_->script("GET external/*/content", {fake::Step::pass().in_chunks()});
  EXPECT_EQ(reply("external_download", params),
            Json({{"ok", true}, {"result", {{"path", dest.string()}, {"bytes", 1000}}}}));
  EXPECT_EQ(test::read_file(dest), thousand);

  // A link at the destination, or at any name a temporary file could take, is replaced, and what
  // it leads to stays as it was.
  const fs::path outside = home_.path() / "outside.txt";
  test::write_file(outside, "keep");
  // The destination has to go first, since create_symlink fails when the name is taken.
  fs::remove(dest);
  fs::create_symlink(outside, dest);
  EXPECT_EQ(reply("external_download", params)["ok"], true);
  // is_symlink looks at the name itself and does not follow it. Together with the two reads below
  // it shows that the link was replaced by a file and its target left alone.
  EXPECT_FALSE(fs::is_symlink(dest));
  EXPECT_EQ(test::read_file(dest), thousand);
  EXPECT_EQ(test::read_file(outside), "keep");
  EXPECT_EQ(names_in(local_), std::vector<std::string>{"report.pdf"});

  // The destination's folder must be there; nothing is made on the way.
  const Json missing =
      reply("external_download",
            {{"dest", (local_ / "no/such.txt").string()}, {"conn", conn_}, {"path", "/big.bin"}});
  EXPECT_EQ(missing["ok"], false);
  // Only the beginning of the text is compared, the part that marks an input/output error.
  EXPECT_TRUE(missing["error"].get<std::string>().starts_with("ввод-вывод: ")) << missing;
}

// Every row but the last two is stopped by the organisation's policy, and the last two by the kind
// of the local file. The table ends with an empty policy, which the upload of the empty file
// afterwards relies on.
TEST_F(ExternalCommandsTest, UploadReadsOneRegularFileAndKeepsTheGates) {
  test::write_file(local_ / "setup.exe", "MZ");
  test::write_file(local_ / "notes.txt", "заметки");
  // Leads to a regular file that could be uploaded under its own name, so the refusal is owed to
  // the link alone.
  fs::create_symlink(local_ / "notes.txt", local_ / "link.txt");
  const Json by_name = {{"upload", {{"forbidden_extensions", {"exe"}}}}};
  const Json read_only = {{"conditional_access", {{"restricted", true}, {"mode", "read_only"}}}};
  const std::string forbidden =
      "Политика организации запрещает загружать файлы с таким расширением";
  struct Case {
    Json policy;
    Json params;
    std::string error;
  };
  // The first and third rows give no "conn" on purpose: if it were read first, the error would be
  // about the missing argument. In the second row "notes.txt" is allowed but "/a.EXE" is not,
  // although the policy lists "exe", so the case of the extension makes no difference.
  const std::vector<Case> cases = {
      // The local name is judged before the connection is read.
      {by_name, {{"local_path", (local_ / "setup.exe").string()}}, forbidden},
      // So is the name the file is stored under there.
      {by_name,
       {{"local_path", (local_ / "notes.txt").string()}, {"conn", conn_}, {"path", "/a.EXE"}},
       forbidden},
      {read_only,
       {{"local_path", (local_ / "notes.txt").string()}},
       "Режим «только просмотр»: отправка с устройства сейчас запрещена организацией"},
      {Json::object(),
       {{"local_path", (local_ / "link.txt").string()}, {"conn", conn_}, {"path", "/l.txt"}},
       (local_ / "link.txt").string() + " — не файл"},
      {Json::object(),
       {{"local_path", local_.string()}, {"conn", conn_}, {"path", "/l.txt"}},
       local_.string() + " — не файл"},
  };
  // Setting the policy on the server is not enough for the rows; the service is made to fetch it
  // before the command is sent.
  const auto apply = [&](const Json& policy) {
    server_->set_policy(policy);
    auto found = run(service_->runtime(storage_.key));
    ASSERT_TRUE(found);
    ASSERT_TRUE(run(service_->refresh_policy(*found)));
  };
  server_->clear_requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    // An ASSERT inside the lambda leaves only the lambda. This wrapper stops the test as well, so
    // a row is not judged under the previous row's policy.
    ASSERT_NO_FATAL_FAILURE(apply(c.policy));
    EXPECT_EQ(reply("external_upload", c.params), Json({{"ok", false}, {"error", c.error}}));
  }
  // The gates and the file check act before the transfer: no content was sent for any row.
  EXPECT_TRUE(server_->requests("PUT external/*/content").empty());

  // An empty file goes with a length of 0.
  test::write_file(local_ / "empty.txt", "");
  EXPECT_EQ(reply("external_upload", {{"local_path", (local_ / "empty.txt").string()},
                                      {"conn", conn_},
                                      {"path", "/empty.txt"}})["ok"],
            true);
  const auto sent = server_->requests("PUT external/*/content");
  ASSERT_EQ(sent.size(), 1u);
  // The length is announced even when it is zero, and the stored file below exists with empty
  // content.
  EXPECT_EQ(sent[0].header("Content-Length"), "0");
  EXPECT_EQ(server_->external_file(conn_, "/empty.txt"), "");
}

}  // namespace
}  // namespace sk::service::test
