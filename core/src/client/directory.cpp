// The people and groups a user can share with: the organisation's directory and its departments,
// counterparties and their representatives, LDAP groups with their members, and the LDAP shares
// of a node. Page sizes are the client's own, fixed.

#include <string>

#include "client/api_client.h"
#include "client/query_value.h"
#include "models/request_body.h"

namespace sk::client {

namespace {

// Kept as text because they go into the query as they are.
constexpr std::string_view kDirectoryPage = "50";
constexpr std::string_view kCounterpartyPage = "50";
constexpr std::string_view kLdapGroupPage = "30";

}  // namespace

Task<Result<nlohmann::json>> ApiClient::directory(std::optional<std::string> q,
                                                  std::optional<std::string> kind) {
  // The path here is made of fixed words, so the result of url is unwrapped at once; methods that
  // put an id into the path hand its error to the caller instead.
  std::string url = with_query(this->url({"directory"}).value(),
                               {{"q", query_value(q)}, {"kind", query_value(kind)}});
  co_return co_await get_value(std::move(url), true);
}

Task<Result<nlohmann::json>> ApiClient::directory_members(std::string path,
                                                          std::optional<std::string> cursor) {
  // The path asked about travels as a query value, not as segments of the address, so its own
  // slashes do not change which endpoint is called.
  std::string url =
      with_query(this->url({"directory", "members"}).value(),
                 {{"path", path}, {"cursor", query_value(cursor)}, {"limit", kDirectoryPage}});
  co_return co_await get_value(std::move(url), true);
}

Task<Result<nlohmann::json>> ApiClient::directory_departments() {
  std::string url = this->url({"directory", "departments"}).value();
  co_return co_await get_value(std::move(url), true);
}

Task<Result<nlohmann::json>> ApiClient::counterparties(std::string q, std::uint64_t offset) {
  // The caller moves through the list by offset, not by a cursor: an offset of 100 is sent as
  // offset=100 beside limit=50.
  const std::string from = std::to_string(offset);
  std::string url = with_query(this->url({"counterparties"}).value(),
                               {{"q", q}, {"limit", kCounterpartyPage}, {"offset", from}});
  co_return co_await get_value(std::move(url), true);
}

Task<Result<nlohmann::json>> ApiClient::representatives(std::string group_id) {
  // The id becomes a segment of the path; if no address can be made with it, the error returns
  // before anything is sent.
  auto url = this->url({"counterparties", id(group_id), "representatives"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await get_value(std::move(*url), true);
}

Task<Result<nlohmann::json>> ApiClient::ldap_groups(std::string q) {
  std::string url =
      with_query(this->url({"ldap-groups"}).value(), {{"q", q}, {"limit", kLdapGroupPage}});
  co_return co_await get_value(std::move(url), true);
}

Task<Result<nlohmann::json>> ApiClient::ldap_group_members(std::string group_id) {
  // Unlike representatives, the group's id is a query value here, so the path stays fixed and
  // needs no check.
  std::string url = with_query(this->url({"ldap-groups", "members"}).value(), {{"id", group_id}});
  co_return co_await get_value(std::move(url), true);
}

Task<Result<nlohmann::json>> ApiClient::node_ldap_shares(std::string node_id) {
  auto url = this->url({"nodes", id(node_id), "ldap-shares"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await get_value(std::move(*url), true);
}

Task<Result<nlohmann::json>> ApiClient::sync_ldap_share(std::string share_id) {
  auto url = this->url({"ldap-shares", id(share_id), "sync"});
  if (!url) co_return unexpected(std::move(url.error()));
  // Sent without a body. The result may be a JSON null on success, since send_for_value gives null
  // for an answer it cannot parse.
  co_return co_await send_for_value("POST", std::move(*url), std::nullopt);
}

Task<Result<Ok>> ApiClient::delete_ldap_share(std::string share_id) {
  auto url = this->url({"ldap-shares", id(share_id)});
  if (!url) co_return unexpected(std::move(url.error()));
  // Success is judged by the status alone; whatever the server writes in the answer is not read.
  co_return co_await send_for_unit("DELETE", std::move(*url), std::nullopt, true);
}

}  // namespace sk::client
