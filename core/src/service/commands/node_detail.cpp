// What the server keeps about a node beside its content, and the user's attention to nodes:
// comments, tags, notifications, the subscription, views, the event history, the access summary
// and office sessions. The answers are the server's, passed on unchanged; a few inputs are refused
// here before anything is sent. Each command takes the storage first, then its parameters in order.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/api_client.h"
#include "models/office_session.h"
#include "service/commands.h"
#include "service/service.h"
#include "transport/white_space.h"

namespace sk::service::commands {

namespace {

using Json = nlohmann::json;

// The texts the user reads when a command here refuses its input. A refusal is given before the
// client is called, so nothing has changed on the server when one of them is shown.
constexpr std::string_view kEmptyComment = "Комментарий пустой";
constexpr std::string_view kEmptyTagName = "Имя тега пустое";
constexpr std::string_view kNoIds = "нужны ids или all";
constexpr std::string_view kNoChannels = "Выберите, куда присылать";
// The office mode sent when the request names none.
constexpr std::string_view kDefaultMode = "view";

// A non-empty text, trimmed of Unicode white space at both ends.
Result<std::string> trimmed(const ipc::Request& request, std::string_view key) {
  // An absent text is the error of need and goes back as it is. A text of white space alone gets
  // past it and comes out empty: "  note " gives "note", "   " gives "". Callers that must refuse
  // a blank text therefore check the result for emptiness themselves.
  auto text = need(request, key);
  if (!text) return text;
  return std::string(transport::trim_white_space(*text));
}

// Reads the key in the form remove_by_id takes, a function from the request to an id. In
// comment_edit a local variable of the same name hides it, so that command calls need directly.
Result<std::string> comment_id(const ipc::Request& request) {
  return need(request, "comment_id");
}

}  // namespace

Reply comments(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto node_id = need(request, "node_id");
  if (!node_id) co_return unexpected(std::move(node_id.error()));
  // The cursor is optional: without one the call is still made, and the client gets no cursor.
  auto asking = (*runtime)->client->comments(std::move(*node_id), request.str("cursor"));
  co_return co_await std::move(asking);
}

Reply comment_add(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto text = trimmed(request, "text");
  if (!text) co_return unexpected(std::move(text.error()));
  // Checked after the trimming, so "   " is refused like an empty text. It also stands before the
  // reading of node_id: a request with a blank text and no node reports the blank text.
  if (text->empty()) co_return unexpected(Error::message(std::string(kEmptyComment)));
  auto node_id = need(request, "node_id");
  if (!node_id) co_return unexpected(std::move(node_id.error()));
  auto adding = (*runtime)->client->add_comment(std::move(*node_id), std::move(*text));
  co_return co_await std::move(adding);
}

Reply comment_edit(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  // The id is read before the text here, the other way round from comment_add; with both missing,
  // the error is the one for comment_id.
  auto comment_id = need(request, "comment_id");
  if (!comment_id) co_return unexpected(std::move(comment_id.error()));
  // A blank text goes to the server as it is trimmed: the server decides.
  auto text = trimmed(request, "text");
  if (!text) co_return unexpected(std::move(text.error()));
  auto editing = (*runtime)->client->edit_comment(std::move(*comment_id), std::move(*text));
  co_return co_await std::move(editing);
}

// Not a coroutine itself: it gives the shared helper the key reader and the client call, and hands
// the helper's reply back to be awaited.
Reply comment_delete(Service& service, const ipc::Request& request) {
  return remove_by_id(service, request, comment_id, &client::ApiClient::delete_comment);
}

Reply tags(Service& service, const ipc::Request& request) {
  return plain_get(service, request, &client::ApiClient::tags);
}

Reply tag_create(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto name = trimmed(request, "name");
  if (!name) co_return unexpected(std::move(name.error()));
  // The name is judged after trimming, and the trimmed form is what gets sent: " work " creates
  // "work". The colour is optional and goes on unchecked.
  if (name->empty()) co_return unexpected(Error::message(std::string(kEmptyTagName)));
  auto creating = (*runtime)->client->create_tag(std::move(*name), request.str("color"));
  co_return co_await std::move(creating);
}

Reply tag_nodes(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  // Without a tag there is nothing to ask about, so a missing tag_id ends the command here; a
  // missing cursor does not.
  auto tag_id = need(request, "tag_id");
  if (!tag_id) co_return unexpected(std::move(tag_id.error()));
  auto asking = (*runtime)->client->tag_nodes(std::move(*tag_id), request.str("cursor"));
  co_return co_await std::move(asking);
}

// The helper reads the node through the node_id function. The commands below that have a local
// node_id read the key themselves.
Reply node_tags(Service& service, const ipc::Request& request) {
  return by_id(service, request, node_id, &client::ApiClient::node_tags);
}

Reply node_tags_set(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  // Reading the list cannot fail the command, and an empty one is not refused: it goes to the
  // client like any other, unlike the empty ids of notifications_read.
  auto tag_ids = str_list(request, "tag_ids");
  auto node_id = need(request, "node_id");
  if (!node_id) co_return unexpected(std::move(node_id.error()));
  auto setting = (*runtime)->client->set_node_tags(std::move(*node_id), std::move(tag_ids));
  co_return co_await std::move(setting);
}

Reply notifications(Service& service, const ipc::Request& request) {
  return plain_get(service, request, &client::ApiClient::notifications);
}

Reply notifications_read(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  // The text ids of an array; anything else gives none.
  auto ids = str_list(request, "ids");
  // A missing "all" counts as false, so that marking everything has to be asked for outright.
  const bool all = request.boolean("all").value_or(false);
  // One of the two must be given. With ids [] and no "all" the request is refused; with ids [] and
  // "all" true it goes through, and with both given both are passed on.
  if (ids.empty() && !all) co_return unexpected(Error::message(std::string(kNoIds)));
  auto marking = (*runtime)->client->mark_notifications_read(std::move(ids), all);
  auto marked = co_await std::move(marking);
  if (!marked) co_return unexpected(std::move(marked.error()));
  // The result of the call serves only to tell success from failure; the caller gets the plain ok
  // reply.
  co_return ok_reply();
}

Reply subscription(Service& service, const ipc::Request& request) {
  return by_id(service, request, node_id, &client::ApiClient::subscription);
}

Reply subscription_set(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  // Both lists are read before the node because the check below needs them together.
  auto events = str_list(request, "events");
  auto channels = str_list(request, "channels");
  // Events without a channel would have nowhere to go, so events ["edit"] with channels [] are
  // refused. Empty events pass whatever the channels are, and two empty lists reach the client as
  // they stand.
  if (!events.empty() && channels.empty())
    co_return unexpected(Error::message(std::string(kNoChannels)));
  auto node_id = need(request, "node_id");
  if (!node_id) co_return unexpected(std::move(node_id.error()));
  // The lists are moved into the call, so nothing after this line may read events or channels.
  auto setting = (*runtime)->client->set_subscription(std::move(*node_id), std::move(events),
                                                      std::move(channels));
  co_return co_await std::move(setting);
}

Reply node_views(Service& service, const ipc::Request& request) {
  return by_id(service, request, node_id, &client::ApiClient::node_views);
}

Reply node_events(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto node_id = need(request, "node_id");
  if (!node_id) co_return unexpected(std::move(node_id.error()));
  // Like comments and tag_nodes, this asks for the part of the list the cursor points at;
  // following the cursor further is left to the caller.
  auto asking = (*runtime)->client->node_events(std::move(*node_id), request.str("cursor"));
  co_return co_await std::move(asking);
}

Reply access_summary(Service& service, const ipc::Request& request) {
  return by_id(service, request, node_id, &client::ApiClient::access_summary);
}

Reply office_session(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  // The node comes under the key "id" here, not "node_id" as in the other commands of this group,
  // and its absence has a text of its own.
  auto node_id = required(request, "id", "нет id");
  if (!node_id) co_return unexpected(std::move(node_id.error()));
  // Only a missing mode is replaced by the default; a mode that is given goes on as it is, with no
  // check against a list of known ones.
  auto opening = (*runtime)->client->office_session(
      std::move(*node_id), request.str("mode").value_or(std::string(kDefaultMode)));
  auto session = co_await std::move(opening);
  if (!session) co_return unexpected(std::move(session.error()));
  // The client returns a typed session here, not JSON, so the answer is built by hand. A new field
  // of the session reaches the caller only when it is added here.
  Json answer = Json::object();
  answer["url"] = std::move(session->url);
  answer["expires_at"] = std::move(session->expires_at);
  co_return answer;
}

}  // namespace sk::service::commands
