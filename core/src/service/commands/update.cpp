// Looking for a newer package in the update catalogue and fetching it, verified, into the
// instance's "updates" folder. Installing it is the interface's business.

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "diagnostics/update.h"
#include "policy/version.h"
#include "service/commands.h"
#include "service/service.h"
#include "transport/white_space.h"

namespace sk::service::commands {

namespace {

// Answers two requests about updates, one that reports whether a newer package exists and one that
// downloads it. Both go through the same lookup, which resolves the source from the request, gets
// an HTTP transport and compares the catalogue with the running version. No result is kept between
// requests, so a download looks again and may find a different version from the one an earlier
// check reported.
std::string current_version() {
  return std::string(transport::trim_white_space(version::kText));
}

// An empty `found` means that the lookup succeeded and nothing newer exists; failures travel in
// the surrounding Result. The transport comes along so that the download can use it again.
struct Offer {
  std::shared_ptr<transport::Transport> http;
  std::optional<update::FoundUpdate> found;
};

Task<Result<Offer>> look(Service& service, const ipc::Request& request) {
  auto sourcing = service.update_source(request);
  auto source = co_await std::move(sourcing);
  if (!source) co_return unexpected(std::move(source.error()));
  auto http = service.update_http();
  if (!http) co_return unexpected(std::move(http.error()));
  auto checking = update::check(**http, source->base, current_version(), source->package);
  auto found = co_await std::move(checking);
  if (!found) co_return unexpected(std::move(found.error()));
  // The transport is moved out only here, after the check that borrows it by reference has ended.
  co_return Offer{std::move(*http), std::move(*found)};
}

// Every entry removed as a file; what cannot be listed or removed stays, without an error.
void empty_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    ::unlink(it->path().c_str());
}

}  // namespace

Reply update_check(Service& service, const ipc::Request& request) {
  auto looking = look(service, request);
  auto offer = co_await std::move(looking);
  if (!offer) co_return unexpected(std::move(offer.error()));
  // Nothing newer is an ordinary answer here, while update_download turns the same outcome into an
  // error.
  if (!offer->found) co_return nlohmann::json{{"available", false}, {"current", current_version()}};
  co_return nlohmann::json{{"available", true},
                           {"current", current_version()},
                           {"version", offer->found->version},
                           {"file", offer->found->file},
                           {"url", offer->found->url}};
}

Reply update_download(Service& service, const ipc::Request& request) {
  auto looking = look(service, request);
  auto offer = co_await std::move(looking);
  if (!offer) co_return unexpected(std::move(offer.error()));
  if (!offer->found) co_return unexpected(Error::message(std::string(update::kNothingNewer)));
  const update::FoundUpdate found = *offer->found;
  const std::filesystem::path folder = service.dirs.root / "updates";
  // Emptied before the download starts, so a download that then fails leaves the earlier package
  // gone too. The lambda holds its own copy of the path.
  auto emptying = run_blocking(service.env.executors.blocking, [folder] { empty_folder(folder); });
  co_await std::move(emptying);
  // The publisher's key, unless the service was built into a test that signs its own packages.
  std::string key = service.env.update_key.value_or(std::string(update::kPublicKey));
  auto downloading =
      update::download(*offer->http, found, folder, std::move(key), service.env.executors.blocking);
  auto path = co_await std::move(downloading);
  if (!path) co_return unexpected(std::move(path.error()));
  // Reached only after a successful download, so failed attempts leave no such activity entry.
  auto noting =
      service.record_activity("update", fmt::format("Скачано обновление {}", found.version));
  co_await std::move(noting);
  co_return nlohmann::json{
      {"path", path->string()}, {"version", found.version}, {"file", found.file}};
}

}  // namespace sk::service::commands
