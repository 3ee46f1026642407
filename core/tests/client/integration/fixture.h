#pragma once

// The fake server over TLS with its own CA, two users (one with a second factor) and a client of
// it on a memory secret store.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/api_client.h"
#include "skfake/fake_server.h"
#include "support/runtime.h"
#include "support/test_users.h"

namespace sk::client::test {

using sk::test::kAlice;
using sk::test::kAlicePassword;
using sk::test::kBob;
using sk::test::kBobCode;
using sk::test::kBobPassword;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // A client of the fake server that trusts its CA, on the given secret store.
  std::shared_ptr<ApiClient> make(std::shared_ptr<secrets::SecretStore> store,
                                  std::string account = "tokens:test",
                                  transport::TransportConfig config = {});
  template <class T>
  T run(Task<T> task) {
    return runtime_.run(std::move(task));
  }
  // Signs alice in with her password.
  void sign_in();
  Result<nlohmann::json> get_me();
  // The grant_type of every token request the server saw, in order.
  std::vector<std::string> grants() const;
  // "METHOD route status" of every request the server saw, in order.
  std::vector<std::string> exchanges() const;

  Runtime runtime_;
  std::unique_ptr<fake::FakeServer> server_;
  std::shared_ptr<secrets::SecretStore> store_ = secrets::MemorySecretStore::create();
  std::shared_ptr<ApiClient> client_;
};

}  // namespace sk::client::test
