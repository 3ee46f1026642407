// File transfers between the server and local paths, the per-storage recent-files journal and
// the offline copies of favourites.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/utf8.h"
#include "instance/instance.h"
#include "models/favorites.h"
#include "models/node.h"
#include "models/transfer.h"
#include "policy/state.h"
#include "service/agent_reach.h"
#include "service/commands.h"
#include "service/service.h"
#include "sync/favorites.h"
#include "sync/recent.h"
#include "transfer/download.h"
#include "transfer/upload.h"

namespace sk::service::commands {

namespace {

namespace fs = std::filesystem;

Result<std::string> transfer_text(const ipc::Request& request, std::string_view key) {
  return required(request, key, fmt::format("нужен {}", key));
}

// Downloads to one destination share its part file, and a second one meanwhile would find the
// part locked and fail; so they take turns, each placing a whole file. Keyed by where the part
// file really lies, so that two spellings of one folder are one key.
class DestinationLocks {
 public:
  std::shared_ptr<AsyncMutex> for_part(const fs::path& part) {
    std::lock_guard lock(mu_);
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = locks_[part];
    auto held = slot.lock();
    if (!held) {
      held = std::make_shared<AsyncMutex>();
      slot = held;
    }
    return held;
  }

 private:
  std::mutex mu_;
  std::map<fs::path, std::weak_ptr<AsyncMutex>> locks_;
};

DestinationLocks& destination_locks() {
  static DestinationLocks locks;
  return locks;
}

constexpr char kFavorites[] = "favorites";
constexpr char kNoStorage[] = "нет хранилища";
constexpr char kNoFavorites[] = "Сервер не отдаёт «Избранное»";
constexpr std::uint64_t kMaxFavorites = 2000;
// The organisation's upload gates, told as the sync tells them.

// The list path of the first place of kind "favorites".
std::optional<std::string> favorites_list_path(const nlohmann::json& places) {
  const auto items = places.find("items");
  if (items == places.end() || !items->is_array()) return std::nullopt;
  for (const auto& place : *items) {
    if (!place.is_object() || place.value("kind", nlohmann::json()) != "favorites") continue;
    const auto list = place.find("list");
    if (list == place.end() || !list->is_string()) return std::nullopt;
    return list->get<std::string>();
  }
  return std::nullopt;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs one change of the storage's recent-files journal on the blocking pool.
Reply change_journal(Service& service, const StorageRuntime& runtime,
                     std::function<Result<Ok>(const recent::RecentJournal&)> change) {
  std::function<Result<Ok>()> job =
      [journal = recent::RecentJournal(service.dirs.root, runtime.config.key),
       change = std::move(change)] { return change(journal); };
  auto changing = run_blocking(service.env.executors.blocking, std::move(job));
  auto changed = co_await std::move(changing);
  if (!changed) co_return unexpected(std::move(changed.error()));
  co_return ok_reply();
}

Error target_taken(const fs::path& target) {
  return Error::message(fmt::format(download::kTargetTaken, target.string()));
}

// What an agent's transfers may reach: the home folder and the pairs' folders.
Task<Result<agent_reach::Reach>> reach_of(Service& service) {
  agent_reach::Reach reach;
  reach.home = instance::home_dir();
  auto guard = co_await service.settings_lock.read();
  if (!guard) co_return unexpected(detail::cancelled());
  for (const auto& pair : service.settings.pairs) reach.pairs.push_back(pair.local_path);
  co_return reach;
}

// An agent's file, opened where the agent may reach (`open` of agent_reach, run on the pool):
// the transfer goes through that descriptor alone.
Task<Result<std::shared_ptr<const files::Fd>>> open_for_agent(
    Service& service, std::string text,
    Result<std::shared_ptr<const files::Fd>> (*open)(const agent_reach::Reach&,
                                                     const std::string&)) {
  auto reaching = reach_of(service);
  auto reach = co_await std::move(reaching);
  if (!reach) co_return unexpected(std::move(reach.error()));
  std::function<Result<std::shared_ptr<const files::Fd>>()> opening =
      [reach = std::move(*reach), text = std::move(text), open] { return open(reach, text); };
  auto running = run_blocking(service.env.executors.blocking, std::move(opening));
  co_return co_await std::move(running);
}

// The file goes in place only where nothing is: never over a file, a link or a folder, and so never
// through a link, and readable by its owner only. Looked at before the download, so nothing is
// fetched in vain, and again by the rename that places it, so that whatever appeared meanwhile
// stays as it is. With `folder`, every step goes by that descriptor, by the target's last name.
Task<Result<download::Downloaded>> fetch_new(client::ApiClient& client, std::string node_id,
                                             std::optional<std::string> version_id, fs::path target,
                                             std::shared_ptr<const files::Fd> folder) {
  std::function<Result<std::optional<download::FirstLook>>()> look =
      [target, folder]() -> Result<std::optional<download::FirstLook>> {
    if (folder) {
      struct stat st {};
      if (::fstatat(folder->get(), target.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return unexpected(target_taken(target));
      if (errno != ENOENT) return unexpected(files::errno_error(errno));
      auto looked = download::first_look_in(folder, target);
      if (!looked) return unexpected(std::move(looked.error()));
      return std::optional(std::move(*looked));
    }
    return download::first_look([&]() -> Result<std::optional<fs::path>> {
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0) return unexpected(target_taken(target));
      if (errno != ENOENT) return unexpected(files::errno_error(errno));
      return std::optional(target);
    });
  };
  auto looking = run_blocking(client.executors().blocking, std::move(look));
  auto looked = co_await std::move(looking);
  if (!looked) co_return unexpected(std::move(looked.error()));
  download::Placing placing;
  placing.only_over.emplace();
  // Only the agent tools ask for a new file: what an agent fetches is the owner's alone, also in a
  // folder other users can read.
  placing.mode = S_IRUSR | S_IWUSR;
  auto fetching = download::fetch_looked(client, std::move(node_id), std::move(version_id),
                                         std::move(**looked), std::move(placing));
  auto fetched = co_await std::move(fetching);
  if (fetched && !fetched->placed) co_return unexpected(target_taken(target));
  co_return fetched;
}

}  // namespace

Reply download_file(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto node_id = transfer_text(request, "node_id");
  if (!node_id) co_return unexpected(std::move(node_id.error()));
  auto dest = transfer_text(request, "dest");
  if (!dest) co_return unexpected(std::move(dest.error()));
  const fs::path target(*dest);
  // An agent's file goes only where an agent may reach, in the folder opened here.
  std::shared_ptr<const files::Fd> agent_folder;
  if (request.boolean("agent") == true) {
    auto opening = open_for_agent(service, *dest, agent_reach::open_target_folder);
    auto opened = co_await std::move(opening);
    if (!opened) co_return unexpected(std::move(opened.error()));
    agent_folder = std::move(*opened);
  }

  std::function<fs::path()> locate = [target] {
    const fs::path part = download::part_path(target);
    return resolve_real_path(part.parent_path()) / part.filename();
  };
  auto locating = run_blocking(service.env.executors.blocking, std::move(locate));
  const fs::path part = co_await std::move(locating);
  const auto turn = destination_locks().for_part(part);
  auto waiting = turn->lock();
  auto guard = co_await std::move(waiting);
  if (!guard) co_return unexpected(detail::cancelled());

  // The part is opened without following a link and moved over the destination by name, so a
  // link at either path is replaced, never written through. The extension's download goes in the
  // folder its check opened, never by the path again. With "replace" false nothing there is
  // replaced at all.
  auto& client = *(*runtime)->client;
  auto fetching =
      request.file ? download::fetch_in_folder(client, std::move(*node_id),
                                               request.str("version_id"), request.file, target)
      : agent_folder || request.boolean("replace") == false
          ? fetch_new(client, std::move(*node_id), request.str("version_id"), target, agent_folder)
          : download::fetch_to_file(client, std::move(*node_id), request.str("version_id"), target);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return unexpected(std::move(fetched.error()));
  auto shown = ipc_json::path(fetched->path);
  if (!shown) co_return unexpected(Error::message(std::move(shown.error())));
  nlohmann::json answer = nlohmann::json::object();
  answer["path"] = std::move(*shown);
  answer["bytes"] = fetched->bytes;
  answer["verified"] = std::string(download::verified_text(fetched->verified));
  // The version written, so that a caller can tell which one it holds.
  if (fetched->etag) answer["etag"] = *fetched->etag;
  co_return answer;
}

Reply upload_file(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto path = transfer_text(request, "path");
  if (!path) co_return unexpected(std::move(path.error()));
  auto parent_id = transfer_text(request, "parent_id");
  if (!parent_id) co_return unexpected(std::move(parent_id.error()));
  // An agent's file is read only where an agent may reach, through the descriptor opened here.
  std::shared_ptr<const files::Fd> file = request.file;
  if (request.boolean("agent") == true) {
    auto opening = open_for_agent(service, *path, agent_reach::open_source);
    auto opened = co_await std::move(opening);
    if (!opened) co_return unexpected(std::move(opened.error()));
    file = std::move(*opened);
  }

  upload::UploadParams params;
  params.parent_id = std::move(*parent_id);
  // Without a name the upload takes the path's last component, or none for a path without one.
  params.name = request.str("name");
  params.node_id = request.str("node_id");
  params.etag = request.str("etag");
  params.on_conflict =
      params.node_id ? models::OnConflict::new_version : models::OnConflict::rename;
  // The gates of the sync and the drive hold here too, for the name the file is stored under.
  if (!service.policy_state->upload_allowed())
    co_return unexpected(Error::message(std::string(policy::kReadOnlyUpload)));
  const std::string stored_name =
      params.name ? *params.name : utf8::lossy(fs::path(*path).filename().native());
  if (service.policy_state->upload_name_forbidden(stored_name))
    co_return unexpected(Error::message(fmt::format(policy::kUploadForbidden, stored_name)));
  // The extension's file and an agent's are read through the descriptor their check opened, never
  // by the path again.
  auto sending = file ? upload::send_opened_file((*runtime)->client, file, fs::path(*path),
                                                 crypto::uuid_v4(), std::move(params))
                      : upload::send_file((*runtime)->client, fs::path(*path), crypto::uuid_v4(),
                                          std::move(params));
  auto sent = co_await std::move(sending);
  if (!sent) co_return unexpected(std::move(sent.error()));
  co_return ipc_json::node(std::move(sent->node));
}

Reply recent_add(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  const nlohmann::json* node = request.raw("node");
  if (!node) co_return unexpected(Error::message("нужен node"));
  auto recording = change_journal(
      service, **runtime, [node = *node, now = unix_now()](const recent::RecentJournal& journal) {
        return journal.record(node, now);
      });
  co_return co_await std::move(recording);
}

Reply recent_forget(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto id = transfer_text(request, "id");
  if (!id) co_return unexpected(std::move(id.error()));
  auto forgetting = change_journal(
      service, **runtime,
      [id = std::move(*id)](const recent::RecentJournal& journal) { return journal.forget(id); });
  co_return co_await std::move(forgetting);
}

Reply offline_favorites_list(Service& service, const ipc::Request& request) {
  // Local files only: a key is taken as given, without asking whether such a storage runs.
  auto key = request.str("storage_key");
  if (!key) {
    auto guard = co_await service.settings_lock.read();
    if (!guard) co_return unexpected(detail::cancelled());
    if (service.settings.storages.empty()) co_return unexpected(Error::message(kNoStorage));
    key = service.settings.storages.front().key;
  }
  std::function<std::vector<favorites::ListedEntry>()> listing =
      [folder = favorites::dir_for(service.dirs.root / kFavorites, *key)] {
        return favorites::list(folder);
      };
  auto reading = run_blocking(service.env.executors.blocking, std::move(listing));
  const auto entries = co_await std::move(reading);
  auto items = ipc_json::dir_entries(entries);
  if (!items) co_return unexpected(Error::message(std::move(items.error())));
  co_return nlohmann::json{{"items", std::move(*items)}};
}

Reply offline_favorites_sync(Service& service, const ipc::Request& request) {
  bool on = false;
  {
    auto guard = co_await service.settings_lock.read();
    if (!guard) co_return unexpected(detail::cancelled());
    on = service.settings.offline_favorites;
  }
  if (!on) co_return nlohmann::json{{"on", false}};
  if (service.wifi_gate_closed()) co_return nlohmann::json{{"on", true}, {"waiting_wifi", true}};
  const fs::path root = service.dirs.root / kFavorites;
  if (!service.policy_state->offline_allowed()) {
    // Copies the organisation forbids go, for every storage of the instance.
    std::function<Result<Ok>()> clearing = [root] { return favorites::clear(root); };
    auto running = run_blocking(service.env.executors.blocking, std::move(clearing));
    auto cleared = co_await std::move(running);
    if (!cleared) co_return unexpected(std::move(cleared.error()));
    co_return nlohmann::json{{"on", true}, {"blocked", true}};
  }

  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  const auto client = (*runtime)->client;
  auto asking = client->places();
  auto places = co_await std::move(asking);
  if (!places) co_return unexpected(std::move(places.error()));
  auto path = favorites_list_path(*places);
  if (!path) co_return unexpected(Error::message(kNoFavorites));
  auto listing = client->list_all(std::move(*path), kMaxFavorites);
  auto nodes = co_await std::move(listing);
  if (!nodes) co_return unexpected(std::move(nodes.error()));

  // The list is in hand before the wait, so a pass that waits does not hold up the server.
  auto waiting = service.favorites_pass.lock();
  auto turn = co_await std::move(waiting);
  if (!turn) co_return unexpected(detail::cancelled());
  // Signed out while the list came: the copies went with the sign-in and are not made again.
  auto checking = client->has_tokens();
  if (!co_await std::move(checking)) co_return unexpected(Error::not_signed_in("выход выполнен"));
  auto syncing =
      favorites::sync(client, favorites::dir_for(root, (*runtime)->config.key), std::move(*nodes));
  auto summary = co_await std::move(syncing);
  if (!summary) co_return unexpected(std::move(summary.error()));
  auto answer = ipc_json::sync_summary(*summary);
  answer["on"] = true;
  co_return answer;
}

}  // namespace sk::service::commands
