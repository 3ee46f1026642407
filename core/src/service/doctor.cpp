// The self-check as the service runs it: its own state gathered into the checks' inputs, the
// held policy's checks added, and on request the report sent to the server.

#include <fmt/format.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/utf8.h"
#include "client/api_client.h"
#include "diagnostics/doctor.h"
#include "diagnostics/support.h"
#include "policy/state.h"
#include "service/service.h"
#include "sync/db.h"
#include "sync/engine.h"

namespace sk::service {

namespace {

// Also bounds how long the self-check keeps ensure_disk waiting, since the probe runs with
// drive_lock held.
constexpr std::chrono::seconds kProbeLimit{5};

// One OPTIONS request to the drive's local server with its own credentials.
Task<doctor::DriveProbe> probe_drive(const webdav::WebdavServer& server,
                                     transport::Executors executors) {
  transport::TransportConfig config;
  config.proxy = transport::ProxyNone{};  // the drive is on this machine
  config.timeout = kProbeLimit;
  auto made = transport::make_tls_transport(std::move(config), std::move(executors));
  // A transport that can't be built counts as silence too, so the self-check goes on with a result
  // instead of an error.
  if (!made) co_return doctor::DriveProbe::silent;
  transport::HttpRequest request;
  request.method = "OPTIONS";
  request.url = server.url;
  // Basic credentials are the base64 of "user:password": user "a" with password "b" gives "Basic
  // YTpi".
  request.headers.push_back(
      {"Authorization", "Basic " + base64::encode(server.user + ":" + server.password), true});
  auto sending = (*made)->execute(std::move(request));
  auto answer = co_await std::move(sending);
  // A 2xx status alone is not enough: 204 with a "DAV" header is an answer, while 200 without it,
  // as another HTTP server on that port might give, is silence, and so is 401.
  if (!answer || answer->status < 200 || answer->status > 299 || !answer->header("DAV"))
    co_return doctor::DriveProbe::silent;
  co_return doctor::DriveProbe::answered;
}

}  // namespace

// Copies each piece of state under its own lock, one after another, so the report is not a
// snapshot of a single moment. A cancelled lock or a failed upload ends the call before
// last_self_check is set, which leaves the previous report in place.
Task<Result<doctor::DoctorReport>> Service::doctor(bool send) {
  auto picking = runtime(std::nullopt);
  auto picked = co_await std::move(picking);
  if (!picked) co_return unexpected(std::move(picked.error()));
  const std::shared_ptr<StorageRuntime> rt = std::move(*picked);
  const auto& client = rt->client;

  sk::doctor::LocalCheckInputs inputs;
  {
    // Held through the probe, because probe_drive keeps a reference to drive->server across its
    // suspensions. With no drive the url and the probe result keep their defaults.
    auto guard = co_await drive_lock.lock();
    if (!guard) co_return unexpected(detail::cancelled());
    if (drive) {
      inputs.webdav_url = drive->server.url;
      auto probing = probe_drive(drive->server, env.executors);
      inputs.webdav_probe = co_await std::move(probing);
    }
  }

  if (mount_enabled) {
    bool on_start = false;
    {
      auto guard = co_await settings_lock.read();
      if (!guard) co_return unexpected(detail::cancelled());
      on_start = settings.mount_on_start;
    }
    // Awaited only when on_start is true. A mount is expected only if it is also signed in and the
    // policy allows it.
    auto holding = client->has_tokens();
    inputs.mount_expected =
        on_start && co_await std::move(holding) && policy_state->mount_allowed();
  }

  // Every pair of the settings that starts is checked, the ones the start-up is still bringing up
  // too.
  auto loading = pairs_started();
  co_await std::move(loading);
  {
    // The read lock stays held over every integrity check, as the loop's references into
    // pair_runtimes must survive the suspensions. Whoever needs to change the map waits for the
    // whole loop.
    auto guard = co_await pairs_lock.read();
    if (!guard) co_return unexpected(detail::cancelled());
    for (const auto& [id, handle] : pair_runtimes) {
      const auto status = handle.engine->status();
      auto testing = run_blocking<bool>(
          env.executors.blocking, [engine = handle.engine] { return engine->db().integrity_ok(); });
      const bool db_ok = co_await std::move(testing);
      inputs.pairs.push_back(sk::doctor::PairCheck{id, handle.engine->config().local_path,
                                                   status.paused_reason, status.last_error, db_ok});
    }
  }

  {
    auto guard = co_await settings_lock.read();
    if (!guard) co_return unexpected(detail::cancelled());
    // Any value other than "webdav" is treated as the File Provider.
    if (settings.disk_mode == "webdav") {
      inputs.drive = sk::doctor::DriveMode::webdav;
    } else {
      inputs.drive = sk::doctor::DriveMode::file_provider;
      if (settings.file_provider_path)
        inputs.file_provider_path = utf8::lossy(settings.file_provider_path->native());
    }
  }

  inputs.disk_path = dirs.root;
  auto measuring = cache->usage();
  // The usage is measured before any eviction and is not measured again: with usage 12 and limit
  // 10 the figures still say 12, and the eviction field tells how the repair went. An empty
  // eviction field means none was needed.
  sk::doctor::CacheFigures figures{co_await std::move(measuring), cache->limit(), std::nullopt};
  // Over its limit the cache is evicted now, so that the check reports a repair that was made.
  if (figures.usage > figures.limit) {
    auto evicting = cache->evict();
    auto evicted = co_await std::move(evicting);
    figures.eviction = evicted ? Result<Ok>(Ok{}) : Result<Ok>(unexpected(evicted.error()));
  }
  inputs.cache = std::move(figures);
  // Read and cleared in one step, so a reset noted by poll_changes shows up in one report only,
  // and one that arrives later is kept for the next run.
  inputs.cursor_reset = cursor_reset.exchange(false);

  sk::doctor::Tools tools;
  tools.mount = env.mount_tools;
  auto running = sk::doctor::run(client, rt->config.tenant, std::move(inputs), std::move(tools));
  sk::doctor::DoctorReport report = co_await std::move(running);

  if (const auto held = policy_state->get()) {
    for (auto& c : sk::doctor::policy_checks(*held, platform, utc_now()))
      report.checks.push_back(std::move(c));
  }

  // Without tokens the upload is skipped quietly and the report is still returned as a success.
  if (send) {
    auto holding = client->has_tokens();
    if (co_await std::move(holding)) {
      // Filtering is applied to this separate upload; the report that is returned and stored keeps
      // its full messages.
      models::Diagnostics upload = report.to_diagnostics(platform);
      // What leaves the device passes the support report's filter, messages and log alike.
      for (auto& c : upload.checks)
        if (c.message) c.message = support::scrub(*c.message);
      auto tail = run_blocking<std::vector<std::string>>(
          env.executors.blocking,
          [logs = dirs.root / "logs"] { return support::log_tail(logs, support::kLogLines); });
      auto lines = co_await std::move(tail);
      // An empty tail leaves the field as to_diagnostics made it.
      if (!lines.empty()) upload.log_tail = std::move(lines);
      auto sending = client->send_diagnostics(upload);
      if (auto sent = co_await std::move(sending); !sent)
        co_return unexpected(std::move(sent.error()));
    }
  }

  last_self_check.set(std::make_shared<const sk::doctor::DoctorReport>(report));
  co_return report;
}

}  // namespace sk::service
