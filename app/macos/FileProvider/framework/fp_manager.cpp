/*
 * Keeps the list of registered domains in a JSON file and gives each domain a folder of its own
 * under "Domains". A change to the list takes the mutex, then the lock file, reads the whole list,
 * edits it in memory and writes it back whole; a plain lookup takes only the mutex. DomainManager
 * is built from one listed domain and sends JSON datagrams to the driver's socket, where
 * SignalListener binds, waits and turns them back into a Signal.
 */
#include "fp_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/socket_address.h"

namespace fp {

namespace {

namespace fs = std::filesystem;

constexpr char kRegistry[] = "domains.json";

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // since.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Reads errno, so it has to run before any call that may overwrite it, such as a cleaning unlink.
Error last_error() {
  return posixError(errno);
}

// Makes one level only, so the parent must exist. lstat does not follow links: a symbolic link at
// this path is refused with EEXIST even when it leads to a folder. A folder already there keeps
// its mode.
std::optional<Error> make_private_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), S_IRWXU) == 0) return std::nullopt;
  struct stat st {};
  if (errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return std::nullopt;
  return last_error();
}

// A write may take only part of the bytes: when 4 of 10 went out, the next call offers the 6 from
// offset 4.
bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The registry's lock between processes (the host writes while a driver may read): held while the
// descriptor is open. -1 when it cannot be taken.
int lock_registry(const fs::path& folder) {
  // The lock has a file of its own because write() replaces domains.json by rename: a lock on the
  // old file would not hold back a process that opens the new one.
  const int fd =
      ::open((folder / "domains.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// is_empty gives false on an error, so a folder that cannot be listed counts as having entries and
// remove() tries to move it aside before deleting.
bool folder_has_entries(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(folder, ec) && !fs::is_empty(folder, ec);
}

}  // namespace

FileProviderManager::FileProviderManager(fs::path folder) : folder_(std::move(folder)) {}

// Percent-encodes the bytes that are not plain: "a/b" becomes "a%2Fb" and ".." becomes "%2E.", so
// an identifier can neither add a path level nor name the parent. The empty one becomes "%", which
// no other identifier yields, since a real percent sign turns into "%25".
fs::path FileProviderManager::domainFolder(const std::string& identifier) const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (std::size_t i = 0; i < identifier.size(); ++i) {
    const auto c = static_cast<unsigned char>(identifier[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || (c == '.' && i > 0);
    if (plain) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
  }
  return folder_ / "Domains" / (name.empty() ? "%" : name);
}

// Takes no lock itself: callers hold mu_, and those that go on to write hold the lock file too.
Answer<std::vector<Domain>> FileProviderManager::read() const {
  Fd fd(::open((folder_ / kRegistry).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) {
    // No registry yet means no domains. Other failures stay errors, or a writer would take an
    // unreadable list for an empty one and replace it.
    if (errno == ENOENT) return {std::vector<Domain>{}, std::nullopt};
    return {std::nullopt, last_error()};
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {std::nullopt, last_error()};
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  const auto read_back = sk::json::parse_any(text);
  if (!read_back || !read_back->is_array())
    return {std::nullopt, Error{kCocoaErrorDomain, 259, "реестр доменов повреждён"}};
  std::vector<Domain> domains;
  for (const auto& entry : *read_back) {
    // value() throws on anything but an object, so that test comes first; the const operator[]
    // below needs the key to be present.
    if (!entry.is_object() || !entry.value("identifier", nlohmann::json()).is_string()) continue;
    Domain d;
    d.identifier = entry["identifier"].get<std::string>();
    // A missing or mistyped field leaves the default of Domain: an empty name, switched on.
    if (const auto name = entry.find("displayName"); name != entry.end() && name->is_string())
      d.displayName = name->get<std::string>();
    if (const auto on = entry.find("userEnabled"); on != entry.end() && on->is_boolean())
      d.userEnabled = on->get<bool>();
    domains.push_back(std::move(d));
  }
  return {std::move(domains), std::nullopt};
}

// Callers hold the lock file, because the ".part" name is fixed and two writers would remove each
// other's.
std::optional<Error> FileProviderManager::write(const std::vector<Domain>& domains) const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : domains)
    list.push_back({{"identifier", d.identifier},
                    {"displayName", d.displayName},
                    {"userEnabled", d.userEnabled}});
  const std::string bytes = list.dump() + "\n";
  const fs::path target = folder_ / kRegistry;
  const fs::path part = folder_ / (std::string(kRegistry) + ".part");
  ::unlink(part.c_str());
  {
    Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) return last_error();
    // The bytes have to reach the disk before the rename, or a crash could leave the registry's
    // name on an incomplete file.
    if (!write_all(fd.fd, bytes) || ::fsync(fd.fd) != 0) {
      const Error failed = last_error();
      ::unlink(part.c_str());
      return failed;
    }
  }
  // Both names are in one folder, so the swap is atomic: a reader without the lock gets the old
  // list or the new one.
  if (::rename(part.c_str(), target.c_str()) != 0) {
    const Error failed = last_error();
    ::unlink(part.c_str());
    return failed;
  }
  // Makes the rename itself durable. Its failure is not reported, as the new list is already in
  // place.
  Fd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
  return std::nullopt;
}

// A domain already listed gets only the new display name and keeps its switch; a new one starts
// enabled whatever the caller passed. The folders are made before the write, so a failure there
// leaves the registry unchanged.
std::optional<Error> FileProviderManager::add(const Domain& domain) {
  std::lock_guard lock(mu_);
  // Comes before the lock, because the lock file lives in this folder.
  if (auto made = make_private_folder(folder_)) return made;
  const Fd held(lock_registry(folder_));
  if (held.fd < 0) return last_error();
  auto listed = read();
  if (!listed.value) return listed.error;
  auto& domains = *listed.value;
  bool found = false;
  for (auto& d : domains)
    if (d.identifier == domain.identifier) {
      d.displayName = domain.displayName;
      found = true;
    }
  if (!found) {
    Domain added = domain;
    added.userEnabled = true;
    domains.push_back(std::move(added));
  }
  if (auto made = make_private_folder(folder_ / "Domains")) return made;
  const auto own = domainFolder(domain.identifier);
  if (auto made = make_private_folder(own)) return made;
  if (auto made = make_private_folder(own / "files")) return made;
  return write(domains);
}

Answer<fs::path> FileProviderManager::remove(const Domain& domain) {
  std::lock_guard lock(mu_);
  const Fd held(lock_registry(folder_));
  if (held.fd < 0) return {std::nullopt, last_error()};
  auto listed = read();
  if (!listed.value) return {std::nullopt, listed.error};
  auto& domains = *listed.value;
  const auto before = domains.size();
  std::erase_if(domains, [&](const Domain& d) { return d.identifier == domain.identifier; });
  if (domains.size() == before)
    return {std::nullopt, fileProviderError(kNoSuchItem, "домен не зарегистрирован")};
  // The registry goes first: when it cannot be written, no file of the domain has been touched.
  if (auto failed = write(domains)) return {std::nullopt, failed};

  // Files still in the domain's folder are the ones the system could not hand over: kept aside.
  const auto own = domainFolder(domain.identifier);
  std::optional<fs::path> kept;
  std::error_code ec;
  if (folder_has_entries(own / "files")) {
    const auto preserved = folder_ / "Preserved";
    if (auto made = make_private_folder(preserved)) return {std::nullopt, made};
    // Takes the first number that is free: for "a b" that is "a%20b-1", then "a%20b-2" when the
    // first holds files. rename replaces an empty folder and reports a filled one as EEXIST or
    // ENOTEMPTY.
    for (int n = 1;; ++n) {
      const auto candidate = preserved / (own.filename().string() + "-" + std::to_string(n));
      if (::rename((own / "files").c_str(), candidate.c_str()) == 0) {
        kept = candidate;
        break;
      }
      if (errno != EEXIST && errno != ENOTEMPTY) return {std::nullopt, last_error()};
    }
  }
  // Has to follow the move above, since it deletes whatever is still in the domain's folder.
  fs::remove_all(own, ec);
  return {kept, std::nullopt};
}

Answer<std::vector<Domain>> FileProviderManager::domains() const {
  std::lock_guard lock(mu_);
  return read();
}

// The manager gets the registry's entry, not the caller's, so its name and switch are the stored
// ones. An unreadable registry also gives none.
std::optional<DomainManager> FileProviderManager::forDomain(const Domain& domain) const {
  const auto listed = domains();
  if (!listed.value) return std::nullopt;
  for (const auto& d : *listed.value)
    if (d.identifier == domain.identifier) return DomainManager(*this, d);
  return std::nullopt;
}

std::optional<Error> FileProviderManager::setUserEnabled(const std::string& identifier,
                                                         bool enabled) {
  std::lock_guard lock(mu_);
  const Fd held(lock_registry(folder_));
  if (held.fd < 0) return last_error();
  auto listed = read();
  if (!listed.value) return listed.error;
  bool found = false;
  for (auto& d : *listed.value)
    if (d.identifier == identifier) {
      d.userEnabled = enabled;
      found = true;
    }
  if (!found) return fileProviderError(kNoSuchItem, "домен не зарегистрирован");
  return write(*listed.value);
}

// Members are initialised in the order of their declaration: folder_ has to read the identifier
// before domain_ moves the domain away.
DomainManager::DomainManager(const FileProviderManager& system, Domain domain)
    : folder_(system.domainFolder(domain.identifier)),
      driver_(system.driverSocket()),
      domain_(std::move(domain)) {}

// One signal is one datagram, so it needs no length or terminator. SignalListener::wait() looks
// for the same two keys.
std::optional<Error> DomainManager::signalEnumerator(const ItemIdentifier& container) const {
  const std::string message =
      nlohmann::json{{"domain", domain_.identifier}, {"container", container}}.dump();
  const sk::SocketAddress address(driver_.native());
  // No folder for the driver's socket: no driver has ever run.
  if (!address) {
    if (address.error() == ENOENT) return std::nullopt;
    return posixError(address.error());
  }
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return last_error();
  for (;;) {
    const ssize_t sent = ::sendto(fd.fd, message.data(), message.size(), MSG_NOSIGNAL,
                                  address.get(), address.size());
    if (sent >= 0) return std::nullopt;
    if (errno == EINTR) continue;
    // No driver runs: the system takes the signal and nobody asks for changes yet.
    if (errno == ENOENT || errno == ECONNREFUSED) return std::nullopt;
    return last_error();
  }
}

Answer<fs::path> DomainManager::userVisibleURL(const ItemIdentifier& item) const {
  if (item != kRootContainer) return {std::nullopt, fileProviderError(kNoSuchItem)};
  return {folder_ / "files", std::nullopt};
}

Answer<fs::path> DomainManager::temporaryDirectory() const {
  const auto tmp = folder_ / "tmp";
  if (auto made = make_private_folder(tmp)) return {std::nullopt, made};
  return {tmp, std::nullopt};
}

// When a step fails, fd_ ends up as -1, and wait() then returns none at once.
SignalListener::SignalListener(const fs::path& socket) : path_(socket) {
  const sk::SocketAddress address(socket.native());
  if (!address) return;
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  ::unlink(socket.c_str());
  // bind creates the socket file and fails on a path that exists, hence the unlink before it and
  // the chmod only after it.
  if (::bind(fd_, address.get(), address.size()) != 0 || ::chmod(socket.c_str(), 0600) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

SignalListener::~SignalListener() {
  // Without a bound socket the path is not this object's to remove.
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::optional<Signal> SignalListener::wait(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  // The deadline is fixed once, so interruptions and malformed datagrams do not restart the wait:
  // with 500 ms given, junk after 200 ms leaves 300.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // A negative timeout would make poll wait without end. At 0 it still picks up a datagram that
    // is already queued.
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    const auto parsed = sk::json::parse_any(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!parsed || !parsed->is_object()) continue;
    const auto domain = parsed->find("domain");
    const auto container = parsed->find("container");
    if (domain == parsed->end() || !domain->is_string() || container == parsed->end() ||
        !container->is_string())
      continue;
    return Signal{domain->get<std::string>(), container->get<std::string>()};
  }
}

}  // namespace fp
