#pragma once

// Control commands as a client meets them: over "control.sock" of a running service signed in as
// alice to the fake server over TLS, each reply read as the line the socket sends back, each
// request checked as the fake server logged it.

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/ipc.h"
#include "service/support/raw_peer.h"
#include "service/support/service_fixture.h"

namespace sk::service::test {

// One request as it reached the server.
struct Wire {
  std::string method;
  std::string path;               // raw, under /api/client/v1/
  std::string query;              // raw, without "?"
  nlohmann::json body = nullptr;  // the JSON body; null when there was none

  friend bool operator==(const Wire&, const Wire&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const Wire& w) {
  return out << w.method << " " << w.path << "?" << w.query << " " << w.body.dump();
}

class SocketCommandsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    storage_ = server_storage();
    store_sign_in(storage_, kAlice, kAlicePassword);
    ASSERT_TRUE(start_with_storage(storage_));
    serving_ = runtime_.start(client::test::Runtime::keep(ipc::serve(service_), served_));
    ASSERT_TRUE(eventually([&] { return RawPeer(ipc::control_socket(dirs_.root)).connected(); }));
    // The storage's upkeep reads the profile, the policy and the server at start and again in
    // its self-check before its report; what comes later is the commands'.
    ASSERT_TRUE(eventually([&] { return !server_->diagnostics().empty(); }));
    root_ = server_->root_of(server_->personal_storage(kAlice));
  }

  void TearDown() override {
    ServiceTest::TearDown();
    if (serving_.valid()) {
      ASSERT_EQ(serving_.wait_for(sk::test::kHangLimit), std::future_status::ready);
    }
  }

  // The reply line of one request, as JSON.
  nlohmann::json reply(const std::string& cmd, nlohmann::json params = nlohmann::json::object()) {
    params["cmd"] = cmd;
    RawPeer peer(ipc::control_socket(dirs_.root));
    EXPECT_TRUE(peer.send(params.dump() + "\n"));
    const auto line = peer.line();
    EXPECT_TRUE(line) << cmd;
    return line ? nlohmann::json::parse(*line) : nlohmann::json();
  }

  // The requests of the routes that start with one of the prefixes ("GET external" …), in order;
  // the storage's own tasks stay out of it.
  std::vector<Wire> wire(const std::vector<std::string>& prefixes) const {
    std::vector<Wire> out;
    for (const auto& r : server_->requests()) {
      bool ours = false;
      // An empty prefix stands for requests that matched no route.
      for (const auto& p : prefixes)
        ours = ours || (p.empty() ? r.route.empty() : r.route.starts_with(p));
      if (!ours) continue;
      Wire w{r.method, r.path, r.query, nullptr};
      const bool json_body = r.header("Content-Type").value_or("").starts_with("application/json");
      if (json_body && !r.body.empty()) w.body = nlohmann::json::parse(r.body);
      out.push_back(std::move(w));
    }
    return out;
  }

  std::string api(const std::string& path) const { return "/api/client/v1/" + path; }

  settings::StorageConfig storage_;
  std::string root_;
  std::future<void> serving_;
  std::optional<Result<Ok>> served_;
};

}  // namespace sk::service::test
