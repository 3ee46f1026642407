#pragma once

// A signed-in core as the extension meets it: the fake server with the user "alice", a home of
// the test's own with the shared container, and `sk-core serve` as a process of its own with a
// storage added and signed in. Its secrets go to the keyring: the tests run under
// scripts/with-keyring.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "scripted_core.h"
#include "skfake/fake_server.h"

namespace skfp::test {

class CoreProcess {
 public:
  CoreProcess();
  ~CoreProcess();

  // One command over the control socket; the whole reply, none when there was none.
  std::optional<nlohmann::json> control(const nlohmann::json& request) const;
  // Ends the service at once, as a crash would.
  void kill();

  std::unique_ptr<sk::fake::FakeServer> server;
  std::string root;                    // the personal storage's root folder
  std::string storage;                 // the personal storage
  std::optional<std::string> failure;  // what did not come up
  const TestHome& home() const { return home_; }
  std::filesystem::path staging() const { return home_.container() / "tmp"; }

 private:
  TestHome home_;
  std::filesystem::path control_;
  pid_t pid_ = -1;
};

}  // namespace skfp::test
