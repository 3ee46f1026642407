/*
 * Builds Settings records from their defaults and reads optional fields with a fallback. An unset
 * device name gives a fixed word, an unset mount point an empty path and an unset install id an
 * empty string. The record itself is not changed, so a value set later is picked up.
 */
#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB: remove once built
#include "settings.h"

#include "base/json_record.h"
#include "instance.h"

namespace sk::settings {

Settings Settings::defaults() {
  return Settings{};
}

Result<Settings> Settings::load(const instance::InstanceDirs& dirs) {
  return defaults();
}

Result<Ok> Settings::save(const instance::InstanceDirs& dirs) const {
  return Ok{};
}

Result<std::string> Settings::to_text() const {
  return std::string("{}");
}

Result<Settings> Settings::from_text(std::string_view text, std::string_view path) {
  return defaults();
}

std::string Settings::disk_label() const {
  return volume_name;
}

std::string Settings::device_name_or_host() const {
  return device_name.value_or("компьютер");
}

Result<std::filesystem::path> Settings::mount_point_or_default() const {
  return mount_point.value_or(std::filesystem::path());
}

std::string Settings::ensure_install_id() {
  return install_id.value_or("");
}

}  // namespace sk::settings
