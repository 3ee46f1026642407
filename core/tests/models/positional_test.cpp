// The positional form across records: an optional place may be left off the end of the array,
// but not when a required place still follows it.
#include <string>

#include <gtest/gtest.h>

#include "models/favorites.h"
#include "models/login.h"
#include "models/meta.h"
#include "models/response.h"

namespace sk::models {
namespace {

// The record written back in its declared form, or the decode error.
template <class T>
std::string read_back(std::string_view input) {
  auto r = json::from_json<T>(input);
  return r ? json::to_json(*r) : r.error().text();
}

TEST(PositionalForm, OptionalPlacesAtTheEnd) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string_view input;
    std::string_view result;
  };
  const Case cases[] = {
      {read_back<LoginMethod>, R"(["sso"])",
       R"({"kind":"sso","id":null,"title":null,"sources":[],"for":[]})"},
      {read_back<LoginMethod>, R"(["sso","n1"])",
       R"({"kind":"sso","id":"n1","title":null,"sources":[],"for":[]})"},
      {read_back<LoginMethod>, R"(["sso",null,"T",["web"]])",
       R"({"kind":"sso","id":null,"title":"T","sources":["web"],"for":[]})"},
      {read_back<LoginMethod>, "[]",
       "invalid length 0, expected struct LoginMethod with 5 elements at line 1 column 2"},
      {read_back<LoginMethods>, R"({"methods":[["sso"]]})",
       R"({"browser":null,"device_code":null,"authorize_url":null,"tenant_required":null,)"
       R"("password":null,"device_code_for":[],"methods":[{"kind":"sso","id":null,"title":null,)"
       R"("sources":[],"for":[]}]})"},
      {read_back<Response>, "[true]", R"({"ok":true})"},
      {read_back<Response>, R"([false,null,"m"])", R"({"ok":false,"error":"m"})"},
      {read_back<Response>, "[]",
       "invalid length 0, expected struct Response with 5 elements at line 1 column 2"},
      {read_back<Meta>, R"(["u"])", R"({"url":"u","etag":null})"},
      {read_back<Meta>, "[]",
       "invalid length 0, expected struct Meta with 2 elements at line 1 column 2"},
      // A required place follows: the optional ones before it must be given, null if need be.
      {read_back<DeviceCodeResponse>, R"(["D","U","V"])",
       "invalid length 3, expected struct DeviceCodeResponse with 6 elements at line 1 column 13"},
      {read_back<favorites::Entry>, R"(["i","n","e",null,null])",
       "invalid length 5, expected struct Entry with 8 elements at line 1 column 23"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.result) << c.input;
}

}  // namespace
}  // namespace sk::models
