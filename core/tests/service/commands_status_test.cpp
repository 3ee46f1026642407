/*
 * Sends ping, status and activity through the service's dispatcher and compares the JSON replies
 * with state that the tests have put in place. Settings are either written to disk before start(),
 * so that the service loads them and starts what they call for, or edited in memory afterwards
 * under the service's lock. Runtimes, policy, network flags and picture files are planted directly
 * in the running service. A fresh status is then requested, which shows how the reply combines
 * these sources and which one wins. Nothing may touch service_ before start(), and the drive test
 * calls start() again to get a service with other settings or mount tools.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/update.h"
#include "models/policy.h"
#include "models/server_info.h"
#include "policy/state.h"
#include "service/ipc.h"
#include "service/support/service_fixture.h"
#include "support/mount_tools.h"
#include "sync/engine.h"

namespace sk::service::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fills the three profile fields that user_login and user_name are drawn from. Absent and empty
// stay distinct here, since status treats a missing login differently from an empty one.
models::Me status_profile(std::optional<std::string> login, std::optional<std::string> name,
                          std::optional<std::string> email = std::nullopt) {
  models::Me me;
  me.login = std::move(login);
  me.display_name = std::move(name);
  me.email = std::move(email);
  return me;
}

// Gives the tests short ways to ask for a reply and to plant state in the running service without
// going through the commands that would normally set it.
class StatusTest : public ServiceTest {
 protected:
  // The reply of a command run through the dispatcher, or the text of its error.
  json command(std::string name) {
    auto reply = run(service_->handle(ipc::Request::make(std::move(name))));
    // The error becomes a JSON string, so a test can compare it with the expected JSON directly
    // and the mismatch prints the error text.
    if (!reply) return json(reply.error().human());
    return std::move(*reply);
  }

  json status() {
    auto reply = command("status");
    // A failed command arrives here as a string, so this check catches it and prints its text. It
    // is not fatal because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(reply.is_object()) << reply;
    return reply;
  }

  // Changes the running service's settings in memory, as a command would.
  void edit_settings(const std::function<void(settings::Settings&)>& change) {
    // The guard lives until the function returns, so the change runs under the write lock and
    // should do no more than assign fields. Flags that the service keeps outside its settings,
    // such as sync_wifi_only and network_metered, are not updated by this.
    auto guard = run(service_->settings_lock.write());
    change(service_->settings);
  }

  void add_runtime(const std::shared_ptr<StorageRuntime>& runtime) {
    auto guard = run(service_->runtimes_lock.write());
    // The runtime is filed under its configuration's key, which is how status pairs it with the
    // storage of the same key in the settings. A runtime already there under that key is replaced.
    service_->storage_runtimes[runtime->config.key] = runtime;
  }

  // A file with a known modification time; gives that time in milliseconds since 1970.
  static std::int64_t picture(const fs::path& path, std::int64_t seconds) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement. That has to happen before the
    // times are set, because a later write would move the modification time again.
    std::ofstream(path) << "img";
    // The first entry is the access time, the second the modification time. The quarter second
    // shows that milliseconds survive: 1'700'000'000 seconds must be reported as
    // 1'700'000'000'250, not rounded to a whole second.
    const timespec times[2] = {{seconds, 250'000'000}, {seconds, 250'000'000}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return seconds * 1000 + 250;
  }
};

TEST_F(StatusTest, PingAndNamesTheTableDoesNotHold) {
  ASSERT_TRUE(start());
  EXPECT_EQ(command("ping"), json({{"pong", true}, {"version", "0.1.95"}}));
  // Names are matched exactly: no change of case, no trimming, no prefixes, and an empty name is
  // just another unknown one.
  for (const std::string name : {"Ping", " ping", "ping ", "", "pin"}) {
    auto reply = run(service_->handle(ipc::Request::make(name)));
    ASSERT_FALSE(reply) << name;
    // The name is quoted back as it came, spaces included, so for the empty name the text ends
    // with the space after "команда".
    EXPECT_EQ(reply.error().human(), "неизвестная команда " + name);
    EXPECT_EQ(reply.error().kind(), ErrorKind::message);
  }
}

TEST_F(StatusTest, EveryKeyIsThereWithNothingConfiguredAndFollowsTheSettings) {
  ASSERT_TRUE(start());
  auto s = status();
  std::set<std::string> keys;
  // Gathers the top-level names for an exact comparison. A key added to or dropped from status
  // fails here until the list is changed with it, which guards the form that clients read.
  for (const auto& [key, value] : s.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"version",
                                         "contract",
                                         "device_name",
                                         "instance",
                                         "storages",
                                         "disk",
                                         "cache",
                                         "offline_favorites",
                                         "sync_wifi_only",
                                         "speed",
                                         "proxy_mode",
                                         "ca_count",
                                         "network_metered",
                                         "network_paused",
                                         "offline_favorites_allowed",
                                         "pairs",
                                         "policy",
                                         "policy_app_too_old",
                                         "policy_notices",
                                         "wiped",
                                         "login",
                                         "ui_language",
                                         "update"}));
  EXPECT_EQ(s["version"], "0.1.95");
  // The contract number is separate from the application's version; both are literals here and
  // have to be changed together with the values the service reports.
  EXPECT_EQ(s["contract"], "1.27.0");
  EXPECT_EQ(s["instance"], "default");
  EXPECT_FALSE(s["device_name"].get<std::string>().empty());
  EXPECT_EQ(s["storages"], json::array());
  EXPECT_EQ(s["pairs"], json::array());
  // With nothing configured the File Provider mode has no folder, so the drive has neither address
  // nor mount point and counts as not mounted.
  EXPECT_EQ(s["disk"], json({{"webdav_url", nullptr},
                             {"mounted", false},
                             {"mount_point", nullptr},
                             {"volume", "Skerry"},
                             {"label", "Skerry"},
                             {"mount_on_start", true},
                             {"mode", "file_provider"},
                             {"mountable", false}}));
  // The limit is read from the service's cache, so the test checks that status passes it on
  // without fixing its size.
  EXPECT_EQ(s["cache"], json({{"used_bytes", 0},
                              {"limit_bytes", service_->cache->limit()},
                              {"files", 0},
                              {"server_key", false},
                              {"locked", false}}));
  EXPECT_EQ(s["speed"], json({{"down_kbs", 0}, {"up_kbs", 0}}));
  EXPECT_EQ(s["proxy_mode"], "system");
  EXPECT_EQ(s["ca_count"], 0);
  // An absent policy is null, while the list of notices is an empty array, so a client can walk
  // the notices without checking for null.
  EXPECT_EQ(s["policy"], nullptr);
  EXPECT_EQ(s["policy_app_too_old"], nullptr);
  EXPECT_EQ(s["policy_notices"], json::array());
  EXPECT_EQ(s["wiped"], false);
  EXPECT_EQ(s["login"], json({{"state", "none"}}));
  EXPECT_EQ(s["ui_language"], nullptr);
  // This build's platform word, and the built-in catalogue while the settings name none.
  EXPECT_EQ(s["update"], json({{"enabled", true},
                               {"url", std::string(update::kDefaultCatalogue)},
                               {"package", "linux"}}));

  // Gives the settings values that differ from the defaults checked above, so a key that ignored
  // the settings would show its old value in the second reply.
  edit_settings([](settings::Settings& settings) {
    settings.ui_language = "en";
    settings.update_check = false;
    settings.update_url = "https://updates.example/";
    settings.speed_down_kbs = 5;
    settings.speed_up_kbs = 7;
    // These are not certificates; ca_count is the number of entries, so two strings give 2.
    settings.ca_pem = {"a", "b"};
    settings.proxy.mode = "manual";
    // The colon must survive in both volume and label. The disk_title of a storage is treated
    // differently: there a colon in the branding title is removed.
    settings.volume_name = "Диск: работа";
    settings.mount_on_start = false;
    settings.device_name = "Ноутбук";
    settings.sync_wifi_only = true;
    settings.offline_favorites = true;
  });
  // The wiped mark is a flag on the service and not a setting, so it is set apart from the edit
  // above.
  service_->wiped.store(true);
  s = status();
  EXPECT_EQ(s["ui_language"], "en");
  EXPECT_EQ(s["update"]["enabled"], false);
  EXPECT_EQ(s["update"]["url"], "https://updates.example/");
  EXPECT_EQ(s["speed"], json({{"down_kbs", 5}, {"up_kbs", 7}}));
  EXPECT_EQ(s["ca_count"], 2);
  EXPECT_EQ(s["proxy_mode"], "manual");
  EXPECT_EQ(s["disk"]["volume"], "Диск: работа");
  EXPECT_EQ(s["disk"]["label"], "Диск: работа");
  EXPECT_EQ(s["disk"]["mount_on_start"], false);
  EXPECT_EQ(s["device_name"], "Ноутбук");
  EXPECT_EQ(s["sync_wifi_only"], true);
  // No policy is set in this test, so the user's own choice stands. The policy test below starts
  // from the same setting and gets false.
  EXPECT_EQ(s["offline_favorites"], true);
  EXPECT_EQ(s["wiped"], true);
}

TEST_F(StatusTest, NetworkPausedOnlyWhenWifiOnlyAndMetered) {
  ASSERT_TRUE(start());
  // All four combinations of the two flags. Being on a metered network, or asking for Wi-Fi only,
  // is not enough alone to pause.
  const struct {
    bool wifi_only, metered, paused;
  } cases[] = {
      {false, false, false}, {false, true, false}, {true, false, false}, {true, true, true}};
  for (const auto& c : cases) {
    // The flags are set on the service itself, since these are what network_paused is worked out
    // from, and a new status must follow them without a restart.
    service_->sync_wifi_only.store(c.wifi_only);
    service_->network_metered.store(c.metered);
    const auto s = status();
    EXPECT_EQ(s["network_metered"], c.metered);
    EXPECT_EQ(s["network_paused"], c.paused) << c.wifi_only << c.metered;
  }
}

TEST_F(StatusTest, PolicyGatesAndNotices) {
  ASSERT_TRUE(start());
  // The user has the option switched on, so a false in the reply can come only from the policy.
  edit_settings([](settings::Settings& settings) { settings.offline_favorites = true; });
  models::Policy policy;
  policy.offline_allowed = false;
  // Far above the 0.1.95 that the service reports, so the application counts as too old.
  policy.min_app_version = "99.0.0";
  policy.sync_mode = "download_only";
  service_->policy_state->set(policy);

  const auto s = status();
  // Both sides go through the same serialiser: this checks that the policy in force is the one
  // reported, not how its fields are written.
  EXPECT_EQ(s["policy"], ipc_json::policy(policy));
  EXPECT_EQ(s["offline_favorites"], false);
  EXPECT_EQ(s["offline_favorites_allowed"], false);
  EXPECT_TRUE(s["policy_app_too_old"].is_string()) << s["policy_app_too_old"];
  // "action" and "url" only where the notice has them.
  const auto notices = s["policy_notices"];
  // Three restrictions are set but two notices come out: forbidding offline use shows in
  // offline_favorites_allowed and adds no notice. The version notice comes before the one caused
  // by the download_only mode.
  ASSERT_EQ(notices.size(), 2u) << notices;
  EXPECT_EQ(notices[0]["kind"], "app_version");
  EXPECT_EQ(notices[0]["action"], "update_app");
  EXPECT_FALSE(notices[0].contains("url"));
  EXPECT_EQ(notices[1]["kind"], "read_only");
  EXPECT_FALSE(notices[1].contains("action"));
  for (const auto& notice : notices) {
    EXPECT_TRUE(notice["level"].is_string());
    EXPECT_TRUE(notice["text"].is_string());
  }
}

TEST_F(StatusTest, StoragesWithAndWithoutARunningSignIn) {
  ASSERT_TRUE(start());
  // A: signed in and running; B: in the settings only; C: running but signed out.
  auto a = server_storage();
  // The sign-in is stored before the runtime for this storage is made below, and its entry is
  // expected to say logged_in. C gets a runtime without this step.
  store_sign_in(a, kAlice, kAlicePassword);
  a.title = "Работа";
  // Must lose to the branding that the running server reports: the expected entry shows "Компания"
  // and not this title.
  a.branding = models::Branding{"Из настроек", std::nullopt, std::nullopt, std::nullopt};
  settings::StorageConfig b;
  b.key = "b.example";
  b.server = "https://b.example";
  b.tenant = "acme";
  // Without a short title the disk_title is made from the title: " Только: название " becomes
  // "Только название", with the colon gone, the ends trimmed and a single space between the words.
  // The branding object keeps the raw text and leaves out the short_title key.
  b.branding =
      models::Branding{" Только: название ", std::nullopt, "https://b.example/i.png", "#102030"};
  auto c = server_storage("other");

  // The order of this list is the order of the entries in the reply. C gets no last_login entry,
  // so its last_login_method must be null.
  edit_settings([&](settings::Settings& settings) {
    settings.storages = {a, b, c};
    settings.last_login[a.key] = {"password", kAlice};
    settings.last_login[b.key] = {"sso:corp", std::nullopt};
  });
  // Runtimes are made but not started, so the user, profile, server information and change counter
  // stay as the test sets them. B gets none on purpose.
  auto rt_a = unstarted_runtime(a);
  auto rt_c = unstarted_runtime(c);
  ASSERT_TRUE(rt_a && rt_c);
  add_runtime(rt_a);
  add_runtime(rt_c);
  models::ServerInfo info;
  info.product = "Skerry";
  info.server_version = "1.20.0";
  info.mcp = json({{"allowed", true}, {"url", "https://mcp.example"}});
  info.login.tenant_required = true;
  info.login.methods = {models::LoginMethod{"sso", "corp", "Корпоративный вход", {}, {}}};
  // A slash cannot stay in a disk's name: disk_title is made from the short title and reads "Ком
  // пания", while branding hands on "Ком/пания" untouched.
  info.branding = models::Branding{"Компания", "Ком/пания", "https://a/icon", "#fff"};
  rt_a->server_info.set(info);
  rt_a->user.set("Алиса");
  // The padded login must come out as "alice"; the trimming is done when status is built, as the
  // profile holds the spaces.
  rt_a->profile.set(status_profile(" alice ", "Алиса Петрова"));
  rt_a->changes_seen.store(3);

  const auto avatar_a = picture(service_->avatar_path(a.key), 1'700'000'000);
  const auto icon_a = picture(service_->branding_icon_path(a.key), 1'700'000'100);
  const auto icon_b = picture(service_->branding_icon_path(b.key), 1'700'000'200);
  // Photos for B and C are there to be ignored, so their times are not kept. A file on disk is not
  // enough; the storage must also be signed in. The branding icon of B, in contrast, is shown
  // without a sign-in.
  picture(service_->avatar_path(b.key), 1'700'000'300);
  picture(service_->avatar_path(c.key), 1'700'000'400);

  const auto storages = status()["storages"];
  ASSERT_EQ(storages.size(), 3u);
  // Asked from the client and not written out, since the identifier is not chosen by this test.
  const auto device_a = run(rt_a->client->device_id());
  // Compared as a whole, so a new field in a storage entry has to be added here and to the entry
  // of B below.
  EXPECT_EQ(storages[0], json({{"mcp", *info.mcp},
                               {"key", a.key},
                               {"server", a.server},
                               {"tenant", nullptr},
                               {"title", "Работа"},
                               {"logged_in", true},
                               {"connection", nullptr},
                               {"device_id", ipc_json::text(device_a)},
                               {"user", "Алиса"},
                               {"user_name", "Алиса Петрова"},
                               {"user_login", "alice"},
                               {"user_avatar", service_->avatar_path(a.key).string()},
                               {"user_avatar_mtime", avatar_a},
                               {"login_methods", ipc_json::login_method(info.login.methods)},
                               {"tenant_required", true},
                               {"changes_seen", 3},
                               {"disk_title", "Ком пания"},
                               {"branding",
                                {{"title", "Компания"},
                                 {"short_title", "Ком/пания"},
                                 {"icon_url", "https://a/icon"},
                                 {"color", "#fff"}}},
                               {"branding_icon", service_->branding_icon_path(a.key).string()},
                               {"branding_icon_mtime", icon_a},
                               {"last_login_method", "password"},
                               {"last_login_user", kAlice}}));
  // No runtime: nothing of a sign-in, the settings' branding (without a short title), and the
  // photo left from an earlier sign-in is not shown.
  EXPECT_EQ(storages[1], json({{"mcp", nullptr},
                               {"key", "b.example"},
                               {"server", "https://b.example"},
                               {"tenant", "acme"},
                               {"title", nullptr},
                               {"logged_in", false},
                               {"connection", nullptr},
                               {"device_id", nullptr},
                               {"user", nullptr},
                               {"user_name", nullptr},
                               {"user_login", nullptr},
                               {"user_avatar", nullptr},
                               {"user_avatar_mtime", nullptr},
                               {"login_methods", json::array()},
                               {"tenant_required", false},
                               {"changes_seen", 0},
                               {"disk_title", "Только название"},
                               {"branding",
                                {{"title", " Только: название "},
                                 {"icon_url", "https://b.example/i.png"},
                                 {"color", "#102030"}}},
                               {"branding_icon", service_->branding_icon_path(b.key).string()},
                               {"branding_icon_mtime", icon_b},
                               {"last_login_method", "sso:corp"},
                               {"last_login_user", nullptr}}));
  // Running but signed out: no photo either.
  EXPECT_EQ(storages[2]["logged_in"], false);
  EXPECT_EQ(storages[2]["device_id"], nullptr);
  EXPECT_EQ(storages[2]["user_avatar"], nullptr);
  EXPECT_EQ(storages[2]["user_avatar_mtime"], nullptr);
  // C has no branding in its settings and its runtime has no server information, so the branding,
  // the name and the icon drawn from it are all null.
  EXPECT_EQ(storages[2]["branding"], nullptr);
  EXPECT_EQ(storages[2]["disk_title"], nullptr);
  EXPECT_EQ(storages[2]["branding_icon"], nullptr);
  EXPECT_EQ(storages[2]["last_login_method"], nullptr);
}

// One runtime serves all the cases; replacing its profile must be enough to change the next reply.
TEST_F(StatusTest, UserLoginAndNameFromTheProfile) {
  ASSERT_TRUE(start());
  const auto storage = server_storage();
  edit_settings([&](settings::Settings& settings) { settings.storages = {storage}; });
  auto rt = unstarted_runtime(storage);
  ASSERT_TRUE(rt);
  add_runtime(rt);

  // Both values are trimmed, and one left empty becomes null. A name that equals the login after
  // trimming is null as well, so "alice" with " alice " gives just the login and a client does not
  // show the same word twice. No profile at all gives null for both.
  const struct {
    std::optional<models::Me> profile;
    json login, name;
  } cases[] = {
      {std::nullopt, nullptr, nullptr},
      {status_profile(" alice\t", " Алиса "), "alice", "Алиса"},
      // The e-mail stands in only for a login that is absent, not for an empty one.
      {status_profile("", "Алиса", "a@example.ru"), nullptr, "Алиса"},
      {status_profile(std::nullopt, "Алиса", " a@example.ru "), "a@example.ru", "Алиса"},
      {status_profile("alice", " alice "), "alice", nullptr},
      {status_profile("alice", "  "), "alice", nullptr},
      {status_profile("  ", ""), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    rt->profile.set(c.profile);
    const auto entry = status()["storages"][0];
    // The case's raw login is printed on a mismatch, with "-" for an absent one, because the rows
    // share this line.
    EXPECT_EQ(entry["user_login"], c.login) << (c.profile ? c.profile->login.value_or("-") : "");
    EXPECT_EQ(entry["user_name"], c.name) << (c.profile ? c.profile->login.value_or("-") : "");
  }
}

// Compares a pair that has an engine with one that exists in the settings alone. Which is which
// depends on when each is added: before start() or after it.
TEST_F(StatusTest, PairsWithAndWithoutAnEngine) {
  auto storage = server_storage();
  store_sign_in(storage, kAlice, kAlicePassword);
  const auto local = home_.path() / "Документы";
  // The folder has to exist before the service starts, because the pair's engine is expected to
  // finish a cycle over it.
  fs::create_directories(local);
  settings::PairConfig running;
  running.id = "0a1b2c3d";
  running.storage_key = storage.key;
  running.local_path = local;
  running.remote_root_id = server_->root_of(server_->personal_storage(kAlice));
  running.remote_title = "Личные";
  auto settings = settings::Settings::defaults();
  settings.storages = {storage};
  settings.pairs = {running};
  // Written to disk so that start() loads the pair and sets an engine going for it.
  write_settings(settings);
  ASSERT_TRUE(start());

  // Added to the settings in memory after the start, so no engine is made for it. Its local folder
  // is not created either, and the pair must still be listed with the path as configured.
  settings::PairConfig stopped;
  stopped.id = "ffffffff";
  stopped.storage_key = storage.key;
  stopped.local_path = home_.path() / "Нет";
  stopped.remote_root_id = "r2";
  stopped.remote_title = "Общие";
  stopped.direction = settings::Direction::upload_only;
  stopped.paused = true;
  stopped.paused_reason = "вручную";
  stopped.ignore = {"*.bak", "node_modules"};
  edit_settings([&](settings::Settings& s) { s.pairs.push_back(stopped); });

  json pairs;
  // Cycles run in the background, so status is polled until one has finished. The size is tested
  // first, which keeps pairs[0] from being read in a shorter list. The last reply stays in pairs
  // for the checks below and is printed if the wait runs out.
  ASSERT_TRUE(eventually([&] {
    pairs = status()["pairs"];
    return pairs.size() == 2 && pairs[0]["status"]["cycles"].get<std::uint64_t>() >= 1;
  })) << pairs;
  EXPECT_EQ(pairs[0]["id"], "0a1b2c3d");
  EXPECT_EQ(pairs[0]["local_path"], local.string());
  EXPECT_EQ(pairs[0]["remote_title"], "Личные");
  EXPECT_EQ(pairs[0]["remote_root_id"], running.remote_root_id);
  EXPECT_EQ(pairs[0]["direction"], "both");
  EXPECT_EQ(pairs[0]["paused"], false);
  EXPECT_EQ(pairs[0]["ignore"], json::array());
  const auto& counters = pairs[0]["status"];
  // The time is given in UTC with a numeric offset, not with a "Z".
  EXPECT_TRUE(counters["last_cycle_at"].get<std::string>().ends_with("+00:00")) << counters;
  EXPECT_EQ(counters["last_error"], nullptr) << counters;
  // The same eleven fields as in the zeroed status of the second pair, so a client finds one form
  // whether or not an engine runs.
  EXPECT_EQ(counters.size(), 11u) << counters;

  // paused comes from the settings and is true, but the paused_reason inside status is null
  // although the settings say "вручную": that field does not take its value from the settings when
  // there is no engine.
  EXPECT_EQ(pairs[1], json({{"id", "ffffffff"},
                            {"local_path", stopped.local_path.string()},
                            {"remote_title", "Общие"},
                            {"remote_root_id", "r2"},
                            {"direction", "upload_only"},
                            {"paused", true},
                            {"status",
                             {{"last_cycle_at", nullptr},
                              {"last_error", nullptr},
                              {"paused_reason", nullptr},
                              {"files_tracked", 0},
                              {"uploaded_total", 0},
                              {"downloaded_total", 0},
                              {"conflicts_total", 0},
                              {"cycles", 0},
                              {"skipped", json::array()},
                              {"work_total", 0},
                              {"work_done", 0}}},
                            {"ignore", {"*.bak", "node_modules"}},
                            {"starting", false}}));
}

TEST_F(StatusTest, DriveByModeAndTheStorageBehindIt) {
  // Placed first in the settings below, so choosing the other storage shows that signed-out ones
  // are skipped rather than the first entry taken blindly.
  auto signed_out = server_storage("other");
  auto signed_in = server_storage();
  store_sign_in(signed_in, kAlice, kAlicePassword);
  const auto point = home_.path() / "Drive";

  // File Provider: mounted while a signed-in storage backs it, the first in settings order.
  auto settings = settings::Settings::defaults();
  settings.storages = {signed_out, signed_in};
  settings.file_provider_path = point;
  settings.disk_mode = "file_provider";
  write_settings(settings);
  ASSERT_TRUE(start());
  // Checks the choice of storage directly, then its effect on the disk section of status.
  auto backing = run(service_->drive_storage());
  ASSERT_TRUE(backing);
  EXPECT_EQ(backing->config.key, signed_in.key);
  auto disk = status()["disk"];
  EXPECT_EQ(disk["mode"], "file_provider");
  EXPECT_EQ(disk["mounted"], true);
  EXPECT_EQ(disk["mount_point"], point.string());
  EXPECT_EQ(disk["webdav_url"], nullptr);

  // Removing the signed-in storage leaves nothing to back the drive. The configured folder is
  // still reported as mount_point, so a client must go by mounted and not by the presence of a
  // path.
  edit_settings([&](settings::Settings& s) { s.storages = {signed_out}; });
  EXPECT_EQ(run(service_->drive_storage()), nullptr);
  disk = status()["disk"];
  EXPECT_EQ(disk["mounted"], false);
  EXPECT_EQ(disk["mount_point"], point.string());

  // Any mode but exactly "webdav" is the File Provider; without its folder nothing is mounted.
  edit_settings([&](settings::Settings& s) {
    s.storages = {signed_out, signed_in};
    s.disk_mode = "WebDAV";
    s.file_provider_path.reset();
  });
  disk = status()["disk"];
  EXPECT_EQ(disk["mode"], "file_provider");
  EXPECT_EQ(disk["mounted"], false);
  EXPECT_EQ(disk["mount_point"], nullptr);

  // WebDAV: the drive's address, and where the system lists it as mounted.
  sk::test::FakeMountTools tools;
  tools.set("mount_on_expect", "");
  settings.disk_mode = "webdav";
  settings.mount_point = point;
  settings.file_provider_path.reset();
  write_settings(settings);
  // The fake tools are handed over through the environment, so mounting does not touch the real
  // system. They must outlive the services started with this env.
  auto env = environment();
  env.mount_tools = tools.paths;
  ASSERT_TRUE(start(env, true));
  disk = status()["disk"];
  EXPECT_EQ(disk["mode"], "webdav");
  ASSERT_TRUE(disk["webdav_url"].is_string()) << disk;
  // Compared with the running drive's own address, because the test does not choose it.
  EXPECT_EQ(disk["webdav_url"], service_->drive->server.url);
  EXPECT_EQ(disk["mounted"], true);
  EXPECT_EQ(disk["mount_point"], point.string());
  EXPECT_EQ(disk["mountable"], true);

  // Unmounting takes away the mount but not the server: the address stays, and mountable stays
  // true because the drive could be mounted again.
  ASSERT_TRUE(run(service_->unmount_disk()));
  // The fake's table is emptied by hand, so that status, which goes by what the system lists,
  // finds no mount there.
  tools.set("table", "");
  disk = status()["disk"];
  EXPECT_TRUE(disk["webdav_url"].is_string());
  EXPECT_EQ(disk["mounted"], false);
  EXPECT_EQ(disk["mount_point"], nullptr);
  EXPECT_EQ(disk["mountable"], true);

  // Where a mount can only fail, the drive is served and said to be unmountable: a service
  // started without mounting, and one whose system lacks a mount tool.
  ASSERT_TRUE(start(env, false));
  disk = status()["disk"];
  EXPECT_TRUE(disk["webdav_url"].is_string()) << disk;
  EXPECT_EQ(disk["mountable"], false);
  // Points at a file that does not exist, with mounting asked for again in the next start, so the
  // missing tool alone explains why mountable is false.
  env.mount_tools.diskutil = (home_.path() / "no-diskutil").string();
  ASSERT_TRUE(start(env, true));
  disk = status()["disk"];
  EXPECT_TRUE(disk["webdav_url"].is_string()) << disk;
  EXPECT_EQ(disk["mountable"], false);
}

// Waits for each record before making the next, so the entries are stored in the order of their
// numbers. The service is taken by value: the coroutine's frame then owns a share of it for as
// long as it is suspended.
Task<void> status_record_many(std::shared_ptr<Service> service, int count) {
  for (int i = 1; i <= count; ++i) {
    auto recording = service->record_activity("sync", "событие " + std::to_string(i));
    co_await std::move(recording);
  }
}

TEST_F(StatusTest, ActivityAnswersTheNewestFiftyNewestFirst) {
  ASSERT_TRUE(start());
  EXPECT_EQ(command("activity"), json::array());
  // get() blocks until the hundredth entry is recorded, so the query below cannot see a partly
  // filled log.
  runtime_.start(status_record_many(service_, 100)).get();
  const auto entries = command("activity");
  // Of 100 recorded entries the reply holds the last 50, numbers 100 down to 51, so 50 and
  // everything older is cut off.
  ASSERT_EQ(entries.size(), 50u);
  EXPECT_EQ(entries.front()["text"], "событие 100");
  EXPECT_EQ(entries.back()["text"], "событие 51");
  EXPECT_EQ(entries.front().size(), 3u);
}

}  // namespace
}  // namespace sk::service::test
