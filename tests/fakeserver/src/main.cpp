// sk-fakeserver: the fake company server as a program, for demos, manual runs
// and whole-process benchmarks. Runs until SIGINT or SIGTERM.

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "skfake/fake_server.h"

namespace {

constexpr std::string_view kUsage =
    "usage: sk-fakeserver [--seed demo|none] [--port N] [--dir PATH] [--plain] [--threads N]\n"
    "  --seed demo   start with the demo data set and print its credentials\n"
    "  --port N      listen on 127.0.0.1:N (default: any free port)\n"
    "  --dir PATH    keep the CA (ca.pem) and the contents there (default: a temp dir)\n"
    "  --plain       plain HTTP instead of HTTPS\n"
    "  --control     read test controls from standard input, one JSON object a line:\n"
    "                {\"policy\": {...}} sets the organisation's policy;\n"
    "                {\"link_policy\": {...}} and {\"share_policy\": {...}} merge into the\n"
    "                default sharing policies (a null removes a key);\n"
    "                {\"fail\": {\"route\": \"GET link-policy\", \"status\": 500, \"code\": "
    "\"...\",\n"
    "                \"message\": \"...\", \"times\": 1}} fails the route's next requests;\n"
    "                {\"approve_link\": \"ID\"} approves a pending public link;\n"
    "                {\"bulk_refuse\": [ids]} makes those ids fail in bulk requests;\n"
    "                {\"folder\": {\"login\": L, \"name\": N, \"entries\": E}} makes a folder N\n"
    "                of E entries (every tenth a folder) in the drive of user L and answers\n"
    "                \"ok\" and its id; other lines are answered \"ok\"; a failure is answered\n"
    "                \"error: ...\"; the end of the input stops the server\n";

// Takes decimal digits only: the check comes first because stoul would also accept leading spaces
// and a sign. The limit is inclusive, and out is written even when the number is above it, so
// callers use out only after true.
bool parse_number(std::string_view text, unsigned long max, unsigned long& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  out = std::stoul(std::string(text));
  return out <= max;
}

// Guards the server against the control thread once main has begun to stop it.
std::mutex control_mutex;
// Read and written under control_mutex and never reset: once it is true, read_controls leaves
// without touching the server.
bool stopping = false;

// A scripted failure: {"route", "status", "code", "message", "times"}; none when malformed.
std::optional<std::pair<std::string, std::vector<sk::fake::Step>>> failure_of(
    const nlohmann::json& spec) {
  const auto route = spec.find("route");
  const auto status = spec.find("status");
  // The type tests stand before the comparisons, so a status that is not an unsigned number is
  // refused before its range is looked at. Both 400 and 599 are accepted.
  if (route == spec.end() || !route->is_string() || status == spec.end() ||
      !status->is_number_unsigned() || *status < 400 || *status > 599) {
    return std::nullopt;
  }
  // The defaults are JSON values, so a field of the wrong type comes back as it is and is refused
  // below instead of throwing here.
  const auto times = spec.value("times", nlohmann::json(1));
  if (!times.is_number_unsigned() || times == 0 || times > 1000) return std::nullopt;
  const auto code = spec.value("code", nlohmann::json("scripted"));
  const auto message = spec.value("message", nlohmann::json(""));
  if (!code.is_string() || !message.is_string()) return std::nullopt;
  const auto step = sk::fake::Step::error(status->get<int>(), code.get<std::string>(),
                                          message.get<std::string>());
  // One equal step for each failure: "times": 3 gives a list of three. The cap of 1000 above
  // bounds the size of this list.
  return std::pair{route->get<std::string>(),
                   std::vector<sk::fake::Step>(times.get<std::size_t>(), step)};
}

// A big folder for the benchmarks of whole programs, made in one step rather than request by
// request.
std::string make_big_folder(sk::fake::FakeServer& server, const nlohmann::json& spec) {
  // Missing or mistyped fields are refused before anything is made. The folder goes directly under
  // the root of the user's personal storage.
  const auto login = spec.find("login");
  const auto name = spec.find("name");
  const auto entries = spec.find("entries");
  if (login == spec.end() || !login->is_string() || name == spec.end() || !name->is_string() ||
      entries == spec.end() || !entries->is_number_unsigned())
    return "error: folder wants login, name and entries";
  // An unknown login or a refused name arrives here as an exception and becomes an answer line.
  // Entries made before a failure stay in place.
  try {
    const auto root = server.root_of(server.personal_storage(login->get<std::string>()));
    const auto folder = server.make_folder(root, name->get<std::string>());
    const auto count = entries->get<std::uint64_t>();
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto number = std::to_string(i);
      // The last of every ten is a folder: with 25 entries, numbers 9 and 19 are folders and the
      // other 23 are files.
      if (i % 10 == 9)
        server.make_folder(folder, "папка " + number);
      else
        server.put_file(folder, "файл " + number + ".txt", "entry " + number);
    }
    return "ok " + folder;
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

std::string apply_control(sk::fake::FakeServer& server, const std::string& line) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object
  // either, so the one test below covers both cases.
  const auto control = nlohmann::json::parse(line, nullptr, false);
  if (!control.is_object()) return "error: not a JSON object";
  // Every key is checked before any takes effect, so a refused line changes nothing.
  std::vector<std::string> refused;
  for (const auto& [key, value] : control.items()) {
    if (key == "policy" || key == "link_policy" || key == "share_policy" || key == "folder") {
      if (!value.is_object()) return "error: " + key + " is not an object";
    } else if (key == "fail") {
      // Running failure_of here and dropping its result proves that the second call, further down,
      // has a value to dereference.
      if (!value.is_object() || !failure_of(value)) return "error: fail needs route and status";
    } else if (key == "approve_link") {
      if (!value.is_string()) return "error: approve_link is not a text";
    } else if (key == "bulk_refuse") {
      if (!value.is_array()) return "error: bulk_refuse is not a list";
      for (const auto& id : value) {
        if (!id.is_string()) return "error: bulk_refuse holds a non-text id";
        // The ids are gathered during the check and handed over only after the whole line has
        // passed.
        refused.push_back(id.get<std::string>());
      }
    } else {
      return "error: unknown control " + key;
    }
  }
  // Controls take effect in this fixed order, whatever their order in the line. The folder comes
  // last because its answer, with the new id, replaces the plain "ok". If a call throws, the
  // settings applied before it stay.
  try {
    if (control.contains("policy")) server.set_policy(control["policy"]);
    if (control.contains("link_policy")) server.set_link_policy(control["link_policy"]);
    if (control.contains("share_policy")) server.set_share_policy(control["share_policy"]);
    if (control.contains("fail")) {
      auto [route, steps] = *failure_of(control["fail"]);
      server.script(route, std::move(steps));
    }
    if (control.contains("approve_link"))
      server.approve_link(control["approve_link"].get<std::string>());
    if (control.contains("bulk_refuse")) server.refuse_in_bulk(std::move(refused));
    if (control.contains("folder")) return make_big_folder(server, control["folder"]);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
  return "ok";
}

// Test processes drive a server they started through its standard input; when they go away, the
// input ends and so does the server.
void read_controls(sk::fake::FakeServer& server) {
  std::string line;
  while (std::getline(std::cin, line)) {
    // Held for the whole command, so main cannot begin to stop the server halfway through one. The
    // flag is tested only after the lock is taken, because main may have set it while this thread
    // waited.
    std::lock_guard lock(control_mutex);
    if (stopping) return;
    // The flush matters: a driving process waits for this answer before it sends its next line.
    std::cout << apply_control(server, line) << std::endl;
  }
  ::kill(::getpid(), SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
  sk::fake::Options options;
  bool control = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option that wants a value but stands last matches none of its branches and ends as a bad
    // argument.
    const bool has_value = i + 1 < argc;
    // Filled by parse_number inside the conditions below. A value it refuses makes the condition
    // false, so "--port 70000" falls through to the final branch and ends the program with status
    // 2.
    unsigned long number = 0;
    if (arg == "--seed" && has_value) {
      const std::string_view seed = argv[++i];
      if (seed != "demo" && seed != "none") {
        std::cerr << "unknown seed: " << seed << '\n' << kUsage;
        return 2;
      }
      options.seed_demo = seed == "demo";
    } else if (arg == "--port" && has_value && parse_number(argv[i + 1], 65535, number)) {
      options.port = static_cast<std::uint16_t>(number);
      ++i;
    } else if (arg == "--threads" && has_value && parse_number(argv[i + 1], 64, number)) {
      options.threads = static_cast<unsigned>(number);
      ++i;
    } else if (arg == "--dir" && has_value) {
      options.dir = argv[++i];
    } else if (arg == "--plain") {
      options.tls = false;
    } else if (arg == "--control") {
      control = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "bad argument: " << arg << '\n' << kUsage;
      return 2;
    }
  }

  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit this mask from the one that creates them, so it must be set before the server
  // starts its own. A blocked signal stays pending, so a SIGTERM that read_controls sends early is
  // still there when sigwait is reached.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::unique_ptr<sk::fake::FakeServer> server;
  try {
    server = sk::fake::FakeServer::start(options);
  } catch (const std::exception& e) {
    std::cerr << "sk-fakeserver: " << e.what() << '\n';
    return 1;
  }
  std::cout << "url: " << server->url() << '\n' << "api: " << server->api_url() << '\n';
  if (options.tls) std::cout << "ca: " << server->ca_path().string() << '\n';
  if (options.seed_demo) {
    const auto creds = server->demo_credentials();
    std::cout << "login: " << creds.login << '\n'
              << "password: " << creds.password << '\n'
              << "second factor login: " << creds.second_factor_login << " / "
              << creds.second_factor_password << ", code " << creds.second_factor_code << '\n';
  }
  // Printed last and flushed, so a parent process can read up to this line and then has the
  // addresses and credentials.
  std::cout << "ready" << std::endl;
  // Started after "ready", so no control answer can mix with the lines above. The thread is
  // detached because it may sit in a blocking read that nothing here could interrupt for a join.
  if (control) std::thread(read_controls, std::ref(*server)).detach();

  int signal = 0;
  sigwait(&stop_signals, &signal);
  // Waits for a control in progress to finish, then keeps others out during the stop. Being
  // declared after server, the lock is released before the server is destroyed; a control thread
  // that wakes then sees stopping and returns.
  std::lock_guard lock(control_mutex);
  stopping = true;
  std::cout << "stopping on signal " << signal << std::endl;
  server->stop();
  return 0;
}
