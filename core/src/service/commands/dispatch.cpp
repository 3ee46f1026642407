#include "service/commands.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "service/service.h"

namespace sk::service {

namespace {

using Handler = commands::Reply (*)(Service&, const ipc::Request&);

struct Entry {
  std::string_view name;
  Handler handler;
};

// In byte order of the names: the lookup is a binary search on the exact name.
constexpr std::array<Entry, 69> kCommands{{
    {"activity", &commands::activity},
    {"add_storage", &commands::add_storage},
    {"ca_add", &commands::ca_add},
    {"ca_remove", &commands::ca_remove},
    {"changes", &commands::changes},
    {"copy_node", &commands::copy_node},
    {"create_folder", &commands::create_folder},
    {"delete_node", &commands::delete_node},
    {"disk_fp_path_set", &commands::disk_fp_path_set},
    {"disk_mode_set", &commands::disk_mode_set},
    {"download_file", &commands::download_file},
    {"favorite_set", &commands::favorite_set},
    {"list_children", &commands::list_children},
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
    {"node_info", &commands::node_info},
    {"node_versions", &commands::node_versions},
    {"nodes_bulk", &commands::nodes_bulk},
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
    {"search", &commands::search},
    {"set_device_name", &commands::set_device_name},
    {"set_ui_language", &commands::set_ui_language},
    {"shortcut_create", &commands::shortcut_create},
    {"speed_set", &commands::speed_set},
    {"status", &commands::status},
    {"sync_wifi_only_set", &commands::sync_wifi_only_set},
    {"trash_delete", &commands::trash_delete},
    {"trash_empty", &commands::trash_empty},
    {"trash_list", &commands::trash_list},
    {"trash_restore", &commands::trash_restore},
    {"unmount", &commands::unmount},
    {"upload_file", &commands::upload_file},
    {"version_restore", &commands::version_restore},
}};

static_assert(std::is_sorted(kCommands.begin(), kCommands.end(),
                             [](const Entry& a, const Entry& b) { return a.name < b.name; }));

}  // namespace

Task<Result<nlohmann::json>> Service::handle(ipc::Request request) {
  const auto found =
      std::lower_bound(kCommands.begin(), kCommands.end(), request.cmd,
                       [](const Entry& e, const std::string& name) { return e.name < name; });
  if (found == kCommands.end() || found->name != request.cmd)
    co_return unexpected(Error::message(fmt::format("неизвестная команда {}", request.cmd)));
  auto running = found->handler(*this, request);
  co_return co_await std::move(running);
}

}  // namespace sk::service
