// Requests and answers over real TLS to the fake server.

#include <nlohmann/json.hpp>

#include "fixture.h"

namespace sk::transport::test {
namespace {

using Exchange = TransportTest;

TEST_F(Exchange, GetAndPostWithBytes) {
  auto transport = make(config());
  auto me = runtime_.run([&]() -> Task<std::pair<int, std::string>> {
    auto answer = co_await transport->execute(get("me"));
    EXPECT_TRUE(answer) << answer.error().display();
    auto body = co_await answer->read_all();
    co_return std::pair{answer->status, body ? *body : body.error().display()};
  }());
  EXPECT_EQ(me.first, 200);
  EXPECT_EQ(nlohmann::json::parse(me.second).at("login"), "alice");

  const std::string root = server_->root_of(server_->personal_storage("alice"));
  HttpRequest post = get("nodes");
  post.method = "POST";
  post.headers.push_back({"Content-Type", "application/json"});
  post.body = nlohmann::json{{"parent_id", root}, {"name", "Отчёты"}}.dump();
  auto created = runtime_.run([&]() -> Task<std::pair<int, std::string>> {
    auto answer = co_await transport->execute(post);
    EXPECT_TRUE(answer) << answer.error().display();
    auto body = co_await answer->read_all();
    co_return std::pair{answer->status, body ? *body : body.error().display()};
  }());
  EXPECT_EQ(created.first, 201) << created.second;
  EXPECT_FALSE(server_->node_at(server_->personal_storage("alice"), "Отчёты").empty());
  const auto logged = server_->requests("POST nodes");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].header("Content-Type"), "application/json");
  EXPECT_EQ(logged[0].header("User-Agent"), "Skerry");
  EXPECT_EQ(logged[0].header("Expect"), std::nullopt);
}

}  // namespace
}  // namespace sk::transport::test
