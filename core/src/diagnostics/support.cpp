/*
 * Builds the text of a support report and writes it to a new file, with secrets masked on the way.
 * Masking first drops terminal escapes, then cuts the text into words at separators and judges
 * each word by its key, its query parameters or its own shape. Log lines are masked as they are
 * gathered and check messages as they are rendered, while labelled values and ready log lines
 * enter the report unchanged. The writer accepts only a name that does not exist yet, in a folder
 * owned by the current user. The functions share no state, so each can be called alone.
 */
#include "diagnostics/support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "transport/white_space.h"

namespace sk::support {

namespace {

// None of the three marks holds a separator, and a mark standing as a word of its own passes
// through scrub unchanged.
constexpr std::string_view kHidden = "<скрыто>";
constexpr std::string_view kMail = "<почта>";
constexpr std::string_view kToken = "<токен>";

// Names are in lower case because secret_name lowers what it looks up. Keep the size equal to the
// number of names: spare elements would be empty strings, and an empty key would then count as
// secret.
constexpr std::array<std::string_view, 16> kSecretNames{
    "otp",           "pin",           "code",          "totp",         "token",     "passwd",
    "secret",        "cookie",        "password",      "id_token",     "cache_key", "access_token",
    "refresh_token", "code_verifier", "client_secret", "authorization"};

// The limit for each log file, not for all of them together.
constexpr std::uint64_t kTailBytes = 256 * 1024;

// Matches whole names in any letter case: TOKEN is secret, my_token is not.
bool secret_name(std::string_view text) {
  const std::string lower = utf8::to_lower(text);
  return std::find(kSecretNames.begin(), kSecretNames.end(), lower) != kSecretNames.end();
}

// The character at the front and its length; a byte that is not well-formed counts as one
// character of its own.
std::pair<char32_t, std::size_t> next_char(std::string_view text) {
  if (auto decoded = utf8::decode(text)) return *decoded;
  // The length is at least 1 even for a bad byte, so loops that step by it always move on.
  return {0xFFFD, 1};
}

// The characters = : & ? and the quotes are not separators, so a key stays in one word with its
// value.
bool separator(char32_t c) {
  return transport::is_white_space(c) || c == '(' || c == ')' || c == ',' || c == ';' || c == '[' ||
         c == ']';
}

// Leaves out "=", so padding at the end of an encoded value is trimmed before its shape is judged.
bool core_char(char32_t c) {
  return utf8::alphanumeric(c) || c == '-' || c == '.' || c == '@' || c == '_';
}

// ESC "[" ... up to and including the first ASCII letter; any other ESC alone.
std::string without_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out += text[i];
      continue;
    }
    // For ESC[31mred the scan stops at "m", and the loop's own step then passes it, leaving "red".
    // A sequence without a letter swallows the rest of the text.
    if (i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() &&
             !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z')))
        ++j;
      i = j;  // the letter, or the end
    }
  }
  return out;
}

// A key before "=" or ":" that names a secret, with something after it: the word up to the
// separator and the hidden mark.
std::optional<std::string> keyed(std::string_view word) {
  // Only the first "=" and then the first ":" are tried. Everything after the one that matches
  // goes, further parameters included.
  for (char sep : {'=', ':'}) {
    const auto at = word.find(sep);
    if (at == std::string_view::npos) continue;
    std::string_view key = word.substr(0, at);
    // Drops what stands before the key itself: /cb?code=1 gives the key code, and {"pin":1 gives
    // "pin" in quotes, which the next two lines strip.
    if (const auto cut = key.find_last_of("?&{"); cut != std::string_view::npos)
      key.remove_prefix(cut + 1);
    while (!key.empty() && (key.front() == '\'' || key.front() == '"')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == '\'' || key.back() == '"')) key.remove_suffix(1);
    // A key with nothing after its separator is left as it is, since there is no value in this
    // word to hide.
    if (secret_name(key) && at + 1 < word.size())
      return std::string(word.substr(0, at + 1)) + std::string(kHidden);
  }
  return std::nullopt;
}

// Goes through the parts between "&" and hides only the values under secret names: /a?x=1&token=y
// keeps /a?x=1&token= and loses y. The separators are copied, so the address keeps its form.
std::string query(std::string_view word) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto amp = word.find('&', start);
    std::string_view part = word.substr(start, amp == std::string_view::npos ? amp : amp - start);
    // The last "?" counts, and all up to it is copied as it stands; the name is looked for only
    // behind it.
    const auto q = part.rfind('?');
    if (q != std::string_view::npos) {
      out += part.substr(0, q + 1);
      part.remove_prefix(q + 1);
    }
    const auto eq = part.find('=');
    if (eq != std::string_view::npos && secret_name(part.substr(0, eq))) {
      out += part.substr(0, eq);
      out += '=';
      out += kHidden;
    } else {
      out += part;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

// The word without the characters at both ends that are neither alphanumeric nor - . @ _.
std::string_view core_of(std::string_view word) {
  while (!word.empty()) {
    const auto [c, n] = next_char(word);
    if (core_char(c)) break;
    word.remove_prefix(n);
  }
  while (!word.empty()) {
    // Steps back over UTF-8 continuation bytes to the start of the last character, so that it is
    // decoded and removed whole.
    std::size_t start = word.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(word[start]) & 0xC0) == 0x80) --start;
    auto [c, n] = next_char(word.substr(start));
    // The character decoded there does not reach the end, so the last byte is malformed: it is
    // judged alone, as next_char does at the front.
    if (start + n != word.size()) {
      start = word.size() - 1;
      c = 0xFFFD;
    }
    if (core_char(c)) break;
    word.remove_suffix(word.size() - start);
  }
  return word;
}

bool looks_like_mail(std::string_view core) {
  const auto at = core.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = core.substr(at + 1);
  return domain.find('.') != std::string_view::npos && domain.front() != '.' && core.back() != '.';
}

// Judges by shape: at least 24 bytes of ASCII letters, digits, "-", "=" or "_", with upper case,
// lower case and a digit all present. A hex digest in lower case therefore stays readable, and one
// other character, such as a dot, rules the word out.
bool looks_like_secret(std::string_view core) {
  if (core.size() < 24) return false;
  bool upper = false, lower = false, digit = false;
  for (char c : core) {
    if (c >= 'A' && c <= 'Z')
      upper = true;
    else if (c >= 'a' && c <= 'z')
      lower = true;
    else if (c >= '0' && c <= '9')
      digit = true;
    else if (c != '-' && c != '=' && c != '_')
      return false;
  }
  return upper && lower && digit;
}

std::string by_core(std::string_view word) {
  const std::string_view core = core_of(word);
  // Also needed for the loop below: searching for an empty core would succeed at the same place
  // forever.
  if (core.empty()) return std::string(word);
  std::string_view mark;
  if (core.find(kAccessTokenPrefix) != std::string_view::npos ||
      core.find(kRefreshTokenPrefix) != std::string_view::npos ||
      (core.size() >= 21 && core.starts_with("eyJ")))
    mark = kToken;
  else if (looks_like_mail(core))
    mark = kMail;
  else if (looks_like_secret(core))
    mark = kHidden;
  else
    return std::string(word);
  std::string out;
  for (std::size_t at = 0;;) {
    // Copies what core_of trimmed and replaces only the core, so an address in quotes keeps its
    // quotes round the mark.
    const auto found = word.find(core, at);
    out += word.substr(at, found == std::string_view::npos ? found : found - at);
    if (found == std::string_view::npos) break;
    out += mark;
    at = found + core.size();
  }
  return out;
}

// Where the user name and password of an address in the word lie: after its "://" and before
// the last "@" of its authority (which ends at "/", "?" or "#"); none without them.
std::optional<std::pair<std::size_t, std::size_t>> userinfo_of(std::string_view word) {
  const auto scheme_end = word.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::size_t start = scheme_end + 3;
  // Without a "/", "?" or "#" the count comes out larger than the rest of the word, and substr
  // then takes all of it.
  const auto authority = word.substr(start, word.find_first_of("/?#", start) - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return std::pair{start, start + at};
}

// Steps of a word after the sign-in schemes and an address's credentials: a secret key's value,
// a query's secret values, then the word's core.
std::string by_form(std::string_view word) {
  // Comes first because a secret key hides the whole rest of the word, whatever query follows it.
  if (auto hidden = keyed(word)) return *hidden;
  if (word.find_first_of("?&") != std::string_view::npos) return query(word);
  return by_core(word);
}

std::string_view trim_line(std::string_view line) {
  return transport::trim_white_space(line);
}

}  // namespace

std::string scrub(std::string_view text) {
  const std::string clean = without_escapes(text);
  // A view into clean, which has to stay alive and unchanged while the loop runs.
  const std::string_view rest_all = clean;
  std::string out;
  out.reserve(clean.size());
  // Set by a sign-in scheme and kept across separators, so the next word is hidden whatever it
  // looks like: "Authorization: Bearer abc" loses only abc.
  bool pending = false;
  for (std::size_t at = 0; at < rest_all.size();) {
    // One run: characters all separators, or all not.
    const bool seps = separator(next_char(rest_all.substr(at)).first);
    std::size_t end = at;
    while (end < rest_all.size()) {
      const auto [c, n] = next_char(rest_all.substr(end));
      if (separator(c) != seps) break;
      end += n;
    }
    const std::string_view run = rest_all.substr(at, end - at);
    at = end;
    if (seps) {
      out += run;
      continue;
    }
    if (pending) {
      out += kHidden;
      pending = false;
      continue;
    }
    // The scheme has to be the whole word, in any letter case. It is copied itself, so the report
    // still shows which kind of sign-in was used.
    const std::string lower = utf8::to_lower(run);
    if (lower == "bearer" || lower == "basic") {
      out += run;
      pending = true;
      continue;
    }
    // An address's user name and password go whatever its host looks like; the rest of the word
    // is looked at as any other.
    if (const auto userinfo = userinfo_of(run)) {
      // The rest starts at the "@" itself, so the host part is not taken for a mail address, which
      // needs something before the "@".
      out += run.substr(0, userinfo->first);
      out += kHidden;
      out += by_form(run.substr(userinfo->second));
      continue;
    }
    out += by_form(run);
  }
  return out;
}

std::vector<std::string> log_tail(const std::filesystem::path& folder, std::size_t count) {
  namespace fs = std::filesystem;
  // Modification time (seconds, nanoseconds) of the entry itself, not of what a link points at.
  std::vector<std::tuple<std::int64_t, std::int64_t, fs::path>> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened, or does not exist, gives an empty tail and not an error.
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".log") continue;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    files.emplace_back(info.st_mtim.tv_sec, info.st_mtim.tv_nsec, path);
  }
  // Oldest first, with the path deciding between equal times. The newest file's lines thus end up
  // last, where the final cut keeps them.
  std::sort(files.begin(), files.end());

  std::vector<std::string> lines;
  for (const auto& [seconds, nanos, path] : files) {
    auto fd = files::open(path, O_RDONLY);
    if (!fd) continue;
    struct stat info {};
    // When the size cannot be read it counts as 0, and the file is read from its beginning.
    const std::uint64_t size =
        ::fstat(fd->get(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    // A file of 300000 bytes is read from 300000 - 262144 = 37856; one of exactly 262144 bytes is
    // read from 0 and keeps its first line.
    const std::uint64_t start = size >= kTailBytes ? size - kTailBytes : 0;
    if (::lseek(fd->get(), static_cast<off_t>(start), SEEK_SET) < 0) continue;
    std::string bytes;
    char buffer[65536];
    bool failed = false;
    // Reads to the end of the file and not to the size seen above, so lines added meanwhile are
    // included.
    for (;;) {
      const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    // A file whose reading broke off adds nothing, not even the part already read.
    if (failed) continue;
    // The lines below are views into this string, so it has to outlive them. A character cut in
    // two by the seek is replaced here and goes away with the partial first line.
    const std::string text = utf8::lossy(bytes);
    std::vector<std::string_view> file_lines;
    // With "<=", a text that ends in a newline gives one more, empty line; the blank test below
    // drops it, and the next step ends the loop.
    for (std::size_t at = 0; at <= text.size();) {
      auto nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      std::string_view line(text.data() + at, nl - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      file_lines.push_back(line);
      at = nl + 1;
    }
    // A read that began inside the file begins inside a line.
    if (start > 0 && !file_lines.empty()) file_lines.erase(file_lines.begin());
    for (const auto line : file_lines)
      if (!trim_line(line).empty()) lines.push_back(scrub(line));
  }
  // Counts over all files together, after blank lines were dropped: of 250 lines with a count of
  // 200, the first 50 go.
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
  return lines;
}

// Only the check messages are scrubbed here, as they may quote error texts. The pairs and the log
// lines are copied as given, so a caller passes lines that log_tail has already scrubbed.
std::string render(const std::vector<std::pair<std::string, std::string>>& pairs,
                   const std::vector<models::CheckResult>& checks,
                   const std::vector<std::string>& log_lines) {
  std::string out = "Отчёт Skerry для поддержки\n\n";
  for (const auto& [label, value] : pairs) out += fmt::format("{}: {}\n", label, value);
  out += "\nСамопроверка\n";
  for (const auto& c : checks)
    out += fmt::format("- {} [{}] {}\n", c.id, json::word_of(c.status),
                       c.message ? scrub(*c.message) : std::string());
  // States the number of lines really included, which may be lower than the number asked for.
  out += fmt::format("\nЖурнал службы, последние {} строк\n", log_lines.size());
  for (const auto& line : log_lines) {
    out += line;
    out += '\n';
  }
  return out;
}

Result<Ok> write_new(const std::filesystem::path& path, std::string_view text) {
  // Empty for a path that ends in a slash, which names a folder and not a file.
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..")
    return unexpected(files::io_error(
        fmt::format("путь отчёта {} не называет файл", utf8::lossy(path.native()))));
  std::filesystem::path folder = path.parent_path();
  // A bare file name has no parent; "." makes the steps below work on the current folder.
  if (folder.empty()) folder = ".";

  // Missing folders are made one by one for the user alone; existing ones are left as they are.
  std::filesystem::path made;
  for (const auto& part : folder) {
    made /= part;
    // EEXIST is also the answer when the name belongs to something that is not a folder; opening
    // with O_DIRECTORY below then fails.
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
      return unexpected(files::errno_error(errno));
  }

  // Held open from here on: the owner check, the creation and the removal after a failure all act
  // on this one folder, even if its path comes to name another meanwhile.
  auto dir = files::open(folder, O_RDONLY | O_DIRECTORY);
  if (!dir) return unexpected(std::move(dir.error()));
  struct stat info {};
  if (::fstat(dir->get(), &info) != 0) return unexpected(files::errno_error(errno));
  if (info.st_uid != ::geteuid())
    return unexpected(files::io_error(
        fmt::format("папка {} принадлежит другому пользователю: отчёт туда не пишется",
                    utf8::lossy(folder.native()))));

  // O_EXCL makes the test for an existing file and its creation one step, and refuses a symbolic
  // link under that name too. The mode lets only the owner read the report.
  const int fd = ::openat(dir->get(), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST)
      return unexpected(
          files::io_error(fmt::format("файл {} уже существует: отчёт пишется только в новый файл",
                                      utf8::lossy(path.native()))));
    return unexpected(files::errno_error(errno));
  }
  files::Fd file(fd);
  auto written = files::write_all(file.get(), text);
  // Closing can report a write error that the writes themselves did not show, so its result counts
  // as part of the writing.
  if (written) written = file.close();
  // Takes the partial file away, as it would otherwise pass for a whole report and block a second
  // try under the same name.
  if (!written) {
    ::unlinkat(dir->get(), name.c_str(), 0);
    return unexpected(std::move(written.error()));
  }
  return Ok{};
}

}  // namespace sk::support
