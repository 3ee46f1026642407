// Server information: the unauthenticated request, its tenant query and the strict reading of
// the answer.

#include <nlohmann/json.hpp>

#include "integration/fixture.h"
#include "models/server_info.h"

namespace sk::client::test {
namespace {

using fake::Step;

constexpr std::string_view kContractError = "ответ сервера не соответствует контракту: ";

class ServerInfoTest : public ServerTest {
 protected:
  Result<models::ServerInfo> answer_with(std::string body) {
    server_->script("GET server-info", {Step::raw(200, std::move(body), "application/json")});
    return run(client_->server_info(std::nullopt));
  }
};

TEST_F(ServerInfoTest, AsksWithoutTokenAndWithTheTenantOnlyWhenGiven) {
  // Works before any sign-in.
  auto info = run(client_->server_info(std::nullopt));
  ASSERT_TRUE(info) << info.error().human();
  EXPECT_EQ(info->product, models::kServerProduct);
  ASSERT_TRUE(info->branding);
  EXPECT_EQ(info->branding->icon_url, server_->url() + "/static/icon.png");
  ASSERT_TRUE(info->tls);
  EXPECT_EQ(info->tls->tofu_allowed, false);

  sign_in();
  ASSERT_TRUE(run(client_->set_device_id("dev-1")));
  ASSERT_TRUE(run(client_->server_info("acme.example")));
  const auto logged = server_->requests("GET server-info");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].target, "/api/client/v1/server-info");
  EXPECT_EQ(logged[1].path, "/api/client/v1/server-info");
  EXPECT_EQ(logged[1].query, "tenant=acme.example");
  for (const auto& r : logged) {
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
    EXPECT_EQ(r.header("x-sk-device"), std::nullopt);
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(ServerInfoTest, ReadableAnswers) {
  auto minimal = answer_with(R"({"product":"Skerry","server_version":"7.1"})");
  ASSERT_TRUE(minimal) << minimal.error().human();
  models::ServerInfo expected;
  expected.product = "Skerry";
  expected.server_version = "7.1";
  EXPECT_EQ(*minimal, expected);

  // Another product reads; refusing it is the caller's business. Unknown keys are skipped,
  // null optional parts are absent, mcp is kept as it came.
  auto other = answer_with(
      R"({"tls":null,"product":"Other","extra":{"a":[1,{"b":null}]},"server_version":"1",)"
      R"("mcp":{"url":"/mcp","tools":[1,2]},"api_versions":["v1"],"branding":null} )");
  ASSERT_TRUE(other) << other.error().human();
  EXPECT_EQ(other->product, "Other");
  EXPECT_EQ(other->tls, std::nullopt);
  EXPECT_EQ(other->branding, std::nullopt);
  EXPECT_EQ(other->api_versions, std::vector<std::string>{"v1"});
  EXPECT_EQ(other->mcp, nlohmann::json::parse(R"({"url":"/mcp","tools":[1,2]})"));
}

TEST_F(ServerInfoTest, UnreadableAnswersAreContractErrorsWithThePosition) {
  const char* bodies[] = {
      R"({"product":"Skerry","server_version":"1","api_versions":null})",
      R"({"product":"Skerry","server_version":"1","tenants":null})",
      R"({"product":"Skerry","server_version":"1","login":null})",
      R"({"product":"Skerry","product":"Skerry","server_version":"1"})",
      R"({"product":"Skerry"})",
      R"({"product":1,"server_version":"1"})",
      R"({"product":"Skerry","server_version":"1"} x)",
      "<html></html>",
  };
  for (const char* body : bodies) {
    auto info = answer_with(body);
    ASSERT_FALSE(info) << body;
    EXPECT_EQ(info.error().kind(), ErrorKind::contract) << body;
    EXPECT_TRUE(info.error().display().starts_with(kContractError)) << info.error().display();
    EXPECT_NE(info.error().display().find(" at line 1 column "), std::string::npos)
        << info.error().display();
  }
  auto missing = answer_with(R"({"product":"Skerry"})");
  EXPECT_NE(missing.error().text().find("server_version"), std::string::npos)
      << missing.error().text();
}

TEST_F(ServerInfoTest, ErrorStatusComesWithTheServersErrorBody) {
  server_->script("GET server-info", {Step::error(404, "tenant_unknown", "Нет такой организации")});
  auto info = run(client_->server_info("nowhere"));
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().is_server_code("tenant_unknown"));
  EXPECT_EQ(info.error().status(), 404);
}

}  // namespace
}  // namespace sk::client::test
