// `sk-core ls` of a folder of 10,000 entries as a user meets it: the command line a process of
// its own asking the running service (`sk-core serve`, a process of its own) over its control
// socket, the service reading the folder's pages from the fake server (in this process, over
// loopback TLS) and answering "list_children", the command line printing the listing; against
// one curl process fetching the same pages (the requests the service made, as the server
// recorded them) with the same token over one connection. Limit: 1.2 times curl. The service
// keeps its sign-in in the keyring: run this under scripts/with-keyring.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "process.h"
#include "ratio.h"
#include "service_process.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kCore = SK_CORE_BIN;
const int kEntries = sk::bench::short_run() ? 300 : 10000;
constexpr const char* kFolder = "Большая";

void seed(sk::fake::FakeServer& server) {
  const auto root = server.root_of(server.personal_storage("alice"));
  const auto folder = server.make_folder(root, kFolder);
  for (int i = 0; i < kEntries; ++i)
    server.put_file(folder, fmt::format("Отчёт {:05}.txt", i), "x");
}

struct Setup {
  Setup() {
    failure = service.failure;
    if (failure) return;
    const auto remotes = service.command({{"cmd", "list_remote"}});
    if (sk::bench::ServiceProcess::ok(remotes))
      for (const auto& place : (*remotes)["result"])
        if (place.value("kind", "") == "personal") path = place.value("title", "");
    if (path.empty()) {
      failure = "no personal place listed";
      return;
    }
    path += std::string("/") + kFolder;
    // The pages the service asks for, recorded once: curl asks for the same.
    service.server->clear_requests();
    if (auto wrong = ours(*this)) {
      failure = *wrong;
      return;
    }
    std::ofstream config(service.dir / "curl.conf");
    config << "silent\nshow-error\nfail\n"
           << "cacert = \"" << service.server->ca_path().string() << "\"\n"
           << "header = \"Authorization: Bearer "
           << service.server->issue_tokens("alice").access_token << "\"\n";
    const std::string origin = service.server->url();
    for (const auto& request : service.server->requests()) {
      // The listing's requests only: the service's own background work runs meanwhile.
      const bool listing =
          request.path.ends_with("/children") || request.path.ends_with("/storages");
      if (request.method != "GET" || !listing) continue;
      config << "url = \"" << origin << request.target << "\"\n";
      config << "output = /dev/null\n";
      ++pages;
    }
  }

  // Our side: the command line's listing, every entry printed.
  static std::optional<std::string> ours(Setup& s) {
    const std::string listed = sk::bench::output_of({kCore, "ls", s.path});
    std::size_t lines = 0;
    for (char c : listed) lines += c == '\n';
    if (lines < static_cast<std::size_t>(kEntries))
      return "sk-core ls printed " + std::to_string(lines) + " lines";
    return std::nullopt;
  }
  static std::optional<std::string> curl(Setup& s) {
    if (sk::bench::run_program({"curl", "-K", (s.service.dir / "curl.conf").string()}) != 0)
      return "curl failed";
    return std::nullopt;
  }

  sk::bench::ServiceProcess service{"sk-ls-", kCore, {}, seed};
  std::string path;
  int pages = 0;
  std::optional<std::string> failure;
};

Setup& setup() {
  static Setup s;
  return s;
}

using Way = std::optional<std::string> (*)(Setup&);
constexpr std::array<Way, 2> kWays = {Setup::ours, Setup::curl};
int rounds() {
  return sk::bench::short_run() ? 2 : 10;
}

const sk::bench::Turns& times() {
  static const sk::bench::Turns measured = [] {
    auto& s = setup();
    if (s.failure)
      return sk::bench::Turns{std::vector<std::vector<double>>(kWays.size()), s.failure};
    std::printf("%d requests of the service, fetched by curl the same\n", s.pages);
    return sk::bench::take_turns(kWays.size(), rounds(),
                                 [&](std::size_t way) { return kWays[way](s); });
  }();
  return measured;
}

template <std::size_t kWay>
void timed(benchmark::State& state) {
  const auto& t = times();
  sk::bench::replay(state, t.seconds[kWay], t.failure);
}

std::string run_name(const char* name) {
  return std::string(name) + "/iterations:" + std::to_string(rounds()) + "/manual_time";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("sk_core_ls", timed<0>)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(rounds())
      ->UseManualTime();
  benchmark::RegisterBenchmark("curl_pages", timed<1>)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(rounds())
      ->UseManualTime();
  return sk::bench::run_with_ratios(argc, argv,
                                    {{run_name("sk_core_ls"), run_name("curl_pages"), 1.2}});
}
