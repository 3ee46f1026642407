/*
 * Gives the policy and its five nested parts their JSON shape twice: as record descriptors, which
 * tie each key to a member for the JSON layer, and as an answer object built key by key for other
 * processes. The two must use the same keys, since an answer read back has to give an equal
 * policy; a new field therefore goes into both. Each descriptor is a local static, built on the
 * first call and shared by reference afterwards. The cache limit is also turned into bytes here.
 */
#include "models/policy.h"

#include <limits>

namespace sk::models {

// None stays none, while a limit of 0 gives 0 bytes, so the caller can tell an absent bound from a
// bound of nothing.
std::optional<std::uint64_t> Policy::max_cache_bytes() const {
  if (!max_cache_mb) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The limit is compared before the shift, because shifting would silently drop the high bits.
  // kMax >> 20 is 17592186044415, the largest value whose product with 1048576 still fits in 64
  // bits; one more returns kMax. A limit of 512 gives 536870912.
  return *max_cache_mb > (kMax >> 20) ? kMax : *max_cache_mb << 20;
}

}  // namespace sk::models

namespace sk::json {

using namespace sk::models;

// Every field of the policy and its parts has a default, so any prefix of the positional form
// reads and an absent key is never an error.

const RecordDesc& RecordTraits<UploadPolicy>::desc() {
  // The order of the entries is their place in the positional form, so a new field goes at the
  // end: one inserted earlier would shift the meaning of the values after it.
  static const RecordDesc d{
      "UploadPolicy",
      {
          defaulted<&UploadPolicy::max_file_size>("max_file_size"),
          defaulted<&UploadPolicy::forbidden_extensions>("forbidden_extensions"),
          defaulted<&UploadPolicy::forbidden_names>("forbidden_names"),
          defaulted<&UploadPolicy::block_size>("block_size"),
          defaulted<&UploadPolicy::parallel>("parallel"),
      }};
  return d;
}

const RecordDesc& RecordTraits<ConditionalAccess>::desc() {
  // The two flags are plain bools, so an absent key and a sent false give the same record; mode is
  // optional and can still be none.
  static const RecordDesc d{"ConditionalAccess",
                            {
                                defaulted<&ConditionalAccess::restricted>("restricted"),
                                defaulted<&ConditionalAccess::mode>("mode"),
                                defaulted<&ConditionalAccess::reasons>("reasons"),
                                defaulted<&ConditionalAccess::block_download>("block_download"),
                            }};
  return d;
}

const RecordDesc& RecordTraits<WorkHours>::desc() {
  // The two times have no none state: when their keys are absent they stay empty strings.
  static const RecordDesc d{"WorkHours",
                            {
                                defaulted<&WorkHours::days>("days"),
                                defaulted<&WorkHours::start>("start"),
                                defaulted<&WorkHours::end>("end"),
                                defaulted<&WorkHours::outside>("outside"),
                                defaulted<&WorkHours::timezone>("timezone"),
                            }};
  return d;
}

const RecordDesc& RecordTraits<OfficePolicy>::desc() {
  static const RecordDesc d{"OfficePolicy",
                            {
                                defaulted<&OfficePolicy::mobile>("mobile"),
                                defaulted<&OfficePolicy::view>("view"),
                                defaulted<&OfficePolicy::edit>("edit"),
                            }};
  return d;
}

const RecordDesc& RecordTraits<DeviceCompliance>::desc() {
  // The flags are optional bools, so a check that was not reported stays none and is not mistaken
  // for a false one.
  static const RecordDesc d{
      "DeviceCompliance",
      {
          defaulted<&DeviceCompliance::app_version>("app_version"),
          defaulted<&DeviceCompliance::min_app_version>("min_app_version"),
          defaulted<&DeviceCompliance::app_version_ok>("app_version_ok"),
          defaulted<&DeviceCompliance::disk_encryption>("disk_encryption"),
          defaulted<&DeviceCompliance::disk_encryption_required>("disk_encryption_required"),
          defaulted<&DeviceCompliance::files_blocked>("files_blocked"),
      }};
  return d;
}

const RecordDesc& RecordTraits<Policy>::desc() {
  // A nested part is optional as a whole: an absent "upload" leaves none, while an empty object
  // gives a part that holds only defaults.
  static const RecordDesc d{
      "Policy",
      {
          defaulted<&Policy::sync_allowed>("sync_allowed"),
          defaulted<&Policy::mount_allowed>("mount_allowed"),
          defaulted<&Policy::offline_allowed>("offline_allowed"),
          defaulted<&Policy::max_cache_mb>("max_cache_mb"),
          defaulted<&Policy::transformed_cache_ttl_s>("transformed_cache_ttl_s"),
          defaulted<&Policy::require_device_lock>("require_device_lock"),
          defaulted<&Policy::mcp_allowed>("mcp_allowed"),
          defaulted<&Policy::mass_delete_threshold>("mass_delete_threshold"),
          defaulted<&Policy::wipe>("wipe"),
          defaulted<&Policy::min_app_version>("min_app_version"),
          defaulted<&Policy::report_interval_s>("report_interval_s"),
          defaulted<&Policy::upload>("upload"),
          defaulted<&Policy::bandwidth_limit_kbps>("bandwidth_limit_kbps"),
          defaulted<&Policy::conditional_access>("conditional_access"),
          defaulted<&Policy::mfa>("mfa"),
          defaulted<&Policy::sync_mode>("sync_mode"),
          defaulted<&Policy::work_hours>("work_hours"),
          defaulted<&Policy::device_expires_at>("device_expires_at"),
          defaulted<&Policy::offline_grace_s>("offline_grace_s"),
          defaulted<&Policy::office>("office"),
          defaulted<&Policy::device_compliance>("device_compliance"),
      }};
  return d;
}

}  // namespace sk::json

namespace sk::ipc_json {

namespace {

Answer upload(const models::UploadPolicy& u) {
  Answer a;
  a["max_file_size"] = count(u.max_file_size);
  a["forbidden_extensions"] = texts(u.forbidden_extensions);
  a["forbidden_names"] = texts(u.forbidden_names);
  a["block_size"] = count(u.block_size);
  a["parallel"] = count(u.parallel);
  return a;
}

Answer conditional_access(const models::ConditionalAccess& c) {
  Answer a;
  a["restricted"] = c.restricted;
  a["mode"] = text(c.mode);
  a["reasons"] = texts(c.reasons);
  a["block_download"] = c.block_download;
  return a;
}

Answer work_hours(const models::WorkHours& w) {
  Answer a;
  // The array is set before the loop because with no days the loop never runs, and the key would
  // then be missing instead of holding an empty array. Days 1, 2 and 3 give [1,2,3], in the order
  // held.
  a["days"] = Answer::array();
  for (std::uint8_t day : w.days) a["days"].push_back(day);
  a["start"] = w.start;
  a["end"] = w.end;
  a["outside"] = text(w.outside);
  a["timezone"] = text(w.timezone);
  return a;
}

Answer office(const models::OfficePolicy& o) {
  Answer a;
  a["mobile"] = o.mobile;
  a["view"] = texts(o.view);
  a["edit"] = texts(o.edit);
  return a;
}

Answer device_compliance(const models::DeviceCompliance& d) {
  Answer a;
  a["app_version"] = text(d.app_version);
  a["min_app_version"] = text(d.min_app_version);
  a["app_version_ok"] = flag(d.app_version_ok);
  a["disk_encryption"] = text(d.disk_encryption);
  a["disk_encryption_required"] = flag(d.disk_encryption_required);
  a["files_blocked"] = flag(d.files_blocked);
  return a;
}

}  // namespace

// The first thirteen keys are assigned whatever the policy holds; the other eight appear only with
// a value. Together they match the 21 entries of the policy's descriptor.
Answer policy(const models::Policy& p) {
  Answer a;
  a["sync_allowed"] = flag(p.sync_allowed);
  a["mount_allowed"] = flag(p.mount_allowed);
  a["offline_allowed"] = flag(p.offline_allowed);
  a["max_cache_mb"] = count(p.max_cache_mb);
  a["transformed_cache_ttl_s"] = count(p.transformed_cache_ttl_s);
  a["require_device_lock"] = flag(p.require_device_lock);
  a["mcp_allowed"] = flag(p.mcp_allowed);
  a["mass_delete_threshold"] = count(p.mass_delete_threshold);
  a["wipe"] = flag(p.wipe);
  a["min_app_version"] = text(p.min_app_version);
  a["report_interval_s"] = count(p.report_interval_s);
  // Null stands for no upload part, which differs from a part with no limits set: that one still
  // comes out as an object with its five keys.
  a["upload"] = p.upload ? upload(*p.upload) : Answer(nullptr);
  a["bandwidth_limit_kbps"] = count(p.bandwidth_limit_kbps);
  // The rest are left out while none.
  if (p.conditional_access) a["conditional_access"] = conditional_access(*p.conditional_access);
  // This test and those below ask whether a value is held, not what it is, so an offline_grace_s
  // of 0 or an empty sync_mode is written too; leaving it out would read back as none.
  if (p.mfa) a["mfa"] = *p.mfa;
  if (p.sync_mode) a["sync_mode"] = *p.sync_mode;
  if (p.work_hours) a["work_hours"] = work_hours(*p.work_hours);
  // Passed on as the received text without parsing, so reading it back gives an equal string.
  if (p.device_expires_at) a["device_expires_at"] = *p.device_expires_at;
  if (p.offline_grace_s) a["offline_grace_s"] = *p.offline_grace_s;
  if (p.office) a["office"] = office(*p.office);
  if (p.device_compliance) a["device_compliance"] = device_compliance(*p.device_compliance);
  return a;
}

}  // namespace sk::ipc_json
