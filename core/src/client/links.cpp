// Public links of a node: create, change, delete and list them, the organisation's link policy and
// offers, approvals, the e-mail with a link and the e-mail code that guards it. The bodies come
// from the caller; a link's password or code travels only in them, never in a path or a query.

#include "client/api_client.h"
#include "models/request_body.h"

namespace sk::client {

Task<Result<nlohmann::json>> ApiClient::node_links(std::string node_id) {
  auto url = this->url({"nodes", id(node_id), "links"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await get_value(std::move(*url), true);
}

Task<Result<nlohmann::json>> ApiClient::create_link(std::string node_id, models::Body body) {
  auto url = this->url({"nodes", id(node_id), "links"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await send_for_value("POST", std::move(*url), std::move(body));
}

Task<Result<nlohmann::json>> ApiClient::update_link(std::string link_id, models::Body body) {
  auto url = this->url({"links", id(link_id)});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await send_for_value("PATCH", std::move(*url), std::move(body));
}

Task<Result<Ok>> ApiClient::delete_link(std::string link_id) {
  auto url = this->url({"links", id(link_id)});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await send_for_unit("DELETE", std::move(*url), std::nullopt, true);
}

Task<Result<nlohmann::json>> ApiClient::link_policy() {
  std::string url = this->url({"link-policy"}).value();
  co_return co_await get_value(std::move(url), true);
}

Task<Result<nlohmann::json>> ApiClient::link_offers() {
  std::string url = this->url({"link-offers"}).value();
  co_return co_await get_value(std::move(url), true);
}

Task<Result<nlohmann::json>> ApiClient::link_approvals(std::string approval_id) {
  auto url = this->url({"link-approvals", id(approval_id)});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await get_value(std::move(*url), true);
}

Task<Result<nlohmann::json>> ApiClient::send_link_email(std::string link_id, models::Body body) {
  auto url = this->url({"links", id(link_id), "email"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await send_for_value("POST", std::move(*url), std::move(body));
}

Task<Result<nlohmann::json>> ApiClient::set_link_email_code(std::string link_id,
                                                            models::Body body) {
  auto url = this->url({"links", id(link_id), "email-code"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await send_for_value("PUT", std::move(*url), std::move(body));
}

Task<Result<nlohmann::json>> ApiClient::clear_link_email_code(std::string link_id) {
  auto url = this->url({"links", id(link_id), "email-code"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await send_for_value("DELETE", std::move(*url), std::nullopt);
}

}  // namespace sk::client
