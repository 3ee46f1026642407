// Network settings: the proxy, the speed limits, the organisation's CAs and the metered network.
// A proxy or CA change rebuilds every storage's client; a speed change reaches running transfers
// through the shared limiters.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "client/api_client.h"
#include "client/ratelimit.h"
#include "platform/secrets.h"
#include "service/ipc.h"
#include "service/service.h"
#include "transport/certs.h"
#include "transport/white_space.h"

namespace sk::service {

namespace {

// Journal kind shared by the CA and proxy changes below. Speed and metered changes write no entry.
constexpr std::string_view kNetworkKind = "network";

// A text parameter trimmed; empty counts as absent.
std::optional<std::string> trimmed(const ipc::Request& request, std::string_view key) {
  // A missing key and a text of nothing but white space both come out as nullopt, so callers test
  // one condition: " alice " gives "alice", "   " gives nothing.
  const auto text = request.str(key);
  if (!text) return std::nullopt;
  const auto inner = transport::trim_white_space(*text);
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

// An absent value becomes an explicit JSON null, so the key is still there for whoever reads the
// answer.
nlohmann::json or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

// Builds the snapshot that the CA, proxy and speed setters also return as their answer. It takes
// settings_lock for reading, so a setter has to let go of its write guard before calling it. When
// the lock is not granted the result is an empty object, not an error.
Task<nlohmann::json> Service::network_settings() {
  nlohmann::json out = nlohmann::json::object();
  auto guard = co_await settings_lock.read();
  if (!guard) co_return out;
  auto reading = secrets->get(std::string(kProxyPasswordAccount));
  const auto password = co_await std::move(reading);
  // Only whether a password exists is told, never the password itself. A failed read of the secret
  // store counts as no password, the same as an empty one.
  out["proxy_has_password"] = password && password->has_value();
  auto ca = nlohmann::json::array();
  // Each CA is shown by its fingerprint, the value ca_remove takes. A stored entry that does not
  // parse is left out of the list.
  for (const auto& pem : settings.ca_pem)
    if (auto parsed = transport::parse_ca(pem))
      ca.push_back({{"fingerprint", parsed->fingerprint}});
  out["ca"] = std::move(ca);
  out["proxy_mode"] = settings.proxy.mode;
  out["proxy_url"] = or_null(settings.proxy.url);
  out["proxy_user"] = or_null(settings.proxy.user);
  out["speed_down_kbs"] = settings.speed_down_kbs;
  out["speed_up_kbs"] = settings.speed_up_kbs;
  co_return out;
}

// Gives every open storage client fresh options. The first client that fails ends the loop with
// its error: the ones before it already run with the new options, the ones after it keep the old.
Task<Result<Ok>> Service::reconfigure_clients() {
  std::vector<std::shared_ptr<StorageRuntime>> runtimes;
  {
    // The shared pointers are copied under the lock and the guard is dropped before the awaits
    // below. The copies keep each runtime alive even if it leaves the map meanwhile.
    auto guard = co_await runtimes_lock.read();
    if (!guard) co_return unexpected(detail::cancelled());
    for (const auto& [key, runtime] : storage_runtimes) runtimes.push_back(runtime);
  }
  for (const auto& runtime : runtimes) {
    // Options are built per storage from its own config and awaited before the client is touched,
    // so a client is never left waiting half configured.
    auto building = proxy_password(runtime->config);
    auto options = co_await std::move(building);
    auto rebuilt = runtime->client->reconfigure(std::move(options));
    if (!rebuilt) co_return unexpected(std::move(rebuilt.error()));
  }
  co_return Ok{};
}

// Wakes every running pair so that its scheduler looks at the network gate again. Both callers use
// it only when the gate has just opened.
Task<void> Service::set_metered() {
  auto guard = co_await pairs_lock.read();
  if (!guard) co_return;
  for (const auto& [id, pair] : pair_runtimes) pair.wake->notify();
}

// Takes a certificate as PEM text or as base64 of DER; with both given, pem wins. The input is
// parsed before anything is stored, and a dry run stops right after that with the fingerprint
// alone.
Task<Result<nlohmann::json>> Service::ca_add(const ipc::Request& request) {
  std::string input;
  if (const auto pem = request.str("pem")) {
    input = *pem;
  } else if (const auto der = request.str("der_base64")) {
    auto decoded = base64::decode(transport::trim_white_space(*der));
    if (!decoded) co_return unexpected(Error::message("файл сертификата не прочитался"));
    input = std::move(*decoded);
  } else {
    co_return unexpected(Error::message("нужен pem или der_base64"));
  }
  auto parsed = transport::parse_ca(input);
  if (!parsed) co_return unexpected(std::move(parsed.error()));
  if (request.boolean("dry_run") == true)
    co_return nlohmann::json{{"dry_run", true}, {"fingerprint", parsed->fingerprint}};

  bool added = false;
  {
    auto guard = co_await settings_lock.write();
    if (!guard) co_return unexpected(detail::cancelled());
    // Sameness is judged by fingerprint, not by text: the same certificate sent once as PEM and
    // once as DER is stored once.
    bool present = false;
    for (const auto& pem : settings.ca_pem) {
      const auto stored = transport::parse_ca(pem);
      if (stored && stored->fingerprint == parsed->fingerprint) present = true;
    }
    if (!present) {
      // What is stored is the PEM the parser gives back, not the raw input, so DER input ends up
      // in the settings as PEM too.
      settings.ca_pem.push_back(parsed->pem);
      added = true;
      auto saving = save_settings();
      auto saved = co_await std::move(saving);
      if (!saved) co_return unexpected(std::move(saved.error()));
    }
  }
  // Runs after the write guard is gone, and also when the CA was there already, so repeating the
  // call rebuilds the clients again.
  auto rebuilding = reconfigure_clients();
  auto rebuilt = co_await std::move(rebuilding);
  if (!rebuilt) co_return unexpected(std::move(rebuilt.error()));
  // The journal tells what changed: a CA trusted already is no addition.
  if (added)
    co_await record_activity(
        kNetworkKind, fmt::format("Добавлен сертификат организации {}", parsed->fingerprint));
  auto reading = network_settings();
  auto network = co_await std::move(reading);
  co_return nlohmann::json{{"fingerprint", parsed->fingerprint}, {"network", std::move(network)}};
}

// Rebuilds the CA list without the entries of this fingerprint, duplicates included. A fingerprint
// that matches nothing is no error: the list is saved, the clients are rebuilt and the current
// settings are returned.
Task<Result<nlohmann::json>> Service::ca_remove(std::string fingerprint) {
  bool removed = false;
  {
    auto guard = co_await settings_lock.write();
    if (!guard) co_return unexpected(detail::cancelled());
    std::vector<std::string> kept;
    for (auto& pem : settings.ca_pem) {
      const auto stored = transport::parse_ca(pem);
      if (!stored) continue;  // unreadable entries go too
      if (stored->fingerprint == fingerprint) {
        removed = true;
        continue;
      }
      // Moving out of the old list is fine here because the whole list is replaced right after the
      // loop.
      kept.push_back(std::move(pem));
    }
    settings.ca_pem = std::move(kept);
    auto saving = save_settings();
    auto saved = co_await std::move(saving);
    if (!saved) co_return unexpected(std::move(saved.error()));
  }
  auto rebuilding = reconfigure_clients();
  auto rebuilt = co_await std::move(rebuilding);
  if (!rebuilt) co_return unexpected(std::move(rebuilt.error()));
  // A fingerprint that matched nothing removed nothing: no entry claims it did.
  if (removed)
    co_await record_activity(kNetworkKind,
                             fmt::format("Убран сертификат организации {}", fingerprint));
  auto reading = network_settings();
  co_return co_await std::move(reading);
}

// Checks everything first, then writes the password, then the settings, then rebuilds the clients,
// so a refused mode or address changes nothing. The clients come last because their options are
// read from what was just stored.
Task<Result<nlohmann::json>> Service::proxy_set(const ipc::Request& request) {
  const std::string mode = request.str("mode").value_or("system");
  if (mode != "none" && mode != "system" && mode != "manual")
    co_return unexpected(Error::message(fmt::format("неизвестный режим прокси: {}", mode)));
  const auto url = trimmed(request, "url");
  // In every mode: whatever is stored is shown in the settings, the journal and the window.
  if (url) {
    if (auto refused = transport::refuse_proxy_credentials(*url); !refused)
      co_return unexpected(std::move(refused.error()));
  }
  // Only manual mode needs an address, and only there is its form checked. In the other modes an
  // address may be kept for later.
  if (mode == "manual") {
    if (!url) co_return unexpected(Error::message("укажите адрес прокси"));
    if (auto checked = transport::check_proxy_url(*url); !checked)
      co_return unexpected(std::move(checked.error()));
  }
  const auto user = trimmed(request, "user");

  // Three cases: no password key leaves the stored one alone, an empty text removes it, any other
  // text replaces it. It is not trimmed, since spaces may belong to a password.
  if (const auto password = request.str("password")) {
    auto writing = password->empty() ? secrets->remove(std::string(kProxyPasswordAccount))
                                     : secrets->set(std::string(kProxyPasswordAccount), *password);
    auto written = co_await std::move(writing);
    if (!written) co_return unexpected(std::move(written.error()));
  }
  if (!user) {
    // A stored password goes together with a user name.
    auto removing = secrets->remove(std::string(kProxyPasswordAccount));
    co_await std::move(removing);
  }

  {
    auto guard = co_await settings_lock.write();
    if (!guard) co_return unexpected(detail::cancelled());
    // The three fields are replaced together: a url or user left out of the request is cleared,
    // not kept from before.
    settings.proxy = settings::ProxySettings{mode, url, user};
    auto saving = save_settings();
    auto saved = co_await std::move(saving);
    if (!saved) co_return unexpected(std::move(saved.error()));
  }
  auto rebuilding = reconfigure_clients();
  auto rebuilt = co_await std::move(rebuilding);
  if (!rebuilt) co_return unexpected(std::move(rebuilt.error()));

  // Reading *url is sound in the last branch: the mode can only be manual there, and manual
  // without an address was refused above.
  const std::string shown = mode == "none"     ? "без прокси"
                            : mode == "system" ? "как в системе"
                                               : *url;
  co_await record_activity(kNetworkKind, fmt::format("Прокси: {}", shown));
  auto reading = network_settings();
  co_return co_await std::move(reading);
}

// Saves the limits first and applies them after, so a failed save leaves the running transfers at
// their old rates. No client is rebuilt.
Task<Result<nlohmann::json>> Service::speed_set(std::uint64_t down_kbs, std::uint64_t up_kbs) {
  {
    auto guard = co_await settings_lock.write();
    if (!guard) co_return unexpected(detail::cancelled());
    settings.speed_down_kbs = down_kbs;
    settings.speed_up_kbs = up_kbs;
    auto saving = save_settings();
    auto saved = co_await std::move(saving);
    if (!saved) co_return unexpected(std::move(saved.error()));
  }
  // Transfers under way wait on these limiters: the new rates hold for them at once.
  rate_limits->down.set(ratelimit::kbs_to_bytes(down_kbs));
  rate_limits->up.set(ratelimit::kbs_to_bytes(up_kbs));
  auto reading = network_settings();
  co_return co_await std::move(reading);
}

// Records whether the current network is metered and returns whether syncing is now held back by
// it.
Task<bool> Service::network_set(bool metered) {
  if (sync_wifi_only.load()) {
    // exchange hands back the old value, which shows a change from metered to unmetered. Pairs are
    // woken only then: metered true to false wakes them, false to false does not.
    const bool was = network_metered.exchange(metered);
    if (was && !wifi_gate_closed()) co_await set_metered();
  } else {
    network_metered.store(metered);
  }
  co_return wifi_gate_closed();
}

Task<Result<nlohmann::json>> Service::sync_wifi_only_set(bool on) {
  // Read before the switch changes, so that the end of the call can tell a gate that has just
  // opened from one that was open all along.
  const bool was_paused = wifi_gate_closed();
  {
    auto guard = co_await settings_lock.write();
    if (!guard) co_return unexpected(detail::cancelled());
    settings.sync_wifi_only = on;
    auto saving = save_settings();
    auto saved = co_await std::move(saving);
    if (!saved) co_return unexpected(std::move(saved.error()));
  }
  // The flag that the gate reads changes only after the save has succeeded. Turning the switch off
  // on a metered network opens the gate, and the waiting pairs are woken at once.
  sync_wifi_only.store(on);
  if (was_paused && !wifi_gate_closed()) co_await set_metered();
  co_return nlohmann::json{{"on", on}, {"paused", wifi_gate_closed()}};
}

}  // namespace sk::service
