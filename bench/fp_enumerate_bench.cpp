// Listing a folder of 10,000 files in Finder: the extension's enumerator (store, bridge, the
// core's extension socket) against a client of the control socket that sends "list_children"
// and reads the reply with the same JSON reader. Both ask the same `sk-core serve`, a process of
// its own, over the same fake server; the extension may take at most 1.5 times as long.

#include <array>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "file_provider_enumerator.h"
#include "fp_system.h"
#include "ratio.h"
#include "service_process.h"
#include "sk_mac_bridge.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
const int kItems = sk::bench::short_run() ? 300 : 10000;
constexpr const char* kCore = SK_CORE_BIN;

struct Setup {
  Setup() {
    // Every later step needs the running service, so a failure there ends the setup with its text,
    // and times() then measures nothing.
    failure = service.failure;
    if (failure) return;
    auto& server = *service.server;
    const auto root = server.root_of(server.personal_storage("alice"));
    folder = server.make_folder(root, "Много");
    for (int i = 0; i < kItems; ++i)
      server.put_file(folder, "файл " + std::to_string(i) + ".txt", "x");
    store = std::make_shared<skfp::SkStore>("default");
    if (auto ready = store->ensure(); !ready) failure = skfp::failure_text(ready.error());
  }

  // The container is there before the service starts, as the desktop host makes it at launch.
  sk::bench::ServiceProcess service{
      "sk-fpb-", kCore, [](auto&) { fp::containerForSecurityApplicationGroup(skfp::kGroup); }};
  std::string folder;
  // Declared after the service, so this reference to the store is dropped before the service is
  // destroyed.
  std::shared_ptr<skfp::SkStore> store;
  std::optional<std::string> failure;
};

// Built on the first call, which comes from times(), and then shared by both ways and all rounds.
Setup& setup() {
  static Setup s;
  return s;
}

// Waits for the listing's end as the system would.
class Collector final : public fp::ItemObserver {
 public:
  // Adds up, since the items may arrive in several batches. The lock covers calls from a thread
  // other than the waiting one.
  void didEnumerateItems(std::vector<fp::ItemPtr> items) override {
    std::lock_guard lock(mu_);
    count_ += items.size();
  }
  // The next page is not asked for: a listing that stopped early would end here without an error
  // and then fail the count in wait().
  void finishEnumeratingUpToPage(std::optional<fp::Page>) override { done({}); }
  void finishEnumeratingWithError(fp::Error error) override { done(error.description); }

  // There is no time limit, so the enumerator has to end with one of the two finish calls. The
  // error is looked at before the count, because a failed listing would also come up short and
  // hide its cause.
  std::optional<std::string> wait(std::size_t expected) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_; });
    if (error_) return error_;
    if (count_ != expected) return "listed " + std::to_string(count_) + " items";
    return std::nullopt;
  }

 private:
  // The error and the flag change under one lock, so a woken waiter sees both.
  void done(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
    finished_ = true;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
  bool finished_ = false;
  std::optional<std::string> error_;
};

// The enumerator is new each round while the store is kept. Both locals live until wait() returns,
// so the listing may finish on another thread.
std::optional<std::string> extension(Setup& s) {
  skfp::FileProviderEnumerator enumerator(s.folder, s.store);
  auto observer = std::make_shared<Collector>();
  enumerator.enumerateItems(observer, {});
  return observer->wait(static_cast<std::size_t>(kItems));
}

// Parsing and the count check are part of the timed work, to match the items the extension has to
// build.
std::optional<std::string> control(Setup& s) {
  auto line = skfp::SkCoreBridge::exchange(s.service.socket,
                                           {{"cmd", "list_children"}, {"folder_id", s.folder}});
  if (!line) return skfp::failure_text(line.error());
  auto reply = sk::json::parse_any(*line);
  if (!reply) return reply.error().text();
  if ((*reply)["ok"] != true) return reply->dump();
  const auto& result = (*reply)["result"];
  if (!result.is_array() || result.size() != static_cast<std::size_t>(kItems))
    return "listed the wrong number of items";
  return std::nullopt;
}

using Way = std::optional<std::string> (*)(Setup&);
// The position here is the index into the measured seconds and the argument of timed(): 0 is the
// extension, 1 the control client.
constexpr std::array<Way, 2> kWays = {extension, control};
constexpr int kRounds = 5;

const sk::bench::Turns& times() {
  static const sk::bench::Turns measured = [] {
    auto& s = setup();
    // One empty list per way keeps t.seconds[kWay] a valid index when nothing was measured; the
    // failure travels with them.
    if (s.failure)
      return sk::bench::Turns{std::vector<std::vector<double>>(kWays.size()), s.failure};
    return sk::bench::take_turns(kWays.size(), kRounds,
                                 [&](std::size_t way) { return kWays[way](s); });
  }();
  return measured;
}

// Whichever benchmark runs first triggers the measuring of both ways in turns; the other only
// replays its recorded times.
template <std::size_t kWay>
void timed(benchmark::State& state) {
  const auto& t = times();
  if (!sk::bench::replay(state, t.seconds[kWay], t.failure)) return;
  // With 5 iterations of 10000 files this gives 50000 items, from which the library works out a
  // rate.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kItems);
}

BENCHMARK_TEMPLATE(timed, 0)
    ->Name("extension_enumerate")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kRounds)
    ->UseManualTime();
BENCHMARK_TEMPLATE(timed, 1)
    ->Name("control_list_children")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kRounds)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // The names must match what the library builds from the name, the iterations and the manual
  // time, so a change of kRounds has to be repeated here. With 40 ms for the control client, the
  // extension may take up to 60 ms.
  return sk::bench::run_with_ratios(argc, argv,
                                    {{"extension_enumerate/iterations:5/manual_time",
                                      "control_list_children/iterations:5/manual_time", 1.5}});
}
