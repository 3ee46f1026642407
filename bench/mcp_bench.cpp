// The agent server as an agent meets it: `sk-core mcp` as a process, each request a line on its
// standard input and each reply a line on its standard output.
// (a) "skerry_read" of a 1 MiB text file against `sk-core get` of the same file, both started the
//     same way: a process each round, as a script that reads one file starts either. The agent
//     server is started, initialised, asked "skerry_read" and ended by the end of its input; `get`
//     is started with its arguments. Both resolve the path through the running service, which
//     downloads the file to a local path; the agent server then reads the file back, deletes it
//     and sends the text as JSON, which `get` does not: those steps are left in its time. A round
//     ends when the process has exited; checking the text against the file is outside the time on
//     both sides.
// (b) A "tools/list" round trip through an agent server started once and kept running against the
//     same round trip through the MCP SDK's own server on its stdio transport (bench/
//     mcp_baseline.mjs under node, beside the SDK that the peer tests install), also a process
//     started once, listing the agent server's own nine tools with the same schemas: the same
//     bytes. At most 1.5 times the SDK's time.
// Both against `sk-core serve` as a process of its own and the in-process fake server over TLS.
// The service keeps its sign-in in the keyring: the suite runs this under scripts/with-keyring.
// The SDK is installed by the peer tests' fixture (`ctest --preset ci -R peers.mcp.npm_ci`).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "instance/settings.h"
#include "process.h"
#include "ratio.h"
#include "service_process.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kMiB = 1024 * 1024;
constexpr const char* kCore = SK_CORE_BIN;
constexpr const char* kNode = SK_NODE_BIN;
constexpr const char* kSdkServer = SK_MCP_BASELINE;
constexpr const char* kRemote = "Мой диск/big.txt";
const int kReadRounds = sk::bench::short_run() ? 3 : 30;
const int kListRounds = sk::bench::short_run() ? 20 : 2000;
constexpr std::string_view kInitialize =
    R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"bench_mcp","version":"1"}}})";

// Exactly 1 MiB of UTF-8 text, the largest file "skerry_read" takes.
std::string text_of_one_mib() {
  std::string text;
  for (int line = 0;; ++line) {
    const auto next = fmt::format("Строка {} отчёта за квартал: выручка, расходы, итог.\n", line);
    if (text.size() + next.size() > kMiB) break;
    text += next;
  }
  text.resize(kMiB, '.');
  return text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Setup {
  Setup() {
    ::signal(SIGPIPE, SIG_IGN);
    failure = service.failure;
    if (failure) return;
    content = text_of_one_mib();
    auto& server = *service.server;
    server.put_file(server.root_of(server.personal_storage("alice")), "big.txt", content);
    out = service.dir / "out";
    fs::create_directories(out);

    agent_child = sk::bench::start_with_output({kCore, "mcp"}, true);
    if (agent_child.pid < 0) {
      failure = "sk-core mcp did not start";
      return;
    }
    agent = std::make_unique<sk::bench::LineChannel>(agent_child.in, agent_child.out);
    const auto hello = agent->round_trip(kInitialize);
    if (!hello || Json::parse(*hello)["result"]["serverInfo"]["name"] != "skerry") {
      failure = "sk-core mcp did not answer initialize";
      return;
    }
    failure = start_sdk_server();
  }

  ~Setup() {
    // The end of its input ends either server.
    agent.reset();
    if (agent_child.pid > 0) ::waitpid(agent_child.pid, nullptr, 0);
    sdk.reset();
    if (sdk_child.pid > 0) ::waitpid(sdk_child.pid, nullptr, 0);
  }

  // The SDK's server, given the agent server's own tools; a failure when it does not answer.
  std::optional<std::string> start_sdk_server() {
    if (!*kNode || !fs::exists(kSdkServer))
      return "no MCP SDK server: node and npm are needed, and the peer tests' npm ci";
    if (!fs::exists(fs::path(kSdkServer).parent_path() / "node_modules/@modelcontextprotocol/sdk"))
      return "the MCP SDK is not installed: run ctest --preset ci -R peers.mcp.npm_ci";
    const auto listed = ask(*agent, "tools/list");
    if (!listed) return "sk-core mcp did not list its tools";
    tools = Json::parse(*listed)["result"]["tools"];
    const fs::path file = service.dir / "tools.json";
    std::ofstream(file, std::ios::binary) << tools.dump();
    sdk_child = sk::bench::start_with_output({kNode, kSdkServer, file.string()}, true);
    if (sdk_child.pid < 0) return "node did not start";
    sdk = std::make_unique<sk::bench::LineChannel>(sdk_child.in, sdk_child.out);
    const auto hello = sdk->round_trip(kInitialize);
    if (!hello || !Json::parse(*hello).contains("result"))
      return "the MCP SDK's server did not answer initialize";
    return std::nullopt;
  }

  // One request to a server; the reply line as it came.
  std::optional<std::string> ask(sk::bench::LineChannel& to, std::string_view method) {
    const Json request{
        {"jsonrpc", "2.0"}, {"id", ++id}, {"method", method}, {"params", Json::object()}};
    return to.round_trip(request.dump());
  }

  // Agent access switched on.
  sk::bench::ServiceProcess service{
      "sk-mb-", kCore, [](sk::settings::Settings& settings) { settings.mcp_enabled = true; }};
  fs::path out;
  std::string content;
  sk::bench::Child agent_child;
  std::unique_ptr<sk::bench::LineChannel> agent;
  sk::bench::Child sdk_child;
  std::unique_ptr<sk::bench::LineChannel> sdk;
  Json tools;  // the agent server's, which the SDK's server lists too
  int id = 0;
  std::optional<std::string> failure;
};

Setup& setup() {
  static Setup s;
  return s;
}

// One round of a way: its seconds, or what failed. The time covers `run`; `check` comes after.
struct Way {
  std::function<std::optional<std::string>(Setup&)> run;
  std::function<std::optional<std::string>(Setup&)> check;
};

std::optional<std::string> reply;  // the agent server's last reply, checked after the time

// An agent server of its own for one "skerry_read": started, initialised, asked, and ended by the
// end of its input; its exit is waited for.
std::optional<std::string> read_with_new_agent() {
  const auto child = sk::bench::start_with_output({kCore, "mcp"}, true);
  if (child.pid < 0) return "sk-core mcp did not start";
  {
    sk::bench::LineChannel agent(child.in, child.out);
    const Json call{{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "tools/call"},
                    {"params", {{"name", "skerry_read"}, {"arguments", {{"path", kRemote}}}}}};
    reply = agent.round_trip(kInitialize) ? agent.round_trip(call.dump()) : std::nullopt;
  }
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  if (!reply) return "sk-core mcp did not answer";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "sk-core mcp did not end cleanly";
  return std::nullopt;
}

const std::array<Way, 4> kWays = {
    // 0: skerry_read through an agent server started for it.
    Way{[](Setup&) { return read_with_new_agent(); },
        [](Setup& s) -> std::optional<std::string> {
          const auto result = Json::parse(*reply)["result"];
          if (result.contains("isError") || result["content"][0]["text"] != s.content)
            return "skerry_read: " + reply->substr(0, 300);
          return std::nullopt;
        }},
    // 1: sk-core get as a process of its own.
    Way{[](Setup& s) -> std::optional<std::string> {
          if (sk::bench::output_of({kCore, "get", kRemote, (s.out / "big.txt").string()}).empty())
            return "sk-core get failed";
          return std::nullopt;
        },
        [](Setup& s) -> std::optional<std::string> {
          const bool same = read_file(s.out / "big.txt") == s.content;
          fs::remove(s.out / "big.txt");
          if (!same) return "sk-core get wrote other bytes";
          return std::nullopt;
        }},
    // 2: tools/list through the running agent server.
    Way{[](Setup& s) -> std::optional<std::string> {
          reply = s.ask(*s.agent, "tools/list");
          if (!reply) return "sk-core mcp did not answer";
          return std::nullopt;
        },
        [](Setup&) -> std::optional<std::string> {
          if (Json::parse(*reply)["result"]["tools"].size() != 9)
            return "tools/list: " + reply->substr(0, 300);
          return std::nullopt;
        }},
    // 3: tools/list through the MCP SDK's server.
    Way{[](Setup& s) -> std::optional<std::string> {
          reply = s.ask(*s.sdk, "tools/list");
          if (!reply) return "the MCP SDK's server did not answer";
          return std::nullopt;
        },
        [](Setup& s) -> std::optional<std::string> {
          if (Json::parse(*reply)["result"]["tools"] != s.tools)
            return "the SDK's tools/list: " + reply->substr(0, 300);
          return std::nullopt;
        }},
};

struct Times {
  std::array<std::vector<double>, kWays.size()> seconds;
  std::optional<std::string> failure;
};

// The two ways of a pair take turns within a round, the other one first each round, so that the
// changing load of a shared machine weighs on both alike.
void measure(Setup& s, Times& t, std::size_t first, int rounds) {
  for (int round = 0; round < rounds && !t.failure; ++round) {
    for (std::size_t turn = 0; turn < 2 && !t.failure; ++turn) {
      const std::size_t way = first + (turn + static_cast<std::size_t>(round)) % 2;
      const auto start = Clock::now();
      t.failure = kWays[way].run(s);
      const std::chrono::duration<double> took = Clock::now() - start;
      if (!t.failure) t.failure = kWays[way].check(s);
      t.seconds[way].push_back(took.count());
    }
  }
}

const Times& times() {
  static const Times measured = [] {
    auto& s = setup();
    Times t;
    t.failure = s.failure;
    measure(s, t, 0, kReadRounds);
    measure(s, t, 2, kListRounds);
    return t;
  }();
  return measured;
}

template <std::size_t kWay>
void timed(benchmark::State& state) {
  const Times& t = times();
  sk::bench::replay(state, t.seconds[kWay], t.failure);
}

std::string run_name(const char* name, int rounds) {
  return fmt::format("{}/iterations:{}/manual_time", name, rounds);
}

}  // namespace

int main(int argc, char** argv) {
  const std::array<const char*, kWays.size()> names = {"skerry_read", "sk_core_get", "tools_list",
                                                       "sdk_tools_list"};
  const std::array<void (*)(benchmark::State&), kWays.size()> functions = {timed<0>, timed<1>,
                                                                           timed<2>, timed<3>};
  for (std::size_t way = 0; way < kWays.size(); ++way) {
    const int rounds = way < 2 ? kReadRounds : kListRounds;
    benchmark::RegisterBenchmark(names[way], functions[way])
        ->Unit(way < 2 ? benchmark::kMillisecond : benchmark::kMicrosecond)
        ->Iterations(rounds)
        ->UseManualTime();
  }
  return sk::bench::run_with_ratios(
      argc, argv,
      {{run_name(names[0], kReadRounds), run_name(names[1], kReadRounds), 2.0},
       {run_name(names[2], kListRounds), run_name(names[3], kListRounds), 1.5}});
}
