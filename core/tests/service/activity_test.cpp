#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "service/support/service_fixture.h"

namespace sk::service::test {
namespace {

using ActivityTest = ServiceTest;

Task<void> record_many(std::shared_ptr<Service> service, int count) {
  for (int i = 1; i <= count; ++i) {
    auto recording = service->record_activity("sync", std::to_string(i));
    co_await std::move(recording);
  }
}

TEST_F(ActivityTest, KeepsTheNewestHundredAndReadsNewestFirst) {
  ASSERT_TRUE(start());
  EXPECT_EQ(run(service_->activity(50)), nlohmann::json::array());

  runtime_.start(record_many(service_, 30)).get();
  auto thirty = run(service_->activity(50));
  ASSERT_EQ(thirty.size(), 30u);
  EXPECT_EQ(thirty.front()["text"], "30");
  EXPECT_EQ(thirty.back()["text"], "1");

  runtime_.start(record_many(service_, 71)).get();  // 101 in all: the first one has gone
  {
    auto guard = run(service_->activity_lock.lock());
    ASSERT_EQ(service_->activity_journal.size(), 100u);
    EXPECT_EQ(service_->activity_journal.front().text, "2");
  }
  auto newest = run(service_->activity(50));
  ASSERT_EQ(newest.size(), 50u);
  EXPECT_EQ(newest.front()["text"], "71");
  EXPECT_EQ(newest.back()["text"], "22");
  EXPECT_EQ(run(service_->activity(200)).size(), 100u);

  // Each entry is exactly {"at","kind","text"}, the time in UTC with a numeric offset and as many
  // fraction digits as it needs; the journal's times never go backwards.
  const std::regex at(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  std::string later;
  for (const auto& entry : newest) {
    EXPECT_EQ(entry.size(), 3u);
    EXPECT_EQ(entry["kind"], "sync");
    const std::string when = entry["at"];
    EXPECT_TRUE(std::regex_match(when, at)) << when;
    if (!later.empty()) {
      EXPECT_LE(when.substr(0, 19), later.substr(0, 19));
    }
    later = when;
  }
}

}  // namespace
}  // namespace sk::service::test
