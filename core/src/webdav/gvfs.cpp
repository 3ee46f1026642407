#include "webdav/gvfs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/process.h"
#include "base/utf8.h"
#include "webdav/dav/handler.h"
#include "webdav/mount_common.h"

namespace sk::webdav::gvfs {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kNotListed = "gio mount завершился, но GVfs не показывает диск";
constexpr std::string_view kGioSilent = "gio не ответил вовремя";
constexpr std::chrono::milliseconds kListCheckPause{100};

// gio waits on gvfsd, which may hang: no call of it may hold a caller past the mount's bound.
process::RunOptions bounded(const MountTools& tools) {
  process::RunOptions options;
  options.deadline = tools.mount_deadline;
  return options;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// "127.0.0.1:<port>/<volume>" of an "http://" or "dav://[user@]" address, percent-escapes
// decoded and trailing slashes dropped, so that gio's and the server's forms compare.
std::optional<std::string> bare(std::string_view address) {
  for (const std::string_view scheme : {"http://", "dav://"}) {
    if (!address.starts_with(scheme)) continue;
    address.remove_prefix(scheme.size());
    const auto slash = address.find('/');
    const auto at = address.substr(0, slash).find('@');
    if (at != std::string_view::npos) address.remove_prefix(at + 1);
    while (address.ends_with('/')) address.remove_suffix(1);
    return dav::percent_decode(address);
  }
  return std::nullopt;
}

// Host, port and path of the server's address: "127.0.0.1", "<port>", "/<volume>".
struct Parts {
  std::string host;
  std::string port;
  std::string prefix;
};

std::optional<Parts> parts(std::string_view url) {
  auto text = bare(url);
  if (!text) return std::nullopt;
  const auto slash = text->find('/');
  const std::string authority = text->substr(0, slash);
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return Parts{authority.substr(0, colon), authority.substr(colon + 1),
               slash == std::string::npos ? std::string() : text->substr(slash)};
}

std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (stdfs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  return names;
}

std::optional<std::string> listed_point(std::string_view url, std::string_view listed,
                                        const MountTools& tools) {
  auto where = listing::lists(listed, url);
  if (!where) return std::nullopt;
  const stdfs::path root = fuse_root(tools);
  if (auto name = listing::fuse_name(names_in(root), url)) return (root / *name).string();
  return where;
}

Task<std::optional<std::string>> read_list(const MountTools& tools) {
  std::vector<std::string> argv{tools.gio, "mount", "-l"};
  auto ran = co_await process::run_command(std::move(argv), bounded(tools));
  if (!ran || !ran->ended) co_return std::nullopt;
  co_return utf8::lossy(ran->out);
}

// What gio said of its failure: its own "gio: …" lines, without the library's warnings and
// without anything that holds the password.
std::string failure_detail(std::string_view err, std::string_view password) {
  const std::string text = utf8::lossy(err);
  std::vector<std::string_view> said;
  std::vector<std::string_view> other;
  for (const auto line : mount_common::split_lines(text)) {
    const auto trimmed = mount_common::trim(line);
    if (trimmed.empty() || trimmed.find("WARNING") != std::string_view::npos) continue;
    if (!password.empty() && trimmed.find(password) != std::string_view::npos) continue;
    (trimmed.starts_with("gio: ") ? said : other).push_back(trimmed);
  }
  const auto& chosen = said.empty() ? other : said;
  std::string joined;
  for (const auto line : chosen) {
    if (!joined.empty()) joined += ' ';
    joined += line;
  }
  return joined;
}

bool in_fuse_root(const stdfs::path& target, const MountTools& tools) {
  return target.parent_path() == fuse_root(tools) && target.filename().string().starts_with("dav:");
}

bool below(const stdfs::path& path, const stdfs::path& root) {
  const auto [end, at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return end == root.end();
}

// The FUSE folder a link at the point leads to, when the point is such a link. Nothing under the
// FUSE root is looked at: its answers come from the drive's server, which may be waiting for this
// very thread.
std::optional<stdfs::path> link_target(const stdfs::path& point, const MountTools& tools) {
  if (point.string().starts_with("dav://") || below(point, fuse_root(tools))) return std::nullopt;
  std::error_code error;
  if (!stdfs::is_symlink(point, error)) return std::nullopt;
  auto target = stdfs::read_symlink(point, error);
  if (error || !in_fuse_root(target, tools)) return std::nullopt;
  return target;
}

// The settings' mount point leads to the drive's folder: a link made where nothing is, or in
// place of an empty folder or a link of ours; what else is there is the user's and stays.
void link_point(const stdfs::path& link, const stdfs::path& target, const MountTools& tools) {
  std::error_code error;
  const auto status = stdfs::symlink_status(link, error);
  if (status.type() == stdfs::file_type::symlink) {
    if (!link_target(link, tools)) return;
    if (stdfs::read_symlink(link, error) == target) return;
    stdfs::remove(link, error);
  } else if (status.type() == stdfs::file_type::directory) {
    if (::rmdir(link.c_str()) != 0) return;
  } else if (status.type() != stdfs::file_type::not_found) {
    return;
  }
  stdfs::create_directories(link.parent_path(), error);
  stdfs::create_directory_symlink(target, link, error);
}

}  // namespace

bool available(const MountTools& tools) {
  if (::access(tools.gio.c_str(), X_OK) != 0 || ::access(tools.gvfs_dav.c_str(), R_OK) != 0)
    return false;
  // gio reaches gvfsd on the session bus: the named one, else the runtime folder's.
  if (!environment("DBUS_SESSION_BUS_ADDRESS").empty()) return true;
  const std::string runtime = environment("XDG_RUNTIME_DIR");
  struct stat bus {};
  return !runtime.empty() && ::stat((stdfs::path(runtime) / "bus").c_str(), &bus) == 0 &&
         S_ISSOCK(bus.st_mode);
}

stdfs::path fuse_root(const MountTools& tools) {
  if (!tools.gvfs_fuse.empty()) return tools.gvfs_fuse;
  // As GLib picks the user's runtime folder: the named one, else the cache folder.
  if (auto runtime = environment("XDG_RUNTIME_DIR"); !runtime.empty())
    return stdfs::path(runtime) / "gvfs";
  if (auto cache = environment("XDG_CACHE_HOME"); !cache.empty())
    return stdfs::path(cache) / "gvfs";
  return stdfs::path(environment("HOME")) / ".cache" / "gvfs";
}

std::optional<std::string> location(std::string_view url, std::string_view user) {
  if (!url.starts_with("http://")) return std::nullopt;
  url.remove_prefix(7);
  if (user.empty()) return fmt::format("dav://{}", url);
  return fmt::format("dav://{}@{}", user, url);
}

namespace listing {

std::optional<std::string> lists(std::string_view text, std::string_view url) {
  const auto wanted = bare(url);
  if (!wanted) return std::nullopt;
  for (const auto line : mount_common::split_lines(text)) {
    const auto trimmed = mount_common::trim(line);
    if (!trimmed.starts_with("Mount(")) continue;
    const auto arrow = trimmed.find(" -> ");
    if (arrow == std::string_view::npos) continue;
    const auto listed = mount_common::trim(trimmed.substr(arrow + 4));
    if (bare(listed) == wanted) return std::string(listed);
  }
  return std::nullopt;
}

std::optional<std::string> fuse_name(const std::vector<std::string>& names, std::string_view url) {
  const auto want = parts(url);
  if (!want) return std::nullopt;
  for (const auto& name : names) {
    std::string_view fields = name;
    if (!fields.starts_with("dav:")) continue;
    fields.remove_prefix(4);
    std::optional<std::string> host, port, prefix, ssl;
    while (!fields.empty()) {
      const auto comma = fields.find(',');
      const auto field = fields.substr(0, comma);
      const auto equals = field.find('=');
      if (equals != std::string_view::npos) {
        const auto key = field.substr(0, equals);
        auto value = dav::percent_decode(field.substr(equals + 1));
        if (key == "host") host = value;
        if (key == "port") port = value;
        if (key == "prefix") prefix = value;
        if (key == "ssl") ssl = value;
      }
      if (comma == std::string_view::npos) break;
      fields.remove_prefix(comma + 1);
    }
    if (host == want->host && port == want->port && ssl != "true" &&
        prefix.value_or(std::string()) == want->prefix)
      return name;
  }
  return std::nullopt;
}

}  // namespace listing

std::optional<std::string> mount_point(std::string_view url, const MountTools& tools) {
  // gvfsd-fuse shows every mount of the session: where it runs, gio (half a second a call, as it
  // looks for volume monitors) need not be asked.
  const stdfs::path root = fuse_root(tools);
  if (auto name = listing::fuse_name(names_in(root), url)) return (root / *name).string();
  auto ran = process::run_command_blocking({tools.gio, "mount", "-l"}, bounded(tools));
  if (!ran || !ran->ended) return std::nullopt;
  return listed_point(url, utf8::lossy(ran->out), tools);
}

bool mounted_at(const stdfs::path& point, const MountTools& tools) {
  const auto target = link_target(point, tools);
  if (!target) return false;
  const auto names = names_in(target->parent_path());
  for (const auto& name : names)
    if (name == target->filename().string()) return true;
  return false;
}

Task<Result<std::string>> mount(std::string url, std::string user, std::string password,
                                stdfs::path link, MountTools tools) {
  if (auto fit = mount_common::check_credentials(user, password); !fit)
    co_return unexpected(std::move(fit.error()));
  const auto where = location(url, user);
  if (!where) co_return unexpected(Error::message(fmt::format("адрес диска не HTTP: {}", url)));

  auto listed = co_await read_list(tools);
  std::optional<std::string> found = listed ? listed_point(url, *listed, tools) : std::nullopt;
  if (!found) {
    // gio asks for the password on its terminal or standard input: the line below is the answer.
    auto options = bounded(tools);
    options.input = password + "\n";
    std::vector<std::string> argv{tools.gio, "mount", *where};
    auto ran = co_await process::run_command(std::move(argv), std::move(options));
    if (!ran) co_return unexpected(std::move(ran.error()));
    if (!ran->ended)
      co_return unexpected(Error::message(std::string(mount_common::kMountTimedOut)));
    if (ran->code != 0)
      co_return unexpected(
          Error::message(fmt::format(fmt::runtime(mount_common::kMountFailed), ran->code,
                                     failure_detail(ran->err, password))));
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int check = 0; check < mount_common::kTableChecks && !found; ++check) {
      auto now = co_await read_list(tools);
      if (now) found = listed_point(url, *now, tools);
      if (found) break;
      pause.expires_after(kListCheckPause);
      auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    if (!found) co_return unexpected(Error::message(std::string(kNotListed)));
  }
  if (in_fuse_root(*found, tools)) link_point(link, *found, tools);
  co_return std::move(*found);
}

Task<Result<Ok>> unmount(std::string point, MountTools tools) {
  const auto target = link_target(point, tools);
  const std::string at = target ? target->string() : point;
  std::vector<std::string> argv{tools.gio, "mount", "-u", at};
  auto ran = co_await process::run_command(std::move(argv), bounded(tools));
  if (!ran) co_return unexpected(std::move(ran.error()));
  if (!ran->ended || ran->code != 0)
    co_return unexpected(Error::message(
        fmt::format(fmt::runtime(mount_common::kUnmountFailed), point,
                    ran->ended ? failure_detail(ran->err, {}) : std::string(kGioSilent))));
  if (target) {
    std::error_code ignored;
    stdfs::remove(point, ignored);
  }
  // Its FUSE folder goes a moment later; until then it would still count as mounted.
  const stdfs::path folder = at;
  if (below(folder, fuse_root(tools))) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int check = 0; check < mount_common::kTableChecks; ++check) {
      const auto names = names_in(folder.parent_path());
      if (std::find(names.begin(), names.end(), folder.filename().string()) == names.end()) break;
      pause.expires_after(kListCheckPause);
      auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
  }
  co_return Ok{};
}

}  // namespace sk::webdav::gvfs
