#pragma once

// The body of every request to the token endpoint. One record serves every grant; the factory of
// each grant fills exactly the keys that grant sends.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "models/request_body.h"

namespace sk::models {

inline constexpr std::string_view kClientId = "igcwai-jvx";

enum class Grant { authorization_code, device_code, refresh_token, password, mfa, pair_code };

struct TokenRequest {
  Grant grant_type = Grant::refresh_token;
  std::string client_id{kClientId};
  std::optional<std::string> code;
  std::optional<std::string> code_verifier;
  std::optional<std::string> redirect_uri;
  std::optional<std::string> device_code;
  std::optional<std::string> refresh_token;
  std::optional<std::string> login;
  std::optional<std::string> password;
  std::optional<std::string> tenant;
  std::optional<std::string> device_name;
  std::optional<std::string> device_kind;
  std::optional<std::string> challenge;

  // The tenant is left out when neither the command nor the storage names one.
  static TokenRequest for_password(std::string login, std::string password,
                                   std::optional<std::string> tenant, std::string device_name);
  // The challenge is that of the step that asked for the code.
  static TokenRequest for_mfa(std::string code, std::string device_name,
                              std::optional<std::string> challenge);
  static TokenRequest for_pair_code(std::string code, std::string device_name);
  static TokenRequest for_device_code(std::string device_code);
  static TokenRequest for_authorization_code(std::string code, std::string code_verifier,
                                             std::string redirect_uri);
  static TokenRequest for_refresh(std::string refresh_token);

  // The JSON body: keys in byte order, absent members left out.
  Body body() const;
  // Compact JSON in declared order for the debug log, with every secret masked.
  std::string log_text() const;

  friend bool operator==(const TokenRequest&, const TokenRequest&) = default;
};

// What a masked value shows in the log.
inline constexpr std::string_view kMasked = "<скрыто>";

}  // namespace sk::models

namespace sk::json {

template <>
struct WordTraits<models::Grant> {
  static constexpr std::array<std::string_view, 6> words{
      "authorization_code", "device_code", "refresh_token", "password", "mfa", "pair_code"};
};

}  // namespace sk::json
