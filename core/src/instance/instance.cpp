/*
 * Works out where an instance's files lie and which texts may name them. create checks the name
 * and builds the paths from home_dir; ensure then makes the folders, and hold_service_lock needs
 * them in place, because opening the lock file does not create the folder around it. storage_key
 * reduces a server address and tenant to the alphabet that is_storage_key accepts. The path, name
 * and label checks work on text alone.
 */
#include "instance/instance.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/json.h"
#include "base/utf8.h"
#include "client/url.h"

namespace sk::instance {

Result<Ok> check_relative_path(std::string_view path) {
  const auto leaves = [&] {
    return Error::message(fmt::format("путь выходит за пределы папки: {}", path));
  };
  if (path.starts_with('/')) return unexpected(leaves());
  std::size_t start = 0;
  // end is the next slash or the end of the text, so "x/.." yields "x" and then "..", and is
  // refused, while "x..y" is one ordinary part.
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto part = path.substr(start, end - start);
    if (part == "..") return unexpected(leaves());
    if (part.find('\0') != std::string_view::npos)
      return unexpected(Error::message("путь содержит NUL"));
    start = end + 1;
  }
  return Ok{};
}

namespace {

// Unicode's White_Space property.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool blanked(char32_t c) {
  if (c < 32 || (c >= 127 && c <= 159)) return true;
  switch (c) {
    case '"':
    case '$':
    case '/':
    case ':':
    case '[':
    case '\\':
    case ']':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Blanked characters and white space both just end a word, so "a: b" becomes "a b".
std::optional<std::string> clean_label(std::string_view label) {
  const std::string text = utf8::lossy(label);
  // Words: runs of kept characters between blanks and white space.
  std::vector<std::string_view> words;
  std::size_t word_start = std::string::npos;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto decoded = utf8::decode(std::string_view(text).substr(at));
    const auto [c, length] = *decoded;  // lossy text is well-formed
    const bool gap = white_space(c) || blanked(c);
    if (gap && word_start != std::string::npos) {
      words.push_back(std::string_view(text).substr(word_start, at - word_start));
      word_start = std::string::npos;
    } else if (!gap && word_start == std::string::npos) {
      word_start = at;
    }
    at += length;
  }
  if (word_start != std::string::npos) words.push_back(std::string_view(text).substr(word_start));
  std::string joined;
  for (const auto word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  std::string cut(utf8::prefix(joined, 40));
  // The cut may end on the blank between two words.
  if (!cut.empty() && cut.back() == ' ') cut.pop_back();
  // A label such as "$//" yields no words, hence no label rather than an empty one.
  if (cut.empty()) return std::nullopt;
  return cut;
}

bool safe_server_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

namespace names_impl {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters and digits of ASCII, "-", "_" and ".": the name reaches paths, a launch-agent label and
// the mount script, so nothing that quotes, separates or expands may pass.
bool valid_name(std::string_view name) {
  // Emptiness is tested apart because all_of holds for an empty range. "a.b" passes, "a..b" and
  // ".a" do not.
  if (name.empty() || name.starts_with('.') || name.find("..") != std::string_view::npos)
    return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return ascii_alnum(c) || c == '-' || c == '_' || c == '.'; });
}

// Every character other than an ASCII letter or digit becomes one "-", however many bytes it
// takes.
void append_key_part(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const auto decoded = utf8::decode(text);
    // An undecodable byte counts as one character, so the loop moves forward on malformed text as
    // well.
    const std::size_t length = decoded ? decoded->second : 1;
    // The first byte suffices: in UTF-8 a multi-byte character starts with a byte of 0x80 or
    // above, which fails the ASCII test, so "é" gives a single "-".
    const char c = text.front();
    out += ascii_alnum(c) ? ascii::lower(c) : '-';
    text.remove_prefix(length);
  }
}

}  // namespace names_impl

Result<InstanceDirs> InstanceDirs::create(std::string_view name) {
  // Checked before any joining: with operator/ a name starting with "/" would replace the home
  // path instead of extending it.
  if (!names_impl::valid_name(name))
    return unexpected(Error::message(
        fmt::format("недопустимое имя инстанса: {}", json::debug_quoted(utf8::lossy(name)))));
  const auto home = home_dir();
  if (!home) return unexpected(Error::message("не найден каталог данных пользователя"));
  return InstanceDirs{std::string(name), *home / kInstancesFolder / std::string(name),
                      mac_group_container()};
}

Result<Ok> InstanceDirs::ensure() const {
  // Listing root itself gives it mode 0700 as well; parents that create_directories makes above it
  // keep their default mode. A folder that already exists is no error.
  for (const auto& dir : {root, root / "cache", root / "sync", root / "logs", root / "tmp"}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return unexpected(Error::io(ec));
    // A folder another program made looser is closed again; one we may not change still serves.
    ::chmod(dir.c_str(), 0700);
  }
  return Ok{};
}

// An flock belongs to the open file description, so a second call in the process that holds the
// lock also gets false: call it once and keep the answer.
Result<bool> InstanceDirs::hold_service_lock() const {
  const auto path = root / "service.lock";
  // O_NOFOLLOW makes a symbolic link at this path an error instead of locking its target.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return unexpected(Error::io(std::error_code(errno, std::generic_category())));
  int locked = 0;
  do locked = ::flock(fd, LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR);
  if (locked == 0) return true;
  // close may overwrite errno, so the reason is saved first.
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return false;
  return unexpected(Error::io(std::error_code(error, std::generic_category())));
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0')
    return std::filesystem::path(env);
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with found null, so both are tested. The strings of entry lie
  // in buffer, and the returned path takes a copy.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0')
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

Result<std::filesystem::path> default_mount_point(std::string_view name) {
  const auto home = home_dir();
  if (!home) return unexpected(Error::message("нет домашнего каталога"));
  return *home / std::filesystem::path(std::string(name));
}

// Host "files.example", port 8443 and tenant "Team 1" give "files-example-8443-team-1".
std::string storage_key(std::string_view server, const std::optional<std::string>& tenant) {
  std::string out;
  const auto url = client::parse_url(server);
  if (url && !url->host.empty()) {
    names_impl::append_key_part(out, url->host);
    // Two servers on one host are two storages; the parser drops a scheme's default port, so
    // such an address keeps the key it always had.
    if (url->port) out += fmt::format("-{}", *url->port);
  } else {
    names_impl::append_key_part(out, server);
  }
  // An empty tenant differs from none: it still adds the "-".
  if (tenant) {
    out += '-';
    names_impl::append_key_part(out, *tenant);
  }
  return out;
}

// Upper case is refused because storage_key writes letters in lower case, so such a key cannot
// have come from it.
bool is_storage_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Builds the path only; whether the container exists on disk is not looked up.
std::optional<std::filesystem::path> mac_group_container() {
  const auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Group Containers" / kGroupContainer;
}

}  // namespace sk::instance
