#pragma once

// The self-check: a fixed sequence of checks that says which link of the chain is broken (the
// network, the server, the clock, the sign-in, the policy, this device's registration, the disk,
// the cache, the drive, each folder pair). Every problem is a check result; no run fails.
//
// A check says "fixed" only for a repair that was really made: the cache check says so only when
// its caller did evict, and a damaged pair database is reported as damaged (nothing drops it).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "base/platform.h"
#include "base/time.h"
#include "client/api_client.h"
#include "models/diagnostics.h"
#include "models/policy.h"
#include "models/server_info.h"
#include "platform/encryption.h"
#include "webdav/mount.h"

namespace sk::doctor {

using models::CheckResult;
using models::CheckStatus;

struct DoctorReport {
  std::optional<models::Policy> policy;  // fetched by the server checks
  std::vector<CheckResult> checks;       // in run order
  std::optional<models::ServerInfo> server_info;

  // "fail" when a check other than "disk_encryption" failed, else "warn" when one warns, else
  // "ok" ("fixed" counts as ok).
  CheckStatus overall() const;
  // The record sent to the server: the checks, this build's version and platform; no log tail.
  models::Diagnostics to_diagnostics(platform::Platform platform) const;
};

// One folder pair as its caller saw it.
struct PairCheck {
  std::string id;
  std::filesystem::path local_path;
  std::optional<std::string> paused_reason;
  std::optional<std::string> last_error;  // of its last cycle
  bool db_ok = true;                      // its sync database passes the integrity check
};

// The content cache's figures. Over its limit, the caller evicts before the check and says how
// that went; only an eviction that succeeded makes the check "fixed".
struct CacheFigures {
  std::uint64_t usage = 0;  // bytes held, before any eviction
  std::uint64_t limit = 0;
  std::optional<Result<Ok>> eviction;  // none: no eviction was run
};

enum class DriveMode { not_given, webdav, file_provider };
// One request to the local WebDAV server: answered is a 2xx with a DAV header.
enum class DriveProbe { not_probed, answered, silent };

// What the caller gathers for the local checks; absent items leave their checks out.
struct LocalCheckInputs {
  std::optional<CacheFigures> cache;
  std::vector<PairCheck> pairs;
  std::optional<std::string> webdav_url;
  std::optional<std::filesystem::path> disk_path;  // a path on the volume to measure
  DriveMode drive = DriveMode::not_given;
  std::optional<std::string> file_provider_path;  // File Provider mode only
  bool mount_expected = false;
  bool cursor_reset = false;  // the change feed found its cursor stale since the last run
  DriveProbe webdav_probe = DriveProbe::not_probed;
};

// The system tools the checks ask; tests give stand-ins.
struct Tools {
  webdav::MountTools mount;
  std::filesystem::path encryption_tool{std::string(encryption::kProbeTool)};
};

// The server checks: network, TLS and server information, clock, version rules, sign-in, policy
// and this device. Stops early where the later checks could only repeat the failure. Only
// reads: nothing fetched is kept by the client's owner. `now` is the clock the Date header is
// compared with.
Task<DoctorReport> check_server(std::shared_ptr<client::ApiClient> client,
                                std::optional<std::string> tenant, client::UtcClock now = {});

// The local checks: disk, cache, drive, each pair, the change feed's cursor. Blocking.
std::vector<CheckResult> run_local(const LocalCheckInputs& inputs,
                                   const webdav::MountTools& tools = {});

// Bytes available to the user on the volume that holds the path.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

// Whether the disk is encrypted, by the system's tool. Blocking.
// One check's result, as every check of both halves builds it.
CheckResult check_result(std::string id, CheckStatus status, std::string message,
                         std::optional<std::string> fixed_by = std::nullopt);

CheckResult disk_encryption(const std::filesystem::path& tool);

// Checks derived from the held policy: device lock (mobile platforms), second factor.
std::vector<CheckResult> policy_checks(const models::Policy& policy, platform::Platform platform,
                                       Timestamp now);

// The whole run: server checks, then the local ones, then disk encryption (both on the
// blocking pool).
Task<DoctorReport> run(std::shared_ptr<client::ApiClient> client, std::optional<std::string> tenant,
                       LocalCheckInputs inputs, Tools tools = {});

}  // namespace sk::doctor
