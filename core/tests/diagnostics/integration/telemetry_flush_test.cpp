// Sending the usage-event journal to the fake server over TLS: batches, the journal after each,
// the server's refusals and missing endpoint, and a sender killed while an answer is held.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/telemetry.h"
#include "integration/fixture.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/file_secret_store.h"
#include "support/temp_dir.h"

namespace sk::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::test::ChildProcess;
using Json = nlohmann::json;

// The journal is a file with one JSON event per line. The tests compare two views of it: the lines
// left in the file, and the event ids in the upload requests the fake server recorded. Together
// they show that a line leaves the file only after its batch was answered.
class TelemetryFlushTest : public client::test::ServerTest {
 protected:
  void SetUp() override {
    // The sign-in goes to a store that the child reads too.
    ServerTest::SetUp();
    fs::create_directories(dir_ / "store");
    // The client is replaced before sign_in, otherwise the tokens would land in the store of the
    // old one and the child would start signed out.
    client_ = make(std::make_shared<client::test::FileSecretStore>(dir_ / "store"));
    sign_in();
  }

  // A new object over the same file each time, so a test sees what is on disk and not what an
  // earlier object still remembers.
  Telemetry journal() { return Telemetry(path_, kDefaultCap, runtime_.pool.get_executor()); }

  // A fresh journal of `n` events; their lines in order.
  std::vector<std::string> fill(std::size_t n) {
    // Lines left by an earlier case would shift the batches.
    fs::remove(path_);
    auto j = journal();
    for (std::size_t i = 0; i < n; ++i) {
      auto e = Telemetry::event("print");
      e->name = "file-" + std::to_string(i);
      EXPECT_TRUE(run(j.record(*e)));
    }
    return lines();
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // A missing file gives an empty list, the same as an empty one.
    std::ifstream in(path_, std::ios::binary);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The event ids of each upload request, in order.
  std::vector<std::vector<std::string>> batches() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : server_->requests("POST events")) {
      // One entry per request even if it carries no events, so that the number of entries is the
      // number of requests.
      out.emplace_back();
      const Json body = Json::parse(r.body);
      for (const auto& e : body["events"]) out.back().push_back(e["event_id"]);
    }
    return out;
  }

  static std::string id_of(const std::string& line) { return Json::parse(line)["event_id"]; }
  static std::vector<std::string> tail(const std::vector<std::string>& v, std::size_t from) {
    // from may equal the size, which gives an empty list; the case where everything was taken uses
    // that.
    return {v.begin() + static_cast<std::ptrdiff_t>(from), v.end()};
  }

  sk::test::TempDir dir_{"sk-telemetry"};
  // The instance folder is not created here, so the journal has to make it on its first record.
  // Declared after dir_, from which it is initialised.
  fs::path path_ = dir_ / "instance" / "telemetry.jsonl";
};

TEST_F(TelemetryFlushTest, BatchesOfAHundredWithTheJournalRewrittenAfterEach) {
  struct Case {
    const char* name;
    std::vector<fake::Step> script;
    // Unset means the flush succeeds; empty text means it fails and the wording is not compared.
    std::optional<std::string> error;
    FlushSummary summary;
    std::size_t kept_from;  // the journal afterwards: the lines from this one on
    std::vector<std::size_t> sizes;
  };
  // The summaries read accepted, duplicates, rejected, left. 250 events go out as 100, 100 and 50.
  // A refusal in the third batch keeps the lines from 200 on. A missing endpoint (404 or 501) is
  // no error: the flush stops after that request and counts the rest as left, 250 or 250 - 100 =
  // 150. An answer that cannot be read keeps its batch, although the server may have taken it.
  const std::vector<Case> cases = {
      {"all taken", {}, std::nullopt, {250, 0, 0, 0}, 250, {100, 100, 50}},
      {"the third batch refused",
       {fake::Step::pass(), fake::Step::pass(), fake::Step::error(400, "invalid_request", "Нет")},
       "Нет",
       {},
       200,
       {100, 100, 50}},
      {"no endpoint at all",
       {fake::Step::error(404, "not_found")},
       std::nullopt,
       {0, 0, 0, 250},
       0,
       {100}},
      {"no endpoint after the first batch",
       {fake::Step::pass(), fake::Step::error(501, "not_implemented")},
       std::nullopt,
       {100, 0, 0, 150},
       100,
       {100, 100}},
      {"an answer that is no record",
       {fake::Step::pass(), fake::Step::raw(200, "[1,", "application/json")},
       "",
       {},
       100,
       {100, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = fill(250);
    server_->clear_requests();
    server_->clear_scripts();
    if (!c.script.empty()) server_->script("POST events", c.script);
    auto j = journal();
    auto flushed = run(j.flush(*client_));
    if (c.error) {
      ASSERT_FALSE(flushed);
      if (!c.error->empty()) {
        EXPECT_EQ(flushed.error().human(), *c.error);
      }
    } else {
      ASSERT_TRUE(flushed) << flushed.error().human();
      EXPECT_EQ(flushed->accepted, c.summary.accepted);
      EXPECT_EQ(flushed->duplicates, c.summary.duplicates);
      EXPECT_EQ(flushed->rejected, c.summary.rejected);
      EXPECT_EQ(flushed->left, c.summary.left);
    }
    EXPECT_EQ(lines(), tail(before, c.kept_from));
    const auto sent = batches();
    ASSERT_EQ(sent.size(), c.sizes.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(sent[i].size(), c.sizes[i]);
      EXPECT_EQ(sent[i].front(), id_of(before[i * kBatch]));
    }
    // The rewrite goes through a neighbouring file, which must not stay behind after a failed
    // flush either.
    EXPECT_FALSE(fs::exists(path_.string() + ".part"));
  }
}

TEST_F(TelemetryFlushTest, RefusedEventsGoUnreadableLinesAreNeverSent) {
  auto j = journal();
  EXPECT_EQ(run(j.flush(*client_))->accepted, 0u);  // no journal yet
  auto e = Telemetry::event("offline_open");
  ASSERT_TRUE(run(j.record(*e)));
  const std::string good = lines().front();
  // Well formed and with an id, but of a type the server does not know: this one is sent and comes
  // back as rejected, unlike the line that is no JSON.
  const std::string alien =
      R"({"event_id":"a1b2","ts":"2025-03-01T10:20:30.123Z","type":"teleport"})";
  std::ofstream(path_, std::ios::app | std::ios::binary) << "not an event\n"
                                                         << alien << "\n"
                                                         << good << "\n";
  server_->clear_requests();

  auto flushed = run(j.flush(*client_));
  ASSERT_TRUE(flushed) << flushed.error().human();
  EXPECT_EQ(flushed->accepted, 1u);
  EXPECT_EQ(flushed->duplicates, 1u);  // the same event twice in one batch
  EXPECT_EQ(flushed->rejected, 1u);
  EXPECT_EQ(flushed->left, 0u);
  EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{e->event_id, "a1b2", e->event_id}}));
  // Once the batch is answered, its unreadable line goes from the file together with the accepted,
  // duplicate and rejected ones.
  EXPECT_TRUE(lines().empty());

  // A batch of nothing but unreadable lines is passed over without a request.
  std::ofstream(path_, std::ios::binary) << "{}\n[1]\n";
  server_->clear_requests();
  const auto again = run(j.flush(*client_));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->accepted + again->rejected + again->left, 0u);
  EXPECT_TRUE(server_->requests("POST events").empty());
  EXPECT_EQ(run(j.pending()), 2u);  // left in the file until a later batch is answered
}

TEST_F(TelemetryFlushTest, KilledMidSendLosesNothingAndResendsOnlyTheBatchInFlight) {
  for (std::size_t held = 1; held <= 3; ++held) {
    SCOPED_TRACE(::testing::Message() << "answer to batch " << held << " held");
    const auto before = fill(250);
    server_->clear_requests();
    std::vector<fake::Step> script(held - 1, fake::Step::pass());
    script.push_back(fake::Step::gated_answer());
    server_->script("POST events", script);
    // The server keeps its events across the rounds, so only those after this mark belong to the
    // current one.
    const auto accepted_before = server_->telemetry().size();
    {
      ChildProcess child({SK_TELEMETRY_FLUSH_CHILD, server_->url(), server_->ca_path().string(),
                          (dir_ / "store").string(), path_.string()});
      // The child has sent the held batch and waits for its answer; the kill falls there.
      ASSERT_TRUE(sk::test::eventually([&] { return server_->gated_requests() == 1; }))
          << ::testing::PrintToString(child.kill());
      child.kill();
    }
    // Exactly the answered batches are gone from the journal.
    EXPECT_EQ(lines(), tail(before, (held - 1) * kBatch));
    // Only after the journal was looked at: this frees the held request, and clearing the script
    // lets the next flush be answered normally.
    server_->release_gated();
    server_->clear_scripts();

    auto j = journal();
    auto flushed = run(j.flush(*client_));
    ASSERT_TRUE(flushed) << flushed.error().human();
    // The sum is used because the server may already have stored the held batch, which then comes
    // back as duplicates. For held = 2 it is 250 - 100 = 150.
    EXPECT_EQ(flushed->accepted + flushed->duplicates, 250 - (held - 1) * kBatch);
    EXPECT_TRUE(lines().empty());

    // Each event reached the server once; only the batch in flight was sent twice.
    std::map<std::string, int> sends;
    for (const auto& batch : batches())
      for (const auto& id : batch) ++sends[id];
    ASSERT_EQ(sends.size(), 250u);
    for (std::size_t i = 0; i < before.size(); ++i) {
      // Integer division gives the batch of a line: 100 to 199 give 1, which is held - 1 for held
      // = 2. The requests of the child and of the second flush are counted together.
      const bool in_flight = i / kBatch == held - 1;
      EXPECT_EQ(sends[id_of(before[i])], in_flight ? 2 : 1) << i;
    }
    std::map<std::string, int> kept;
    const auto taken = server_->telemetry();
    // Although one batch was sent twice, the server must hold each of its events once.
    for (std::size_t i = accepted_before; i < taken.size(); ++i) ++kept[taken[i]["event_id"]];
    EXPECT_EQ(kept.size(), 250u);
    for (const auto& [id, times] : kept) EXPECT_EQ(times, 1) << id;
  }
}

}  // namespace
}  // namespace sk::telemetry
