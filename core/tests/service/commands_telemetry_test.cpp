// The usage-event commands through the service: telemetry_event's arguments and queue, the send
// it starts, telemetry_flush, and the send after a policy refresh.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/telemetry.h"
#include "service/support/service_fixture.h"

namespace sk::service::test {
namespace {

using Json = nlohmann::json;

std::vector<Json> journal_of(const instance::InstanceDirs& dirs) {
  std::vector<Json> out;
  std::ifstream in(dirs.root / telemetry::kFileName, std::ios::binary);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

class TelemetryCommandsTest : public SignedOutTest {
 protected:
  // Events straight into the service's journal.
  void record(int n) {
    for (int i = 0; i < n; ++i) {
      auto event = telemetry::Telemetry::event("print");
      ASSERT_TRUE(run(service_->telemetry->record(*event)));
    }
  }
  // A signed-in service whose first upkeep pass (with its send) is over.
  void start_signed_in() {
    storage_ = server_storage();
    store_sign_in(storage_, kAlice, kAlicePassword);
    rt_ = start_with_storage(storage_);
    ASSERT_TRUE(rt_);
    ASSERT_TRUE(eventually([&] { return !server_->requests("GET me").empty(); }));
  }
  std::uint64_t pending() { return run(service_->telemetry->pending()); }
};

TEST_F(TelemetryCommandsTest, EventArgumentsAndTheQueueWhileSignedOut) {
  ASSERT_NO_FATAL_FAILURE(start_signed_out());
  struct Case {
    Json params;
    std::string error;  // empty: queued
  };
  const std::vector<Case> cases = {
      {{{"type", "print"}}, ""},
      {{{"type", "teleport"}}, "неизвестный вид события: teleport"},
      {Json::object(), "неизвестный вид события: "},
      {{{"type", 5}}, "неизвестный вид события: "},
      {{{"type", "export"}}, "событие export: нужен target: share_sheet, save_outside или open_in"},
      {{{"type", "export"}, {"target", "desk"}},
       "событие export: нужен target: share_sheet, save_outside или open_in"},
      {{{"type", "export"},
        {"target", "open_in"},
        {"bytes", -1},
        {"name", "отчёт.pdf"},
        {"node_id", "n1"}},
       ""},
      {{{"type", "offline_open"}, {"bytes", 4096}, {"target", 7}}, ""},
      {{{"type", "sync_add"}}, "событие sync_add: нужны count от 1 и window_s от 1 до 86400"},
  };
  std::uint64_t queued = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto answer = call("telemetry_event", c.params);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().human();
      EXPECT_EQ(*answer, (Json{{"queued", ++queued}}));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().human(), c.error);
    }
  }
  const auto lines = journal_of(dirs_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["target"], "open_in");
  EXPECT_EQ(lines[1]["name"], "отчёт.pdf");
  EXPECT_EQ(lines[1]["node_id"], "n1");
  EXPECT_FALSE(lines[1].contains("bytes"));  // -1 is no size
  EXPECT_EQ(lines[2]["bytes"], 4096);
  EXPECT_FALSE(lines[2].contains("target"));  // not a text

  // Without a sign-in nothing is sent, and the events wait.
  EXPECT_FALSE(call("telemetry_flush"));
  EXPECT_TRUE(server_->requests("POST events").empty());
  EXPECT_EQ(pending(), 3u);
}

TEST_F(TelemetryCommandsTest, FlushNamesItsStorage) {
  ASSERT_TRUE(start());
  auto none = call("telemetry_flush");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().human(), "хранилищ нет: добавьте адрес сервера");
  auto unknown = call("telemetry_flush", {{"storage_key", "nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().human(), "хранилище nope не добавлено");
  // With no storage an event is only kept.
  EXPECT_EQ(*call("telemetry_event", {{"type", "print"}}), (Json{{"queued", 1}}));
}

TEST_F(TelemetryCommandsTest, SendsOnRequestAfterAnEventAndAfterAPolicyRefresh) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  const auto taken = [&] { return server_->telemetry().size(); };

  record(150);
  auto flushed = call("telemetry_flush", {{"storage_key", storage_.key}});
  ASSERT_TRUE(flushed) << flushed.error().human();
  EXPECT_EQ(*flushed, (Json{{"accepted", 150}, {"duplicates", 0}, {"rejected", 0}, {"left", 0}}));
  EXPECT_EQ(server_->requests("POST events").size(), 2u);
  EXPECT_EQ(pending(), 0u);

  server_->script("POST events", {fake::Step::error(404, "not_found")});
  record(3);
  EXPECT_EQ(*call("telemetry_flush"),
            (Json{{"accepted", 0}, {"duplicates", 0}, {"rejected", 0}, {"left", 3}}));
  EXPECT_EQ(pending(), 3u);

  // An event sends the journal at once, without the caller waiting for it.
  ASSERT_TRUE(call("telemetry_event", {{"type", "print"}}));
  EXPECT_TRUE(eventually([&] { return taken() == 154u; })) << taken();
  EXPECT_EQ(pending(), 0u);

  // Each policy refresh sends the queue; a refused send only waits for the next one.
  record(2);
  server_->script("POST events", {fake::Step::error(400, "invalid_request", "Нет")});
  EXPECT_TRUE(run(service_->refresh_policy(rt_)));
  EXPECT_EQ(pending(), 2u);
  EXPECT_TRUE(run(service_->refresh_policy(rt_)));
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(taken(), 156u);
}

}  // namespace
}  // namespace sk::service::test
