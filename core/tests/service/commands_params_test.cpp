#include "service/commands.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace sk::service {
namespace {

// A request whose parameters are the JSON object `params`, read as the control line reads them.
ipc::Request params_request(std::string_view params) {
  auto parsed = json::parse_any(params);
  EXPECT_TRUE(parsed) << params;
  ipc::Request request = ipc::Request::make("any");
  if (parsed) request.params = std::move(*parsed);
  return request;
}

struct TextCase {
  std::string params;
  std::optional<std::string> value;  // none: the error
};

TEST(CommandParams, NeedTakesOnlyANonEmptyText) {
  const std::vector<TextCase> cases = {
      {R"({"node_id":"n1"})", "n1"}, {R"({"node_id":" "})", " "}, {R"({"node_id":""})", {}},
      {R"({"node_id":7})", {}},      {R"({"node_id":null})", {}}, {R"({"other":"n1"})", {}},
  };
  for (const auto& c : cases) {
    const auto got = need(params_request(c.params), "node_id");
    if (c.value) {
      ASSERT_TRUE(got) << c.params;
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got) << c.params;
      EXPECT_EQ(got.error().human(), "нужен node_id");
    }
  }
}

TEST(CommandParams, RequiredAcceptsTheEmptyTextAndNamesItsOwnError) {
  const std::vector<TextCase> cases = {
      {R"({"name":"a"})", "a"},  {R"({"name":""})", ""},    {R"({"name":1})", {}}, {R"({})", {}},
      {R"({"name":["a"]})", {}}, {R"({"name":false})", {}},
  };
  for (const auto& c : cases) {
    const auto got = required(params_request(c.params), "name", "нужно name");
    if (c.value) {
      ASSERT_TRUE(got) << c.params;
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got) << c.params;
      EXPECT_EQ(got.error().human(), "нужно name");
      // An argument error: the reply carries its text and no code.
      EXPECT_EQ(got.error().kind(), ErrorKind::message);
    }
  }
}

TEST(CommandParams, U64ReadsOnlyUnsignedIntegers) {
  const struct {
    std::string params;
    std::uint64_t value;
  } cases[] = {
      {R"({"down_kbs":100})", 100},
      {R"({"down_kbs":0})", 0},
      {R"({"down_kbs":18446744073709551615})", std::numeric_limits<std::uint64_t>::max()},
      {R"({"down_kbs":-5})", 0},
      {R"({"down_kbs":1.5})", 0},
      {R"({"down_kbs":1.0})", 0},
      {R"({"down_kbs":"100"})", 0},
      {R"({"down_kbs":true})", 0},
      {R"({"down_kbs":null})", 0},
      {R"({})", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(param_u64(params_request(c.params).params, "down_kbs"), c.value) << c.params;
  // Values built in the core rather than read from a line: a signed integer counts too.
  nlohmann::json built = {{"down_kbs", 42}, {"up_kbs", -1}};
  EXPECT_EQ(param_u64(built, "down_kbs"), 42u);
  EXPECT_EQ(param_u64(built, "up_kbs"), 0u);
  EXPECT_EQ(param_u64(nlohmann::json::array(), "down_kbs"), 0u);
}

TEST(CommandParams, StrListKeepsTheTextsOfAnArray) {
  const struct {
    std::string params;
    std::vector<std::string> value;
  } cases[] = {
      {R"({"patterns":["*.bak",3,"node_modules",null,["x"]]})", {"*.bak", "node_modules"}},
      {R"({"patterns":[]})", {}},
      {R"({"patterns":"*.bak"})", {}},
      {R"({"patterns":{"a":"b"}})", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(str_list(params_request(c.params), "patterns"), c.value) << c.params;
}

TEST(CommandParams, PickCopiesThePresentKeysUnchanged) {
  const auto request =
      params_request(R"({"to":["a@b"],"message":null,"mode":{"x":1},"other":"dropped"})");
  EXPECT_EQ(pick(request, {"to", "message", "mode", "absent"}),
            nlohmann::json({{"to", {"a@b"}}, {"message", nullptr}, {"mode", {{"x", 1}}}}));
  EXPECT_EQ(pick(request, {"absent"}), nlohmann::json::object());
  EXPECT_EQ(pick(params_request("{}"), {"to"}), nlohmann::json::object());
}

TEST(CommandParams, OfferIdIsANumberWhenItSpellsOneElseTheTextAsWritten) {
  const struct {
    std::string params;
    std::optional<std::string> value;  // the JSON sent on; none: left out
  } cases[] = {
      {R"({"offer_id":" 42 "})", "42"},
      {R"({"offer_id":"+7"})", "7"},
      {"{\"offer_id\":\"\\u00a042\\u2003\"}", "42"},  // any Unicode white space is trimmed
      {R"({"offer_id":"18446744073709551615"})", "18446744073709551615"},
      // Any other text names an offer the server judges: passed on as written.
      {R"({"offer_id":"18446744073709551616"})", R"("18446744073709551616")"},
      {R"({"offer_id":"-1"})", R"("-1")"},
      {R"({"offer_id":"+"})", R"("+")"},
      {R"({"offer_id":"42a"})", R"("42a")"},
      {R"({"offer_id":" a1 "})", R"(" a1 ")"},
      {R"({"offer_id":"4 2"})", R"("4 2")"},
      {R"({"offer_id":""})", {}},
      {R"({"offer_id":" \t"})", {}},
      {R"({"offer_id":null})", "null"},
      {R"({"offer_id":-2})", "-2"},
      {R"({"offer_id":3.5})", "3.5"},
      {R"({"offer_id":true})", {}},
      {R"({"offer_id":["1"]})", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    const auto got = offer_id(params_request(c.params));
    if (c.value) {
      ASSERT_TRUE(got) << c.params;
      EXPECT_EQ(json::dump(*got), *c.value) << c.params;
    } else {
      EXPECT_FALSE(got) << c.params << " gave " << json::dump(*got);
    }
  }
}

}  // namespace
}  // namespace sk::service
