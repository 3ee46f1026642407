#pragma once

// Who is at the other end of a TCP connection on this machine: the user owning the peer's socket,
// as the kernel's socket tables have it (sock_diag). A listener on 127.0.0.1 is reachable by every
// local user; this tells the service's own user's programs from the others.

#include <sys/types.h>

#include "base/error.h"

namespace sk {

// The owner of the socket at the other end of the connected TCP socket `fd` (IPv4 or IPv6). An
// error when the kernel knows no such socket: a peer on another machine, or one that has gone.
Result<uid_t> tcp_peer_uid(int fd);

}  // namespace sk
