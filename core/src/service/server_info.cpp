/*
 * Asks a server about itself and keeps the answer current in the runtime, in the settings and on
 * disk, along with an organisation icon and an employee photo. A refresh picks the tenant,
 * publishes the server's answer in the runtime, stores the branding under the settings write lock
 * and then updates the icon. Icon and photo share one download path: under the runtime's picture
 * lock it reads the kept entity tag, fetches, and writes the picture with a record of its address
 * and tag. Calling that path without an address deletes the kept picture. File work there runs on
 * the blocking pool.
 */
#include <fcntl.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/files.h"
#include "base/json_record.h"
#include "base/log.h"
#include "client/api_client.h"
#include "models/meta.h"
#include "service/detail/profile.h"
#include "service/service.h"
#include "transport/white_space.h"

namespace sk::service {

namespace {

constexpr std::string_view kIconLabel = "значок организации";
constexpr std::string_view kPhotoLabel = "фото сотрудника";
constexpr std::uint64_t kIconLimit = 1'048'576;
constexpr std::uint64_t kPhotoLimit = 8'388'608;
constexpr std::string_view kPhotoElsewhere = "адрес фото сотрудника не на сервере Skerry";

// Swaps the last extension, so "logo.img" gives "logo.img.part" in the same folder.
std::filesystem::path part_path(const std::filesystem::path& picture) {
  auto part = picture;
  part.replace_extension("img.part");
  return part;
}

// Errors are dropped, so a picture or record that is already gone counts as removed.
void remove_picture(const std::filesystem::path& picture) {
  std::error_code ignored;
  std::filesystem::remove(picture, ignored);
  std::filesystem::remove(models::meta_path(picture), ignored);
}

// The entity tag worth sending: only for the same address, with the picture still in place.
std::optional<std::string> stored_etag(const std::filesystem::path& picture,
                                       const std::string& address) {
  std::ifstream in(models::meta_path(picture), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto meta = json::from_json<models::Meta>(text.str());
  std::error_code error;
  // A failed existence check reads as a missing picture: without a tag the next request fetches
  // the whole image.
  if (!meta || meta->url != address || !std::filesystem::exists(picture, error))
    return std::nullopt;
  return meta->etag;
}

Result<Ok> store_picture(const std::filesystem::path& picture, const models::Meta& meta,
                         std::string_view bytes) {
  std::error_code error;
  std::filesystem::create_directories(picture.parent_path(), error);
  if (error) return unexpected(Error::io(error));
  // The picture goes first, its record second. If the second write fails, the old tag stays beside
  // the new picture, which costs at most another download; in the reverse order a new tag could
  // vouch for an old picture.
  if (auto placed = files::replace_whole(part_path(picture), picture, bytes, 0600); !placed)
    return placed;
  const auto record = models::meta_path(picture);
  auto record_part = record;
  record_part += ".part";
  return files::replace_whole(record_part, record, json::to_json(meta), 0600);
}

bool same_origin(const client::Url& a, const client::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

namespace detail {

// Without a profile both values are cleared. The login stands in only when the display name is
// absent; one that is present but empty is still used.
void take_profile(StorageRuntime& runtime, const std::optional<models::Me>& profile) {
  std::optional<std::string> name;
  if (profile) name = profile->display_name ? profile->display_name : profile->login;
  runtime.user.set(std::move(name));
  runtime.profile.set(profile);
}

void log_photo_failure(const StorageRuntime& runtime, const Error& error) {
  log_warn(log::service,
           fmt::format("фото сотрудника: {} server={}", error.human(), runtime.config.server));
}

}  // namespace detail

// The tenant stored in the settings for this key wins over the argument, and the runtime's own
// configuration comes last. Gives nullopt only when the server's answer fails; trouble with saving
// the branding or with the icon is logged and the info is still returned.
Task<std::optional<models::ServerInfo>> Service::refresh_server_info(
    std::shared_ptr<StorageRuntime> runtime, std::optional<std::string> tenant) {
  const std::string& key = runtime->config.key;
  {
    // The block releases the read lock before the request and before remember_branding, which
    // takes the same lock for writing and would otherwise wait for this very task.
    auto guard = co_await settings_lock.read();
    for (const auto& storage : settings.storages) {
      if (storage.key == key && storage.tenant) {
        tenant = storage.tenant;
        break;
      }
    }
  }
  if (!tenant) tenant = runtime->config.tenant;

  auto asked = runtime->client->server_info(std::move(tenant));
  auto info = co_await std::move(asked);
  // Leaving here keeps the earlier info, branding and icon as they were.
  if (!info) {
    log_warn(log::service, fmt::format("server-info: {} server={}", info.error().human(),
                                       runtime->config.server));
    co_return std::nullopt;
  }
  runtime->server_info.set(*info);

  auto remembered = remember_branding(key, info->branding);
  co_await std::move(remembered);

  // Missing or blank icon addresses leave this empty, which makes download_image delete the kept
  // icon.
  std::optional<std::string> icon;
  if (info->branding && info->branding->icon_url &&
      !transport::trim_white_space(*info->branding->icon_url).empty())
    icon = info->branding->icon_url;
  // The runtime is copied, not moved: key refers into it, and the log line below reads it again.
  auto downloaded = download_image(runtime, std::move(icon), branding_icon_path(key), false);
  if (auto done = co_await std::move(downloaded); !done)
    log_warn(log::service, fmt::format("значок организации: {} server={}", done.error().human(),
                                       runtime->config.server));
  co_return std::move(*info);
}

// Info already held is returned without asking the server, however old it is.
Task<std::optional<models::ServerInfo>> Service::known_server_info(
    std::shared_ptr<StorageRuntime> runtime) {
  if (auto info = runtime->server_info.get()) co_return info;
  auto asking = refresh_server_info(std::move(runtime), std::nullopt);
  co_return co_await std::move(asking);
}

namespace {

// The service and runtime pointers are held by value, so both outlive the caller while the refresh
// runs.
Task<void> server_info_task(std::shared_ptr<Service> service,
                            std::shared_ptr<StorageRuntime> runtime,
                            std::optional<std::string> tenant) {
  auto refreshing = service->refresh_server_info(std::move(runtime), std::move(tenant));
  co_await std::move(refreshing);
}

}  // namespace

void Service::spawn_server_info(std::shared_ptr<StorageRuntime> runtime,
                                std::optional<std::string> tenant) {
  spawn(server_info_task(shared_from_this(), std::move(runtime), std::move(tenant)));
}

// Unchanged branding returns before the save, so a routine refresh writes no settings. If the save
// fails, the new branding still stays in memory.
Task<void> Service::remember_branding(std::string key, std::optional<models::Branding> branding) {
  auto guard = co_await settings_lock.write();
  for (auto& storage : settings.storages) {
    if (storage.key != key) continue;
    if (storage.branding == branding) co_return;
    storage.branding = std::move(branding);
    auto saving = save_settings();
    auto saved = co_await std::move(saving);
    if (!saved)
      log_warn(log::service, fmt::format("брендинг не сохранён: {}", saved.error().human()));
    co_return;
  }
}

Task<Result<Ok>> Service::download_image(std::shared_ptr<StorageRuntime> runtime,
                                         std::optional<std::string> address,
                                         std::filesystem::path picture, bool photo) {
  // Held to the end, so that the tag read, the fetch and the write of one picture cannot
  // interleave with another download for this runtime.
  auto turn = co_await runtime->pictures.lock();
  if (!turn) co_return unexpected(detail::cancelled());
  const auto pool = env.executors.blocking;
  if (!address) {
    auto removing = run_blocking(pool, [picture] { remove_picture(picture); });
    co_await std::move(removing);
    co_return Ok{};
  }

  auto reading = run_blocking<std::optional<std::string>>(
      pool, [picture, address] { return stored_etag(picture, *address); });
  auto etag = co_await std::move(reading);

  const client::Url& server = runtime->client->server();
  // Resolving against the server's address first lets the origin check below judge the final
  // address.
  auto parsed = client::resolve_url(server.text(), transport::trim_white_space(*address));
  if (!parsed) co_return unexpected(Error::invalid_address(std::move(parsed.error())));
  const bool own = same_origin(*parsed, server);
  // Refused before any request, with the kept photo left in place; an icon may come from another
  // origin, but is then fetched unauthorised.
  if (photo && !own) co_return unexpected(Error::contract(std::string(kPhotoElsewhere)));

  // The token and the device header go to the server's own origin only, and only when there is a
  // sign-in: the icon shows before it too.
  bool authorised = false;
  if (own) {
    auto checking = runtime->client->has_tokens();
    authorised = co_await std::move(checking);
  }
  auto fetching = runtime->client->download_image(
      parsed->text(), std::string(photo ? kPhotoLabel : kIconLabel), std::move(etag),
      photo ? kPhotoLimit : kIconLimit, authorised);
  auto fetched = co_await std::move(fetching);
  if (!fetched) {
    const Error& e = fetched.error();
    // A photo the server no longer has is removed and counts as success. For an icon a 404 stays
    // an error and the kept file remains.
    if (photo && e.kind() == ErrorKind::server && e.status() == 404) {
      auto removing = run_blocking(pool, [picture] { remove_picture(picture); });
      co_await std::move(removing);
      co_return Ok{};
    }
    co_return unexpected(std::move(fetched.error()));
  }
  auto* image = std::get_if<client::FetchedImage>(&*fetched);
  if (!image) co_return Ok{};  // 304: what is kept is current

  // Records the address as it was passed in, not the resolved one, because stored_etag compares it
  // with the next caller's address.
  models::Meta meta{*address, std::move(image->etag)};
  auto storing = run_blocking<Result<Ok>>(
      pool, [picture, meta = std::move(meta), bytes = std::move(image->bytes)] {
        return store_picture(picture, meta, bytes);
      });
  co_return co_await std::move(storing);
}

// A missing profile or a blank avatar address ends in the removal of the kept photo.
Task<Result<Ok>> Service::sync_avatar(std::shared_ptr<StorageRuntime> runtime,
                                      std::optional<models::Me> profile) {
  std::optional<std::string> address;
  if (profile && profile->avatar_url && !transport::trim_white_space(*profile->avatar_url).empty())
    address = std::string(transport::trim_white_space(*profile->avatar_url));
  // Worked out before the call below, whose arguments may be evaluated in any order once the
  // runtime is moved into it.
  const auto picture = avatar_path(runtime->config.key);
  auto downloading = download_image(std::move(runtime), std::move(address), picture, true);
  co_return co_await std::move(downloading);
}

}  // namespace sk::service
