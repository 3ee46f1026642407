/*
 * Each test gets its own fake server with users, and a client that finds the server through its
 * address and CA path. SetUp starts the server first because make reads both from it. Client tasks
 * run to completion on the fixture's runtime, and the request helpers then read the server's log
 * to show what was sent.
 */
#include "integration/fixture.h"
#include "models/login.h"
#include "models/token_request.h"

#include <nlohmann/json.hpp>

namespace sk::client::test {

void ServerTest::SetUp() {
  server_ = fake::FakeServer::start();
  sk::test::add_test_users(*server_);
  client_ = make(store_);
}

std::shared_ptr<ApiClient> ServerTest::make(std::shared_ptr<secrets::SecretStore> store,
                                            std::string account,
                                            transport::TransportConfig config) {
  // Roots and proxy are overwritten even when the caller sets them; the rest of its config is
  // kept.
  config.system_roots = server_->ca_path();
  config.proxy = transport::ProxyNone{};
  auto made = ApiClient::create(server_->url(), platform::Platform::linux, std::move(store),
                                std::move(account), std::move(config), runtime_.executors());
  // EXPECT, since ASSERT cannot be used in a function that returns a value; a failed create yields
  // null.
  EXPECT_TRUE(made) << made.error().human();
  return made ? *made : nullptr;
}

void ServerTest::sign_in() {
  const auto request =
      models::TokenRequest::for_password(kAlice, kAlicePassword, std::nullopt, "test device");
  auto outcome = run(client_->login_outcome(request));
  // ASSERT leaves only sign_in, so the calling test still runs on after a failure.
  ASSERT_TRUE(outcome) << outcome.error().human();
  ASSERT_TRUE(std::holds_alternative<models::TokenSet>(*outcome));
}

Result<nlohmann::json> ServerTest::get_me() {
  return run(client_->get_value(client_->url({"me"}).value(), true));
}

std::vector<std::string> ServerTest::grants() const {
  std::vector<std::string> out;
  // A body without grant_type adds an empty string, so positions still match the requests; a body
  // that is not JSON throws.
  for (const auto& r : server_->requests("POST auth/token"))
    out.push_back(nlohmann::json::parse(r.body).value("grant_type", ""));
  return out;
}

std::vector<std::string> ServerTest::exchanges() const {
  std::vector<std::string> out;
  for (const auto& r : server_->requests()) out.push_back(r.route + " " + std::to_string(r.status));
  return out;
}

}  // namespace sk::client::test
