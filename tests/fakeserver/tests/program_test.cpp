// sk-fakeserver as a program: the demo seed, what it prints, a clean stop on
// SIGTERM, and the control lines read from its standard input.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "curl.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the server
// inherits the test's environment.
extern char** environ;

namespace sk::fake::test {
namespace {

// Runs the built program and uses only what it prints to reach it and sign in, as a person
// starting it by hand would.
TEST(FakeServerProgram, DemoSeedPrintsWhereAndHowToSignInAndStopsOnSigterm) {
  const sk::test::TempDir temp("skfake-program");
  const std::filesystem::path dir = temp / "server";
  std::vector<std::string> args = {SK_FAKESERVER_BIN, "--seed", "demo", "--dir", dir.string()};
  // posix_spawn takes an array of char pointers ended by a null. They point into the strings of
  // args, which must stay unchanged until the program has been spawned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, and the read end, which only
  // the test uses, is closed in the child.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The test must give up its own write end, otherwise read would not report the end of output
  // when the program dies early.
  close(out[1]);

  // Read "key: value" lines until "ready".
  std::map<std::string, std::string> printed;
  // One read can bring part of a line or several lines, so whatever follows the last newline stays
  // here for the next read.
  std::string buffer;
  bool ready = false;
  while (!ready) {
    pollfd pfd{out[0], POLLIN, 0};
    ASSERT_GT(poll(&pfd, 1, 30000), 0) << "no output from sk-fakeserver";
    char chunk[4096];
    const ssize_t n = read(out[0], chunk, sizeof chunk);
    ASSERT_GT(n, 0) << "sk-fakeserver ended early";
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (line == "ready") ready = true;
      // The line is split at the first colon followed by a space, so the "://" in a printed
      // address stays in the value. The line "ready" has no such colon and adds no entry.
      if (const auto colon = line.find(": "); colon != std::string::npos) {
        printed[line.substr(0, colon)] = line.substr(colon + 2);
      }
    }
  }
  EXPECT_EQ(printed["ca"], (dir / "ca.pem").string());
  EXPECT_TRUE(std::filesystem::exists(printed["ca"]));

  const nlohmann::json grant = {{"grant_type", "password"},
                                {"client_id", "igcwai-jvx"},
                                {"login", printed["login"]},
                                {"password", printed["password"]}};
  // curl sends a POST when it is given data, so no method is named. The printed address has to end
  // in a slash for the route to be appended directly.
  const Answer tokens = fetch({"--cacert", printed["ca"], "-H", "Content-Type: application/json",
                               "--data-binary", grant.dump(), printed["api"] + "auth/token"});
  ASSERT_EQ(tokens.status, 200) << tokens.body << tokens.err;
  const Answer storages =
      fetch({"--cacert", printed["ca"], "-H",
             "Authorization: Bearer " + tokens.json()["access_token"].get<std::string>(),
             printed["api"] + "storages"});
  ASSERT_EQ(storages.status, 200);
  std::vector<std::string> kinds;
  const nlohmann::json listed = storages.json();
  for (const auto& s : listed["items"]) kinds.push_back(s["kind"]);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "personal"), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "team"), kinds.end());

  // The default action of SIGTERM would end the program by signal and make WIFEXITED false. A
  // normal exit with status 0 therefore shows that it caught the signal and shut down by itself.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Closed only after the program has ended, because a write to a pipe without a reader would
  // raise SIGPIPE in it.
  close(out[0]);
}

// sk-fakeserver --control with its standard input and output on pipes.
class ControlledServer {
 public:
  // A failure leaves pid_ at -1 instead of throwing, so a test has to ask started() before it uses
  // the server.
  ControlledServer() {
    std::vector<std::string> args = {SK_FAKESERVER_BIN, "--seed", "demo", "--plain", "--control"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // If the child kept this copy of the write end of its own input, it would never see the end of
    // input after close_input().
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // The program is stopped and waited for even when a test fails halfway, so no process is left
  // behind. The check on pid_ matters: after exit_status() has collected the process it is -1, and
  // kill with -1 would signal every process the user may signal.
  ~ControlledServer() {
    close_input();
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The next line it prints; none when it prints nothing within 30 s or ends.
  std::optional<std::string> line() {
    // Lines already buffered are handed out before the pipe is read again. The 30 seconds apply to
    // each wait, not to the whole call, and text without a final newline is dropped when the
    // output ends.
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string first = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return first;
      }
      pollfd pfd{out_, POLLIN, 0};
      if (poll(&pfd, 1, 30000) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Sends one line and takes the next printed line as its answer. The two stay in step only if the
  // startup output was read before, which sign_in() does by reading up to "ready". A short write
  // gives none.
  std::optional<std::string> control(const std::string& text) {
    const std::string sent = text + "\n";
    if (write(in_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) return {};
    return line();
  }
  void close_input() {
    if (in_ >= 0) close(in_);
    // Forgetting the descriptor lets the destructor call this again without closing a number that
    // has since been given to something else.
    in_ = -1;
  }
  // Its exit status once it has ended on its own; none when it is still running after 30 s.
  std::optional<int> exit_status() {
    // 3000 turns of 10 ms make the 30 seconds. WNOHANG lets waitpid return 0 at once while the
    // program still runs.
    for (int i = 0; i < 3000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The process has been collected and its id may be reused, so the destructor must not
        // signal it.
        pid_ = -1;
        // An end by signal is reported as -1, which keeps it apart from a clean exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10000);
    }
    return std::nullopt;
  }
  bool started() const { return pid_ > 0; }

  // Its address (from what it prints before "ready") and the demo user's bearer header; none
  // when it prints no address or refuses the user.
  struct Session {
    std::string api;
    std::string bearer;
  };
  // Uses up the startup output, so it is called once, before the first control line. The loop also
  // ends when line() gives none, and a missing address then shows as an empty entry.
  std::optional<Session> sign_in() {
    std::map<std::string, std::string> printed;
    for (auto next = line(); next && *next != "ready"; next = line()) {
      if (const auto colon = next->find(": "); colon != std::string::npos)
        printed[next->substr(0, colon)] = next->substr(colon + 2);
    }
    if (printed["api"].empty()) return std::nullopt;
    const nlohmann::json grant = {{"grant_type", "password"},
                                  {"client_id", "igcwai-jvx"},
                                  {"login", printed["login"]},
                                  {"password", printed["password"]}};
    // The constructor starts the program with --plain, so no CA file is passed to curl here.
    const Answer tokens = fetch({"-H", "Content-Type: application/json", "--data-binary",
                                 grant.dump(), printed["api"] + "auth/token"});
    if (tokens.status != 200) return std::nullopt;
    return Session{printed["api"],
                   "Authorization: Bearer " + tokens.json()["access_token"].get<std::string>()};
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

// Sends accepted and refused control lines first, then reads the routes to see which of them took
// effect.
TEST(FakeServerProgram, ControlLinesSetTheSharingPoliciesAndFailRoutes) {
  ControlledServer server;
  ASSERT_TRUE(server.started());
  const auto session = server.sign_in();
  ASSERT_TRUE(session);
  const std::string& api = session->api;
  const std::string& bearer = session->bearer;
  const auto get = [&](const std::string& path) { return fetch({"-H", bearer, api + path}); };

  // The lines are sent in this order over one connection to the program. The line with the unknown
  // key also holds a valid link_policy, to show that a line is applied as a whole or not at all.
  const struct {
    std::string line, answer;
  } controls[] = {
      {R"({"link_policy": {"requires_approval": true, "allowed_days": null}})", "ok"},
      {R"({"share_policy": {"roles": ["viewer", "manager"]}})", "ok"},
      {R"({"fail": {"route": "GET shares/outgoing", "status": 503, "code": "down", "times": 2}})",
       "ok"},
      {R"({"approve_link": "lnk-none"})", "error: no link lnk-none"},
      {R"({"fail": {"route": "GET link-policy"}})", "error: fail needs route and status"},
      {R"({"link_policy": {"allowed": false}, "bogus": 1})", "error: unknown control bogus"},
      {R"({"share_policy": []})", "error: share_policy is not an object"},
      {"[]", "error: not a JSON object"},
  };
  for (const auto& c : controls) EXPECT_EQ(server.control(c.line), c.answer) << c.line;

  // A refused line changed nothing, not even its valid part.
  const nlohmann::json links = get("link-policy").json();
  EXPECT_EQ(links["requires_approval"], true);
  // Still true although the refused line asked for false.
  EXPECT_EQ(links["allowed"], true);
  // The null in the first control line shows up as a missing key, not as a null value.
  EXPECT_FALSE(links.contains("allowed_days"));
  EXPECT_EQ(get("share-policy").json()["roles"], nlohmann::json({"viewer", "manager"}));
  // The failure was set for two requests, so the first two are answered 503 and the third gets
  // through.
  EXPECT_EQ(get("shares/outgoing").status, 503);
  const Answer again = get("shares/outgoing");
  EXPECT_EQ(again.status, 503);
  EXPECT_EQ(again.json()["error"]["code"], "down");
  EXPECT_EQ(get("shares/outgoing").status, 200);

  // The end of its input stops it.
  server.close_input();
  // A program still running after the wait gives none, which differs from 0 and fails the check
  // too.
  EXPECT_EQ(server.exit_status(), 0);
}

// Ids refused for bulk requests fail in them while the others go on.
TEST(FakeServerProgram, ControlLinesRefuseIdsInBulkRequests) {
  ControlledServer server;
  ASSERT_TRUE(server.started());
  const auto session = server.sign_in();
  ASSERT_TRUE(session);
  const std::string& api = session->api;
  const std::string& bearer = session->bearer;
  const Answer storages = fetch({"-H", bearer, api + "storages"});
  ASSERT_EQ(storages.status, 200) << storages.body << storages.err;
  std::string root;
  const nlohmann::json listed = storages.json();
  for (const auto& st : listed["items"])
    if (st["kind"] == "personal") root = st["root_id"];
  const nlohmann::json children = fetch({"-H", bearer, api + "nodes/" + root + "/children"}).json();
  std::vector<std::string> ids;
  for (const auto& n : children["items"]) ids.push_back(n["id"]);
  // One id is to be refused and another to go through, so the demo user's root needs at least two
  // children.
  ASSERT_GE(ids.size(), 2u);

  // Both malformed lists are answered with an error, and the valid line after them shows that the
  // program keeps reading.
  EXPECT_EQ(server.control(R"({"bulk_refuse": "x"})"), "error: bulk_refuse is not a list");
  EXPECT_EQ(server.control(R"({"bulk_refuse": [1]})"), "error: bulk_refuse holds a non-text id");
  EXPECT_EQ(server.control(nlohmann::json({{"bulk_refuse", {ids[0]}}}).dump()), "ok");
  const nlohmann::json bulk = {{"op", "trash"}, {"ids", {ids[0], ids[1]}}};
  const Answer trashed = fetch({"-H", bearer, "-H", "Content-Type: application/json",
                                "--data-binary", bulk.dump(), api + "nodes/bulk"});
  // The request as a whole is answered 200 although one id fails. The failure appears only in the
  // counts and in that id's own result.
  ASSERT_EQ(trashed.status, 200) << trashed.body;
  EXPECT_EQ(trashed.json()["ok"], 1);
  EXPECT_EQ(trashed.json()["failed"], 1);
  // Results follow the order of the ids sent, so the refused id comes first. Its error is the text
  // "403", not a number.
  EXPECT_EQ(
      trashed.json()["results"][0],
      nlohmann::json(
          {{"id", ids[0]}, {"ok", false}, {"error", "403"}, {"message", "Недостаточно прав"}}));

  // The end of the input stops the server.
  server.close_input();
  EXPECT_EQ(server.exit_status(), 0);
}

}  // namespace
}  // namespace sk::fake::test
