#pragma once

// This device's registration with the server: the description it sends and the server's record
// of it.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/platform.h"
#include "base/time.h"
#include "models/request_body.h"

namespace sk::models {

using platform::Platform;

// The server's standing of the device; words the core does not know read as `other`.
enum class DeviceStatus { active, revoked, wipe_pending, wiped, other };

struct PushToken {
  std::string provider;
  std::string token;

  friend bool operator==(const PushToken&, const PushToken&) = default;
};

struct DeviceRegistration {
  Platform platform{};
  std::string name;
  std::string app_version;
  std::string os_version;
  std::optional<std::string> install_id;
  std::optional<PushToken> push;

  // Platform and operating system from the platform module; the core sends no push token.
  static DeviceRegistration of_this_device(std::string name, std::string app_version,
                                           std::string install_id);
  friend bool operator==(const DeviceRegistration&, const DeviceRegistration&) = default;
};

// The server's record: its own four facts beside the registration's keys in one flat object.
struct Device {
  std::optional<std::string> device_id;
  std::optional<DeviceStatus> status;
  std::optional<Timestamp> registered_at;
  std::optional<Timestamp> last_seen_at;
  DeviceRegistration registration;

  friend bool operator==(const Device&, const Device&) = default;
};

// {"app_version","install_id","name","os_version","platform","push"}; the last two only when set.
Body registration_body(const DeviceRegistration& d);

}  // namespace sk::models

namespace sk::json {

template <>
struct WordTraits<models::DeviceStatus> {
  static constexpr std::array<std::string_view, 5> words{"active", "revoked", "wipe_pending",
                                                         "wiped", "other"};
  static constexpr models::DeviceStatus catch_all = models::DeviceStatus::other;
};

template <>
struct RecordTraits<models::PushToken> {
  static const RecordDesc& desc();
};

// Read from an object only. The registration's keys are set aside while the object is read and
// read after its closing brace, so their errors name the end of the object. Written flat in
// declared order (for inspection; the core sends only the registration body).
template <>
struct Kind<models::Device> {
  static bool read(Reader& r, models::Device& out);
  static void write(Writer& w, const models::Device& d);
};

}  // namespace sk::json
