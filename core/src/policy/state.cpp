/*
 * Answers what the organisation permits from one immutable policy record held by shared pointer.
 * `set` swaps the pointer under the exclusive lock; a gate either reads under the shared lock or
 * copies the pointer through `get` and works on with the lock released, while the record stays
 * alive. A gate that calls `get` must not hold `mu_` itself, because one thread may not lock a
 * shared mutex twice.
 */
#include "policy/state.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "models/policy.h"

namespace sk::policy {

namespace {

using models::Policy;

constexpr std::string_view kModeBoth = "both";
constexpr std::string_view kModeNone = "none";
constexpr std::uint64_t kDefaultMassDeleteThreshold = 100;

constexpr std::string_view kComplianceMinimum =
    "Организация требует версию приложения не ниже {}, установлена {}. Обновите приложение.";
constexpr std::string_view kComplianceNewer =
    "Организация требует более новую версию приложения. Обновите приложение.";
constexpr std::string_view kPolicyMinimum =
    "Политика требует версию приложения не ниже {}, установлена {}. Обновите приложение.";

// The gates below work on one snapshot (null when no policy is held), so that a combined answer
// reads each record once.

std::string_view sync_mode_of(const Policy* p) {
  return p && p->sync_mode ? std::string_view(*p->sync_mode) : kModeBoth;
}

bool files_blocked_of(const Policy* p) {
  return p && p->device_compliance && p->device_compliance->files_blocked == true;
}

std::string_view trim_leading_dots(std::string_view s) {
  // For a text that is empty or all dots the search gives npos; clamping it to the size yields an
  // empty view where `substr` would otherwise throw. ".tar.gz" becomes "tar.gz".
  return s.substr(std::min(s.find_first_not_of('.'), s.size()));
}

}  // namespace

std::shared_ptr<const models::Policy> PolicyState::get() const {
  std::shared_lock lock(mu_);
  return policy_;
}

void PolicyState::set(std::optional<models::Policy> policy) {
  std::shared_ptr<const models::Policy> next;
  // The record is built before the lock is taken, so readers wait for no more than a pointer swap;
  // without a policy `next` stays null and the swap clears the state.
  if (policy) next = std::make_shared<const models::Policy>(std::move(*policy));
  {
    std::unique_lock lock(mu_);
    policy_.swap(next);
  }
  // The previous record is released here, outside the lock.
}

std::string PolicyState::sync_mode() const {
  std::shared_lock lock(mu_);
  // Copied while the lock is held, since the view may point into a record that `set` could
  // release.
  return std::string(sync_mode_of(policy_.get()));
}

bool PolicyState::files_blocked() const {
  std::shared_lock lock(mu_);
  return files_blocked_of(policy_.get());
}

bool PolicyState::sync_allowed() const {
  // One snapshot serves all three tests; calling `sync_mode()` and `files_blocked()` in turn could
  // mix two policies if `set` ran between them.
  const auto p = get();
  return !(p && p->sync_allowed == false) && sync_mode_of(p.get()) != kModeNone &&
         !files_blocked_of(p.get());
}

bool PolicyState::upload_allowed() const {
  const auto p = get();
  // Any mode but "both" stops uploads, unknown ones included, whereas an unknown conditional
  // access mode further down lets them pass.
  if (sync_mode_of(p.get()) != kModeBoth) return false;
  if (!p || !p->conditional_access || !p->conditional_access->mode) return true;
  const std::string& mode = *p->conditional_access->mode;
  return mode != "deny" && mode != "read_only";
}

bool PolicyState::offline_allowed() const {
  const auto p = get();
  return !(p && p->offline_allowed == false) && !files_blocked_of(p.get());
}

bool PolicyState::mount_allowed() const {
  std::shared_lock lock(mu_);
  return !(policy_ && policy_->mount_allowed == false);
}

bool PolicyState::mcp_allowed() const {
  std::shared_lock lock(mu_);
  return !(policy_ && policy_->mcp_allowed == false);
}

bool PolicyState::wipe_requested() const {
  std::shared_lock lock(mu_);
  return policy_ && policy_->wipe == true;
}

std::uint64_t PolicyState::mass_delete_threshold() const {
  std::shared_lock lock(mu_);
  return policy_ && policy_->mass_delete_threshold ? *policy_->mass_delete_threshold
                                                   : kDefaultMassDeleteThreshold;
}

bool PolicyState::upload_name_forbidden(std::string_view name) const {
  const auto p = get();
  if (!p || !p->upload) return false;
  const std::string lower = utf8::to_lower(name);
  for (const auto& forbidden : p->upload->forbidden_names)
    if (utf8::to_lower(forbidden) == lower) return true;
  for (const auto& entry : p->upload->forbidden_extensions) {
    const std::string ext = utf8::to_lower(trim_leading_dots(entry));
    // An empty extension would match any name that ends in a dot.
    if (ext.empty()) continue;
    // The length test keeps the index from wrapping below zero, and a dot must stand right before
    // the extension: for "exe", "a.exe" matches with its dot at index 1, while "exe" and "aexe" do
    // not.
    if (lower.size() > ext.size() && lower.ends_with(ext) &&
        lower[lower.size() - ext.size() - 1] == '.')
      return true;
  }
  return false;
}

std::vector<std::string> PolicyState::forbidden_upload_patterns() const {
  const auto p = get();
  if (!p || !p->upload) return {};
  std::vector<std::string> masks;
  masks.reserve(p->upload->forbidden_extensions.size() + p->upload->forbidden_names.size());
  for (const auto& entry : p->upload->forbidden_extensions)
    masks.push_back("*." + std::string(trim_leading_dots(entry)));
  for (const auto& name : p->upload->forbidden_names) masks.push_back(name);
  return masks;
}

std::optional<std::string> PolicyState::app_too_old() const {
  const auto p = get();
  if (!p) return std::nullopt;
  // The server's own verdict on this device wins over any comparison of ours.
  if (const auto& dc = p->device_compliance; dc && dc->app_version_ok == false) {
    if (dc->min_app_version && !dc->min_app_version->empty())
      return fmt::format(kComplianceMinimum, *dc->min_app_version, version::app_semver().text());
    return std::string(kComplianceNewer);
  }
  if (!p->min_app_version) return std::nullopt;
  const auto minimum = version::parse_semver(*p->min_app_version);
  // A minimum that does not parse counts as none. Version 0.1.95 against "0.1.95" gives no
  // message, against "0.2.0" it does.
  if (!minimum || !(version::app_semver() < *minimum)) return std::nullopt;
  return fmt::format(kPolicyMinimum, *p->min_app_version, version::app_semver().text());
}

}  // namespace sk::policy
