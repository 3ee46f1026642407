#pragma once

// The sign-in conversation with the token endpoint (a token set or a next step), the device-code
// start, the sign-in methods a server offers, and the answers the sign-in commands give.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_record.h"
#include "models/answer.h"
#include "models/profile.h"
#include "models/request_body.h"
#include "models/tokens.h"

namespace sk::models {

// What the server wants before it hands out tokens. The interface knows the steps "totp" and
// "web"; any other step asks for a code.
struct LoginStep {
  std::string step;
  std::optional<std::string> challenge;  // sent back with the code
  std::optional<std::string> channel;
  std::optional<std::string> hint;
  std::optional<std::uint64_t> retry_after_s;
  std::optional<std::string> url;
  std::optional<std::string> reason;
  std::optional<std::string> message;

  friend bool operator==(const LoginStep&, const LoginStep&) = default;
};

// A token set when the body reads as one (even if it also names a step), else a step.
using LoginOutcome = std::variant<TokenSet, LoginStep>;

struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;

  friend bool operator==(const DeviceCodeResponse&, const DeviceCodeResponse&) = default;
};

struct LoginMethod {
  std::string kind;
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::vector<std::string> sources;
  std::vector<std::string> for_;  // "for"

  friend bool operator==(const LoginMethod&, const LoginMethod&) = default;
};

// Every member may be absent; an empty object is a valid offer.
struct LoginMethods {
  std::optional<bool> browser;
  std::optional<bool> device_code;
  std::optional<std::string> authorize_url;  // kept, passed on in no answer
  std::optional<bool> tenant_required;
  std::optional<bool> password;
  std::vector<std::string> device_code_for;
  std::vector<LoginMethod> methods;

  static json::Result<LoginMethods> from_json(std::string_view text);
  friend bool operator==(const LoginMethods&, const LoginMethods&) = default;
};

// {"client_id","device_name","tenant"}: the tenant is null when the storage has none.
Body device_code_start_body(std::string device_name, std::optional<std::string> tenant);

}  // namespace sk::models

namespace sk::json {

template <>
struct RecordTraits<models::LoginStep> {
  static const RecordDesc& desc();
};
template <>
struct ChoiceTraits<models::LoginOutcome> {
  static constexpr std::string_view name = "LoginOutcome";
};
template <>
struct RecordTraits<models::DeviceCodeResponse> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::LoginMethod> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::LoginMethods> {
  static const RecordDesc& desc();
};

}  // namespace sk::json

namespace sk::ipc_json {

// The sign-in commands when the server asks for a step: "state" is "step".
Answer login_step(std::string storage_key, models::LoginStep s);
// The sign-in commands when tokens came: "state" is "ok", "user" the profile's shown name.
Answer login_ok(std::string storage_key, const models::Me& me);
// The device-code start; the device code and the interval stay in the core.
Answer device_code_start(std::string storage_key, models::DeviceCodeResponse d);
Answer login_method(std::vector<models::LoginMethod> methods);
// The methods command: plain flags, "browser" true unless the server said false.
Answer login_methods(std::string storage_key, models::LoginMethods m);

}  // namespace sk::ipc_json
