// Where updates come from: the catalogue address of a request or of the settings, and the HTTP
// transport for the catalogue and its packages.

#include <fmt/format.h>

#include "diagnostics/update.h"
#include "policy/version.h"
#include "service/ipc.h"
#include "service/service.h"

namespace sk::service {

Task<Result<UpdateSource>> Service::update_source(const ipc::Request& request) {
  auto guard = co_await settings_lock.read();
  if (!guard) co_return unexpected(detail::cancelled());
  std::string address;
  if (auto given = request.str("url"))
    address = std::move(*given);
  else if (settings.update_url)
    address = *settings.update_url;
  auto base = update::base_url(address);
  if (!base) co_return unexpected(std::move(base.error()));
  co_return UpdateSource{std::move(*base), update::Package::macos};
}

Result<std::shared_ptr<transport::Transport>> Service::update_http() const {
  // The system's roots only: neither the organisation's CAs nor its proxy settings vouch for the
  // publisher's server.
  transport::TransportConfig config;
  config.user_agent = fmt::format("Skerry/{}", version::app_semver().text());
  config.proxy = transport::ProxySystem{};
  config.system_roots = env.system_roots;
  return transport::make_tls_transport(std::move(config), env.executors);
}

}  // namespace sk::service
