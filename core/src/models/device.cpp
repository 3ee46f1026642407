/*
 * Reads and writes a device as one flat JSON object, although the record nests its registration,
 * and builds the registration data for this device. The reader takes the device's own members as
 * they come but sets the registration's members aside as raw text, and interprets those only after
 * the closing brace. An error in an own member is therefore reported ahead of one in a
 * registration value, wherever the two stand. Platform and push have readers of their own, which
 * run on the text set aside; their messages are handed to the outer reader.
 */
#include "models/device.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace sk::json {

using models::Device;
using models::DeviceRegistration;
using models::Platform;
using models::PushToken;

const RecordDesc& RecordTraits<PushToken>::desc() {
  static const RecordDesc d{"PushToken",
                            {
                                required<&PushToken::provider>("provider"),
                                required<&PushToken::token>("token"),
                            }};
  return d;
}

namespace {

// The one-member object form also takes an empty object as the member's value, and the shapes
// that are neither a word nor such an object get texts of their own.
struct SetAsidePlatformKind : Kind<Platform> {
  static bool read(Reader& r, Platform& out) {
    switch (r.peek()) {
      case Token::string:
        return Kind<Platform>::read(r, out);
      case Token::object:
        return read_single_member(r, out);
      default:
        return r.invalid_type("string or map");
    }
  }

 private:
  static bool read_single_member(Reader& r, Platform& out) {
    if (!r.begin_object()) return false;
    // Members are gathered before any is judged, so an object with two members is refused for
    // their number even when a name is unknown too. The values are kept as views while the reader
    // moves on, which relies on captured text staying valid, unlike the key.
    std::vector<std::pair<std::string, std::string_view>> members;
    bool more = true;
    std::string_view key;
    for (bool first = true;; first = false) {
      if (!r.next_member(first, more, key)) return false;
      if (!more) break;
      std::string owned(key);
      std::string_view value;
      if (!r.capture_value(value)) return false;
      members.emplace_back(std::move(owned), value);
    }
    if (members.size() != 1) return r.fail("invalid value: map, expected map with a single key");
    const auto& words = WordTraits<Platform>::words;
    auto it = std::find(words.begin(), words.end(), members[0].first);
    if (it == words.end())
      return r.fail(fmt::format("unknown variant `{}`, expected {}", members[0].first,
                                expected_words(words)));
    if (!is_unit(members[0].second)) {
      // This reader serves only to word the error: it describes the value found, and its message
      // is passed to r.
      Reader value(members[0].second);
      value.invalid_type("unit");
      return r.fail(value.take_error().message);
    }
    // The position in the word list is the enumerator's value, so the list and the enum must keep
    // the same order.
    out = static_cast<Platform>(it - words.begin());
    return true;
  }

  // null or {}
  static bool is_unit(std::string_view text) {
    Reader v(text);
    if (v.peek() == Token::null) return true;
    if (v.peek() != Token::object || !v.begin_object()) return false;
    bool more = true;
    std::string_view key;
    // True only if the first step already meets the closing brace: {} passes, an object with any
    // member does not.
    return v.next_member(true, more, key) && !more;
  }
};

// The array form takes exactly two elements; a longer array is an invalid length rather than
// trailing characters.
struct SetAsidePushKind : OptionalKind<PushToken> {
  // Forms other than an array go to the ordinary optional reader. An array is captured whole
  // first, so that its text can be walked a second time to count the elements for the error
  // message.
  static bool read(Reader& r, std::optional<PushToken>& out) {
    if (r.peek() != Token::array) return OptionalKind<PushToken>::read(r, out);
    std::string_view text;
    if (!r.capture_value(text)) return false;
    Reader a(text);
    if (!a.begin_array()) return false;
    const RecordDesc& d = RecordTraits<PushToken>::desc();
    PushToken token;
    bool more = true;
    // Elements are matched to the table by position, provider first and token second. An array of
    // one element stops at i = 1 with "invalid length 1"; an empty one reports 0.
    for (std::size_t i = 0; i < d.fields.size(); ++i) {
      if (!a.next_element(i == 0, more)) return fail_with(r, a);
      if (!more)
        return r.fail(
            fmt::format("invalid length {}, expected struct PushToken with 2 elements", i));
      if (!d.fields[i].read(a, &token)) return fail_with(r, a);
    }
    if (!a.next_element(false, more)) return fail_with(r, a);
    if (more)
      return r.fail(
          fmt::format("invalid length {}, expected 2 elements in sequence", count_elements(text)));
    // The token is filled in a local, so out changes only once both elements are read and no third
    // follows.
    out = std::move(token);
    return true;
  }

 private:
  static bool fail_with(Reader& r, Reader& inner) { return r.fail(inner.take_error().message); }

  // Walks the array afresh, because the error names the full length: three elements give 3. A
  // malformed element ends the count early.
  static std::size_t count_elements(std::string_view array) {
    Reader a(array);
    std::size_t n = 0;
    bool more = true;
    if (!a.begin_array()) return 0;
    for (bool first = true; a.next_element(first, more) && more && a.skip_value(); first = false)
      ++n;
    return n;
  }
};

const RecordDesc& own_fields() {
  static const RecordDesc d{"Device",
                            {
                                defaulted<&Device::device_id>("device_id"),
                                defaulted<&Device::status>("status"),
                                defaulted<&Device::registered_at>("registered_at"),
                                defaulted<&Device::last_seen_at>("last_seen_at"),
                            },
                            false};
  return d;
}

// These fields belong to the nested registration, so their readers and writers must be given that
// member and not the Device around it.
const RecordDesc& registration_fields() {
  static const RecordDesc d{
      "Device",
      {
          required<&DeviceRegistration::platform, SetAsidePlatformKind>("platform"),
          required<&DeviceRegistration::name>("name"),
          required<&DeviceRegistration::app_version>("app_version"),
          required<&DeviceRegistration::os_version>("os_version"),
          defaulted<&DeviceRegistration::install_id>("install_id"),
          defaulted<&DeviceRegistration::push, SetAsidePushKind>("push"),
      },
      false};
  return d;
}

// On success index is the field's position, which callers use to mark it as seen; on a miss it
// equals the number of fields.
const Field* find_field(const RecordDesc& d, std::string_view key, std::size_t& index) {
  for (index = 0; index < d.fields.size(); ++index)
    if (d.fields[index].key == key) return &d.fields[index];
  return nullptr;
}

}  // namespace

bool Kind<Device>::read(Reader& r, Device& out) {
  if (r.peek() != Token::object) return r.invalid_type("struct Device");
  if (!r.begin_object()) return false;
  const RecordDesc& own = own_fields();
  const RecordDesc& registration = registration_fields();
  std::vector<bool> own_seen(own.fields.size());
  std::vector<std::pair<std::size_t, std::string_view>> set_aside;
  bool more = true;
  std::string_view key;
  std::size_t i = 0;
  for (bool first = true;; first = false) {
    if (!r.next_member(first, more, key)) return false;
    if (!more) break;
    if (const Field* f = find_field(own, key, i)) {
      // An own field's repeat is caught at its second key; a registration field's repeat waits for
      // the second pass.
      if (own_seen[i]) return r.fail(fmt::format("duplicate field `{}`", f->key));
      own_seen[i] = true;
      if (!f->read(r, &out)) {
        r.place_error();
        return false;
      }
    } else if (find_field(registration, key, i)) {
      std::string_view value;
      if (!r.capture_value(value)) return false;
      set_aside.emplace_back(i, value);
    } else if (!r.skip_value()) {
      return false;
    }
  }
  // Absent own fields are set explicitly, so nothing from an earlier use of out survives.
  for (std::size_t k = 0; k < own.fields.size(); ++k)
    if (!own_seen[k]) own.fields[k].set_default(&out);

  std::vector<bool> seen(registration.fields.size());
  // Values are taken in the order they stood in the object, so of two bad ones the earlier is
  // reported.
  for (const auto& [index, text] : set_aside) {
    const Field& f = registration.fields[index];
    if (seen[index]) return r.fail(fmt::format("duplicate field `{}`", f.key));
    seen[index] = true;
    Reader value(text);
    // The inner reader sees only this value's text, so its message alone is passed on and not a
    // position within the fragment.
    if (!f.read(value, &out.registration)) return r.fail(value.take_error().message);
  }
  for (std::size_t k = 0; k < registration.fields.size(); ++k) {
    if (seen[k]) continue;
    const Field& f = registration.fields[k];
    // Absence is checked last and in table order: a bad name is reported before a missing
    // platform, and an empty object reports platform.
    if (f.absence == Absence::required) return r.fail(fmt::format("missing field `{}`", f.key));
    f.set_default(&out.registration);
  }
  return true;
}

// Own fields come first, then the registration's, all at one level, matching the flat form that
// read expects.
void Kind<Device>::write(Writer& w, const Device& d) {
  w.begin_object();
  for (const Field& f : own_fields().fields) {
    w.key(f.key);
    f.write(w, &d);
  }
  for (const Field& f : registration_fields().fields) {
    w.key(f.key);
    f.write(w, &d.registration);
  }
  w.end_object();
}

}  // namespace sk::json

namespace sk::models {

DeviceRegistration DeviceRegistration::of_this_device(std::string name, std::string app_version,
                                                      std::string install_id) {
  // The values are positional and must follow the member order; the last one leaves push empty, as
  // no token is known here.
  return {platform::current(),    std::move(name),       std::move(app_version),
          platform::os_version(), std::move(install_id), std::nullopt};
}

Body registration_body(const DeviceRegistration& d) {
  Body body = Body::object();
  body["platform"] = json::word_of(d.platform);
  body["name"] = d.name;
  body["app_version"] = d.app_version;
  body["os_version"] = d.os_version;
  put_present(body, "install_id", d.install_id);
  // Without a token the key is left out altogether, not sent as null.
  if (d.push) body["push"] = {{"provider", d.push->provider}, {"token", d.push->token}};
  return body;
}

}  // namespace sk::models
