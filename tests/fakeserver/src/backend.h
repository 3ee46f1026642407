#pragma once

// Everything behind the network layer: the model under its lock, the routes,
// authorisation, fault scripts and the request log.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "http_types.h"
#include "model.h"
#include "router.h"
#include "skfake/fake_server.h"

namespace sk::fake {

struct BodyPlan {
  bool to_file = false;     // stream into a scratch file (file uploads)
  std::uint64_t limit = 0;  // largest body kept in memory
};

class Backend {
 public:
  explicit Backend(std::filesystem::path content_dir);

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  Model& model() { return model_; }  // only under lock()

  BodyPlan body_plan(const Request& req);
  std::filesystem::path scratch_file();

  struct Dispatch {
    std::optional<Step> step;
    std::size_t log_index = 0;
  };
  // Logs the request and takes the next scripted step of its route, if any.
  Dispatch begin(const Request& req);
  // The answer: the scripted one, or the route's (with the step's checksum fault).
  Response answer(const Request& req, const std::optional<Step>& step);
  void finish(std::size_t log_index, int status);

  std::uint64_t feed_seq();
  std::atomic<std::size_t> waiting{0};  // every held request
  std::atomic<std::size_t> gated{0};    // the gated answers among them

  void script(std::string_view route, std::vector<Step> steps);
  void clear_scripts();
  void fail_nth(std::uint64_t n, Step step, bool repeats);
  std::uint64_t counted();
  std::vector<LoggedRequest> requests(std::optional<std::string_view> route);
  void clear_requests();
  void on_request(std::function<void(const LoggedRequest&)> watcher);

 private:
  Dispatch dispatch(const Request& req);  // under the lock
  Response route(const Request& req);
  Response authorised(const Route& route, const Request& req);

  std::mutex mutex_;
  Model model_;
  Routes routes_;
  std::vector<std::pair<std::string, std::deque<Step>>> scripts_;
  std::uint64_t counted_ = 0;  // requests since the last fail_nth
  std::uint64_t fail_at_ = 0;  // 0: none
  Step nth_step_;
  bool nth_repeats_ = false;
  std::optional<std::string> failed_target_;  // "METHOD target" of the failed request, until the
                                              // next request has come
  std::vector<LoggedRequest> log_;
  std::size_t log_base_ = 0;  // index of log_[0]; cleared entries keep their numbers
  // Held shared while the watcher runs, so that a new one is set only once no call of the old
  // one is left.
  std::shared_mutex watcher_mu_;
  std::function<void(const LoggedRequest&)> watcher_;
};

}  // namespace sk::fake
