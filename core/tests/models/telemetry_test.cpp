/*
 * Follows telemetry events through their forms: a journal line read into a `TelemetryEvent`, the
 * event written back as a line, and several events gathered into a batch body. The server's answer
 * to a batch is then decoded as `EventsAccepted`. The two written forms order their keys
 * differently, so each is compared as exact text. The answer may omit its members, but it refuses
 * null for its counters and its list.
 */
#include "models/telemetry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sk::models {
namespace {

// Holds the three required members without braces, in the order the writer uses. It serves both as
// input and as the start of an expected line, so reordering it would break the write test.
constexpr std::string_view kHead =
    R"("event_id":"0b6c1a52-3f0e-4d7a-9a57-1f1b2c3d4e5f","ts":"2024-05-01T10:00:00.000Z","type":"offline_open")";

// The same values as `kHead`, built in memory; the two must be changed together or the comparisons
// between them fail.
TelemetryEvent opened() {
  TelemetryEvent e;
  e.event_id = "0b6c1a52-3f0e-4d7a-9a57-1f1b2c3d4e5f";
  e.ts = "2024-05-01T10:00:00.000Z";
  e.type = "offline_open";
  return e;
}

// Returns "ok" for a line that reads, so an unexpected success shows up as a mismatch with the
// expected message.
std::string line_error(std::string_view line) {
  auto r = json::from_json<TelemetryEvent>(line);
  return r ? std::string("ok") : r.error().message;
}

TEST(TelemetryEvent, JournalLinesRead) {
  auto e = json::from_json<TelemetryEvent>("{" + std::string(kHead) + R"(,"bytes":null})");
  ASSERT_TRUE(e) << e.error().text();
  // The null byte count must read as absent for this to equal `opened()`, which never sets it.
  EXPECT_EQ(*e, opened());

  e = json::from_json<TelemetryEvent>(R"(["i","t","print"])");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->type, "print");
  EXPECT_FALSE(e->node_id);
  EXPECT_FALSE(e->window_s);

  // In the array form the place decides the member, so the three nulls hold the places of
  // `node_id`, `name` and `bytes`, and "open_in" lands in the seventh place, `target`.
  e = json::from_json<TelemetryEvent>(R"(["i","t","export",null,null,null,"open_in",2,60])");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->target, "open_in");
  EXPECT_EQ(e->count, 2u);
  EXPECT_EQ(e->window_s, 60u);
}

TEST(TelemetryEvent, UnreadableLines) {
  struct Case {
    std::string_view line;
    std::string_view message;
  };
  // One line holds exactly one event, so a second object after the first is refused. Two elements
  // leave the required `type` unfilled, and ten are one more than the record's nine places.
  const Case cases[] = {
      {R"({"event_id":"i","type":"print"})", "missing field `ts`"},
      {R"({"event_id":"i","ts":"t","type":"print"} {"event_id":"j"})", "trailing characters"},
      {R"({"event_id":"i","ts":"t","type":"print")", "EOF while parsing an object"},
      {R"({"event_id":"i","ts":1,"type":"print"})", "invalid type: integer `1`, expected a string"},
      {R"({"event_id":"i","ts":"t","type":"print","count":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"(["i","t"])", "invalid length 2, expected struct TelemetryEvent with 9 elements"},
      {R"(["i","t","print",null,null,null,null,null,null,null])", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_error(c.line), c.message) << c.line;
}

TEST(TelemetryEvent, JournalLineAndBatchKeyOrders) {
  TelemetryEvent e = opened();
  e.node_id = "n1";
  e.name = "Отчёт \"Q1\".docx";
  e.bytes = 1024;
  const std::string line = json::to_json(e);
  // The journal line keeps the declared order and omits members that are not set. The batch body
  // below omits them too but sorts its keys, which puts `bytes` ahead of `event_id`.
  EXPECT_EQ(line, "{" + std::string(kHead) +
                      R"(,"node_id":"n1","name":"Отчёт \"Q1\".docx","bytes":1024})");
  EXPECT_EQ(*json::from_json<TelemetryEvent>(line), e);

  TelemetryEvent sync;
  sync.event_id = "e2";
  sync.ts = "2024-05-01T10:00:01.000Z";
  sync.type = "sync_add";
  sync.count = 3;
  sync.window_s = 60;
  const std::vector<TelemetryEvent> events{e, sync};
  EXPECT_EQ(json::dump(event_batch_body(events)),
            R"({"events":[{"bytes":1024,"event_id":"0b6c1a52-3f0e-4d7a-9a57-1f1b2c3d4e5f",)"
            R"("name":"Отчёт \"Q1\".docx","node_id":"n1","ts":"2024-05-01T10:00:00.000Z",)"
            R"("type":"offline_open"},{"count":3,"event_id":"e2","ts":"2024-05-01T10:00:01.000Z",)"
            R"("type":"sync_add","window_s":60}]})");
  // An empty batch still carries the `events` key, with an empty list.
  EXPECT_EQ(json::dump(event_batch_body({})), R"({"events":[]})");
}

TEST(EventsAccepted, AnswersAndRefusals) {
  auto a = json::from_json<EventsAccepted>("{}");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, EventsAccepted{});
  EXPECT_EQ(*json::from_json<EventsAccepted>("[]"), EventsAccepted{});

  a = json::from_json<EventsAccepted>(
      R"({"accepted":3,"duplicates":1,"rejected":[{"reason":"too old"},[4,"e4"],{"index":null}]})");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->accepted, 3u);
  EXPECT_EQ(a->duplicates, 1u);
  // Entries may mix objects and arrays: `[4,"e4"]` fills the index and event id and leaves the
  // reason off, while a null index reads the same as an empty object.
  EXPECT_EQ(a->rejected,
            (std::vector<EventRejected>{
                {std::nullopt, std::nullopt, "too old"}, {4, "e4", std::nullopt}, {}}));
  EXPECT_EQ(json::from_json<EventsAccepted>("[2,0]")->accepted, 2u);

  struct Case {
    std::string_view body;
    std::string_view message;
  };
  // Unlike `index` in a rejected entry, the counters may be left out but not given as null. One
  // malformed entry in `rejected` fails the whole answer.
  const Case cases[] = {
      {R"({"rejected":null})", "invalid type: null, expected a sequence"},
      {R"({"accepted":null})", "invalid type: null, expected u64"},
      {R"({"duplicates":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"rejected":["bad"]})", "invalid type: string \"bad\", expected struct EventRejected"},
      {R"({"rejected":[[1,"e","r",null]]})", "trailing characters"},
      {"[0,0,[],0]", "trailing characters"},
      {R"({"accepted":1,"accepted":2})", "duplicate field `accepted`"},
  };
  for (const auto& c : cases) {
    auto r = json::from_json<EventsAccepted>(c.body);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.message) << c.body;
  }
}

}  // namespace
}  // namespace sk::models
