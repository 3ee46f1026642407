/*
 * Sends one JSON command to a local service over a Unix stream socket and reads one line of JSON
 * back. call() drives it: it finds the group's container, prepares the parameters, passes them
 * through exchange() and hands the reply to parse(). For the two file commands it puts a staging
 * path in the container's "tmp" in place of the caller's path, so the service is given a name
 * there. A download is renamed to its destination only after a successful reply, and Staged
 * removes what is left on other ways out.
 */
#include "sk_mac_bridge.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/crypto.h"
#include "base/json.h"
#include "base/socket_address.h"
#include "base/utf8.h"
#include "fp_system.h"

namespace skfp {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadPiece = 65536;
// The core writes a download through "<name>.part" beside it.
constexpr std::size_t kMaxName = 255 - 5;

// A descriptor closed on every way out.
struct Fd {
  // Setting -1 after a manual close keeps the destructor from closing the number again.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The text brings the opening bracket: "сокет не создан (" with 13 gives "сокет не создан (13)".
std::string with_errno(const char* text, int errnum) {
  return std::string(text) + std::to_string(errnum) + ")";
}

// Serves both directions: a request that cannot be written as JSON and a reply that cannot be read
// as it.
fp::Error json_error(std::string description) {
  return fp::Error{fp::kCocoaErrorDomain, 3840, std::move(description)};
}

// Connects, waiting out a signal that interrupted it.
bool connect_to(int fd, const sk::SocketAddress& address) {
  if (::connect(fd, address.get(), address.size()) == 0) return true;
  if (errno != EINTR) return false;
  // An interrupted connect may still complete by itself, so it is not called again: the socket
  // turning writable marks the end, and SO_ERROR tells how it went.
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0)
    if (errno != EINTR) return false;
  int failure = 0;
  socklen_t length = sizeof failure;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) == 0 && failure == 0;
}

// Copies the file into a new one that nobody else holds: a clone where the file system can, else
// the bytes. Never a second name of the same file.
std::optional<fp::Error> copy_exclusive(const fs::path& from, const fs::path& to) {
  Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (in.fd < 0) return fp::posixError(errno);
  struct stat st {};
  // Checked on the open descriptor, so the file examined is the one that is read, even if the path
  // changes meanwhile.
  if (::fstat(in.fd, &st) != 0) return fp::posixError(errno);
  if (!S_ISREG(st.st_mode)) return fp::posixError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) return fp::posixError(errno);
  // Takes the error as an argument, so errno is read before the unlink can change it.
  const auto fail = [&](int errnum) {
    ::unlink(to.c_str());
    return fp::posixError(errnum);
  };
  // Any refusal, such as a file system without clones or two different ones, leads on to the plain
  // copy.
  if (::ioctl(out.fd, FICLONE, in.fd) == 0) return std::nullopt;
  char buffer[kReadPiece];
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write of 0 bytes sets no errno, so EIO stands in for it.
      if (w <= 0) return fail(w < 0 ? errno : EIO);
      done += w;
    }
  }
  // Closed by hand because some file systems report a failed write only here, and the destructor
  // would drop that result.
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return fail(errno);
  }
  out.fd = -1;
  return std::nullopt;
}

std::optional<fp::Error> make_staging(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fp::posixError(ec.value());
  return std::nullopt;
}

// Removes the staging file on every way out of a call.
struct Staged {
  // None means there is nothing to remove. A file that is already gone only makes the unlink fail,
  // and its result is not read.
  std::optional<fs::path> path;
  ~Staged() {
    if (path) ::unlink(path->c_str());
  }
};

}  // namespace

Failure sk_failure(std::string message) {
  return SkError{std::move(message), std::nullopt};
}

std::string fresh_uuid() {
  std::string uuid = sk::crypto::uuid_v4();
  // toupper is undefined for negative values, hence the unsigned char.
  std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return uuid;
}

std::string failure_text(const Failure& failure) {
  if (const auto* own = std::get_if<SkError>(&failure)) return own->message;
  return std::get<fp::Error>(failure).description;
}

namespace SkShared {

Outcome<fs::path> group() {
  auto container = fp::containerForSecurityApplicationGroup(kGroup);
  if (!container)
    return sk::unexpected(sk_failure(std::string("нет общего контейнера группы ") + kGroup));
  return *container;
}

}  // namespace SkShared

namespace SkCoreBridge {

// Keeps the whole name within kMaxName bytes, so that adding ".part" stays within 255. With a
// 36-character UUID, room is 250 - 36 - 1 = 213. The UUID has to be shorter than kMaxName, or the
// unsigned subtraction wraps.
std::string staging_name(std::string_view uuid, std::string_view last_component) {
  const std::size_t room = kMaxName - uuid.size() - 1;
  std::string name(last_component);
  if (name.size() > room) {
    // The extension survives the cut unless it would fill the room by itself; a leading dot does
    // not start one.
    const auto dot = name.rfind('.');
    const std::string ext = dot != std::string::npos && dot > 0 && name.size() - dot < room
                                ? name.substr(dot)
                                : std::string();
    // For a 300-byte name ending in ".pdf" this is 213 - 4 = 209. If byte 209 is the second half
    // of a two-byte letter, the cut moves to 208 and the letter goes whole.
    std::size_t cut = room - ext.size();
    // Back to the start of a character, never into the middle of one.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut) + ext;
  }
  return std::string(uuid) + "-" + name;
}

// One connection carries one request and one reply, each ended by a line feed. What comes back is
// the reply's text without the line feed, not yet parsed.
Outcome<std::string> exchange(const fs::path& socket, const nlohmann::json& request) {
  std::string line;
  try {
    line = sk::json::dump(request);
  } catch (const nlohmann::json::exception& e) {
    return sk::unexpected(Failure(json_error(e.what())));
  }
  line += '\n';
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return sk::unexpected(sk_failure(with_errno("сокет не создан (", errno)));
  // A path of any length; only a name that fits no socket address is refused.
  const sk::SocketAddress address(socket.native());
  // A path too long gets its own message; other address or connection failures are reported as
  // kNotRunning.
  if (!address && address.error() == ENAMETOOLONG)
    return sk::unexpected(sk_failure("путь сокета слишком длинный: " + socket.string()));
  if (!address || !connect_to(s.fd, address)) return sk::unexpected(sk_failure(kNotRunning));

  // A core that cut the connection gives an error here, never a signal that ends the extension.
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::send(s.fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send of 0 bytes sets no errno, so the message shows 0 instead of an old value.
    if (n <= 0)
      return sk::unexpected(
          sk_failure(with_errno("запрос службе не отправлен (", n < 0 ? errno : 0)));
    done += static_cast<std::size_t>(n);
  }

  std::string reply;
  std::string piece(kReadPiece, '\0');
  for (;;) {
    const ssize_t n = ::recv(s.fd, piece.data(), piece.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sk::unexpected(sk_failure(with_errno("ответ службы не прочитан (", errno)));
    // The end of the stream also ends the reply, so a last line without a line feed is accepted.
    if (n == 0) break;
    // Only the new piece is searched: the bytes before it held no line feed.
    const auto feed = std::find(piece.begin(), piece.begin() + n, '\n');
    // Bytes after the line feed are dropped: the pieces {"ok": and true} followed by a line feed
    // and x give {"ok":true}.
    reply.append(piece.data(), static_cast<std::size_t>(feed - piece.begin()));
    if (feed != piece.begin() + n) break;
  }
  if (reply.empty() || !sk::utf8::valid(reply))
    return sk::unexpected(sk_failure("служба закрыла соединение без ответа"));
  return reply;
}

// Success needs "ok" to be the boolean true; a 1 or a missing key counts as the service's refusal.
Outcome<std::optional<nlohmann::json>> parse(std::string_view reply) {
  auto parsed = sk::json::parse_any(reply);
  if (!parsed) return sk::unexpected(Failure(json_error(parsed.error().text())));
  // The platform's reader takes only an object or an array at the top.
  if (!parsed->is_object() && !parsed->is_array())
    return sk::unexpected(Failure(json_error("JSON text did not start with array or object")));
  if (!parsed->is_object()) return sk::unexpected(sk_failure(kNotParsed));
  const auto ok = parsed->find("ok");
  if (ok != parsed->end() && ok->is_boolean() && ok->get<bool>()) {
    const auto result = parsed->find("result");
    // Success without a result is an empty optional, so {"ok":true} stays distinct from
    // {"ok":true,"result":null}, which holds a JSON null.
    if (result == parsed->end()) return std::optional<nlohmann::json>();
    return std::optional<nlohmann::json>(std::move(*result));
  }
  // The general text stands unless the reply brings a string under "error"; the code stays empty
  // unless "code" is a string.
  SkError failure{"ошибка службы", std::nullopt};
  if (const auto error = parsed->find("error"); error != parsed->end() && error->is_string())
    failure.message = error->get<std::string>();
  if (const auto code = parsed->find("code"); code != parsed->end() && code->is_string())
    failure.code = code->get<std::string>();
  return sk::unexpected(Failure(std::move(failure)));
}

// The parameters come by value, so the changes to "cmd" and the paths do not reach the caller's
// object.
Outcome<std::optional<nlohmann::json>> call(const std::string& command, nlohmann::json parameters,
                                            const std::string& instance) {
  auto container = SkShared::group();
  if (!container) return sk::unexpected(std::move(container.error()));
  if (!parameters.is_object()) parameters = nlohmann::json::object();
  parameters["cmd"] = command;
  const fs::path staging_folder = *container / "tmp";

  // Declared before any file is made, so each return below runs its destructor.
  Staged staged;
  std::optional<fs::path> destination;
  // A missing or non-string path gives none; the command then goes out without staging and the
  // service answers for it.
  const auto text_of = [&](const char* key) -> std::optional<std::string> {
    const auto found = parameters.find(key);
    if (found == parameters.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  if (command == "download_file") {
    if (const auto dest = text_of("dest")) {
      if (auto failed = make_staging(staging_folder)) return sk::unexpected(Failure(*failed));
      const fs::path staging =
          staging_folder / staging_name(fresh_uuid(), fs::path(*dest).filename().native());
      destination = fs::path(*dest);
      // Set before the service is asked, so a partly written download is removed when the exchange
      // or the reply fails.
      staged.path = staging;
      parameters["dest"] = staging.native();
    }
  } else if (command == "upload_file") {
    if (const auto source = text_of("path")) {
      if (auto failed = make_staging(staging_folder)) return sk::unexpected(Failure(*failed));
      const fs::path staging =
          staging_folder / staging_name(fresh_uuid(), fs::path(*source).filename().native());
      if (auto failed = copy_exclusive(*source, staging)) return sk::unexpected(Failure(*failed));
      // Set only after the copy succeeded, since copy_exclusive removes its own file when it fails
      // midway. The copy lives until call() returns, after the reply has been read.
      staged.path = staging;
      parameters["path"] = staging.native();
    }
  }

  auto reply = exchange(*container / (instance + ".sock"), parameters);
  if (!reply) return sk::unexpected(std::move(reply.error()));
  auto result = parse(*reply);
  // A refusal leaves before the rename, so the file at the destination stays as it was.
  if (!result) return result;
  if (destination) {
    // One rename over whatever is there: the destination is never missing on the way.
    if (::rename(staged.path->c_str(), destination->c_str()) != 0)
      return sk::unexpected(Failure(fp::posixError(errno)));
    // The staging name was renamed away, so nothing is left for the destructor to remove.
    staged.path.reset();
  }
  return result;
}

}  // namespace SkCoreBridge

}  // namespace skfp
