/*
 * Describes the sign-in records and builds the device-code start request and the answers made from
 * those records. The descriptions drive the reading; the answer functions then take the records by
 * value and move most of their strings into the JSON, apart from `login_ok`, which only reads the
 * profile. Some members are held back: the device code, the interval and the authorize address
 * reach no answer.
 */
#include "models/login.h"

#include <utility>

#include "models/token_request.h"

namespace sk::json {

using models::DeviceCodeResponse;
using models::LoginMethod;
using models::LoginMethods;
using models::LoginStep;

// Everything after the step may be left off the array form.
const RecordDesc& RecordTraits<LoginStep>::desc() {
  // "step" is the one key a body needs to read as a `LoginStep`; a body without it is refused,
  // whatever hints it carries.
  static const RecordDesc d{"LoginStep",
                            {
                                required<&LoginStep::step>("step"),
                                defaulted<&LoginStep::challenge>("challenge"),
                                defaulted<&LoginStep::channel>("channel"),
                                defaulted<&LoginStep::hint>("hint"),
                                defaulted<&LoginStep::retry_after_s>("retry_after_s"),
                                defaulted<&LoginStep::url>("url"),
                                defaulted<&LoginStep::reason>("reason"),
                                defaulted<&LoginStep::message>("message"),
                            }};
  return d;
}

// The array form holds all six; the complete address may be null but not left off.
const RecordDesc& RecordTraits<DeviceCodeResponse>::desc() {
  static const RecordDesc d{
      "DeviceCodeResponse",
      {
          required<&DeviceCodeResponse::device_code>("device_code"),
          required<&DeviceCodeResponse::user_code>("user_code"),
          required<&DeviceCodeResponse::verification_uri>("verification_uri"),
          optional<&DeviceCodeResponse::verification_uri_complete>("verification_uri_complete"),
          required<&DeviceCodeResponse::expires_in>("expires_in"),
          required<&DeviceCodeResponse::interval>("interval"),
      }};
  return d;
}

// Only "kind" is needed in an object. `for_` carries an underscore because `for` is a C++ keyword;
// the key in the JSON is plain "for".
const RecordDesc& RecordTraits<LoginMethod>::desc() {
  static const RecordDesc d{"LoginMethod",
                            {
                                required<&LoginMethod::kind>("kind"),
                                optional<&LoginMethod::id>("id"),
                                optional<&LoginMethod::title>("title"),
                                defaulted<&LoginMethod::sources>("sources"),
                                defaulted<&LoginMethod::for_>("for"),
                            }};
  return d;
}

// With no required key, {} reads as a valid value; the flags then stay unset until `login_methods`
// turns them into plain booleans.
const RecordDesc& RecordTraits<LoginMethods>::desc() {
  static const RecordDesc d{"LoginMethods",
                            {
                                defaulted<&LoginMethods::browser>("browser"),
                                defaulted<&LoginMethods::device_code>("device_code"),
                                defaulted<&LoginMethods::authorize_url>("authorize_url"),
                                defaulted<&LoginMethods::tenant_required>("tenant_required"),
                                defaulted<&LoginMethods::password>("password"),
                                defaulted<&LoginMethods::device_code_for>("device_code_for"),
                                defaulted<&LoginMethods::methods>("methods"),
                            }};
  return d;
}

}  // namespace sk::json

namespace sk::models {

json::Result<LoginMethods> LoginMethods::from_json(std::string_view text) {
  return json::from_json<LoginMethods>(text);
}

Body device_code_start_body(std::string device_name, std::optional<std::string> tenant) {
  Body body = Body::object();
  body["client_id"] = kClientId;
  body["device_name"] = std::move(device_name);
  // Both branches are spelled as `Body`, since the conditional needs one common type for a string
  // and null.
  body["tenant"] = tenant ? Body(std::move(*tenant)) : Body(nullptr);
  return body;
}

}  // namespace sk::models

namespace sk::ipc_json {

Answer login_step(std::string storage_key, models::LoginStep s) {
  Answer a = Answer::object();
  a["state"] = "step";
  a["storage_key"] = std::move(storage_key);
  a["step"] = std::move(s.step);
  // From here on an absent hint keeps its key with null, so a step answer has the same ten keys
  // whatever the server sent.
  a["challenge"] = text(std::move(s.challenge));
  a["channel"] = text(std::move(s.channel));
  a["hint"] = text(std::move(s.hint));
  a["retry_after_s"] = count(s.retry_after_s);
  a["url"] = text(std::move(s.url));
  a["reason"] = text(std::move(s.reason));
  a["message"] = text(std::move(s.message));
  return a;
}

Answer login_ok(std::string storage_key, const models::Me& me) {
  Answer a = Answer::object();
  a["state"] = "ok";
  a["storage_key"] = std::move(storage_key);
  a["user"] = me.shown_name();
  return a;
}

// `device_code` and `interval` are dropped with `d` when this returns, so a caller that still
// needs them must copy them out before moving its record in.
Answer device_code_start(std::string storage_key, models::DeviceCodeResponse d) {
  Answer a = Answer::object();
  a["storage_key"] = std::move(storage_key);
  a["user_code"] = std::move(d.user_code);
  a["verification_uri"] = std::move(d.verification_uri);
  a["verification_uri_complete"] = text(std::move(d.verification_uri_complete));
  a["expires_in"] = d.expires_in;
  return a;
}

Answer login_method(std::vector<models::LoginMethod> methods) {
  // The lambda takes each method by mutable reference and moves strings out of it, which the
  // caller does not notice because `methods` is this function's own value.
  return list(methods, [](models::LoginMethod& m) {
    Answer a = Answer::object();
    a["kind"] = std::move(m.kind);
    a["id"] = text(std::move(m.id));
    a["title"] = text(std::move(m.title));
    a["sources"] = texts(m.sources);
    a["for"] = texts(m.for_);
    return a;
  });
}

Answer login_methods(std::string storage_key, models::LoginMethods m) {
  Answer a = Answer::object();
  a["storage_key"] = std::move(storage_key);
  // Unset flags get their defaults here: for {} the answer says "browser" true and "device_code",
  // "password" and "tenant_required" false. An explicit false from the server still gives
  // "browser" false.
  a["browser"] = m.browser.value_or(true);
  a["device_code"] = m.device_code.value_or(false);
  a["password"] = m.password.value_or(false);
  a["tenant_required"] = m.tenant_required.value_or(false);
  a["device_code_for"] = texts(m.device_code_for);
  a["methods"] = login_method(std::move(m.methods));
  return a;
}

}  // namespace sk::ipc_json
