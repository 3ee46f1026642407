// Access given to people, groups and teams on a node: the node's shares, adding, changing and
// removing one, the share policy, the shares the user gave, declining a share received, asking
// the owner to share further and sending a node by mail.

#include "client/api_client.h"
#include "models/request_body.h"

namespace sk::client {

Task<Result<nlohmann::json>> ApiClient::node_shares(std::string node_id) {
  auto url = this->url({"nodes", id(node_id), "shares"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await get_value(std::move(*url), true);
}

// Posts to the same url that node_shares reads. The recipient travels in the body, so it does not
// go through id() as the node does, and the role is passed on as given.
Task<Result<nlohmann::json>> ApiClient::share_node(std::string node_id, std::string recipient_id,
                                                   std::string role) {
  auto url = this->url({"nodes", id(node_id), "shares"});
  if (!url) co_return unexpected(std::move(url.error()));
  models::Body body{{"recipient_id", std::move(recipient_id)}, {"role", std::move(role)}};
  co_return co_await send_for_value("POST", std::move(*url), std::move(body));
}

// From here a share is addressed by its own id, shares/s1, without the node. The body holds the
// role alone, so the recipient of a share cannot be changed through this call.
Task<Result<nlohmann::json>> ApiClient::update_share(std::string share_id, std::string role) {
  auto url = this->url({"shares", id(share_id)});
  if (!url) co_return unexpected(std::move(url.error()));
  models::Body body{{"role", std::move(role)}};
  co_return co_await send_for_value("PATCH", std::move(*url), std::move(body));
}

Task<Result<Ok>> ApiClient::delete_share(std::string share_id) {
  auto url = this->url({"shares", id(share_id)});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await send_for_unit("DELETE", std::move(*url), std::nullopt, true);
}

Task<Result<nlohmann::json>> ApiClient::share_policy() {
  std::string url = this->url({"share-policy"}).value();
  co_return co_await get_value(std::move(url), true);
}

// The literal outgoing stands where update_share and delete_share put a share id. With no caller
// value in the path, the url is unwrapped without a check.
Task<Result<nlohmann::json>> ApiClient::outgoing_shares() {
  std::string url = this->url({"shares", "outgoing"}).value();
  co_return co_await get_value(std::move(url), true);
}

// Separate from delete_share, which sends DELETE to the share itself with no body: this posts an
// empty object to shares/s1/decline.
Task<Result<Ok>> ApiClient::decline_share(std::string share_id) {
  auto url = this->url({"shares", id(share_id), "decline"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await send_for_unit("POST", std::move(*url), models::Body::object(), true);
}

// The caller builds the whole body, and it is forwarded without a look at its fields, so a missing
// field does not show up here.
Task<Result<nlohmann::json>> ApiClient::reshare_request(models::Body body) {
  std::string url = this->url({"reshare-requests"}).value();
  co_return co_await send_for_value("POST", std::move(url), std::move(body));
}

// As in reshare_request the body is the caller's own; this method adds just the node, through the
// path.
Task<Result<nlohmann::json>> ApiClient::send_by_mail(std::string node_id, models::Body body) {
  auto url = this->url({"nodes", id(node_id), "send-by-mail"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await send_for_value("POST", std::move(*url), std::move(body));
}

}  // namespace sk::client
