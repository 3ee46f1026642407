// The change feed of a signed-in storage against the fake server: what a page with changes, a
// reset page, a policy change and the feed's errors lead to.

#include <fstream>
#include <thread>

#include "client/api_client.h"
#include "models/login.h"
#include "models/policy.h"
#include "models/token_request.h"
#include "policy/state.h"
#include "service/detail/pacing.h"
#include "service/support/service_fixture.h"
#include "webdav/fs/sk_fs.h"

namespace sk::service::test {
namespace {

using namespace std::chrono_literals;

TEST(FeedDelay, OnlyAQuickEmptyAnswerWaits) {
  const Timings timings;  // 2 s counts as quick, 15 s idle
  const struct {
    Monotonic::duration elapsed;
    std::chrono::milliseconds delay;
  } cases[] = {{0ms, 15s}, {1900ms, 15s}, {2000ms, 0ms}, {30s, 0ms}};
  for (const auto& c : cases)
    EXPECT_EQ(detail::feed_delay(c.elapsed, timings), c.delay)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.elapsed).count();
}

class FeedTest : public ServiceTest {
 protected:
  static Task<void> add_pair(Service& service, std::string id, std::string storage_key,
                             std::shared_ptr<Notifier> wake) {
    settings::PairConfig pair;
    pair.id = id;
    pair.storage_key = std::move(storage_key);
    {
      auto guard = co_await service.settings_lock.write();
      service.settings.pairs.push_back(pair);
    }
    auto guard = co_await service.pairs_lock.write();
    service.pair_runtimes[id] =
        PairHandle{nullptr, std::make_shared<Notifier>(), std::move(wake), nullptr};
  }

  static Task<void> put_drive(Service& service, std::shared_ptr<webdav::SkFs> fs) {
    auto guard = co_await service.drive_fs_lock.lock();
    service.drive_fs = std::move(fs);
  }

  // A service whose one storage is signed in, once its feed holds a cursor.
  void start_signed_in() {
    storage_ = server_storage();
    store_sign_in(storage_, kAlice, kAlicePassword);
    rt_ = start_with_storage(storage_);
    ASSERT_TRUE(rt_);
    ASSERT_TRUE(eventually([&] { return feed_requests(true) > 0; }));
  }

  std::size_t feed_requests(bool with_cursor) const {
    std::size_t n = 0;
    for (const auto& r : server_->requests("GET changes"))
      if ((r.query.find("cursor=") != std::string::npos) == with_cursor) ++n;
    return n;
  }

  // A pair of this storage and one of another, each with its own wake-up, and a drive with one
  // cached listing.
  // Handles without an engine, planted after the upkeep's self-check (which reads every pair's
  // engine) has sent its report.
  void watch_pairs_and_drive() {
    ASSERT_TRUE(eventually([&] { return !server_->diagnostics().empty(); }));
    runtime_.start(add_pair(*service_, "mine", storage_.key, own_wake_)).get();
    runtime_.start(add_pair(*service_, "theirs", "other-storage", other_wake_)).get();
    drive_ = std::make_shared<webdav::SkFs>(rt_->client, service_->cache, service_->policy_state,
                                            home_.path() / "drive-tmp");
    drive_->inner()->listings["folder"] = {webdav::MonoClock::now(), {}};
    runtime_.start(put_drive(*service_, drive_)).get();
  }

  bool listing_dropped() const {
    std::lock_guard lock(drive_->inner()->listings_mu);
    return drive_->inner()->listings.empty();
  }

  settings::StorageConfig storage_;
  std::shared_ptr<StorageRuntime> rt_;
  std::shared_ptr<Notifier> own_wake_ = std::make_shared<Notifier>();
  std::shared_ptr<Notifier> other_wake_ = std::make_shared<Notifier>();
  std::shared_ptr<webdav::SkFs> drive_;
};

TEST_F(FeedTest, ServerChangesReachPairsDriveAndCache) {
  start_signed_in();
  watch_pairs_and_drive();
  const auto root = server_->root_of(server_->personal_storage(kAlice));

  const auto file = server_->put_file(root, "отчёт.txt", "v1");
  // The pairs are woken last, once the page has been handled.
  ASSERT_TRUE(eventually([&] { return own_wake_->epoch() == 1; }));
  EXPECT_EQ(rt_->changes_seen.load(), 1u);
  EXPECT_EQ(other_wake_->epoch(), 0u);
  EXPECT_TRUE(listing_dropped());

  // A cached copy of the file goes with its next change.
  const auto& cache = service_->cache;
  std::ofstream(cache->path_of("entry-1")) << "sealed";
  cache::NewEntry entry{"entry-1", file, "version-1", "etag-1", 6, false};
  ASSERT_TRUE(run(cache->register_entry(entry)));
  ASSERT_TRUE(run(cache->lookup(file, "version-1")));
  server_->rename_node(file, "итог.txt");
  ASSERT_TRUE(eventually([&] { return own_wake_->epoch() == 2; }));
  EXPECT_EQ(rt_->changes_seen.load(), 2u);
  EXPECT_FALSE(run(cache->lookup(file, "version-1")));
}

TEST_F(FeedTest, ResetPageWakesEverythingButCountsNothing) {
  server_->set_long_poll_cap(1s);
  start_signed_in();
  // The first answer to a feed without a cursor is itself a reset: the flag stays up until the
  // upkeep's self-check reports it (once) with its first diagnostics report.
  ASSERT_TRUE(eventually([&] { return server_->diagnostics().size() == 1; }));
  const auto reported = [&] {
    const auto checks = server_->diagnostics()[0]["report"]["checks"];
    for (const auto& c : checks)
      if (c["id"] == "cursor") return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return service_->cursor_reset.load() || reported(); }));
  service_->cursor_reset = false;
  watch_pairs_and_drive();

  server_->reset_change_feed();
  ASSERT_TRUE(eventually([&] { return service_->cursor_reset.load(); }));
  ASSERT_TRUE(eventually([&] { return own_wake_->epoch() == 1; }));
  EXPECT_TRUE(listing_dropped());
  EXPECT_EQ(other_wake_->epoch(), 0u);
  EXPECT_EQ(rt_->changes_seen.load(), 0u);
}

TEST_F(FeedTest, EmptyPageKeepsTheHeldCursor) {
  server_->set_long_poll_cap(1s);
  start_signed_in();
  server_->clear_requests();
  server_->script("GET changes",
                  {fake::Step::raw(200, R"({"changes":[],"cursor":"elsewhere","reset":false})",
                                   "application/json")});
  ASSERT_TRUE(eventually([&] { return server_->requests("GET changes").size() >= 2; }));
  const auto asked = server_->requests("GET changes");
  EXPECT_NE(asked[1].query.find("cursor="), std::string::npos);
  EXPECT_EQ(asked[1].query, asked[0].query);
}

TEST_F(FeedTest, PolicyChangeIsAppliedAtOnce) {
  start_signed_in();
  // The upkeep's first pass has fetched the policy (its refresh, then its self-check before the
  // report); its next one is minutes away.
  ASSERT_TRUE(eventually([&] { return server_->diagnostics().size() == 1; }));
  ASSERT_EQ(server_->requests("GET policy").size(), 2u);
  ASSERT_EQ(server_->requests("GET policy")[0].status, 200);
  server_->set_policy({{"max_cache_mb", 7}});
  EXPECT_TRUE(eventually([&] {
    const auto held = service_->policy_state->get();
    return held && held->max_cache_mb == 7u;
  }));
  EXPECT_TRUE(eventually([&] { return service_->cache->limit() == 7u << 20; }));
}

TEST_F(FeedTest, SignInErrorsEndTheFeedOthersRetry) {
  server_->set_long_poll_cap(1s);
  const struct {
    const char* name;
    fake::Step step;
    bool ends;
  } cases[] = {
      {"device revoked", fake::Step::error(403, "device_revoked", "Устройство отозвано"), true},
      {"server error", fake::Step::error(500, "internal"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear_requests();
    start_signed_in();
    server_->clear_requests();
    server_->script("GET changes", {c.step});
    ASSERT_TRUE(eventually([&] {
      const auto asked = server_->requests("GET changes");
      return !asked.empty() && asked[0].status == c.step.status;
    }));
    if (c.ends) {
      // The feed has ended (its slot is free): no request can follow.
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(rt_->tasks_mu);
        return !rt_->feed_epoch;
      }));
      EXPECT_EQ(server_->requests("GET changes").size(), 1u);
      // Signing in again starts the feed anew, without a cursor.
      const auto request =
          models::TokenRequest::for_password(kAlice, kAlicePassword, std::nullopt, "test device");
      ASSERT_TRUE(run(rt_->client->login_outcome(request)));
      auto finished = run(service_->finish_login(rt_, "password"));
      ASSERT_TRUE(finished) << finished.error().human();
      EXPECT_TRUE(eventually([&] { return feed_requests(false) == 1; }));
    } else {
      EXPECT_TRUE(eventually([&] { return server_->requests("GET changes").size() >= 2; }));
    }
    stop();
  }
}

}  // namespace
}  // namespace sk::service::test
