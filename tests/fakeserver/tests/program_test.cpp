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

}  // namespace
}  // namespace sk::fake::test
