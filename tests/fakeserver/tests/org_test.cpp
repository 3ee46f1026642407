// The organisation's routes as a client sees them on the wire: paging and refusals of the
// counterparty search.

#include <gtest/gtest.h>

#include "fixture.h"

namespace sk::fake::test {
namespace {

using nlohmann::json;

TEST_F(FakeServerTest, CounterpartiesPageByOffsetAndRefuseOneThatIsNotANumber) {
  for (const char* name : {"Альфа", "Бета", "Гамма"}) server_->add_counterparty(name, {"Иванов"});
  const Answer all = call("GET", "counterparties?q=&limit=2&offset=0");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.json()["items"].size(), 2u);
  EXPECT_EQ(all.json()["total"], 3);
  const Answer rest = call("GET", "counterparties?q=&limit=2&offset=2");
  ASSERT_EQ(rest.status, 200) << rest.body;
  EXPECT_EQ(rest.json()["items"].size(), 1u);

  for (const char* offset : {"abc", "-1", "", "1e3", "99999999999999999999"}) {
    const Answer refused = call("GET", std::string("counterparties?q=&offset=") + offset);
    EXPECT_EQ(refused.status, 400) << offset << " " << refused.body;
    EXPECT_EQ(refused.json()["error"]["code"], "invalid_request") << offset;
  }
}

}  // namespace
}  // namespace sk::fake::test
