/*
 * Finds the handler for a control command by its name and runs it. A request goes through answer,
 * which looks the name up in a sorted table, waits for the service's start where the command needs
 * it, and passes back the handler's value, its ready-made text or its error. handle sits on top of
 * answer for callers that want a JSON value in every case, and parses the text when a command gave
 * one. A new command needs a row in the table at its sorted place.
 */
#include "service/commands.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "service/service.h"

namespace sk::service {

namespace {

using Handler = commands::Reply (*)(Service&, const ipc::Request&);
using TextHandler = commands::TextReply (*)(Service&, const ipc::Request&);

// One of the two handlers: a command answers with a value or with its text.
struct Entry {
  // Matched whole and with case, as the search compares bytes.
  std::string_view name;
  // Null in a row that sets text, as for "list_children"; answer looks at text first and so does
  // not call this one there.
  Handler handler;
  // Left out by the rows whose handler gives a JSON value. When set, it wins over handler.
  TextHandler text = nullptr;
};

// In byte order of the names: the lookup is a binary search on the exact name.
constexpr auto kCommands = std::to_array<Entry>({
    {"access_summary", &commands::access_summary},
    {"activity", &commands::activity},
    {"add_storage", &commands::add_storage},
    {"ca_add", &commands::ca_add},
    {"ca_remove", &commands::ca_remove},
    {"cache_clear", &commands::cache_clear},
    {"changes", &commands::changes},
    {"comment_add", &commands::comment_add},
    {"comment_delete", &commands::comment_delete},
    {"comment_edit", &commands::comment_edit},
    {"comments", &commands::comments},
    {"copy_node", &commands::copy_node},
    {"counterparties", &commands::counterparties},
    {"counterparty_representatives", &commands::counterparty_representatives},
    {"create_folder", &commands::create_folder},
    {"delete_node", &commands::delete_node},
    {"directory_departments", &commands::directory_departments},
    {"directory_members", &commands::directory_members},
    {"directory_search", &commands::directory_search},
    {"disk_fp_path_set", &commands::disk_fp_path_set},
    {"disk_mode_set", &commands::disk_mode_set},
    {"doctor", &commands::doctor},
    {"download_file", &commands::download_file},
    {"external_copy_to_drive", &commands::external_copy_to_drive},
    {"external_delete", &commands::external_delete},
    {"external_download", &commands::external_download},
    {"external_items", &commands::external_items},
    {"external_list", &commands::external_list},
    {"external_mkdir", &commands::external_mkdir},
    {"external_rename", &commands::external_rename},
    {"external_upload", &commands::external_upload},
    {"favorite_set", &commands::favorite_set},
    {"ldap_group_members", &commands::ldap_group_members},
    {"ldap_groups", &commands::ldap_groups},
    {"ldap_share_remove", &commands::ldap_share_remove},
    {"ldap_share_sync", &commands::ldap_share_sync},
    {"link_approval", &commands::link_approval},
    {"link_create", &commands::link_create},
    {"link_delete", &commands::link_delete},
    {"link_email", &commands::link_email},
    {"link_email_code", &commands::link_email_code},
    {"link_offers", &commands::link_offers},
    {"link_policy", &commands::link_policy},
    {"link_update", &commands::link_update},
    {"links_list", &commands::links_list},
    {"list_children", nullptr, &commands::list_children},
    {"list_remote", &commands::list_remote},
    {"login_app", &commands::login_app},
    {"login_app_finish", &commands::login_app_finish},
    {"login_browser", &commands::login_browser},
    {"login_device", &commands::login_device},
    {"login_methods", &commands::login_methods},
    {"login_mfa", &commands::login_mfa},
    {"login_pair", &commands::login_pair},
    {"login_password", &commands::login_password},
    {"login_request_decide", &commands::login_request_decide},
    {"login_requests", &commands::login_requests},
    {"login_status", &commands::login_status},
    {"logout", &commands::logout},
    {"mcp_set", &commands::mcp_set},
    {"mcp_status", &commands::mcp_status},
    {"me_usage", &commands::me_usage},
    {"mount", &commands::mount},
    {"network_set", &commands::network_set},
    {"network_settings", &commands::network_settings},
    {"node_by_path", &commands::node_by_path},
    {"node_events", &commands::node_events},
    {"node_info", &commands::node_info},
    {"node_ldap_shares", &commands::node_ldap_shares},
    {"node_tags", &commands::node_tags},
    {"node_tags_set", &commands::node_tags_set},
    {"node_versions", &commands::node_versions},
    {"node_views", &commands::node_views},
    {"nodes_bulk", &commands::nodes_bulk},
    {"notifications", &commands::notifications},
    {"notifications_read", &commands::notifications_read},
    {"office_session", &commands::office_session},
    {"offline_favorites_list", &commands::offline_favorites_list},
    {"offline_favorites_set", &commands::offline_favorites_set},
    {"offline_favorites_sync", &commands::offline_favorites_sync},
    {"pair_add", &commands::pair_add},
    {"pair_ignore_set", &commands::pair_ignore_set},
    {"pair_pause", &commands::pair_pause},
    {"pair_relocate", &commands::pair_relocate},
    {"pair_remove", &commands::pair_remove},
    {"pair_resume", &commands::pair_resume},
    {"pair_sync", &commands::pair_sync},
    {"ping", &commands::ping},
    {"place_items", &commands::place_items},
    {"places", &commands::places},
    {"proxy_set", &commands::proxy_set},
    {"quit", &commands::quit},
    {"recent_add", &commands::recent_add},
    {"recent_forget", &commands::recent_forget},
    {"remove_storage", &commands::remove_storage},
    {"rename_node", &commands::rename_node},
    {"reshare_request", &commands::reshare_request},
    {"search", &commands::search},
    {"send_by_mail", &commands::send_by_mail},
    {"set_device_name", &commands::set_device_name},
    {"set_ui_language", &commands::set_ui_language},
    {"set_update", &commands::set_update},
    {"share_add", &commands::share_add},
    {"share_decline", &commands::share_decline},
    {"share_policy", &commands::share_policy},
    {"share_remove", &commands::share_remove},
    {"share_update", &commands::share_update},
    {"shares_list", &commands::shares_list},
    {"shares_outgoing", &commands::shares_outgoing},
    {"shortcut_create", &commands::shortcut_create},
    {"speed_set", &commands::speed_set},
    {"status", &commands::status},
    {"subscription", &commands::subscription},
    {"subscription_set", &commands::subscription_set},
    {"support_report", &commands::support_report},
    {"sync_wifi_only_set", &commands::sync_wifi_only_set},
    {"tag_create", &commands::tag_create},
    {"tag_nodes", &commands::tag_nodes},
    {"tags", &commands::tags},
    {"telemetry_event", &commands::telemetry_event},
    {"telemetry_flush", &commands::telemetry_flush},
    {"trash_delete", &commands::trash_delete},
    {"trash_empty", &commands::trash_empty},
    {"trash_list", &commands::trash_list},
    {"trash_restore", &commands::trash_restore},
    {"unmount", &commands::unmount},
    {"update_check", &commands::update_check},
    {"update_download", &commands::update_download},
    {"upload_file", &commands::upload_file},
    {"version_restore", &commands::version_restore},
    {"wipe_test", &commands::wipe_test},
});

// A row out of place stops the build, where the binary search could otherwise miss names that are
// in the table. Byte order puts "_" before the small letters, so "comment_edit" comes before
// "comments" and "ca_remove" before "cache_clear". Two equal names side by side would still pass
// this check, and the search would then take the first of them.
static_assert(std::is_sorted(kCommands.begin(), kCommands.end(),
                             [](const Entry& a, const Entry& b) { return a.name < b.name; }));

}  // namespace

// The request is taken by value so that it lives in this coroutine's frame: the handlers get only
// a reference to it, and it has to last until they are done, however often they are suspended.
// Errors of a handler are passed on unchanged.
Task<Result<Service::Answered>> Service::answer(ipc::Request request) {
  const auto found =
      std::lower_bound(kCommands.begin(), kCommands.end(), request.cmd,
                       [](const Entry& e, const std::string& name) { return e.name < name; });
  // lower_bound gives the first name not less than the one asked for, which need not be equal to
  // it. For "cache" it stops at "cache_clear", so the names differ and the command is unknown; a
  // name after "wipe_test" gives end(), which must be tested before it is dereferenced.
  if (found == kCommands.end() || found->name != request.cmd)
    co_return unexpected(Error::message(fmt::format("неизвестная команда {}", request.cmd)));
  // "ping" says only that the service answers; everything else sees it whole.
  if (request.cmd != "ping") {
    // This wait comes after the lookup, so an unknown command gets its error without waiting for
    // the start, and before either kind of handler is called.
    auto starting = started();
    co_await std::move(starting);
  }
  if (found->text) {
    auto writing = found->text(*this, request);
    auto written = co_await std::move(writing);
    if (!written) co_return unexpected(std::move(written.error()));
    // The wrapper type keeps finished JSON text apart from a JSON value. A bare string could turn
    // into a JSON string value, and the reply would then hold the text quoted instead of the
    // records it describes.
    co_return Answered(Written{std::move(*written)});
  }
  // Reached only when the row has no text handler, so handler has to be set in such a row.
  auto running = found->handler(*this, request);
  auto value = co_await std::move(running);
  if (!value) co_return unexpected(std::move(value.error()));
  co_return Answered(std::move(*value));
}

// The same commands and errors as answer, but the result is a JSON value whichever kind of handler
// ran. For a text command this costs a parse of the whole text, which callers able to pass the
// text on avoid by using answer.
Task<Result<nlohmann::json>> Service::handle(ipc::Request request) {
  auto answering = answer(std::move(request));
  auto answered = co_await std::move(answering);
  if (!answered) co_return unexpected(std::move(answered.error()));
  // get_if gives null when the answer holds text instead. The pointer leads into answered, so the
  // value is moved out while that is still alive.
  if (auto* value = std::get_if<nlohmann::json>(&*answered)) co_return std::move(*value);
  // Only the text form is left here, so std::get finds the alternative it names.
  auto value = json::parse_any(std::get<Written>(*answered).text);
  // Text that does not parse ends as a message-kind error carrying the parser's own words, in the
  // same form as the unknown command's error.
  if (!value) co_return unexpected(Error::message(value.error().text()));
  co_return std::move(*value);
}

}  // namespace sk::service
