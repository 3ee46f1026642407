/*
 * Finds which user owns the far socket of a local TCP connection by asking the kernel over a
 * netlink socket. The two addresses of the descriptor are read and normalised into a pair of ends,
 * which go into one lookup request with the roles swapped, so that the kernel matches the peer's
 * socket and not ours. The answer is then walked message by message until it yields an owner or an
 * error. Failed system calls come back as errors built from errno.
 */
#include "base/tcp_peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>

namespace sk {

namespace {

Error errno_error(int code) {
  return Error::io(std::error_code(code, std::system_category()));
}

// One end of the connection as the kernel's lookup takes it: family, port and address in network
// order. An IPv4 address mapped into IPv6 is the IPv4 socket it stands for.
struct End {
  int family = AF_UNSPEC;
  __be16 port = 0;
  std::array<__be32, 4> address{};
};

// Fills one end from a socket name and returns false for a family other than IPv4 or IPv6, such as
// a Unix socket's. Port and address are copied as stored, already in network order, so nothing is
// byte-swapped.
bool read_end(const sockaddr_storage& at, End& end) {
  if (at.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(at);
    end.family = AF_INET;
    end.port = v4.sin_port;
    end.address[0] = v4.sin_addr.s_addr;
    return true;
  }
  if (at.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(at);
    end.port = v6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      end.family = AF_INET;
      // A mapped address keeps its IPv4 part in bytes 12 to 15. It goes into the first word and
      // the other three stay zero, just as for a plain IPv4 name.
      std::memcpy(&end.address[0], &v6.sin6_addr.s6_addr[12], 4);
    } else {
      end.family = AF_INET6;
      std::memcpy(end.address.data(), &v6.sin6_addr, 16);
    }
    return true;
  }
  return false;
}

// Closes the netlink socket however the lookup ends.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<uid_t> tcp_peer_uid(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_size = sizeof local;
  socklen_t peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
    return unexpected(errno_error(errno));
  End ours;
  End theirs;
  if (!read_end(local, ours) || !read_end(peer, theirs) || ours.family != theirs.family)
    return unexpected(errno_error(EAFNOSUPPORT));

  // The peer's socket: its source is our peer's address, its destination ours.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<__u8>(theirs.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = theirs.port;
  request.body.id.idiag_dport = ours.port;
  std::memcpy(request.body.id.idiag_src, theirs.address.data(), sizeof theirs.address);
  std::memcpy(request.body.id.idiag_dst, ours.address.data(), sizeof ours.address);
  // No cookie is known for the peer's socket, so this value tells the kernel to match without one.
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const Fd diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (diag.fd < 0) return unexpected(errno_error(errno));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request))
    return unexpected(errno_error(errno));

  alignas(nlmsghdr) std::array<char, 8192> answer;
  ssize_t got = 0;
  do {
    got = ::recv(diag.fd, answer.data(), answer.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return unexpected(errno_error(errno));
  // The walk of NLMSG_OK/NLMSG_NEXT, written out: their mix of signed and unsigned lengths does
  // not build with -Wsign-compare (the fuzz build).
  const auto size = static_cast<std::size_t>(got);
  for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
    const auto* message = reinterpret_cast<const nlmsghdr*>(answer.data() + at);
    // A length below the header's, such as 0, could leave the position unmoved and loop forever;
    // one beyond the bytes left would read past the answer.
    if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > size - at) break;
    at += NLMSG_ALIGN(message->nlmsg_len);
    if (message->nlmsg_type == NLMSG_ERROR) {
      const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
      // The kernel sends errors as negative errno values, so -ENOENT becomes ENOENT; a value of
      // zero or above names no failure and is reported as EPROTO.
      return unexpected(errno_error(failure->error < 0 ? -failure->error : EPROTO));
    }
    if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return static_cast<uid_t>(static_cast<const inet_diag_msg*>(NLMSG_DATA(message))->idiag_uid);
  }
  return unexpected(errno_error(ENOENT));
}

}  // namespace sk
