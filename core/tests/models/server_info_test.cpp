/*
 * Checks how a server's self-description is decoded, from the two required members alone up to a
 * full object. Most cases splice extra members into one shared minimal object, so each input
 * differs only in the part under test. The refusals show which members accept null and which do
 * not, and the last test covers the written form of the branding record.
 */
#include "models/server_info.h"

#include <gtest/gtest.h>

#include "support/decode.h"

#include "base/json.h"

namespace sk::models {
namespace {

// The closing brace is left off on purpose: a caller either adds "}" or goes through `info_with`,
// and the text is not valid JSON until then.
constexpr std::string_view kMinimalInfo = R"({"product":"Skerry","server_version":"2.0")";

// Puts a comma between the head and the new members, so `members` must not be empty: `"tls":{}`
// gives `{"product":"Skerry","server_version":"2.0","tls":{}}`, while an empty string would leave
// a dangling comma.
std::string info_with(std::string_view members) {
  return std::string(kMinimalInfo) + "," + std::string(members) + "}";
}

TEST(ServerInfo, MinimalObjectAndArrayTakeTheAbsentValues) {
  auto info = json::from_json<ServerInfo>(std::string(kMinimalInfo) + "}");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->product, kServerProduct);
  EXPECT_EQ(info->server_version, "2.0");
  EXPECT_FALSE(info->mcp);
  EXPECT_TRUE(info->api_versions.empty());
  EXPECT_FALSE(info->min_app_version);
  EXPECT_TRUE(info->tenants.empty());
  EXPECT_EQ(info->login, LoginMethods{});
  EXPECT_FALSE(info->branding);
  EXPECT_FALSE(info->client_update);
  EXPECT_FALSE(info->tls);
  EXPECT_FALSE(info->contract_version);
  // Two places are enough in the array form, because the other nine are optional and may be left
  // off the end.
  EXPECT_EQ(*json::from_json<ServerInfo>(R"(["Skerry","2.0"])"), *info);
}

TEST(ServerInfo, ReadsEveryMember) {
  // `status` and `update_app` are not members of the record; they are skipped whatever their
  // shape, here a string and a nested array.
  auto info = json::from_json<ServerInfo>(info_with(
      R"("mcp":{"url":"/mcp","n":1.5},"api_versions":["v1"],"min_app_version":"0.1.90",)"
      R"("tenants":[{"host":"a.example","title":"А"},{}],"login":{"password":true},)"
      R"("branding":{"title":"T","color":"#fff"},"client_update":{"manifest_url":"https://u"},)"
      R"("tls":{},"contract_version":"3","status":"ok","update_app":[1,{"x":null}])"));
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(json::dump(*info->mcp), R"({"n":1.5,"url":"/mcp"})");
  // The empty object in the list still counts as a tenant, with both members at their defaults.
  EXPECT_EQ(info->tenants, (std::vector<Tenant>{{"a.example", "А"}, {}}));
  EXPECT_EQ(info->login.password, true);
  EXPECT_EQ(info->branding->color, "#fff");
  EXPECT_TRUE(info->client_update->public_key_ids.empty());
  // An empty `tls` object is present, unlike an absent or null one, and its flag falls back to
  // false.
  ASSERT_TRUE(info->tls);
  EXPECT_FALSE(info->tls->tofu_allowed);
  EXPECT_EQ(info->contract_version, "3");
}

TEST(ServerInfo, McpKeepsFalsyValuesAndNullIsNone) {
  // Presence must not be judged by the value's own truth: false, 0, an empty string and an empty
  // object are all kept as given.
  for (std::string_view value : {"false", "0", R"("")", "{}"}) {
    auto info = json::from_json<ServerInfo>(info_with("\"mcp\":" + std::string(value)));
    ASSERT_TRUE(info) << value;
    ASSERT_TRUE(info->mcp) << value;
    EXPECT_EQ(json::dump(*info->mcp), value);
  }
  EXPECT_FALSE(json::from_json<ServerInfo>(info_with(R"("mcp":null)"))->mcp);
  for (std::string_view member : {R"("branding":null)", R"("client_update":null)", R"("tls":null)"})
    EXPECT_EQ(test::decode_message<ServerInfo>(info_with(member)), "ok") << member;
}

TEST(ServerInfo, Errors) {
  struct Case {
    std::string input;
    std::string_view message;
  };
  // Lists and `login` may be absent but not null, unlike `branding`, `client_update` and `tls`
  // above. With both required members missing, `product` is the one reported. The last array has
  // 12 elements for 11 places, so the twelfth is refused as trailing.
  const Case cases[] = {
      {"{}", "missing field `product`"},
      {R"({"product":"Skerry"})", "missing field `server_version`"},
      {R"({"product":1,"server_version":"2"})", "invalid type: integer `1`, expected a string"},
      {info_with(R"("api_versions":null)"), "invalid type: null, expected a sequence"},
      {info_with(R"("api_versions":[1])"), "invalid type: integer `1`, expected a string"},
      {info_with(R"("tenants":null)"), "invalid type: null, expected a sequence"},
      {info_with(R"("tenants":[null])"), "invalid type: null, expected struct Tenant"},
      {info_with(R"("login":null)"), "invalid type: null, expected struct LoginMethods"},
      {info_with(R"("login":{"device_code_for":null})"), "invalid type: null, expected a sequence"},
      {info_with(R"("client_update":{"public_key_ids":null})"),
       "invalid type: null, expected a sequence"},
      {info_with(R"("tls":{"tofu_allowed":"yes"})"),
       "invalid type: string \"yes\", expected a boolean"},
      {R"(["Skerry"])", "invalid length 1, expected struct ServerInfo with 11 elements"},
      {R"(["Skerry","2",null,[],null,[],{},null,null,null,null,null])", "trailing characters"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::decode_message<ServerInfo>(c.input), c.message) << c.input;
}

TEST(Branding, WrittenFormLeavesOutOnlyTheShortTitle) {
  Branding b;
  b.icon_url = "https://x/icon.png";
  // An absent title, icon or colour is written as null, while an absent `short_title` drops its
  // key altogether.
  EXPECT_EQ(json::to_json(b), R"({"title":null,"icon_url":"https://x/icon.png","color":null})");
  b.short_title = "Кр";
  const std::string text = json::to_json(b);
  EXPECT_EQ(text,
            R"({"title":null,"short_title":"Кр","icon_url":"https://x/icon.png","color":null})");
  EXPECT_EQ(*json::from_json<Branding>(text), b);
  EXPECT_EQ(*json::from_json<Branding>("[]"), Branding{});
}

}  // namespace
}  // namespace sk::models
