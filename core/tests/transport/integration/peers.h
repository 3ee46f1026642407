#pragma once

// Outside programs that tests talk through (proxies), started by argument vector on free ports.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sk::transport::test {

// A port on 127.0.0.1 that nothing listens on right now.
std::uint16_t free_port();

// A program running for the length of a test; stopped and collected when destroyed. Its standard
// output and error go to `output`.
class Peer {
 public:
  Peer(const std::vector<std::string>& argv, const std::filesystem::path& output);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool started() const { return pid_ > 0; }

  // Until something accepts connections on the port; false when the program ended first.
  bool wait_listening(std::uint16_t port);

 private:
  pid_t pid_ = -1;
};

}  // namespace sk::transport::test
