#pragma once

// The organisation's policy last received, and the questions every part of the core asks of it
// (gates). Before the first policy arrives each gate answers so that the device works without
// restriction, except that it never wipes itself. Gates do no input or output and never fail.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "policy/version.h"

namespace sk::models {
struct Policy;
}

namespace sk::policy {

// The refusals of an upload that the organisation's gates stop, one text for every way up.
inline constexpr std::string_view kUploadForbidden = "{}: загрузка запрещена политикой";
inline constexpr std::string_view kReadOnlyUpload =
    "Режим «только просмотр»: отправка с устройства сейчас запрещена организацией";

// The core's own version, as the policy compares it.
inline constexpr std::string_view kAppVersion = version::kText;

// One explanation of a restriction, with what the interface may offer to lift it.
struct PolicyNotice {
  std::string text;
  std::optional<std::string> url;  // for the "open_url" action
  std::string_view kind;   // app_version, disk_encryption, conditional_access, read_only, ...
  std::string_view level;  // block, warn, info
  std::optional<std::string_view> action;  // update_app, open_url

  friend bool operator==(const PolicyNotice&, const PolicyNotice&) = default;
};

class PolicyState {
 public:
  // The held policy (immutable, shared with the caller); none before the first.
  std::shared_ptr<const models::Policy> get() const;
  // Replaces the held policy; none empties the state.
  void set(std::optional<models::Policy> policy);

  std::string sync_mode() const;  // "both" when not given
  bool files_blocked() const;
  bool sync_allowed() const;
  bool upload_allowed() const;
  bool offline_allowed() const;
  bool mount_allowed() const;
  bool mcp_allowed() const;
  bool wipe_requested() const;
  std::uint64_t mass_delete_threshold() const;  // 100 when not given
  // Whether a single file name may not be uploaded (case-insensitive, literal).
  bool upload_name_forbidden(std::string_view name) const;
  // The forbidden names and extensions as glob masks for the sync's ignore rules.
  std::vector<std::string> forbidden_upload_patterns() const;
  // The message when this build is older than the organisation allows.
  std::optional<std::string> app_too_old() const;
  // The restrictions explained, in a fixed order; `now` decides the device-expiry notice.
  std::vector<PolicyNotice> notices(Timestamp now) const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const models::Policy> policy_;
};

}  // namespace sk::policy
