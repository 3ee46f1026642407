// Commands of the sharing dialog and the file pages: public links, shares with people, groups and
// LDAP groups, reshare requests, sending by mail, and the directory the recipients come from.
// Each takes the storage named by "storage_key" first, reads its parameters before sending
// anything, and hands the server's answer back as it is.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/api_client.h"
#include "models/profile.h"
#include "service/commands.h"
#include "service/service.h"

namespace sk::service {

namespace {

using Json = nlohmann::json;

// Sent as the error's code, so a caller can recognise this refusal without comparing the message
// text.
constexpr std::string_view kGroupShareCode = "group_share";
constexpr std::string_view kGroupShareText =
    "Доступ выдан группе или команде: отказаться от него может только владелец папки.";
// HTTP 409 Conflict. No server sends it here: it gives a refusal made on this side the same shape
// as a server error.
constexpr std::uint16_t kGroupShareStatus = 409;

// Returns a pointer into value, valid only while that value lives. Being null for anything but an
// object lets the search below probe an answer of unknown shape without exceptions.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

}  // namespace

// Finds the share given to this user directly and returns the share's id, not the recipient's. For
// user "7", an item {"id": "s1", "recipient": {"kind": "user", "id": "u:7"}} gives "s1". The first
// match wins; a share that came through a group gives no value.
std::optional<std::string> personal_share_id(const Json& shares, std::string_view user_id) {
  // Without this, an empty user id would match a recipient whose id is empty or just "u:".
  if (user_id.empty()) return std::nullopt;
  const Json* items = member(shares, "items");
  if (!items || !items->is_array()) return std::nullopt;
  // The recipient's id may come bare or with the "u:" prefix, so both forms are compared.
  const std::string prefixed = "u:" + std::string(user_id);
  for (const auto& item : *items) {
    const Json* id = member(item, "id");
    const Json* recipient = member(item, "recipient");
    // An item without a text id or a recipient object is skipped rather than failing the whole
    // list.
    if (!id || !id->is_string() || !recipient || !recipient->is_object()) continue;
    const Json* kind = member(*recipient, "kind");
    // Only a kind that is text and differs from "user" rules an item out. A recipient with no kind
    // is still compared by id.
    if (kind && kind->is_string() && *kind != "user") continue;
    const Json* who = member(*recipient, "id");
    if (!who || !who->is_string()) continue;
    const auto& text = who->get_ref<const std::string&>();
    if (text == user_id || text == prefixed) return id->get<std::string>();
  }
  return std::nullopt;
}

namespace commands {

namespace {

// The settings of a new link: "access" always, the rest only when given in the form the server
// takes. A password goes into the body and nowhere else.
Json new_link_body(const ipc::Request& request) {
  // "view" is the access of a link when the request names none.
  Json body{{"access", request.str("access").value_or("view")}};
  // Negative, fractional and non-numeric values are left out of the body without an error, while 0
  // is sent: a limit of -1 is dropped, a limit of 0 goes to the server.
  for (const char* key : {"expires_in_days", "downloads_limit"})
    if (const auto number = whole_count(request.raw(key))) body[key] = *number;
  // Sent whenever it was given, so an explicit false reaches the server instead of its default.
  if (const auto identity = request.boolean("require_identity"))
    body["require_identity"] = *identity;
  for (const char* key : {"expires_at", "password", "name"}) {
    // An empty field of the dialog counts as not filled in; an empty password is therefore never
    // sent as a password.
    const auto text = request.str(key);
    if (text && !text->empty()) body[key] = *text;
  }
  // A new link has no offer to clear, so null is dropped here, while link_update passes it on.
  if (auto offer = offer_id(request); offer && !offer->is_null()) body["offer_id"] = *offer;
  // Only the outer shape is checked; the addresses themselves go to the server as given.
  if (const Json* emails = request.raw("emails"); emails && emails->is_array() && !emails->empty())
    body["emails"] = *emails;
  return body;
}

// The failure of declining a share that reached the user through a group or a team: only the
// folder's owner can take it back.
Error group_share_refusal() {
  // Built as a server error so that the caller gets a code and a status along with the text, as it
  // would for a refusal from the server.
  ErrorDetail detail;
  detail.code = std::string(kGroupShareCode);
  detail.message = std::string(kGroupShareText);
  return Error::server(std::move(detail), kGroupShareStatus);
}

// The readers built on required accept an empty string and leave it to the server; those built on
// need, further down, refuse it here. Changing one for the other changes which requests are turned
// away without a call.
Result<std::string> required_link_id(const ipc::Request& r) {
  return required(r, "link_id", "нужен link_id");
}
Result<std::string> required_approval_id(const ipc::Request& r) {
  return required(r, "approval_id", "нужен approval_id");
}
Result<std::string> required_share_id(const ipc::Request& r) {
  return required(r, "share_id", "нужен share_id");
}
// Differs from required_share_id in refusing an empty id; the LDAP share commands use this one.
Result<std::string> share_id(const ipc::Request& r) {
  return need(r, "share_id");
}
Result<std::string> group_id(const ipc::Request& r) {
  return need(r, "group_id");
}

}  // namespace

// --- links

Reply links_list(Service& service, const ipc::Request& request) {
  return by_id(service, request, required_node_id, &client::ApiClient::node_links);
}

// The node id is checked before the body is built and the call is made, so a request without one
// creates nothing.
Reply link_create(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto node = required_node_id(request);
  if (!node) co_return unexpected(std::move(node.error()));
  auto creating = (*runtime)->client->create_link(std::move(*node), new_link_body(request));
  co_return co_await std::move(creating);
}

Reply link_update(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto link = need(request, "link_id");
  if (!link) co_return unexpected(std::move(link.error()));
  // Copies only the fields that were given, null and empty text included, so a change can clear a
  // field and leave the others alone. This is looser than new_link_body, which drops such values.
  Json body = pick(
      request, {"access", "expires_in_days", "expires_at", "password", "name", "require_identity"});
  // Unlike a new link, a change may clear the offer: null is sent as null.
  if (auto offer = offer_id(request)) body["offer_id"] = std::move(*offer);
  auto updating = (*runtime)->client->update_link(std::move(*link), std::move(body));
  co_return co_await std::move(updating);
}

Reply link_delete(Service& service, const ipc::Request& request) {
  return remove_by_id(service, request, required_link_id, &client::ApiClient::delete_link);
}

Reply link_approval(Service& service, const ipc::Request& request) {
  return by_id(service, request, required_approval_id, &client::ApiClient::link_approvals);
}

Reply link_email(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  // The link id goes into the call by itself; the remaining fields are forwarded unchecked for the
  // server to judge.
  auto link = need(request, "link_id");
  if (!link) co_return unexpected(std::move(link.error()));
  auto sending =
      (*runtime)->client->send_link_email(std::move(*link), pick(request, {"to", "message"}));
  co_return co_await std::move(sending);
}

Reply link_email_code(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto link = need(request, "link_id");
  if (!link) co_return unexpected(std::move(link.error()));
  // Only JSON true clears the code; anything else sets it.
  if (request.boolean("off") == true) {
    // When clearing, "allowed" and "password" are ignored even if the request has them.
    auto clearing = (*runtime)->client->clear_link_email_code(std::move(*link));
    co_return co_await std::move(clearing);
  }
  // Both fields are optional here: with neither given, the body is an empty object and the server
  // decides.
  auto setting = (*runtime)->client->set_link_email_code(std::move(*link),
                                                         pick(request, {"allowed", "password"}));
  co_return co_await std::move(setting);
}

Reply link_offers(Service& service, const ipc::Request& request) {
  return plain_get(service, request, &client::ApiClient::link_offers);
}

Reply link_policy(Service& service, const ipc::Request& request) {
  return plain_get(service, request, &client::ApiClient::link_policy);
}

// --- shares

Reply shares_list(Service& service, const ipc::Request& request) {
  return by_id(service, request, required_node_id, &client::ApiClient::node_shares);
}

Reply share_add(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto node = required_node_id(request);
  if (!node) co_return unexpected(std::move(node.error()));
  auto recipient = required(request, "recipient_id", "нужен recipient_id");
  if (!recipient) co_return unexpected(std::move(recipient.error()));
  // A share without a stated role is given as "viewer". The recipient id, in contrast, has no
  // default and must be text.
  auto adding = (*runtime)->client->share_node(std::move(*node), std::move(*recipient),
                                               request.str("role").value_or("viewer"));
  co_return co_await std::move(adding);
}

Reply share_update(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto share = required_share_id(request);
  if (!share) co_return unexpected(std::move(share.error()));
  // No default here, unlike share_add: falling back to a role would silently change someone's
  // access.
  auto role = required(request, "role", "нужна role");
  if (!role) co_return unexpected(std::move(role.error()));
  auto updating = (*runtime)->client->update_share(std::move(*share), std::move(*role));
  co_return co_await std::move(updating);
}

// Takes back a share by its own id. A recipient who gives up access goes through share_decline
// instead.
Reply share_remove(Service& service, const ipc::Request& request) {
  return remove_by_id(service, request, required_share_id, &client::ApiClient::delete_share);
}

// With "share_id" this is one call to the server. With only "node_id" it takes up to three: the
// user's profile, the shares of the node, and the decline of the share that belongs to this user.
// An error at any step ends the command before the next call.
Reply share_decline(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  // A reference into the runtime, valid across the awaits below because the shared pointer stays
  // in this frame.
  auto& client = *(*runtime)->client;
  std::optional<std::string> share = request.str("share_id");
  // An id given in the request is used as it is; only its absence starts the search by node.
  if (!share) {
    auto node = request.str("node_id");
    if (!node) co_return unexpected(Error::message("нужен node_id или share_id"));
    auto asking = client.me();
    auto profile = co_await std::move(asking);
    if (!profile) co_return unexpected(std::move(profile.error()));
    auto listing = client.node_shares(std::move(*node));
    auto shares = co_await std::move(listing);
    if (!shares) co_return unexpected(std::move(shares.error()));
    // A profile without a user id is passed as empty text, for which the search finds nothing, so
    // it ends in the same refusal as a group share.
    share = personal_share_id(*shares, profile->user_id.value_or(""));
    // The list holds no personal share for this user, so the command stops here and sends no
    // decline to the server.
    if (!share) co_return unexpected(group_share_refusal());
  }
  auto declining = client.decline_share(std::move(*share));
  auto declined = co_await std::move(declining);
  if (!declined) co_return unexpected(std::move(declined.error()));
  // The server's answer to the decline is not passed on; success is the plain ok object.
  co_return ok_reply();
}

Reply share_policy(Service& service, const ipc::Request& request) {
  return plain_get(service, request, &client::ApiClient::share_policy);
}

Reply shares_outgoing(Service& service, const ipc::Request& request) {
  return plain_get(service, request, &client::ApiClient::outgoing_shares);
}

Reply reshare_request(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  // No field is required on this side: a request missing the node or the recipient is sent and
  // left to the server.
  auto asking = (*runtime)->client->reshare_request(
      pick(request, {"node_id", "recipient_id", "recipient_email", "role", "message"}));
  co_return co_await std::move(asking);
}

Reply send_by_mail(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  // The node is the one required field; the recipients, text and mode are forwarded as given,
  // without a check here.
  auto node = need(request, "node_id");
  if (!node) co_return unexpected(std::move(node.error()));
  auto sending =
      (*runtime)->client->send_by_mail(std::move(*node), pick(request, {"to", "message", "mode"}));
  co_return co_await std::move(sending);
}

// --- LDAP groups and their shares

Reply ldap_groups(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  // No query is needed here: a missing "q" is sent as empty text.
  auto asking = (*runtime)->client->ldap_groups(request.str("q").value_or(""));
  co_return co_await std::move(asking);
}

Reply ldap_group_members(Service& service, const ipc::Request& request) {
  return by_id(service, request, group_id, &client::ApiClient::ldap_group_members);
}

Reply node_ldap_shares(Service& service, const ipc::Request& request) {
  return by_id(service, request, node_id, &client::ApiClient::node_ldap_shares);
}

Reply ldap_share_sync(Service& service, const ipc::Request& request) {
  // Goes through by_id, not remove_by_id, so the caller gets the server's answer about the sync
  // and not a plain ok.
  return by_id(service, request, share_id, &client::ApiClient::sync_ldap_share);
}

Reply ldap_share_remove(Service& service, const ipc::Request& request) {
  return remove_by_id(service, request, share_id, &client::ApiClient::delete_ldap_share);
}

// --- the directory and counterparties

Reply directory_search(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto q = request.str("q");
  // An empty query is made absent, so the check below and the call treat "" and no "q" alike.
  if (q && q->empty()) q.reset();
  // Passed on without a list of allowed values. When it is absent it also differs from "group", so
  // a request with neither "q" nor "kind" is refused.
  auto kind = request.str("kind");
  // Only the list of groups may be asked for without a query.
  if (!q && kind != "group") co_return unexpected(Error::message("нужен q"));
  auto asking = (*runtime)->client->directory(std::move(q), std::move(kind));
  co_return co_await std::move(asking);
}

Reply directory_members(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto path = need(request, "path");
  if (!path) co_return unexpected(std::move(path.error()));
  // The cursor is handed over as an optional, so a request without one reaches the client as
  // having none, not as empty text.
  auto asking = (*runtime)->client->directory_members(std::move(*path), request.str("cursor"));
  co_return co_await std::move(asking);
}

Reply directory_departments(Service& service, const ipc::Request& request) {
  return plain_get(service, request, &client::ApiClient::directory_departments);
}

Reply counterparties(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  // A missing, negative or malformed offset becomes 0 rather than an error.
  const std::uint64_t offset = param_u64(request.params, "offset");
  auto asking = (*runtime)->client->counterparties(request.str("q").value_or(""), offset);
  co_return co_await std::move(asking);
}

Reply counterparty_representatives(Service& service, const ipc::Request& request) {
  // The id comes from "group_id", the same parameter that ldap_group_members reads, and an empty
  // one is refused before the call.
  return by_id(service, request, group_id, &client::ApiClient::representatives);
}

}  // namespace commands

}  // namespace sk::service
