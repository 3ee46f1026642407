#pragma once

// The background service of one instance: its folders, settings and secrets, the content cache,
// one runtime per storage with its background tasks, one scheduler per folder pair, the drive and
// the journal of recent events. One Service per process, shared by reference counting with every
// task that works for it.
//
// Lock order, everywhere: settings, then storage runtimes, then pair runtimes, then drive, then
// drive_fs. A task holds no lock across a network request, and takes a later lock of the order
// only while it may also hold an earlier one, never the other way round. Two locks stand before
// that order and are held across requests: a storage's sign-in turn (a sign-in's completion,
// the storage's removal), then the favourites pass.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/async.h"
#include "base/error.h"
#include "base/platform.h"
#include "cache/content_cache.h"
#include "client/auth.h"
#include "client/url.h"
#include "diagnostics/update.h"
#include "instance/instance.h"
#include "instance/settings.h"
#include "models/login.h"
#include "models/node.h"
#include "models/profile.h"
#include "models/server_info.h"
#include "transport/transport.h"
#include "webdav/mount.h"
#include "webdav/server.h"

namespace sk::client {
class ApiClient;
}
namespace sk::doctor {
struct DoctorReport;
}
namespace sk::files {
class Fd;
}
namespace sk::policy {
class PolicyState;
}
namespace sk::ratelimit {
struct RateLimits;
}
namespace sk::secrets {
class SecretStore;
}
namespace sk::sync {
class PairEngine;
struct CycleReport;
}  // namespace sk::sync
namespace sk::telemetry {
class Telemetry;
}
namespace sk::webdav {
class SkFs;
}
namespace sk::service::ipc {
struct Request;
}

namespace sk::service {

using Monotonic = std::chrono::steady_clock;

// How long the service's tasks wait; tests shorten them.
struct Timings {
  std::chrono::milliseconds rekick{30'000};  // a cycle again after a failed one
  // Between cycles that fail for want of disk space: the first wait, doubled each time up to the
  // cap.
  std::chrono::milliseconds space_wait{60'000};
  std::chrono::milliseconds space_wait_cap{1'800'000};
  std::chrono::milliseconds watcher_quiet{1'500};  // a local burst settles
  std::chrono::milliseconds daily{86'400'000};     // a full cycle at least this often
  std::chrono::milliseconds feed_idle{15'000};     // after an empty page that came back quickly
  std::chrono::milliseconds feed_quick{2'000};     // quicker than this was not held open
  std::chrono::milliseconds feed_retry{10'000};    // after a failed change request
  std::chrono::milliseconds upkeep_default{600'000};
  std::chrono::milliseconds upkeep_min{30'000};
  std::chrono::milliseconds browser_callback{600'000};  // the browser comes back from sign-in
};

// What the process gives the service besides the instance: where work runs, the system's mount
// tools, the timings and the cache's clock (Unix seconds; the system clock when empty).
struct Environment {
  transport::Executors executors;
  // The control sockets' own thread: requests are read, "ping" and "status" answered and replies
  // written there, so that a request does not wait behind the io thread's work.
  // Every other command runs on the io thread. The io thread serves the sockets when absent.
  std::optional<boost::asio::any_io_executor> control;
  webdav::MountTools mount_tools;
  Timings timings;
  cache::Clock clock;
  // Runs on the blocking pool once an extension's request has passed its check, before the
  // command runs: tests act in that gap.
  std::function<void()> extension_checked;
  // Runs after each attempt to set up the extension's socket, whatever it came to: tests count
  // them. Tests only.
  std::function<void()> extension_attempted;
  // Runs before each step of a remote wipe once it is recorded ("drive", "pairs", "cache",
  // "files", "settings", then "report" and "tokens" per storage, "done"); an error ends the wipe
  // there as a stopped process would. Tests only.
  std::function<Result<Ok>(std::string_view step)> wipe_step;
  // Runs on the blocking pool before the start-up starts each pair of the settings, given its id:
  // tests hold the pair there. Tests only.
  std::function<void(std::string_view id)> pair_starting;
  // The system's trusted roots; OpenSSL's default file when absent. Tests name their own.
  std::optional<std::filesystem::path> system_roots;
  // The key update packages are verified with; the publisher's when absent. Tests that sign
  // packages of their own name theirs; nothing a client sends can.
  std::optional<std::string> update_key;
};

// One entry of the journal of recent events.
struct ActivityEntry {
  std::string at;  // RFC 3339, UTC, "+00:00"
  std::string kind;
  std::string text;
};

inline constexpr std::size_t kActivityLimit = 100;

// The secret-store account of the proxy's password: it goes to the transport and nowhere else.
inline constexpr std::string_view kProxyPasswordAccount = "proxy-password";

// The running side of one storage of the settings.
struct StorageRuntime {
  StorageRuntime(settings::StorageConfig config, std::shared_ptr<client::ApiClient> client)
      : config(std::move(config)), client(std::move(client)) {}

  const settings::StorageConfig config;  // as it was when the runtime was built
  const std::shared_ptr<client::ApiClient> client;
  Latest<std::optional<models::ServerInfo>> server_info;
  Latest<std::optional<std::string>> user;  // the name shown for the signed-in user
  Latest<std::optional<models::Me>> profile;
  // Ends the change feed and the upkeep: removing the storage, signing out, a remote wipe.
  Notifier stop;
  std::atomic<std::uint64_t> changes_seen{0};  // pages of the feed that carried changes
  // The storage's pictures are fetched and written one at a time: two refreshes writing one
  // picture at once would share its part file.
  AsyncMutex pictures;

  // A sign-in's completion and the storage's removal take turns: a removed storage finishes no
  // sign-in, and one finished before the removal is signed out by it.
  AsyncMutex sign_in;

  // The stop count each background task was started under; a task of an earlier count has been
  // told to stop. A sign-in starts only the tasks that are not running.
  std::mutex tasks_mu;
  std::optional<std::uint64_t> feed_epoch;    // under tasks_mu
  std::optional<std::uint64_t> upkeep_epoch;  // under tasks_mu
  bool removed = false;                       // under tasks_mu; no task starts once it is set

  bool is_removed() {
    std::lock_guard lock(tasks_mu);
    return removed;
  }

  // The stop count the task of `slot` was started under; the current one when none is held.
  std::uint64_t started_under(const std::optional<std::uint64_t>& slot) {
    std::lock_guard lock(tasks_mu);
    return slot.value_or(stop.epoch());
  }
};

// A running folder pair.
// How far a pair's scheduler has got: whoever must know that a wake-up led to no cycle learns it
// here rather than by waiting a while.
struct PairProgress {
  Notifier waits;                            // each return to waiting for what comes next
  std::atomic<std::uint64_t> wake_taken{0};  // the wake-up count it has acted on
  std::atomic<std::uint64_t> rekicks{0};     // re-kicks it has armed
};

struct PairHandle {
  std::shared_ptr<sync::PairEngine> engine;
  std::shared_ptr<Notifier> stop;  // ends the scheduler
  std::shared_ptr<Notifier> wake;  // a cycle now
  std::shared_ptr<PairProgress> progress;
};

// The outcome of one background sign-in (device code, loopback browser), shared by the command
// that started it, the task that runs it and the status.
struct LoginFlowState {
  struct Pending {};
  struct SignedIn {
    std::string user;
  };
  struct Failed {
    std::string error;  // Error::human
  };
  AsyncMutex lock;
  std::variant<Pending, SignedIn, Failed> state;  // under lock
};

// The background sign-in the service reports.
struct PendingLogin {
  std::string storage_key;
  std::shared_ptr<LoginFlowState> flow_state;
};

// An app-scheme sign-in started and not yet finished.
struct PendingAppLogin {
  std::string storage_key;
  auth::BrowserLogin browser_login;
  std::string method;
};

// Stops the pair's engine (no cycle starts any more) and its scheduler (one wake-up stored for it);
// with `wait`, returns only after a cycle that was running has ended.
Task<void> wait_cycle_idle(PairHandle handle, bool wait);

// The sign-in method recorded for a browser sign-in: "kerberos", "sso:{provider}", or `fallback`
// when no provider was chosen.
std::string login_method_name(const std::optional<std::string>& provider,
                              std::string_view fallback);
// The refusal a sign-in callback address carries in its query: "error_description" when not
// blank, else "Сервер отказал во входе ({error})"; none without either.
std::optional<std::string> oauth_refusal(std::string_view url);
// The real location of a path whose last components may not exist: the existing head resolved,
// the missing tail kept as written.
std::filesystem::path resolve_real_path(const std::filesystem::path& path);
// The names leading from `base` to `path`, both resolved; none when the path is not under it.
std::optional<std::vector<std::string>> rel_segments(const std::filesystem::path& base,
                                                     const std::filesystem::path& path);

// The catalogue to ask for updates and the kind of package to look for.
struct UpdateSource {
  client::Url base;
  update::Package package;
};

// The drive's local server while it runs.
struct DriveState {
  webdav::WebdavServer server;
};

class Service : public std::enable_shared_from_this<Service> {
  struct Private {};

 public:
  // Creates the folders, loads and rewrites the settings and opens the content cache locked: what
  // needs no secret store and no server. The rest waits for finish_start. Fails on the folders,
  // the settings and the cache.
  static Task<Result<std::shared_ptr<Service>>> start_with(
      instance::InstanceDirs dirs, std::shared_ptr<secrets::SecretStore> secrets,
      bool mount_enabled, Environment env);

  Service(Private, instance::InstanceDirs dirs, Environment env, settings::Settings settings,
          std::shared_ptr<secrets::SecretStore> secrets, std::shared_ptr<cache::ContentCache> cache,
          bool mount_enabled);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // --- start-up and shutdown (service/start.cpp)
  // Unmounts the drive when its address is mounted; the local server keeps running.
  Task<Result<Ok>> unmount_disk();
  // Ends every background task, pair and the drive's server, and returns once they have ended.
  // The exit paths call it before the process ends; the service is not used afterwards.
  Task<void> shutdown();

  // --- event journal (service/activity.cpp)
  Task<void> record_activity(std::string_view kind, std::string text);
  // Up to `max` entries, newest first, as {"at","kind","text"} objects.
  Task<nlohmann::json> activity(std::size_t max);

  // --- storage runtimes (service/storage.cpp)
  // The runtime of the storage, or of the first storage of the settings when no key is given.
  Task<Result<std::shared_ptr<StorageRuntime>>> runtime(std::optional<std::string> key);
  // The transport settings of a storage's client (of a probe when none is given): organisation
  // CAs, the storage's own CA, the proxy with its password from the secret store.
  Task<transport::TransportConfig> proxy_password(std::optional<settings::StorageConfig> storage);
  Task<Result<std::shared_ptr<StorageRuntime>>> start_storage(settings::StorageConfig config);
  // Starts the upkeep and the change feed of a signed-in storage, each unless it runs already.
  void spawn_storage_tasks(std::shared_ptr<StorageRuntime> runtime);
  std::filesystem::path avatar_path(std::string_view key) const;
  std::filesystem::path branding_icon_path(std::string_view key) const;

  // Writes the settings file from `settings`; the caller holds the settings write lock.
  Task<Result<Ok>> save_settings();

  // --- sign-in completion (service/sign_in.cpp)
  // After a sign-in put fresh tokens into the storage's client: profile, photo, journal, last
  // login, device registration, background tasks and the drive.
  Task<Result<Ok>> finish_login(std::shared_ptr<StorageRuntime> runtime, std::string method);

  // --- server information and pictures (service/server_info.cpp)
  // Never fails: failures are logged; none when the request failed.
  Task<std::optional<models::ServerInfo>> refresh_server_info(
      std::shared_ptr<StorageRuntime> runtime, std::optional<std::string> tenant);
  // The information known, or asked for now when it is not in yet (right after a start).
  Task<std::optional<models::ServerInfo>> known_server_info(
      std::shared_ptr<StorageRuntime> runtime);
  // refresh_server_info as a task of its own, its answer dropped.
  void spawn_server_info(std::shared_ptr<StorageRuntime> runtime,
                         std::optional<std::string> tenant);
  Task<void> remember_branding(std::string key, std::optional<models::Branding> branding);
  // The organisation icon (photo false) or the user's photo at `picture`, kept current with its
  // record file; no address removes both.
  Task<Result<Ok>> download_image(std::shared_ptr<StorageRuntime> runtime,
                                  std::optional<std::string> address, std::filesystem::path picture,
                                  bool photo);
  // The user's photo from the profile's address.
  Task<Result<Ok>> sync_avatar(std::shared_ptr<StorageRuntime> runtime,
                               std::optional<models::Me> profile);

  // --- change feed (service/feed.cpp)
  Task<void> poll_changes(std::shared_ptr<StorageRuntime> runtime);
  Task<void> wake_storage_pairs(std::string key);
  Task<void> invalidate_drive();

  // --- upkeep and policy (service/upkeep.cpp)
  Task<void> storage_upkeep(std::shared_ptr<StorageRuntime> runtime);
  Task<Result<Ok>> refresh_policy(std::shared_ptr<StorageRuntime> runtime);

  // --- content-cache key (service/cache_key.cpp)
  // Binds the cache's data key to the first storage's server key; failures are logged.
  Task<void> bind_cache_key(std::shared_ptr<StorageRuntime> runtime);

  // --- drive (service/drive.cpp)
  // Makes the drive match the settings, the policy and the sign-ins; never stops a running
  // server.
  Task<Result<Ok>> ensure_disk();

  // --- pairs (service/pairs.cpp)
  Task<Result<Ok>> start_pair(settings::PairConfig pair);
  // The rest of the start-up, in the background: the cache's key from the secret store, every
  // storage and the drive (whose failures are only logged), then the pairs of the settings in
  // their order (shown as starting until each is up); called once. The serve command calls it
  // once its control socket listens, so that the secret store's and the pairs' work, however
  // slow, holds up no "ping".
  void finish_start();
  // Returns once the start-up has brought up the cache's key, the storages and the drive (at once
  // when it has): every command but "ping" waits for it, so that none sees a service half
  // started.
  Task<void> started();
  // Returns once the start-up has started the pairs of the settings (at once when it has): an
  // operation on pairs waits for it, so that none acts on a pair the start-up has yet to start.
  Task<void> pairs_started();
  Task<bool> pair_paused(std::string id);
  // Whether pairs must wait for Wi-Fi: Wi-Fi only, and the network is metered.
  bool wifi_gate_closed() const;

  // --- sign-in (service/login.cpp): answers of the token endpoint, state, methods, and the
  // sign-ins that finish within one request
  // A further step as the step reply, or a token set: completion and the signed-in reply.
  Task<Result<nlohmann::json>> login_reply(std::shared_ptr<StorageRuntime> runtime,
                                           models::LoginOutcome outcome, std::string method);
  Task<nlohmann::json> login_status();
  Task<Result<nlohmann::json>> login_methods(std::optional<std::string> key);
  Task<Result<nlohmann::json>> login_password(std::string login, std::string password,
                                              std::optional<std::string> key,
                                              std::optional<std::string> tenant);
  Task<Result<nlohmann::json>> login_mfa(std::string challenge, std::string code,
                                         std::optional<std::string> key);
  // A pairing link (adding its server when new) or a bare code.
  Task<Result<nlohmann::json>> login_pair(std::string text, std::optional<std::string> key);

  // --- device-code sign-in (service/login_device.cpp)
  Task<Result<nlohmann::json>> login_device(std::optional<std::string> key);

  // --- browser sign-in (service/login_browser.cpp)
  // Loopback: a one-shot listener on 127.0.0.1 completes the sign-in in the background.
  Task<Result<nlohmann::json>> login_browser(std::optional<std::string> key,
                                             std::optional<std::string> provider,
                                             std::optional<std::string> url);
  // App scheme: the interface hands the callback address to login_app_finish.
  Task<Result<nlohmann::json>> login_app(std::optional<std::string> key,
                                         std::optional<std::string> url,
                                         std::optional<std::string> provider);
  Task<Result<nlohmann::json>> login_app_finish(std::string callback_url);

  // --- storages (service/storages.cpp)
  Task<Result<nlohmann::json>> add_storage(std::string server, std::optional<std::string> tenant);
  Task<Result<Ok>> remove_storage(std::optional<std::string> key);
  // Signs the storage out here even when the server cannot be told.
  Task<Result<Ok>> logout(std::optional<std::string> key);
  // The account's storages without a folder; the child folders of the folder with one.
  Task<Result<nlohmann::json>> list_remote(std::optional<std::string> key,
                                           std::optional<std::string> folder_id);

  // --- mount and path lookup (service/paths.cpp)
  // Switches mounting at start on (kept even when the mount is then refused) and mounts.
  Task<Result<std::filesystem::path>> mount();
  // The user's unmount: switches mounting at start off, then unmounts, so that the next start
  // does not bring the drive back. Shutdown, sign-out and the policy use unmount_disk instead.
  Task<Result<Ok>> unmount();
  // The server node behind a local path: in a pair, the File Provider folder or on the drive.
  Task<Result<models::Node>> node_by_path(std::string path);

  // --- pair operations (service/pair_ops.cpp)
  Task<Result<nlohmann::json>> pair_add(std::string local_path, std::string remote_root_id,
                                        std::optional<std::string> direction,
                                        std::optional<std::string> key, std::string remote_title);
  Task<Result<Ok>> pair_remove(std::string id);
  Task<Result<Ok>> set_pair_paused(std::string id, bool paused);
  Task<Result<nlohmann::json>> pair_relocate(std::string id, std::string local_path);
  Task<Result<nlohmann::json>> pair_ignore_set(std::string id, std::vector<std::string> patterns);
  Task<Result<Ok>> pair_kick(std::string id);
  Task<Result<sync::CycleReport>> pair_sync_now(std::string id);
  // The pair_sync command's choice: wait for Wi-Fi, a cycle in the request, or a wake-up.
  Task<Result<nlohmann::json>> pair_sync(std::string id, bool respect_network, bool wait);

  // --- network settings and organisation certificates (service/network.cpp)
  // The network object of the settings replies; a secret store that fails reads as no password.
  Task<nlohmann::json> network_settings();
  // Every storage's client rebuilt with the current proxy and CAs; stops at the first failure.
  Task<Result<Ok>> reconfigure_clients();
  // Wakes every pair once: sync held back for a metered network catches up.
  Task<void> set_metered();
  Task<Result<nlohmann::json>> ca_add(const ipc::Request& request);
  Task<Result<nlohmann::json>> ca_remove(std::string fingerprint);
  Task<Result<nlohmann::json>> proxy_set(const ipc::Request& request);
  Task<Result<nlohmann::json>> speed_set(std::uint64_t down_kbs, std::uint64_t up_kbs);
  // The metered flag from the interface; whether sync now waits for Wi-Fi.
  Task<bool> network_set(bool metered);
  Task<Result<nlohmann::json>> sync_wifi_only_set(bool on);

  // --- control commands (service/commands/)
  // A command's result as the socket sends it: a value, or compact JSON text written straight
  // from the records (a long listing never becomes a value).
  struct Written {
    std::string text;
  };
  using Answered = std::variant<nlohmann::json, Written>;
  // Runs one control command: its result, or the error its failure reply is made from.
  Task<Result<Answered>> answer(ipc::Request request);
  // The same as a value: a written result is read back.
  Task<Result<nlohmann::json>> handle(ipc::Request request);
  // Whether the extension may run this request: its eleven commands, and files only inside the
  // shared container's "tmp" folder. An upload's file, or a download's folder, is opened by the
  // check, and the descriptor is the one the command must use (none for the other commands).
  Result<std::shared_ptr<const files::Fd>> check_extension_request(
      const ipc::Request& request) const;
  // The snapshot the "status" command answers with; never fails.
  Task<nlohmann::json> status();
  // All of it but the cache's totals, which are read on the cache's own thread meanwhile.
  Task<nlohmann::json> status_but_cache();
  // The first storage, in settings order, that runs and is signed in: the one behind the drive.
  Task<std::shared_ptr<StorageRuntime>> drive_storage();

  // --- remote wipe (service/wipe.cpp)
  // Removes the instance's local data, reports the wipe to every storage's server and signs
  // every storage out; {"already": true} while a wipe runs or once one has finished. A wipe cut
  // short (its settings could not be saved, the process stopped) stays recorded in the instance
  // folder: the next order or start carries it to its end, and each server gets its report once.
  Task<Result<nlohmann::json>> run_wipe();
  // At start: true when an unfinished wipe is recorded (nothing may sync before it has run); a
  // finished one is remembered as wiped.
  Task<bool> recall_wipe();
  // run_wipe for a wipe recalled at start; a failure is logged.
  Task<void> finish_wipe();
  // A completed sign-in forgets the recorded wipe.
  Task<void> forget_wipe();

  // --- update source (service/update.cpp)
  // The request's "url" when it is a text, else the settings' address, as a catalogue URL.
  Task<Result<UpdateSource>> update_source(const ipc::Request& request);
  // A new transport for the catalogue: system roots, system proxy, the core's user agent.
  Result<std::shared_ptr<transport::Transport>> update_http() const;

  // --- self-check (service/doctor.cpp)
  // The self-check of the first storage with the service's own state and the held policy's
  // checks; with `send`, a signed-in storage's server gets the report with the log tail, and a
  // refused upload is the result. A finished run becomes the last self-check.
  Task<Result<sk::doctor::DoctorReport>> doctor(bool send);
  Latest<std::shared_ptr<const sk::doctor::DoctorReport>> last_self_check;

  // --- usage events (service/usage.cpp)
  Task<void> telemetry_sync(const sync::CycleReport& report, Monotonic::time_point started);
  // One send of the journal with the first storage's client, when it is signed in; a failure is
  // only logged, the events wait for the next send.
  Task<void> flush_telemetry();

  // Starts a background task that keeps the service alive until it ends; shutdown waits for it.
  // On the io thread unless `where` says otherwise.
  void spawn(Task<void> task);
  void spawn(Task<void> task, const boost::asio::any_io_executor& where);
  // Counts once, when shutdown begins: waits that belong to no storage or pair race it.
  Notifier& stopping() { return stopping_; }

  const instance::InstanceDirs dirs;
  const Environment env;

  AsyncRwLock settings_lock;
  settings::Settings settings;  // under settings_lock; saved before the write lock is let go

  const std::shared_ptr<secrets::SecretStore> secrets;
  const std::shared_ptr<policy::PolicyState> policy_state;
  const std::shared_ptr<cache::ContentCache> cache;
  // Bindings of the cache key take turns, so the stored wrapped key is always the one in use.
  AsyncMutex cache_binding;

  AsyncRwLock runtimes_lock;  // written only to insert or remove
  std::map<std::string, std::shared_ptr<StorageRuntime>> storage_runtimes;

  AsyncRwLock pairs_lock;
  std::map<std::string, PairHandle> pair_runtimes;
  std::set<std::string> pairs_starting;  // under pairs_lock; ids the start-up has yet to start

  AsyncMutex drive_lock;
  std::optional<DriveState> drive;  // under drive_lock
  AsyncMutex drive_fs_lock;
  std::shared_ptr<webdav::SkFs> drive_fs;  // under drive_fs_lock

  // Favourites passes take turns, with each other and with the removal of a signed-out user's
  // copies.
  AsyncMutex favorites_pass;

  const std::shared_ptr<telemetry::Telemetry> telemetry;
  const std::shared_ptr<ratelimit::RateLimits> rate_limits;

  // One background sign-in and one app-scheme sign-in per service, not per storage.
  AsyncMutex pending_login_lock;
  std::optional<PendingLogin> pending_login;  // under pending_login_lock
  AsyncMutex pending_app_login_lock;
  std::optional<PendingAppLogin> pending_app_login;  // under pending_app_login_lock

  AsyncMutex activity_lock;
  std::deque<ActivityEntry> activity_journal;  // under activity_lock, oldest first

  const bool mount_enabled;
  const platform::Platform platform;

  std::atomic<bool> cursor_reset{false};
  std::atomic<bool> wipe_started{false};
  std::atomic<bool> wiped{false};
  std::atomic<bool> network_metered{false};
  std::atomic<bool> sync_wifi_only{false};

 private:
  Task<void> start_rest();
  Task<void> start_settings_pairs();

  std::atomic<std::uint64_t> live_tasks_{0};
  Notifier task_ended_;
  Notifier stopping_;       // ends waits that belong to no storage or pair (re-kicks)
  Notifier started_;        // counts once, when the start-up has brought up all but the pairs
  Notifier pairs_started_;  // counts once, when the start-up has started the settings' pairs
};

// The exit the "quit" command starts: 200 ms later the drive is unmounted (a failure ignored) and
// the process ends with status 0.
Task<void> delayed_exit(std::shared_ptr<Service> service);
// Registers for the interrupt and termination signals and starts the watcher that, on the first
// one, unmounts the drive (a failure ignored) and ends the process with status 0. Fails when a
// signal cannot be registered.
Result<Ok> shutdown_on_sigint(std::shared_ptr<Service> service);

namespace detail {
// A lock wait the runtime cancelled: the service is going away.
Error cancelled();
}  // namespace detail

}  // namespace sk::service
