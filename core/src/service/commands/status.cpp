/*
 * Answers the small service commands and builds the "status" reply, a description of the whole
 * service in one JSON object. Service::status joins two tasks: the cache totals, and
 * status_but_cache, which gathers the rest. The latter copies the settings first, then collects
 * runtimes, drive and sync engines under their own locks, in vectors whose index matches the
 * copied storages or pairs. Since each lock is released before the next part, the parts may come
 * from slightly different moments. The helpers turn single records into JSON, mostly writing null
 * for what is unknown so that the keys stay the same.
 */
#include "service/commands.h"

#include <sys/stat.h>

#include <functional>

#include "base/json_record.h"
#include "base/time.h"
#include "base/utf8.h"
#include "client/api_client.h"
#include "diagnostics/update.h"
#include "instance/instance.h"
#include "models/answer.h"
#include "models/login.h"
#include "models/policy.h"
#include "policy/state.h"
#include "policy/version.h"
#include "service/detail/detached.h"
#include "service/detail/race.h"
#include "service/service.h"
#include "sync/engine.h"
#include "transport/white_space.h"

namespace sk::service {

namespace {

using ipc_json::Answer;

// The version of the control contract this core speaks.
constexpr std::string_view kContract = "1.27.0";
// Entries of the event journal one "activity" reply carries.
constexpr std::size_t kActivityReply = 50;

// Both "ping" and "status" take their version from here, so white space around the built-in text
// reaches neither.
std::string core_version_text() {
  return std::string(transport::trim_white_space(version::kText));
}

// A path may hold bytes that are not UTF-8, while JSON text must be UTF-8. The result is therefore
// for showing: for such a path it need not name the same file any more.
std::string status_path_text(const std::filesystem::path& path) {
  return utf8::lossy(path.native());
}

// Blank text becomes an empty string, not an absent one, so a caller that wants "nothing" for it
// must test for empty itself, as user_texts does.
std::optional<std::string> trim_opt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string(transport::trim_white_space(*text));
}

// A cached picture: its path and modification time in milliseconds since 1970, when its metadata
// can be read.
struct StatusPicture {
  std::string path;
  std::int64_t mtime_ms = 0;
};

// Whatever makes stat fail, a missing file or a folder that cannot be searched, gives the same
// answer: no picture. A link is followed, so the time is that of the file it leads to.
std::optional<StatusPicture> picture_at(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // The seconds are widened before the multiplication, so the product is computed in 64 bits. For
  // example, 1700000000 s and 123456789 ns give 1700000000123; the rest of the nanoseconds is cut
  // off.
  return StatusPicture{
      status_path_text(path),
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000};
}

// Both keys are written in either case, as null without a picture, so the reader need not test
// whether they exist.
void put_picture(Answer& out, const char* key, const char* mtime_key,
                 const std::optional<StatusPicture>& picture) {
  out[key] = picture ? Answer(picture->path) : Answer(nullptr);
  out[mtime_key] = picture ? Answer(picture->mtime_ms) : Answer(nullptr);
}

// The pictures of one storage; the photo is looked at only while the storage is signed in.
struct StatusPicturePaths {
  std::filesystem::path icon;
  std::optional<std::filesystem::path> avatar;
};
struct StatusPictures {
  std::optional<StatusPicture> icon;
  std::optional<StatusPicture> avatar;
};

// Only "short_title" is left out when absent; the other three keys are written in every case.
Answer branding_answer(const models::Branding& branding) {
  Answer out = Answer::object();
  out["title"] = ipc_json::text(branding.title);
  if (branding.short_title) out["short_title"] = *branding.short_title;
  out["icon_url"] = ipc_json::text(branding.icon_url);
  out["color"] = ipc_json::text(branding.color);
  return out;
}

// The short title is tried first. If cleaning leaves no label of it, the full title gets its turn,
// and with neither the result is empty.
std::optional<std::string> disk_title(const std::optional<models::Branding>& branding) {
  if (!branding) return std::nullopt;
  std::optional<std::string> label;
  if (branding->short_title) label = instance::clean_label(*branding->short_title);
  if (!label && branding->title) label = instance::clean_label(*branding->title);
  return label;
}

// The login shown for the profile (its e-mail only when it has no login at all), and its name
// when that says more than the login.
std::pair<Answer, Answer> user_texts(const std::optional<models::Me>& profile) {
  if (!profile) return {nullptr, nullptr};
  // The choice goes by presence, not content: a login of blanks is still chosen over the e-mail,
  // is trimmed to nothing and ends up as null.
  auto login = trim_opt(profile->login ? profile->login : profile->email);
  if (login && login->empty()) login.reset();
  auto name = trim_opt(profile->display_name);
  // Compared after both were trimmed: login "ops" and name " ops " leave the name null. Without a
  // login the name stays, as a present value never equals an absent one.
  if (name && (name->empty() || name == login)) name.reset();
  return {ipc_json::text(std::move(login)), ipc_json::text(std::move(name))};
}

// A pair without an engine gets the same keys, filled from a default record. That record is a
// local that the reference may point to, so it must live until the function returns.
Answer pair_status(const std::optional<sync::PairStatus>& status) {
  const sync::PairStatus zero;
  const auto& s = status ? *status : zero;
  Answer out = Answer::object();
  out["last_cycle_at"] = ipc_json::timestamp(s.last_cycle_at);
  out["last_error"] = ipc_json::text(s.last_error);
  out["paused_reason"] = ipc_json::text(s.paused_reason);
  out["files_tracked"] = s.files_tracked;
  out["uploaded_total"] = s.uploaded_total;
  out["downloaded_total"] = s.downloaded_total;
  out["conflicts_total"] = s.conflicts_total;
  out["cycles"] = s.cycles;
  out["skipped"] = ipc_json::texts(s.skipped);
  out["work_total"] = s.work_total;
  out["work_done"] = s.work_done;
  return out;
}

// Both vectors must be as long as the pairs and in their order, since they are read by the same
// index. An empty engine slot means the pair is not running; once an engine is there, "starting"
// is false even if the pair is still marked as starting.
Answer pairs_answer(const std::vector<settings::PairConfig>& pairs,
                    const std::vector<std::shared_ptr<sync::PairEngine>>& engines,
                    const std::vector<bool>& starting) {
  Answer out = Answer::array();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& pair = pairs[i];
    Answer one = Answer::object();
    one["id"] = pair.id;
    one["local_path"] = status_path_text(pair.local_path);
    one["remote_title"] = pair.remote_title;
    one["remote_root_id"] = pair.remote_root_id;
    one["direction"] = json::word_of(pair.direction);
    one["paused"] = pair.paused;
    one["status"] = pair_status(engines[i] ? std::optional(engines[i]->status()) : std::nullopt);
    // The zero record of a pair the start-up has yet to bring up says nothing of its files.
    one["starting"] = !engines[i] && starting[i];
    one["ignore"] = ipc_json::texts(pair.ignore);
    out.push_back(std::move(one));
  }
  return out;
}

// What the storage's last exchange with its server found: "online" (it answered), "offline" (no
// connection, or no answer in time), "untrusted" (its certificate refused); null before any.
Answer connection_answer(const std::shared_ptr<StorageRuntime>& runtime) {
  // A storage without a runtime gives null, the same answer as one that has made no exchange yet.
  if (!runtime) return nullptr;
  switch (runtime->client->reach()) {
    case client::ApiClient::Reach::answered:
      return "online";
    case client::ApiClient::Reach::unreachable:
      return "offline";
    case client::ApiClient::Reach::untrusted:
      return "untrusted";
    case client::ApiClient::Reach::unknown:
      break;
  }
  return nullptr;
}

// "action" and "url" are left out when absent instead of being written as null, unlike most of the
// reply.
Answer notice_answer(const policy::PolicyNotice& notice) {
  Answer out = Answer::object();
  out["kind"] = notice.kind;
  out["level"] = notice.level;
  out["text"] = notice.text;
  if (notice.action) out["action"] = *notice.action;
  if (notice.url) out["url"] = *notice.url;
  return out;
}

}  // namespace

namespace commands {

// Touches neither the service nor a lock, so it answers even while other commands hold them.
Reply ping(Service&, const ipc::Request&) {
  Answer out = Answer::object();
  out["pong"] = true;
  out["version"] = core_version_text();
  co_return out;
}

Reply status(Service& service, const ipc::Request&) {
  auto building = service.status();
  co_return co_await std::move(building);
}

Reply activity(Service& service, const ipc::Request&) {
  auto reading = service.activity(kActivityReply);
  co_return co_await std::move(reading);
}

Reply quit(Service& service, const ipc::Request&) {
  // The exit runs as a task of its own, so the reply below does not wait for it. The task is
  // handed an owning pointer to the service, not the reference this command was given.
  detail::spawn_detached(service.env.executors.io, delayed_exit(service.shared_from_this()));
  Answer out = Answer::object();
  out["ok"] = true;
  co_return out;
}

}  // namespace commands

Task<nlohmann::json> Service::status() {
  // The cache's index is read on its own thread while everything else is gathered and written
  // here: started first, its trip there and back is over by the time the rest is.
  using namespace boost::asio::experimental::awaitable_operators;
  auto summing = cache->totals();
  auto gathering = status_but_cache();
  // The operator && waits for both tasks and yields their results in the order of its operands.
  // Swapping the operands means swapping the names in the binding below as well.
  auto both = detail::on_own_strand(std::move(summing) && std::move(gathering));
  auto [totals, out] = co_await std::move(both);
  Answer cache_answer = Answer::object();
  cache_answer["used_bytes"] = totals.bytes;
  cache_answer["limit_bytes"] = cache->limit();
  cache_answer["files"] = totals.files;
  cache_answer["server_key"] = cache->grace();
  cache_answer["locked"] = cache->is_locked();
  out["cache"] = std::move(cache_answer);
  co_return out;
}

// Gives everything except the "cache" key, which status() adds to the returned object.
Task<nlohmann::json> Service::status_but_cache() {
  // Each part is copied under its own lock and let go before the next: the settings first.
  settings::Settings copy;
  {
    auto guard = co_await settings_lock.read();
    // If the lock is not granted, the copy keeps its default values and the reply is built from
    // those; the command does not fail here.
    if (guard) copy = settings;
  }

  // One slot per configured storage, left null where none is running, so every later use tests it
  // first. The shared pointers keep the runtimes alive after the lock is released, even if a
  // storage is removed meanwhile.
  std::vector<std::shared_ptr<StorageRuntime>> runtimes(copy.storages.size());
  {
    auto guard = co_await runtimes_lock.read();
    if (guard)
      for (std::size_t i = 0; i < copy.storages.size(); ++i) {
        const auto found = storage_runtimes.find(copy.storages[i].key);
        if (found != storage_runtimes.end()) runtimes[i] = found->second;
      }
  }

  std::vector<bool> logged_in(copy.storages.size(), false);
  std::vector<std::optional<std::string>> device_ids(copy.storages.size());
  std::vector<StatusPicturePaths> picture_paths;
  for (std::size_t i = 0; i < copy.storages.size(); ++i) {
    // The clients are asked after the runtimes lock was released, so a slow answer does not hold
    // up whoever wants to change the table.
    if (const auto& runtime = runtimes[i]) {
      auto asking = runtime->client->has_tokens();
      logged_in[i] = co_await std::move(asking);
      auto reading = runtime->client->device_id();
      device_ids[i] = co_await std::move(reading);
    }
    const auto& key = copy.storages[i].key;
    // The photo path is set only for a signed-in storage, so a photo left on disk is not shown
    // after signing out. The icon has no such condition.
    picture_paths.push_back(
        {branding_icon_path(key), logged_in[i] ? std::optional(avatar_path(key)) : std::nullopt});
  }
  // Two metadata reads of the service's own small files per storage, made here: a trip to the
  // blocking pool and back costs more than they do, and "status" is asked for every few seconds.
  std::vector<StatusPictures> pictures;
  // One element is added per storage in the same order, so pictures[i] belongs to copy.storages[i]
  // in the loop below.
  for (const auto& p : picture_paths)
    pictures.push_back({picture_at(p.icon), p.avatar ? picture_at(*p.avatar) : std::nullopt});

  Answer storages = Answer::array();
  for (std::size_t i = 0; i < copy.storages.size(); ++i) {
    const auto& config = copy.storages[i];
    const auto& runtime = runtimes[i];
    const auto info = runtime ? runtime->server_info.get() : std::nullopt;
    const auto profile = runtime ? runtime->profile.get() : std::nullopt;
    // What the server reports wins. The branding kept in the settings serves when there is no
    // runtime, no server information yet, or information without branding.
    const auto branding = info && info->branding ? info->branding : config.branding;
    const auto last = copy.last_login.find(config.key);
    auto [user_login, user_name] = user_texts(profile);

    Answer out = Answer::object();
    out["mcp"] = info && info->mcp ? *info->mcp : Answer(nullptr);
    out["key"] = config.key;
    out["server"] = config.server;
    out["tenant"] = ipc_json::text(config.tenant);
    out["title"] = ipc_json::text(config.title);
    // An element of vector<bool> is a proxy object, not a bool; the conversion gives the JSON
    // value a plain boolean.
    out["logged_in"] = bool(logged_in[i]);
    out["connection"] = connection_answer(runtime);
    out["device_id"] = ipc_json::text(device_ids[i]);
    out["user"] = ipc_json::text(runtime ? runtime->user.get() : std::nullopt);
    out["user_name"] = std::move(user_name);
    out["user_login"] = std::move(user_login);
    put_picture(out, "user_avatar", "user_avatar_mtime", pictures[i].avatar);
    // Without server information this is an empty array, not null, so the reader can loop over it
    // directly.
    out["login_methods"] =
        info ? ipc_json::login_method(info->login.methods) : Answer(Answer::array());
    // False also covers the cases where the server has not been heard or does not say.
    out["tenant_required"] = info && info->login.tenant_required.value_or(false);
    out["changes_seen"] = runtime ? runtime->changes_seen.load() : std::uint64_t{0};
    out["disk_title"] = ipc_json::text(disk_title(branding));
    out["branding"] = branding ? branding_answer(*branding) : Answer(nullptr);
    put_picture(out, "branding_icon", "branding_icon_mtime", pictures[i].icon);
    out["last_login_method"] =
        last != copy.last_login.end() ? Answer(last->second.method) : Answer(nullptr);
    out["last_login_user"] =
        ipc_json::text(last != copy.last_login.end() ? last->second.user : std::nullopt);
    storages.push_back(std::move(out));
  }

  std::optional<std::string> webdav_url;
  {
    auto guard = co_await drive_lock.lock();
    // The address is copied so that the drive lock is released before the mount table is looked
    // up, which may take a while.
    if (guard && drive) webdav_url = drive->server.url;
  }
  Answer disk = Answer::object();
  // Every other value counts as the file provider mode, both in the branches below and in the
  // "mode" reported.
  const bool webdav_mode = copy.disk_mode == "webdav";
  disk["webdav_url"] = ipc_json::text(webdav_url);
  disk["mounted"] = false;
  disk["mount_point"] = nullptr;
  // In this mode "mounted" stays false without an address, and otherwise depends on the lookup
  // finding a mount point for it.
  if (webdav_mode && webdav_url) {
    // The mount table is read by a child process: off the io thread.
    std::function<std::optional<std::string>()> lookup =
        [url = *webdav_url, tools = env.mount_tools] { return webdav::mount_point(url, tools); };
    auto finding = run_blocking(env.executors.blocking, std::move(lookup));
    const auto point = co_await std::move(finding);
    disk["mounted"] = point.has_value();
    disk["mount_point"] = ipc_json::text(point);
  } else if (!webdav_mode && copy.file_provider_path) {
    // Here "mounted" means that some storage is signed in and can back the drive. The path is
    // reported either way: with nobody signed in the reply has "mounted" false and still a mount
    // point.
    auto finding = drive_storage();
    const auto backing = co_await std::move(finding);
    disk["mounted"] = backing != nullptr;
    disk["mount_point"] = status_path_text(*copy.file_provider_path);
  }
  disk["volume"] = copy.volume_name;
  disk["label"] = copy.disk_label();
  disk["mount_on_start"] = copy.mount_on_start;
  disk["mode"] = webdav_mode ? "webdav" : "file_provider";
  // The window offers Mount only where it can work: a service started without mounting, or a
  // system with neither the mount tools nor GVfs, serves the drive on its address alone.
  disk["mountable"] = mount_enabled && webdav::mounter(env.mount_tools) != webdav::Mounter::none;

  // Filled by the index of the copied pairs, as pairs_answer expects. A pair that is not found
  // keeps a null engine.
  std::vector<std::shared_ptr<sync::PairEngine>> engines(copy.pairs.size());
  std::vector<bool> starting(copy.pairs.size(), false);
  {
    auto guard = co_await pairs_lock.read();
    if (guard)
      for (std::size_t i = 0; i < copy.pairs.size(); ++i) {
        const auto found = pair_runtimes.find(copy.pairs[i].id);
        if (found != pair_runtimes.end()) engines[i] = found->second.engine;
        starting[i] = pairs_starting.contains(copy.pairs[i].id);
      }
  }

  const bool offline_allowed = policy_state->offline_allowed();
  const auto policy = policy_state->get();

  Answer out = Answer::object();
  out["version"] = core_version_text();
  out["contract"] = kContract;
  out["device_name"] = copy.device_name_or_host();
  out["instance"] = dirs.name;
  out["storages"] = std::move(storages);
  out["disk"] = std::move(disk);
  // The setting counts only while the policy allows it. With the setting on and the policy against
  // it, this is false and "offline_favorites_allowed" is false too, which tells the reader why.
  out["offline_favorites"] = copy.offline_favorites && offline_allowed;
  out["sync_wifi_only"] = copy.sync_wifi_only;
  out["speed"] = {{"down_kbs", copy.speed_down_kbs}, {"up_kbs", copy.speed_up_kbs}};
  out["proxy_mode"] = copy.proxy.mode;
  // Only the number of certificates is given, not their contents.
  out["ca_count"] = copy.ca_pem.size();
  out["network_metered"] = network_metered.load();
  out["network_paused"] = wifi_gate_closed();
  out["offline_favorites_allowed"] = offline_allowed;
  out["pairs"] = pairs_answer(copy.pairs, engines, starting);
  out["policy"] = policy ? ipc_json::policy(*policy) : Answer(nullptr);
  out["policy_app_too_old"] = ipc_json::text(policy_state->app_too_old());
  // The notices are asked for the present moment, so two replies may differ although the policy
  // did not change.
  out["policy_notices"] = ipc_json::list(policy_state->notices(utc_now()), notice_answer);
  out["wiped"] = wiped.load();
  // The same operation that answers the login_status command, so the two describe a sign-in in
  // progress alike.
  auto asking = login_status();
  out["login"] = co_await std::move(asking);
  out["ui_language"] = ipc_json::text(copy.ui_language);
  out["update"] = {
      {"enabled", copy.update_check},
      {"url", copy.update_url ? *copy.update_url : std::string(update::kDefaultCatalogue)},
      {"package", json::word_of(platform)},
  };
  co_return out;
}

// Picks the first signed-in storage in the order of the settings, or null if there is none. The
// keys are collected first because that order, not the order of the runtime table, decides.
Task<std::shared_ptr<StorageRuntime>> Service::drive_storage() {
  std::vector<std::string> keys;
  {
    auto guard = co_await settings_lock.read();
    if (!guard) co_return nullptr;
    for (const auto& storage : settings.storages) keys.push_back(storage.key);
  }
  // The settings lock is already released here, so the two are not held together. This one stays
  // held while the clients are asked, so the table cannot change during the search.
  auto guard = co_await runtimes_lock.read();
  if (!guard) co_return nullptr;
  for (const auto& key : keys) {
    const auto found = storage_runtimes.find(key);
    // A configured storage may have no runtime; it is passed over and the next one is tried.
    if (found == storage_runtimes.end()) continue;
    auto asking = found->second->client->has_tokens();
    const bool signed_in = co_await std::move(asking);
    if (signed_in) co_return found->second;
  }
  co_return nullptr;
}

}  // namespace sk::service
