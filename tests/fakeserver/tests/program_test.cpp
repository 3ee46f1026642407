// sk-fakeserver as a program: the demo seed, what it prints, and a clean stop
// on SIGTERM.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "curl.h"
#include "support/temp_dir.h"

extern char** environ;

namespace sk::fake::test {
namespace {

TEST(FakeServerProgram, DemoSeedPrintsWhereAndHowToSignInAndStopsOnSigterm) {
  const sk::test::TempDir temp("skfake-program");
  const std::filesystem::path dir = temp / "server";
  std::vector<std::string> args = {SK_FAKESERVER_BIN, "--seed", "demo", "--dir", dir.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  // Read "key: value" lines until "ready".
  std::map<std::string, std::string> printed;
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

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(out[0]);
}

// The program driven through its standard input: each control line answered, and ids refused
// for bulk requests failing in them while the others go on.
TEST(FakeServerProgram, ControlLinesRefuseIdsInBulkRequests) {
  const sk::test::TempDir temp("skfake-control");
  std::vector<std::string> args = {
      SK_FAKESERVER_BIN,         "--seed", "demo", "--plain", "--control", "--dir",
      (temp / "server").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], in[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(in), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(in[0]);

  std::string buffer;
  const auto next_line = [&]() -> std::string {
    for (;;) {
      if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return line;
      }
      pollfd pfd{out[0], POLLIN, 0};
      if (poll(&pfd, 1, 30000) <= 0) return "(no output)";
      char chunk[4096];
      const ssize_t n = read(out[0], chunk, sizeof chunk);
      if (n <= 0) return "(ended)";
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  };
  std::map<std::string, std::string> printed;
  for (std::string line = next_line(); line != "ready"; line = next_line()) {
    ASSERT_NE(line.front(), '(') << line;
    if (const auto colon = line.find(": "); colon != std::string::npos)
      printed[line.substr(0, colon)] = line.substr(colon + 2);
  }
  const auto control = [&](const std::string& line) {
    const std::string sent = line + "\n";
    EXPECT_EQ(write(in[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    return next_line();
  };

  const nlohmann::json grant = {{"grant_type", "password"},
                                {"client_id", "igcwai-jvx"},
                                {"login", printed["login"]},
                                {"password", printed["password"]}};
  const Answer tokens = fetch({"-H", "Content-Type: application/json", "--data-binary",
                               grant.dump(), printed["api"] + "auth/token"});
  ASSERT_EQ(tokens.status, 200) << tokens.body << tokens.err;
  const std::string bearer =
      "Authorization: Bearer " + tokens.json()["access_token"].get<std::string>();
  const Answer storages = fetch({"-H", bearer, printed["api"] + "storages"});
  ASSERT_EQ(storages.status, 200) << storages.body << storages.err;
  std::string root;
  const nlohmann::json listed = storages.json();
  for (const auto& st : listed["items"])
    if (st["kind"] == "personal") root = st["root_id"];
  const nlohmann::json children =
      fetch({"-H", bearer, printed["api"] + "nodes/" + root + "/children"}).json();
  std::vector<std::string> ids;
  for (const auto& n : children["items"]) ids.push_back(n["id"]);
  ASSERT_GE(ids.size(), 2u);

  EXPECT_EQ(control(R"({"bulk_refuse": "x"})"), "error: bulk_refuse is not a list");
  EXPECT_EQ(control(R"({"bulk_refuse": [1]})"), "error: bulk_refuse holds a non-text id");
  EXPECT_EQ(control(nlohmann::json({{"bulk_refuse", {ids[0]}}}).dump()), "ok");
  const nlohmann::json bulk = {{"op", "trash"}, {"ids", {ids[0], ids[1]}}};
  const Answer trashed = fetch({"-H", bearer, "-H", "Content-Type: application/json",
                                "--data-binary", bulk.dump(), printed["api"] + "nodes/bulk"});
  ASSERT_EQ(trashed.status, 200) << trashed.body;
  EXPECT_EQ(trashed.json()["ok"], 1);
  EXPECT_EQ(trashed.json()["failed"], 1);
  EXPECT_EQ(trashed.json()["results"][0],
            nlohmann::json({{"id", ids[0]}, {"ok", false}, {"error", "403"}}));

  // The end of the input stops the server.
  close(in[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  close(out[0]);
}

}  // namespace
}  // namespace sk::fake::test
