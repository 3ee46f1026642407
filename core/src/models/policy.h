#pragma once

// The organisation's policy as the server sends it, with its five nested parts, and the object
// form in which the core hands a held policy to other processes. Every field of `Policy` may be
// absent: what none means (allowed, a default number, nothing) is decided by the policy's readers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "models/answer.h"

namespace sk::models {

struct UploadPolicy {
  std::optional<std::uint64_t> max_file_size;
  std::vector<std::string> forbidden_extensions;
  std::vector<std::string> forbidden_names;
  std::optional<std::uint64_t> block_size;
  std::optional<std::uint32_t> parallel;
  friend bool operator==(const UploadPolicy&, const UploadPolicy&) = default;
};

struct ConditionalAccess {
  bool restricted = false;
  std::optional<std::string> mode;
  std::vector<std::string> reasons;
  bool block_download = false;
  friend bool operator==(const ConditionalAccess&, const ConditionalAccess&) = default;
};

struct WorkHours {
  // 1 Monday … 7 Sunday; other numbers are kept as received.
  std::vector<std::uint8_t> days;
  // Times of day as received, unchecked.
  std::string start;
  std::string end;
  std::optional<std::string> outside;
  std::optional<std::string> timezone;
  friend bool operator==(const WorkHours&, const WorkHours&) = default;
};

struct OfficePolicy {
  bool mobile = false;
  std::vector<std::string> view;
  std::vector<std::string> edit;
  friend bool operator==(const OfficePolicy&, const OfficePolicy&) = default;
};

struct DeviceCompliance {
  std::optional<std::string> app_version;
  std::optional<std::string> min_app_version;
  std::optional<bool> app_version_ok;
  std::optional<std::string> disk_encryption;
  std::optional<bool> disk_encryption_required;
  std::optional<bool> files_blocked;
  friend bool operator==(const DeviceCompliance&, const DeviceCompliance&) = default;
};

struct Policy {
  std::optional<bool> sync_allowed;
  std::optional<bool> mount_allowed;
  std::optional<bool> offline_allowed;
  std::optional<std::uint64_t> max_cache_mb;
  std::optional<std::uint64_t> transformed_cache_ttl_s;
  std::optional<bool> require_device_lock;
  std::optional<bool> mcp_allowed;
  std::optional<std::uint64_t> mass_delete_threshold;
  std::optional<bool> wipe;
  std::optional<std::string> min_app_version;
  std::optional<std::uint64_t> report_interval_s;
  std::optional<UploadPolicy> upload;
  std::optional<std::uint64_t> bandwidth_limit_kbps;
  std::optional<ConditionalAccess> conditional_access;
  // Second-factor settings, held as received and looked into by the policy's readers.
  std::optional<nlohmann::json> mfa;
  std::optional<std::string> sync_mode;
  std::optional<WorkHours> work_hours;
  // RFC 3339 text as received; parsed where a notice needs it.
  std::optional<std::string> device_expires_at;
  std::optional<std::uint64_t> offline_grace_s;
  std::optional<OfficePolicy> office;
  std::optional<DeviceCompliance> device_compliance;

  // The cache bound in bytes; a bound too large for 64 bits saturates rather than wrapping to a
  // small one.
  std::optional<std::uint64_t> max_cache_bytes() const;

  friend bool operator==(const Policy&, const Policy&) = default;
};

}  // namespace sk::models

namespace sk::json {

template <>
struct RecordTraits<models::UploadPolicy> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::ConditionalAccess> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::WorkHours> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::OfficePolicy> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::DeviceCompliance> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::Policy> {
  static const RecordDesc& desc();
};

}  // namespace sk::json

namespace sk::ipc_json {

// The "policy" object of the status answer. Reading it back gives the same policy.
Answer policy(const models::Policy& p);

}  // namespace sk::ipc_json
