// The upkeep's pacing and the policy refresh: the cache limit, offline copies and the pass over
// the policy, the profile and the photo.

#include <fstream>
#include <limits>

#include "client/api_client.h"
#include "models/policy.h"
#include "policy/state.h"
#include "service/detail/pacing.h"
#include "service/support/service_fixture.h"

namespace sk::service::test {
namespace {

using namespace std::chrono_literals;

// An interval of 10 s is raised to the floor of 30 s, while 45 s lies above it and passes
// unchanged. Zero counts as an interval that was given, so it becomes 30 s and not the 600 s used
// when there is none. The longest wait is the greatest number of whole seconds that fits in
// milliseconds: with a 64-bit count, 9223372036854775807 is cut to 9223372036854775000.
TEST(UpkeepInterval, PolicyIntervalWithAFloor) {
  const Timings timings;  // at least 30 s, 600 s without an interval
  const struct {
    std::optional<std::uint64_t> report_interval_s;
    bool policy;
    std::chrono::milliseconds wait;
  } cases[] = {
      {std::nullopt, false, 600s},
      {std::nullopt, true, 600s},
      {10, true, 30s},
      {45, true, 45s},
      {0, true, 30s},
      // Far too long for the timer: as good as never, but no overflow into a short wait.
      {std::numeric_limits<std::uint64_t>::max(), true,
       std::chrono::milliseconds(std::chrono::milliseconds::max().count() / 1000 * 1000)},
  };
  for (const auto& c : cases) {
    models::Policy policy;
    policy.report_interval_s = c.report_interval_s;
    EXPECT_EQ(detail::upkeep_interval(c.policy ? &policy : nullptr, timings), c.wait)
        << c.report_interval_s.value_or(0);
  }
}

// Megabytes are units of 2^20 bytes: 500 gives 500 * 1048576 = 524288000, and 2048 against 4096
// gives 2048 * 1048576 = 2147483648. A setting of 0 is a real limit of nothing, not a missing one.
// The largest size that can still be converted is 2^44 - 1, since 2^44 shifted by 20 would be
// 2^64; from there on the result stays at the maximum instead of wrapping round to a tiny limit.
TEST(CacheLimit, SmallerOfSettingsAndPolicy) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t settings_mb;
    std::optional<std::uint64_t> policy_mb;
    std::uint64_t bytes;
  } cases[] = {
      {2048, 500, 524'288'000},
      {2048, 4096, 2'147'483'648},
      {2048, std::nullopt, 2'147'483'648},
      {0, 500, 0},
      {(1ull << 44) - 1, std::nullopt, ((1ull << 44) - 1) << 20},
      {1ull << 44, std::nullopt, kMax},
      {kMax, kMax, kMax},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::cache_limit_bytes(c.settings_mb, c.policy_mb), c.bytes)
        << c.settings_mb << " " << c.policy_mb.value_or(0);
}

class UpkeepTest : public ServiceTest {
 protected:
  // The fake server's storage, signed in, with its runtime and tasks.
  void start_signed_in() {
    storage_ = server_storage();
    // The sign-in is stored before the start, so that the first upkeep pass already has tokens to
    // work with.
    store_sign_in(storage_, kAlice, kAlicePassword);
    rt_ = start_with_storage(storage_);
    ASSERT_TRUE(rt_);
  }

  // A signed-in runtime that the service did not start: no upkeep or feed refreshes the policy
  // alongside the test.
  void signed_in_without_tasks() {
    // The service starts without this storage in its settings, and nothing below writes them,
    // which would stop it again. The tests pass rt_ to refresh_policy themselves.
    ASSERT_TRUE(start());
    storage_ = server_storage();
    store_sign_in(storage_, kAlice, kAlicePassword);
    rt_ = unstarted_runtime(storage_);
    ASSERT_TRUE(rt_);
  }

  settings::StorageConfig storage_;
  std::shared_ptr<StorageRuntime> rt_;
};

TEST_F(UpkeepTest, FirstPassBringsPolicyProfileAndPhoto) {
  // Set before the start, so the first pass already fetches this policy.
  server_->set_policy({{"report_interval_s", 45}});
  start_signed_in();
  EXPECT_TRUE(eventually([&] {
    const auto held = service_->policy_state->get();
    // Nothing may be held yet when the polling begins, hence the check before the dereference.
    return held && held->report_interval_s == 45u;
  }));
  EXPECT_TRUE(eventually([&] { return rt_->user.get() == "Алиса"; }));
  EXPECT_TRUE(
      eventually([&] { return std::filesystem::exists(service_->avatar_path(storage_.key)); }));
}

TEST_F(UpkeepTest, OnlyTheFirstStorageSendsTheDiagnosticsReport) {
  const auto first = server_storage();
  // Same server and same user; the tenant is what sets this storage apart from the first. Both get
  // a sign-in of their own, so a missing report from the second is not due to missing tokens.
  const auto second = server_storage("second.example");
  store_sign_in(first, kAlice, kAlicePassword);
  store_sign_in(second, kAlice, kAlicePassword);
  auto settings = settings::Settings::defaults();
  settings.storages = {first, second};
  write_settings(settings);
  ASSERT_TRUE(start());
  // Both passes refreshed the policy, and the first one's self-check asked for it once more.
  ASSERT_TRUE(eventually([&] {
    // Two passes with one fetch each and one more from the self-check make three. Waiting for the
    // report as well ensures that diagnostics()[0] exists below.
    return server_->requests("GET policy").size() == 3 && server_->diagnostics().size() == 1;
  }));
  const auto report = server_->diagnostics()[0]["report"];
  EXPECT_EQ(report["app_version"], "0.1.95");
  EXPECT_EQ(report["checks"][0]["id"], "network");
}

TEST_F(UpkeepTest, PolicyRefreshAppliesLimitsAndOfflineCopies) {
  signed_in_without_tasks();
  const auto favorites = dirs_.root / "favorites";
  const auto cached = service_->cache->path_of("entry-1");
  // Run before every case, because a case that forbids offline copies deletes both files and the
  // next one must find them again.
  const auto seed = [&] {
    std::filesystem::create_directories(favorites);
    std::ofstream(favorites / "копия.txt") << "x";
    std::ofstream(cached) << "sealed";
  };

  const struct {
    const char* name;
    nlohmann::json policy;
    std::uint64_t limit;
    bool copies_kept;
  } cases[] = {
      {"lower cache bound, no offline copies",
       {{"max_cache_mb", 500}, {"offline_allowed", false}},
       524'288'000,
       false},
      {"higher cache bound, offline allowed", {{"max_cache_mb", 4096}}, 2'147'483'648, true},
      {"drive not allowed, none running", {{"mount_allowed", false}}, 2'147'483'648, true},
  };
  // The cases share one service, so their order matters: the first lowers the limit to 500 MB, and
  // the second shows that it rises again to the 2048 MB of the settings when the policy's bound is
  // higher.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed();
    server_->set_policy(c.policy);
    auto refreshed = run(service_->refresh_policy(rt_));
    ASSERT_TRUE(refreshed) << refreshed.error().human();
    EXPECT_EQ(service_->cache->limit(), c.limit);
    EXPECT_EQ(std::filesystem::exists(favorites), c.copies_kept);
    EXPECT_EQ(std::filesystem::exists(cached), c.copies_kept);
  }
}

TEST_F(UpkeepTest, FailedFetchKeepsThePolicyHeld) {
  signed_in_without_tasks();
  server_->set_policy({{"max_cache_mb", 100}});
  ASSERT_TRUE(run(service_->refresh_policy(rt_)));
  server_->script("GET policy", {fake::Step::error(503, "unavailable")});
  // The new bound of 200 is what a successful fetch would bring. Seeing 100 afterwards, and a
  // limit of 100 * 1048576 = 104857600 bytes, shows that the failure replaced neither the policy
  // nor the limit.
  server_->set_policy({{"max_cache_mb", 200}});
  EXPECT_FALSE(run(service_->refresh_policy(rt_)));
  EXPECT_EQ(service_->policy_state->get()->max_cache_mb, 100u);
  EXPECT_EQ(service_->cache->limit(), 100u << 20);
}

}  // namespace
}  // namespace sk::service::test
