/*
 * Mounts the drive's WebDAV address as a folder, finds where it is mounted, and unmounts it. Each
 * entry point first asks which mounter the machine offers: the system tools are driven from here,
 * and GVfs work is handed to the gvfs functions. On the system path, mount checks all values,
 * looks for an existing mount, prepares the folder, feeds a script to expect and then reads the
 * mount table until the address shows up. The table is the source of truth for the mount point,
 * both there and in the lookups.
 */
#include "webdav/mount.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.h"
#include "base/files.h"
#include "base/process.h"
#include "base/utf8.h"
#include "instance/instance.h"
#include "webdav/gvfs.h"
#include "webdav/mount_common.h"

namespace sk::webdav {

namespace asio = boost::asio;

// The helpers of this file, apart from those of its neighbours in the same namespace.
namespace mount_impl {
namespace {

constexpr std::string_view kNotEmpty = "папка {} не пуста: выберите другую точку монтирования";
constexpr std::string_view kBadScriptValue =
    "адрес, точка монтирования или имя тома содержит недопустимый символ: {}";
constexpr std::string_view kNotInTable =
    "mount_webdav завершился, но точка монтирования не найдена";
constexpr std::string_view kNoMounter =
    "диск не смонтировать: нет ни GVfs (gio и пакет gvfs-backends в сеансе рабочего стола), ни "
    "системных средств монтирования WebDAV; диск доступен по адресу {}";
constexpr std::string_view kDefaultVolume = "Skerry";

constexpr std::chrono::milliseconds kTableCheckPause{100};

using mount_common::split_lines;
using mount_common::trim;

// Gives nothing when the command could not be run or did not end; its exit code is not looked at.
// Bytes that are not UTF-8 are converted lossily, so an odd line does not cost the whole table.
std::optional<std::string> table_text(const Result<process::Outcome>& ran) {
  if (!ran || !ran->ended) return std::nullopt;
  return utf8::lossy(ran->out);
}

Task<std::optional<std::string>> read_table(const MountTools& tools) {
  std::vector<std::string> argv{tools.mount};
  auto ran = co_await process::run_command(std::move(argv));
  co_return table_text(ran);
}

// Characters that would end the braced word in expect's script, or start a substitution or a
// command should the braces be lost.
bool breaks_script(char c) {
  switch (c) {
    case '{':
    case '}':
    case '[':
    case ']':
    case '\\':
    case '$':
    case '"':
    case ';':
    case '\n':
    case '\r':
    case '\0':
      return true;
    default:
      return false;
  }
}

// The last component of the point, as text; empty when it has none.
std::string last_component(const std::filesystem::path& point) {
  std::string text = point.string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  // For "/" the slash is at 0 and nothing follows it, so the name is empty; "/mnt/disk/" has lost
  // its last slash by now and gives "disk".
  const auto slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return utf8::lossy(name);
}

// The label wins if something is left of it after cleaning, then the folder's own name, then the
// default, so the result is not empty for want of a label.
std::string volume_name(const std::filesystem::path& point, std::string_view label) {
  if (auto cleaned = instance::clean_label(label)) return *cleaned;
  if (auto name = last_component(point); !name.empty()) return name;
  return std::string(kDefaultVolume);
}

std::string mount_script(std::string_view volume, std::string_view url, std::string_view point,
                         std::string_view user, std::string_view password) {
  // Doubled braces are fmt's escape for one, so {{{}}} puts a value inside literal braces, where
  // Tcl substitutes nothing; this holds only for values that passed script_volume. A prompt may
  // come more than once, hence exp_continue. A timeout exits with 75; otherwise the script exits
  // with the fourth element of expect's wait result, the mounter's own exit status.
  return fmt::format(
      "set timeout 50\n"
      "spawn /sbin/mount_webdav -i -S -v {{{}}} {{{}}} {{{}}}\n"
      "expect {{\n"
      "-nocase -re {{user ?name:}} {{ send {{{}\r}}; exp_continue }}\n"
      "-nocase -re {{password:}} {{ send {{{}\r}}; exp_continue }}\n"
      "eof {{ }}\n"
      "timeout {{ exit 75 }}\n"
      "}}\n"
      "catch wait result\n"
      "exit [lindex $result 3]\n",
      volume, url, point, user, password);
}

// Only the line is folded, so the word must be given in lower case already.
bool contains_ignoring_case(std::string_view line, std::string_view lower_word) {
  std::string folded(line);
  for (char& c : folded) c = ascii::lower(c);
  return folded.find(lower_word) != std::string::npos;
}

// What the mounter said, without the echoed command and anything near the credentials.
std::string failure_detail(std::string_view out, std::string_view err, std::string_view user,
                           std::string_view password) {
  const std::string text = utf8::lossy(out) + utf8::lossy(err);
  std::string joined;
  bool first = true;
  for (const auto line : split_lines(text)) {
    if (contains_ignoring_case(line, "password")) continue;
    // An empty user would be found in every line and drop the whole text, hence the check before
    // the search.
    if (!user.empty() && line.find(user) != std::string_view::npos) continue;
    if (line.starts_with("spawn ")) continue;
    // The prompts are answered by echo on the mounter's terminal: the secret may come back.
    if (!password.empty() && line.find(password) != std::string_view::npos) continue;
    if (!first) joined += ' ';
    joined += line;
    first = false;
  }
  // Lines are dropped whole, not masked, so the detail can come out empty; the caller's message
  // still has the exit code.
  return std::string(trim(joined));
}

// The volume name for the script, once the credentials and every value the script carries are
// known to stay inside their braces.
Result<std::string> script_volume(std::string_view url, std::string_view user,
                                  std::string_view password, std::string_view point,
                                  std::string_view label) {
  // Credentials have their own, narrower alphabet, which holds none of the characters
  // breaks_script refuses; the loop below therefore leaves them out, and its message, which quotes
  // the value, never shows them.
  if (auto fit = mount_common::check_credentials(user, password); !fit)
    return unexpected(std::move(fit.error()));
  // The name is worked out before the check because it may come from the label or the point, and
  // it is the final text that goes into the script.
  std::string volume = volume_name(std::filesystem::path(point), label);
  for (const std::string_view value : {url, point, std::string_view(volume)})
    for (const char c : value)
      if (breaks_script(c))
        return unexpected(Error::message(fmt::format(fmt::runtime(kBadScriptValue), value)));
  return volume;
}

}  // namespace
}  // namespace mount_impl

namespace mount_common {

// Accepts ASCII letters, digits, '-', '.' and '_' only. An empty credential passes. The error
// names neither value.
Result<Ok> check_credentials(std::string_view user, std::string_view password) {
  const auto fits = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  };
  for (const std::string_view credential : {user, password})
    for (const char c : credential)
      if (!fits(c)) return unexpected(Error::message(std::string(kBadCredentials)));
  return Ok{};
}

std::string_view trim(std::string_view s) {
  // The range from tab to carriage return also covers line feed, vertical tab and form feed.
  // Unlike isspace, this does not depend on the locale or on the sign of char.
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The lines are views into the text, which must outlive them. "a\r\n\nb\n" gives "a", an empty
// line and "b": empty lines in the middle are kept, while a final newline adds none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace mount_common

namespace mount_table {

std::optional<std::string> find_url(std::string_view table, std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  // An empty source would match any line that begins with a slash or a space.
  if (url.empty()) return std::nullopt;
  std::string_view short_form = url;
  if (short_form.starts_with("http://")) short_form.remove_prefix(7);
  // The source must be the URL itself, not a longer one that starts the same way (another port
  // of the same host, a longer path).
  const auto names = [](std::string_view line, std::string_view source) {
    if (!line.starts_with(source)) return false;
    if (line.size() == source.size()) return true;
    const char next = line[source.size()];
    return next == '/' || next == ' ';
  };
  for (const auto line : mount_impl::split_lines(table)) {
    if (!names(line, url) && !names(line, short_form)) continue;
    const auto on = line.find(" on ");
    if (on == std::string_view::npos) continue;
    // The search starts past the " on ", so a bracket in the source cannot be taken for the start
    // of the options.
    const auto open = line.find(" (", on + 4);
    if (open == std::string_view::npos) continue;
    return std::string(mount_impl::trim(line.substr(on + 4, open - on - 4)));
  }
  return std::nullopt;
}

bool has_webdav_at(std::string_view table, std::string_view point) {
  // The text on both sides ties the needle to the whole point: /mnt/d does not match a mount at
  // /mnt/d2, nor one of another file system type at /mnt/d.
  const std::string needle = fmt::format(" on {} (webdav", point);
  for (const auto line : mount_impl::split_lines(table))
    if (line.find(needle) != std::string_view::npos) return true;
  return false;
}

}  // namespace mount_table

// Blocks the calling thread while the mount tool runs, unlike the coroutine in mount. An
// unreadable table and an address that is not mounted give the same empty answer.
std::optional<std::string> mount_point(std::string_view url, const MountTools& tools) {
  if (mounter(tools) == Mounter::gvfs) return gvfs::mount_point(url, tools);
  const auto table = mount_impl::table_text(process::run_command_blocking({tools.mount}));
  if (!table) return std::nullopt;
  return mount_table::find_url(*table, url);
}

Mounter mounter(const MountTools& tools) {
  bool system = true;
  // The system way needs all four tools, since mounting uses two of them and unmounting the
  // others; one that is missing or not executable moves the choice on to GVfs.
  for (const auto* tool : {&tools.expect, &tools.mount, &tools.diskutil, &tools.umount})
    if (::access(tool->c_str(), X_OK) != 0) system = false;
  if (system) return Mounter::system;
  return gvfs::available(tools) ? Mounter::gvfs : Mounter::none;
}

bool webdav_mounted_at(const std::filesystem::path& point, const MountTools& tools) {
  if (mounter(tools) == Mounter::gvfs) return gvfs::mounted_at(point, tools);
  const auto table = mount_impl::table_text(process::run_command_blocking({tools.mount}));
  // A table that cannot be read counts as not mounted.
  return table && mount_table::has_webdav_at(*table, point.string());
}

// Makes the point ready: a missing folder is created with its parents, an existing one must be
// empty. Any other failure to open it, such as a plain file in its place, is returned as an error.
Result<Ok> prepare_point(const std::filesystem::path& point) {
  DIR* dir = ::opendir(point.c_str());
  if (dir == nullptr) {
    if (errno != ENOENT) return unexpected(files::errno_error(errno));
    std::error_code ec;
    std::filesystem::create_directories(point, ec);
    if (ec) return unexpected(Error::io(ec));
    return Ok{};
  }
  bool empty = true;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // only a value cleared before each call tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // An entry that cannot be read is still an entry.
      if (errno != 0) empty = false;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  ::closedir(dir);
  if (!empty)
    return unexpected(
        Error::message(fmt::format(fmt::runtime(mount_impl::kNotEmpty), point.string())));
  return Ok{};
}

namespace mount {

// Returns the point found in the mount table, which need not be the one asked for if the address
// was mounted already. Failures come back as errors in the result, and success is reported only
// once the table lists the address.
Task<Result<std::string>> mount(std::string url, std::string user, std::string password,
                                std::filesystem::path point, std::string label, MountTools tools) {
  switch (mounter(tools)) {
    case Mounter::none:
      // Before anything is made: a folder for a mount that cannot happen would only be litter.
      co_return unexpected(Error::message(fmt::format(fmt::runtime(mount_impl::kNoMounter), url)));
    case Mounter::gvfs: {
      auto mounting = gvfs::mount(std::move(url), std::move(user), std::move(password),
                                  std::move(point), std::move(tools));
      co_return co_await std::move(mounting);
    }
    case Mounter::system:
      break;
  }
  // Everything that goes into the script is checked before any tool runs or any folder is made.
  const std::string point_text = point.string();
  auto volume = mount_impl::script_volume(url, user, password, point_text, label);
  if (!volume) co_return unexpected(std::move(volume.error()));

  auto mounted = co_await mount_impl::read_table(tools);
  if (mounted) {
    // Looked up before the folder is prepared: a live mount usually has files in it, and
    // prepare_point would refuse it as not empty.
    if (auto found = mount_table::find_url(*mounted, url)) co_return std::move(*found);
  }
  auto prepared = prepare_point(point);
  if (!prepared) co_return unexpected(std::move(prepared.error()));

  process::RunOptions options;
  // The script goes to expect's standard input, which is what the "-" argument asks for, so the
  // password does not appear in the argument list that other processes can read.
  options.input = mount_impl::mount_script(*volume, url, point_text, user, password);
  options.deadline = tools.mount_deadline;
  std::vector<std::string> argv{tools.expect, "-"};
  auto ran = co_await process::run_command(std::move(argv), std::move(options));
  if (!ran) co_return unexpected(std::move(ran.error()));
  // A run stopped before its end has no exit code to judge, so this comes before the check of the
  // code.
  if (!ran->ended) co_return unexpected(Error::message(std::string(mount_common::kMountTimedOut)));
  if (ran->code != 0) {
    const auto detail = mount_impl::failure_detail(ran->out, ran->err, user, password);
    co_return unexpected(
        Error::message(fmt::format(fmt::runtime(mount_common::kMountFailed), ran->code, detail)));
  }

  asio::steady_timer pause(co_await asio::this_coro::executor);
  // The mounter's success is not taken as proof: the table is read up to kTableChecks times, 100
  // ms apart. A read that fails counts as a miss and is tried again.
  for (int check = 0; check < mount_common::kTableChecks; ++check) {
    auto table = co_await mount_impl::read_table(tools);
    if (table) {
      if (auto found = mount_table::find_url(*table, url)) co_return std::move(*found);
    }
    pause.expires_after(mount_impl::kTableCheckPause);
    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    // A wait that is cut short ends the checks early, with the same error as when they run out.
    if (ec) break;
  }
  co_return unexpected(Error::message(std::string(mount_impl::kNotInTable)));
}

// Tries diskutil first and plain umount only if that exits with an error. When both refuse, the
// message carries what diskutil said, not umount. A tool that cannot be run at all ends the
// attempt at once, without trying the next.
Task<Result<Ok>> unmount(std::string point, MountTools tools) {
  if (mounter(tools) == Mounter::gvfs) {
    auto unmounting = gvfs::unmount(std::move(point), std::move(tools));
    co_return co_await std::move(unmounting);
  }
  std::vector<std::string> diskutil_argv{tools.diskutil, "unmount", point};
  auto diskutil = co_await process::run_command(std::move(diskutil_argv));
  if (!diskutil) co_return unexpected(std::move(diskutil.error()));
  if (diskutil->code != 0) {
    std::vector<std::string> umount_argv{tools.umount, point};
    auto umount = co_await process::run_command(std::move(umount_argv));
    if (!umount) co_return unexpected(std::move(umount.error()));
    if (umount->code != 0) {
      const std::string said = utf8::lossy(diskutil->err);
      co_return unexpected(Error::message(
          fmt::format(fmt::runtime(mount_common::kUnmountFailed), point, mount_impl::trim(said))));
    }
  }
  // Only an empty folder goes; whatever stops that is no reason to fail the unmount.
  (void)::rmdir(point.c_str());
  co_return Ok{};
}

}  // namespace mount

}  // namespace sk::webdav
