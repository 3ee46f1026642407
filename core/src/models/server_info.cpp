/*
 * Builds the field tables through which the server's self-description is read and written as a
 * JSON record. Each desc() holds one table in a function-local static, built on the first call and
 * handed out by reference from then on. Tenant, Branding, ClientUpdate and TlsInfo are the types
 * of members of ServerInfo, so a change to one of their tables also changes what a ServerInfo
 * accepts.
 */
#include "models/server_info.h"

namespace sk::json {

using models::Branding;
using models::ClientUpdate;
using models::ServerInfo;
using models::Tenant;
using models::TlsInfo;

const RecordDesc& RecordTraits<Tenant>::desc() {
  static const RecordDesc d{"Tenant",
                            {
                                defaulted<&Tenant::host>("host"),
                                defaulted<&Tenant::title>("title"),
                            }};
  return d;
}

// Only short_title is marked to be left out when it has no value; the other three entries carry no
// such mark.
const RecordDesc& RecordTraits<Branding>::desc() {
  static const RecordDesc d{
      "Branding",
      {
          defaulted<&Branding::title>("title"),
          defaulted<&Branding::short_title>("short_title").omitted_when_none(),
          defaulted<&Branding::icon_url>("icon_url"),
          defaulted<&Branding::color>("color"),
      }};
  return d;
}

const RecordDesc& RecordTraits<ClientUpdate>::desc() {
  static const RecordDesc d{"ClientUpdate",
                            {
                                defaulted<&ClientUpdate::manifest_url>("manifest_url"),
                                defaulted<&ClientUpdate::public_key_ids>("public_key_ids"),
                            }};
  return d;
}

const RecordDesc& RecordTraits<TlsInfo>::desc() {
  static const RecordDesc d{"TlsInfo", {defaulted<&TlsInfo::tofu_allowed>("tofu_allowed")}};
  return d;
}

// Only the product and the version must stand in the array form.
const RecordDesc& RecordTraits<ServerInfo>::desc() {
  // The order of the entries is the order of positions in the array form, so a new field belongs
  // at the end. An array holding just a product and a version fills those two and leaves the rest
  // as ServerInfo initialises them: empty lists, optionals without a value.
  static const RecordDesc d{"ServerInfo",
                            {
                                required<&ServerInfo::product>("product"),
                                required<&ServerInfo::server_version>("server_version"),
                                defaulted<&ServerInfo::mcp>("mcp"),
                                defaulted<&ServerInfo::api_versions>("api_versions"),
                                defaulted<&ServerInfo::min_app_version>("min_app_version"),
                                defaulted<&ServerInfo::tenants>("tenants"),
                                defaulted<&ServerInfo::login>("login"),
                                defaulted<&ServerInfo::branding>("branding"),
                                defaulted<&ServerInfo::client_update>("client_update"),
                                defaulted<&ServerInfo::tls>("tls"),
                                defaulted<&ServerInfo::contract_version>("contract_version"),
                            }};
  return d;
}

}  // namespace sk::json
