#pragma once

// A stand-in for the core's end of the extension socket: each connection's request line goes to
// a handler, which answers on the descriptor as the case needs (a reply, nothing, a cut).

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace skfp::test {

class ScriptedCore {
 public:
  // The request as read (none when `read_first` is false or it was no JSON line).
  using Handler = std::function<void(int fd, const std::optional<nlohmann::json>& request)>;
  ScriptedCore(const std::filesystem::path& socket, Handler handler, bool read_first = true);
  ~ScriptedCore();
  ScriptedCore(const ScriptedCore&) = delete;
  ScriptedCore& operator=(const ScriptedCore&) = delete;

  bool listening() const { return fd_ >= 0; }
  std::vector<nlohmann::json> requests() const;
  int connections() const { return connections_.load(); }

  // Writes all of `bytes`; false when the other end is gone.
  static bool send_all(int fd, std::string_view bytes);
  // A reply object as one line.
  static void reply(int fd, const nlohmann::json& answer);

 private:
  void serve();
  std::filesystem::path path_;
  Handler handler_;
  bool read_first_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<nlohmann::json> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A home folder of a test's own (HOME points at it while it lives), so that the shared container
// lies below it.
class TestHome {
 public:
  // `length`: the home path's length in bytes, padded with a folder name; 0 for any length.
  explicit TestHome(std::size_t length = 0);
  ~TestHome();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path container() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path path_;
  std::optional<std::string> saved_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace skfp::test
