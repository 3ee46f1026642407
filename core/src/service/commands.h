#pragma once

// The control commands: the readers of their parameters and one handler per command. A handler
// reads its parameters in its own order (a missing one ends it with its argument error) and gives
// the reply's value or the error its failure reply is made from.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/error.h"
#include "service/ipc.h"

namespace sk::client {
class ApiClient;
}

namespace sk::service {

class Service;
struct StorageRuntime;

// --- parameter readers

// The text when it is a non-empty JSON string, else "нужен {key}".
Result<std::string> need(const ipc::Request& request, std::string_view key);
// The texts of a handler's required keys, each read as above and in the order given, so that the
// first one missing is the error: `auto& [conn, path] = *keys` after the one check.
template <std::size_t N>
Result<std::array<std::string, N>> need_all(const ipc::Request& request,
                                            const std::string_view (&keys)[N]) {
  std::array<std::string, N> texts;
  for (std::size_t i = 0; i < N; ++i) {
    auto text = need(request, keys[i]);
    if (!text) return unexpected(std::move(text.error()));
    texts[i] = std::move(*text);
  }
  return texts;
}
// The text when it is a JSON string (empty allowed), else the message-kind error `missing`.
Result<std::string> required(const ipc::Request& request, std::string_view key,
                             std::string_view missing);
// A JSON integer from 0 to 2^64-1; anything else is 0.
std::uint64_t param_u64(const nlohmann::json& params, std::string_view key);
// The string elements of a JSON array, in order; anything else gives an empty list.
std::vector<std::string> str_list(const ipc::Request& request, std::string_view key);
// An object of the listed keys that are present, their values unchanged.
nlohmann::json pick(const ipc::Request& request, std::initializer_list<std::string_view> keys);
// "offer_id" as the server takes it: null stays null, a number passes, a text of digits (an
// optional "+", blanks trimmed) that fits 64 bits becomes that number, any other text that is not
// blank passes unchanged; anything else is absent.
std::optional<nlohmann::json> offer_id(const ipc::Request& request);
// A JSON integer of 0 or more; none for anything else (a negative number, a fraction, a text).
std::optional<std::uint64_t> whole_count(const nlohmann::json* value);

// --- replies

// {"ok": true}: the reply of a command that has nothing more to say.
nlohmann::json ok_reply();
// {"ok": true} once the operation is done, else its error.
Result<nlohmann::json> ok_or(const Result<Ok>& done);
// The id of the first share of a node's share list given to this user personally (recipient of
// kind "user", or of no kind, with the user's id or "u:" and the id); none for an empty user id.
std::optional<std::string> personal_share_id(const nlohmann::json& shares,
                                             std::string_view user_id);

namespace commands {

using Reply = Task<Result<nlohmann::json>>;
// Compact JSON text written straight from the records.
using TextReply = Task<Result<std::string>>;

// What the commands on one storage share (service/commands/on_storage.cpp)
// The runtime of the storage named by "storage_key", of the first storage when there is none.
Task<Result<std::shared_ptr<StorageRuntime>>> storage_of(Service& service,
                                                         const ipc::Request& request);
using JsonCall = Task<Result<nlohmann::json>> (client::ApiClient::*)();
// A command without parameters of its own: the server's answer to the one call.
Reply plain_get(Service& service, const ipc::Request& request, JsonCall call);
// The reader of a command's one id: the id, or the error of its absence.
using IdRead = Result<std::string> (*)(const ipc::Request&);
using IdCall = Task<Result<nlohmann::json>> (client::ApiClient::*)(std::string);
// A command with one id for one request, answered with the server's answer. Both look for the
// storage before reading the id, so that a missing storage is the error a caller sees first.
Reply by_id(Service& service, const ipc::Request& request, IdRead read, IdCall call);
using RemoveCall = Task<Result<Ok>> (client::ApiClient::*)(std::string);
// A command that removes one thing by its id, answered with {"ok": true}.
Reply remove_by_id(Service& service, const ipc::Request& request, IdRead read, RemoveCall call);
// "node_id" as a non-empty text (need), and as any text (required).
Result<std::string> node_id(const ipc::Request& request);
Result<std::string> required_node_id(const ipc::Request& request);

// Status, activity and quit (service/commands/status.cpp)
Reply ping(Service& service, const ipc::Request& request);
Reply status(Service& service, const ipc::Request& request);
Reply activity(Service& service, const ipc::Request& request);
Reply quit(Service& service, const ipc::Request& request);

// Sign-in and storages (service/commands/sign_in.cpp)
Reply add_storage(Service& service, const ipc::Request& request);
Reply remove_storage(Service& service, const ipc::Request& request);
Reply login_password(Service& service, const ipc::Request& request);
Reply login_mfa(Service& service, const ipc::Request& request);
Reply login_pair(Service& service, const ipc::Request& request);
Reply login_device(Service& service, const ipc::Request& request);
Reply login_browser(Service& service, const ipc::Request& request);
Reply login_app(Service& service, const ipc::Request& request);
Reply login_app_finish(Service& service, const ipc::Request& request);
Reply login_status(Service& service, const ipc::Request& request);
Reply login_methods(Service& service, const ipc::Request& request);
Reply logout(Service& service, const ipc::Request& request);
Reply list_remote(Service& service, const ipc::Request& request);
Reply login_requests(Service& service, const ipc::Request& request);
Reply login_request_decide(Service& service, const ipc::Request& request);

// Folder pairs, the drive and local paths (service/commands/pairs.cpp)
Reply pair_add(Service& service, const ipc::Request& request);
Reply pair_remove(Service& service, const ipc::Request& request);
Reply pair_pause(Service& service, const ipc::Request& request);
Reply pair_resume(Service& service, const ipc::Request& request);
Reply pair_relocate(Service& service, const ipc::Request& request);
Reply pair_sync(Service& service, const ipc::Request& request);
Reply pair_ignore_set(Service& service, const ipc::Request& request);
Reply mount(Service& service, const ipc::Request& request);
Reply unmount(Service& service, const ipc::Request& request);
Reply node_by_path(Service& service, const ipc::Request& request);

// File transfers, recent files and offline favourites (service/commands/transfer.cpp)
Reply download_file(Service& service, const ipc::Request& request);
Reply upload_file(Service& service, const ipc::Request& request);
Reply recent_add(Service& service, const ipc::Request& request);
Reply recent_forget(Service& service, const ipc::Request& request);
Reply offline_favorites_list(Service& service, const ipc::Request& request);
Reply offline_favorites_sync(Service& service, const ipc::Request& request);

// Nodes, places, trash and favourites on the server (service/commands/nodes.cpp)
TextReply list_children(Service& service, const ipc::Request& request);
Reply node_info(Service& service, const ipc::Request& request);
Reply changes(Service& service, const ipc::Request& request);
Reply create_folder(Service& service, const ipc::Request& request);
Reply delete_node(Service& service, const ipc::Request& request);
Reply rename_node(Service& service, const ipc::Request& request);
Reply copy_node(Service& service, const ipc::Request& request);
Reply shortcut_create(Service& service, const ipc::Request& request);
Reply node_versions(Service& service, const ipc::Request& request);
Reply version_restore(Service& service, const ipc::Request& request);
Reply nodes_bulk(Service& service, const ipc::Request& request);
Reply search(Service& service, const ipc::Request& request);
Reply places(Service& service, const ipc::Request& request);
Reply place_items(Service& service, const ipc::Request& request);
Reply trash_list(Service& service, const ipc::Request& request);
Reply trash_restore(Service& service, const ipc::Request& request);
Reply trash_delete(Service& service, const ipc::Request& request);
Reply trash_empty(Service& service, const ipc::Request& request);
Reply favorite_set(Service& service, const ipc::Request& request);
Reply me_usage(Service& service, const ipc::Request& request);

// Links, shares, LDAP groups and the directory (service/commands/sharing.cpp)
Reply links_list(Service& service, const ipc::Request& request);
Reply link_create(Service& service, const ipc::Request& request);
Reply link_update(Service& service, const ipc::Request& request);
Reply link_delete(Service& service, const ipc::Request& request);
Reply link_approval(Service& service, const ipc::Request& request);
Reply link_email(Service& service, const ipc::Request& request);
Reply link_email_code(Service& service, const ipc::Request& request);
Reply link_offers(Service& service, const ipc::Request& request);
Reply link_policy(Service& service, const ipc::Request& request);
Reply shares_list(Service& service, const ipc::Request& request);
Reply share_add(Service& service, const ipc::Request& request);
Reply share_update(Service& service, const ipc::Request& request);
Reply share_remove(Service& service, const ipc::Request& request);
Reply share_decline(Service& service, const ipc::Request& request);
Reply share_policy(Service& service, const ipc::Request& request);
Reply shares_outgoing(Service& service, const ipc::Request& request);
Reply reshare_request(Service& service, const ipc::Request& request);
Reply send_by_mail(Service& service, const ipc::Request& request);
Reply ldap_groups(Service& service, const ipc::Request& request);
Reply ldap_group_members(Service& service, const ipc::Request& request);
Reply node_ldap_shares(Service& service, const ipc::Request& request);
Reply ldap_share_sync(Service& service, const ipc::Request& request);
Reply ldap_share_remove(Service& service, const ipc::Request& request);
Reply directory_search(Service& service, const ipc::Request& request);
Reply directory_members(Service& service, const ipc::Request& request);
Reply directory_departments(Service& service, const ipc::Request& request);
Reply counterparties(Service& service, const ipc::Request& request);
Reply counterparty_representatives(Service& service, const ipc::Request& request);

// Maintenance: the content cache and the wipe (service/commands/maintenance.cpp)
Reply cache_clear(Service& service, const ipc::Request& request);
Reply wipe_test(Service& service, const ipc::Request& request);

// Node details: comments, tags, notifications, subscriptions, views, events, the access summary
// and office sessions (service/commands/node_detail.cpp)
Reply comments(Service& service, const ipc::Request& request);
Reply comment_add(Service& service, const ipc::Request& request);
Reply comment_edit(Service& service, const ipc::Request& request);
Reply comment_delete(Service& service, const ipc::Request& request);
Reply tags(Service& service, const ipc::Request& request);
Reply tag_create(Service& service, const ipc::Request& request);
Reply tag_nodes(Service& service, const ipc::Request& request);
Reply node_tags(Service& service, const ipc::Request& request);
Reply node_tags_set(Service& service, const ipc::Request& request);
Reply notifications(Service& service, const ipc::Request& request);
Reply notifications_read(Service& service, const ipc::Request& request);
Reply subscription(Service& service, const ipc::Request& request);
Reply subscription_set(Service& service, const ipc::Request& request);
Reply node_views(Service& service, const ipc::Request& request);
Reply node_events(Service& service, const ipc::Request& request);
Reply access_summary(Service& service, const ipc::Request& request);
Reply office_session(Service& service, const ipc::Request& request);

// External storages (service/commands/external.cpp)
Reply external_list(Service& service, const ipc::Request& request);
Reply external_items(Service& service, const ipc::Request& request);
Reply external_download(Service& service, const ipc::Request& request);
Reply external_upload(Service& service, const ipc::Request& request);
Reply external_mkdir(Service& service, const ipc::Request& request);
Reply external_rename(Service& service, const ipc::Request& request);
Reply external_delete(Service& service, const ipc::Request& request);
Reply external_copy_to_drive(Service& service, const ipc::Request& request);

// Usage events (service/commands/telemetry.cpp)
Reply telemetry_event(Service& service, const ipc::Request& request);
Reply telemetry_flush(Service& service, const ipc::Request& request);

// Updates: the catalogue and the verified download (service/commands/update.cpp)
Reply update_check(Service& service, const ipc::Request& request);
Reply update_download(Service& service, const ipc::Request& request);

// Settings: network, certificates, drive mode, language, device name, agent access, offline
// favourites (service/commands/settings.cpp)
Reply network_settings(Service& service, const ipc::Request& request);
Reply network_set(Service& service, const ipc::Request& request);
Reply sync_wifi_only_set(Service& service, const ipc::Request& request);
Reply proxy_set(Service& service, const ipc::Request& request);
Reply speed_set(Service& service, const ipc::Request& request);
Reply ca_add(Service& service, const ipc::Request& request);
Reply ca_remove(Service& service, const ipc::Request& request);
Reply disk_mode_set(Service& service, const ipc::Request& request);
Reply disk_fp_path_set(Service& service, const ipc::Request& request);
Reply set_ui_language(Service& service, const ipc::Request& request);
Reply set_update(Service& service, const ipc::Request& request);
Reply set_device_name(Service& service, const ipc::Request& request);
Reply mcp_set(Service& service, const ipc::Request& request);
Reply mcp_status(Service& service, const ipc::Request& request);
Reply offline_favorites_set(Service& service, const ipc::Request& request);

// Self-check and support report (service/commands/diagnostics.cpp)
Reply doctor(Service& service, const ipc::Request& request);
Reply support_report(Service& service, const ipc::Request& request);

}  // namespace commands

}  // namespace sk::service
