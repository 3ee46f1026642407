// Requests on one node and what hangs on it: the record, placement, rename and move, the trash,
// versions, the favourite mark, tags, comments, the subscription, views and the access summary.
// A change that carries an etag is refused by the server when the node changed meanwhile; that
// refusal comes back to the caller as it is.

#include "base/json.h"
#include "base/json_record.h"
#include "client/api_client.h"
#include "client/api_request.h"
#include "models/node.h"
#include "models/request_body.h"

namespace sk::client {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Without an etag the list is empty and the change goes out unconditionally. With one, the text
// goes into the header exactly as given, so any quotes that belong to the etag must already be in
// it.
Headers if_match(const std::optional<std::string>& etag) {
  if (!etag) return {};
  return {{"If-Match", *etag}};
}

// Shared by the calls that put something into a folder. The parent is written unconditionally,
// while name and conflict choice stay optionals up to put_present, so a caller without a name
// passes nullopt and not an empty string.
models::Body placement(std::string parent_id, const std::optional<std::string>& name,
                       const std::optional<std::string>& on_conflict) {
  models::Body body = models::Body::object();
  body["parent_id"] = std::move(parent_id);
  models::put_present(body, "name", name);
  models::put_present(body, "on_conflict", on_conflict);
  return body;
}

// The inner braces form a key and value pair, so the result is an object: "hi" becomes
// {"text":"hi"}. Adding and editing a comment share this shape.
models::Body text_body(std::string text) {
  return models::Body{{"text", std::move(text)}};
}

}  // namespace

// The id is held by reference and not copied into the coroutine, so the caller's string must
// outlive the task. node and node_as_sent meet this by taking their id by value and awaiting the
// task before they return. No method is set here, so the request relies on ApiRequest's default.
Task<Result<transport::HttpResponse>> ApiClient::get_node(const std::string& node_id) {
  auto url = this->url({"nodes", id(node_id)});
  if (!url) co_return unexpected(std::move(url.error()));
  ApiRequest request;
  request.url = std::move(*url);
  request.authorized = true;
  co_return co_await execute(request);
}

// Fetches through get_node and decodes the answer in a second step. An error from the fetch is
// passed on unchanged and skips the decoding.
Task<Result<models::Node>> ApiClient::node(std::string node_id) {
  auto getting = get_node(node_id);
  auto response = co_await std::move(getting);
  if (!response) co_return unexpected(std::move(response.error()));
  // The decoder is given the response itself and not a copy; it stays alive in this coroutine's
  // frame until the decoding has finished.
  co_return co_await decode_node_body(*response);
}

// Sends the same request as node and differs just in the decoder, which yields a SentNode. A
// change to the request belongs in get_node, so that both stay alike.
Task<Result<models::SentNode>> ApiClient::node_as_sent(std::string node_id) {
  auto getting = get_node(node_id);
  auto response = co_await std::move(getting);
  if (!response) co_return unexpected(std::move(response.error()));
  co_return co_await decode_sent_node_body(*response);
}

Task<Result<models::Node>> ApiClient::create_folder(std::string parent_id, std::string name,
                                                    std::optional<std::string> on_conflict) {
  // The path is a literal with no id from the caller, so the result is unwrapped without a check.
  // Once a caller's value becomes part of the path, the error has to be returned as in the methods
  // below.
  std::string url = this->url({"nodes"}).value();
  co_return co_await send_placement("POST", std::move(url),
                                    placement(std::move(parent_id), name, on_conflict), {}, true);
}

// Rename and move are one PATCH: a name alone renames, a parent alone moves, and both together do
// the two in a single request under one etag. That is why the body is built here and not by
// placement, which always writes a parent.
Task<Result<models::Node>> ApiClient::update_node(std::string node_id,
                                                  std::optional<std::string> name,
                                                  std::optional<std::string> parent_id,
                                                  std::optional<std::string> on_conflict,
                                                  std::optional<std::string> etag) {
  auto url = this->url({"nodes", id(node_id)});
  if (!url) co_return unexpected(std::move(url.error()));
  models::Body body = models::Body::object();
  models::put_present(body, "name", name);
  models::put_present(body, "parent_id", parent_id);
  models::put_present(body, "on_conflict", on_conflict);
  co_return co_await send_placement("PATCH", std::move(*url), std::move(body), if_match(etag),
                                    true);
}

// Builds its request by hand because it has to carry the If-Match header, for which the
// send_for_unit calls in this file have no argument. The answer's content is dropped; a response
// without an error is enough for Ok.
Task<Result<Ok>> ApiClient::delete_node(std::string node_id, std::optional<std::string> etag) {
  auto url = this->url({"nodes", id(node_id)});
  if (!url) co_return unexpected(std::move(url.error()));
  ApiRequest request;
  request.method = "DELETE";
  request.url = std::move(*url);
  request.headers = if_match(etag);
  request.authorized = true;
  auto response = co_await execute(request);
  if (!response) co_return unexpected(std::move(response.error()));
  co_return Ok{};
}

// The source node is named in the path and the target folder in the body: copying n1 into f2 posts
// parent_id f2 to nodes/n1/copy. No etag is taken, so the header list stays empty.
Task<Result<models::Node>> ApiClient::copy_node(std::string node_id, std::string parent_id,
                                                std::optional<std::string> name,
                                                std::optional<std::string> on_conflict) {
  auto url = this->url({"nodes", id(node_id), "copy"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await send_placement("POST", std::move(*url),
                                    placement(std::move(parent_id), name, on_conflict), {}, true);
}

// Same split as in copy_node: the path holds the node the shortcut points to, the body the folder
// that receives it. Swapping the two strings would still compile.
Task<Result<models::Node>> ApiClient::create_shortcut(std::string node_id, std::string parent_id,
                                                      std::optional<std::string> name,
                                                      std::optional<std::string> on_conflict) {
  auto url = this->url({"nodes", id(node_id), "shortcuts"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await send_placement("POST", std::move(*url),
                                    placement(std::move(parent_id), name, on_conflict), {}, true);
}

// Takes no target folder and sends an empty object, so where the node lands is left to the server.
// The restored node comes back decoded, like the result of any other placement.
Task<Result<models::Node>> ApiClient::restore_from_trash(std::string node_id) {
  auto url = this->url({"trash", id(node_id), "restore"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await send_placement("POST", std::move(*url), models::Body::object(), {}, true);
}

// Differs from delete_node in the first path segment: trash/n1 here, nodes/n1 there. It sends
// neither a body nor an etag.
Task<Result<Ok>> ApiClient::purge_trash_item(std::string node_id) {
  auto url = this->url({"trash", id(node_id)});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await send_for_unit("DELETE", std::move(*url), std::nullopt, true);
}

// The path is the bare trash collection with no id, so this one request covers the whole trash.
// Unlike purge_trash_item it returns the server's JSON answer to the caller.
Task<Result<nlohmann::json>> ApiClient::empty_trash() {
  std::vector<std::string> segments{"trash"};
  co_return co_await send_json("DELETE", std::move(segments), {}, std::nullopt);
}

// Both ids are part of the path, as in nodes/n1/versions/v2/restore, and if the url cannot be
// built nothing is sent. The etag makes the restore conditional on the node's current state, not
// on the version's.
Task<Result<models::Node>> ApiClient::restore_version(std::string node_id, std::string version_id,
                                                      std::optional<std::string> etag) {
  auto url = this->url({"nodes", id(node_id), "versions", id(version_id), "restore"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await send_placement("POST", std::move(*url), models::Body::object(), if_match(etag),
                                    true);
}

// The wanted state is carried by the method on one url, PUT for on and DELETE for off, with no
// body. Both methods are idempotent in HTTP, so a repeated call asks for the same end state.
Task<Result<Ok>> ApiClient::set_favorite(std::string node_id, bool on) {
  auto url = this->url({"nodes", id(node_id), "favorite"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await send_for_unit(on ? "PUT" : "DELETE", std::move(*url), std::nullopt, true);
}

Task<Result<nlohmann::json>> ApiClient::tags() {
  std::string url = this->url({"tags"}).value();
  co_return co_await get_value(std::move(url), true);
}

// The name is always in the body; the colour stays optional up to put_present, so none is invented
// here when the caller gives none.
Task<Result<nlohmann::json>> ApiClient::create_tag(std::string name,
                                                   std::optional<std::string> color) {
  models::Body body{{"name", std::move(name)}};
  models::put_present(body, "color", color);
  std::string url = this->url({"tags"}).value();
  co_return co_await send_with_body("POST", std::move(url), std::move(body), {}, true);
}

Task<Result<nlohmann::json>> ApiClient::node_tags(std::string node_id) {
  auto url = this->url({"nodes", id(node_id), "tags"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await get_value(std::move(*url), true);
}

// Sends the full list with PUT, which in HTTP replaces what was there, so a caller adding one tag
// has to include the ids already set. An empty vector still writes the key, as {"tag_ids":[]}.
Task<Result<nlohmann::json>> ApiClient::set_node_tags(std::string node_id,
                                                      std::vector<std::string> tag_ids) {
  auto url = this->url({"nodes", id(node_id), "tags"});
  if (!url) co_return unexpected(std::move(url.error()));
  models::Body body = models::Body::object();
  body["tag_ids"] = std::move(tag_ids);
  co_return co_await send_with_body("PUT", std::move(*url), std::move(body), {}, true);
}

Task<Result<nlohmann::json>> ApiClient::add_comment(std::string node_id, std::string text) {
  auto url = this->url({"nodes", id(node_id), "comments"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await send_with_body("POST", std::move(*url), text_body(std::move(text)), {}, true);
}

// A comment is addressed by its own id, without the node: comments/c1, whereas add_comment posts
// to nodes/n1/comments. The new text is sent whole.
Task<Result<nlohmann::json>> ApiClient::edit_comment(std::string comment_id, std::string text) {
  auto url = this->url({"comments", id(comment_id)});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await send_with_body("PATCH", std::move(*url), text_body(std::move(text)), {}, true);
}

Task<Result<Ok>> ApiClient::delete_comment(std::string comment_id) {
  auto url = this->url({"comments", id(comment_id)});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await send_for_unit("DELETE", std::move(*url), std::nullopt, true);
}

Task<Result<nlohmann::json>> ApiClient::subscription(std::string node_id) {
  auto url = this->url({"nodes", id(node_id), "subscription"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await get_value(std::move(*url), true);
}

// Both lists are written even when empty, so the request always states events and channels
// together. To change one of them, the caller must pass the other as well.
Task<Result<nlohmann::json>> ApiClient::set_subscription(std::string node_id,
                                                         std::vector<std::string> events,
                                                         std::vector<std::string> channels) {
  auto url = this->url({"nodes", id(node_id), "subscription"});
  if (!url) co_return unexpected(std::move(url.error()));
  models::Body body = models::Body::object();
  body["events"] = std::move(events);
  body["channels"] = std::move(channels);
  co_return co_await send_with_body("PUT", std::move(*url), std::move(body), {}, true);
}

Task<Result<nlohmann::json>> ApiClient::node_views(std::string node_id) {
  auto url = this->url({"nodes", id(node_id), "views"});
  if (!url) co_return unexpected(std::move(url.error()));
  co_return co_await get_value(std::move(*url), true);
}

// send_json takes path segments in place of a finished url, so their order here is the path:
// nodes, the id, access-summary.
Task<Result<nlohmann::json>> ApiClient::access_summary(std::string node_id) {
  std::vector<std::string> segments{"nodes", std::move(node_id), "access-summary"};
  co_return co_await send_json("GET", std::move(segments), {}, std::nullopt);
}

}  // namespace sk::client
