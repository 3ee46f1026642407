/*
 * Builds the token endpoint's request for each grant and writes it out in two ways: as the JSON
 * body and as a text for the debug log. The factories start from of_grant and fill optional
 * members; body() and log_text() then walk the same table, kOptional, to find which members are
 * set. A new optional member needs a row in that table, or it is neither sent nor logged.
 */
#include "models/token_request.h"

#include <utility>

#include "base/json.h"
#include "base/platform.h"

namespace sk::models {

namespace {

using Member = std::optional<std::string> TokenRequest::*;

// Ties a JSON key to the TokenRequest member holding its value, through a pointer to member, so
// one loop can serve every optional key.
struct OptionalKey {
  std::string_view key;
  Member member;
  bool secret;  // masked in the log: it alone, or with a code, buys tokens
};

// Declared order, which the log text keeps.
constexpr std::array<OptionalKey, 11> kOptional{{
    {"code", &TokenRequest::code, true},
    {"code_verifier", &TokenRequest::code_verifier, false},
    {"redirect_uri", &TokenRequest::redirect_uri, false},
    {"device_code", &TokenRequest::device_code, false},
    {"refresh_token", &TokenRequest::refresh_token, true},
    {"login", &TokenRequest::login, false},
    {"password", &TokenRequest::password, true},
    {"tenant", &TokenRequest::tenant, false},
    {"device_name", &TokenRequest::device_name, false},
    {"device_kind", &TokenRequest::device_kind, false},
    {"challenge", &TokenRequest::challenge, true},
}};

// The client id is not set here: it comes from the member's own initialiser, as every other member
// starts out absent.
TokenRequest of_grant(Grant g) {
  TokenRequest r;
  r.grant_type = g;
  return r;
}

std::string this_device_kind() {
  return std::string(platform::device_kind(platform::current()));
}

}  // namespace

TokenRequest TokenRequest::for_password(std::string login, std::string password,
                                        std::optional<std::string> tenant,
                                        std::string device_name) {
  TokenRequest r = of_grant(Grant::password);
  r.login = std::move(login);
  r.password = std::move(password);
  r.tenant = std::move(tenant);
  r.device_name = std::move(device_name);
  r.device_kind = this_device_kind();
  return r;
}

// Unlike the password and pairing grants, this one sends no device kind. A challenge without a
// value leaves its key out.
TokenRequest TokenRequest::for_mfa(std::string code, std::string device_name,
                                   std::optional<std::string> challenge) {
  TokenRequest r = of_grant(Grant::mfa);
  r.code = std::move(code);
  r.device_name = std::move(device_name);
  r.challenge = std::move(challenge);
  return r;
}

TokenRequest TokenRequest::for_pair_code(std::string code, std::string device_name) {
  TokenRequest r = of_grant(Grant::pair_code);
  r.code = std::move(code);
  r.device_name = std::move(device_name);
  r.device_kind = this_device_kind();
  return r;
}

TokenRequest TokenRequest::for_device_code(std::string device_code) {
  TokenRequest r = of_grant(Grant::device_code);
  r.device_code = std::move(device_code);
  return r;
}

TokenRequest TokenRequest::for_authorization_code(std::string code, std::string code_verifier,
                                                  std::string redirect_uri) {
  TokenRequest r = of_grant(Grant::authorization_code);
  r.code = std::move(code);
  r.code_verifier = std::move(code_verifier);
  r.redirect_uri = std::move(redirect_uri);
  return r;
}

TokenRequest TokenRequest::for_refresh(std::string refresh_token) {
  TokenRequest r = of_grant(Grant::refresh_token);
  r.refresh_token = std::move(refresh_token);
  return r;
}

// The grant and client id are written whatever the grant; the table's members follow only if
// present.
Body TokenRequest::body() const {
  Body b = Body::object();
  b["grant_type"] = json::word_of(grant_type);
  b["client_id"] = client_id;
  for (const auto& k : kOptional) put_present(b, k.key, this->*k.member);
  return b;
}

// Uses a writer instead of body() because the order differs: a refresh is logged as grant_type,
// client_id, refresh_token, while body() puts client_id first.
std::string TokenRequest::log_text() const {
  json::Writer w;
  w.begin_object();
  w.key("grant_type");
  w.string(json::word_of(grant_type));
  w.key("client_id");
  w.string(client_id);
  for (const auto& k : kOptional) {
    const auto& value = this->*k.member;
    // Tests presence, not content: an empty string that was set is still logged.
    if (!value) continue;
    w.key(k.key);
    // The key stays beside the mask, so the log shows that a value was sent, and the fixed mask
    // does not give away its length.
    w.string(k.secret ? kMasked : std::string_view(*value));
  }
  w.end_object();
  return w.take();
}

}  // namespace sk::models
