#pragma once

// The server's description of itself: product and versions, tenants, sign-in methods, branding,
// the offered client update and its TLS trust hint.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "models/branding.h"
#include "models/login.h"

namespace sk::models {

// The product name a server must report to be accepted.
inline constexpr std::string_view kServerProduct = "Skerry";

struct Tenant {
  std::optional<std::string> host;
  std::optional<std::string> title;

  friend bool operator==(const Tenant&, const Tenant&) = default;
};

struct ClientUpdate {
  std::optional<std::string> manifest_url;
  std::vector<std::string> public_key_ids;

  friend bool operator==(const ClientUpdate&, const ClientUpdate&) = default;
};

struct TlsInfo {
  std::optional<bool> tofu_allowed;

  friend bool operator==(const TlsInfo&, const TlsInfo&) = default;
};

struct ServerInfo {
  std::string product;
  std::string server_version;
  std::optional<nlohmann::json> mcp;  // held as received
  std::vector<std::string> api_versions;
  std::optional<std::string> min_app_version;
  std::vector<Tenant> tenants;
  LoginMethods login;
  std::optional<Branding> branding;
  std::optional<ClientUpdate> client_update;
  std::optional<TlsInfo> tls;
  std::optional<std::string> contract_version;

  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

}  // namespace sk::models

namespace sk::json {

template <>
struct RecordTraits<models::Tenant> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::ClientUpdate> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::TlsInfo> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::ServerInfo> {
  static const RecordDesc& desc();
};

}  // namespace sk::json
