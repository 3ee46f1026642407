#pragma once

// The drive's HTTP server: HTTP/1.1 and HTTP/2 cleartext (prior knowledge or upgrade) on one
// listening socket, every request handed to one Handler. Only the server start includes this.

#include <chrono>
#include <cstddef>

#include <boost/asio/ip/tcp.hpp>

#include "base/async.h"
#include "base/error.h"
#include "webdav/dav/http.h"

namespace sk::webdav::http {

// What one client may hold of the server. Tests shorten the times.
struct Limits {
  // Connections open at once; further ones wait in the listen queue until one closes.
  std::size_t connections = 128;
  // From a request's first byte (a new connection's first request: from the connect) to the end
  // of its head, HTTP/1 and HTTP/2 alike.
  std::chrono::milliseconds head = std::chrono::seconds(30);
  // A connection with no request under way (HTTP/2: no open stream) is closed after this long.
  std::chrono::milliseconds idle = std::chrono::minutes(5);
  // A connection that no request has authenticated yet waits at most this long for a request,
  // and for the rest of a head; it is closed after its second refusal.
  std::chrono::milliseconds unproven_idle = std::chrono::seconds(5);
  // Such connections of other users kept at once: one more closes the one among them that has
  // waited longest, so that they never fill the places the owner's clients need.
  std::size_t unproven = 16;
  // A write that makes no progress, or an HTTP/2 answer held back by a window that stays closed,
  // ends the connection after this long.
  std::chrono::milliseconds io = std::chrono::minutes(2);
  // Bytes of answers an HTTP/2 connection pulls from its handlers ahead of sending them, over all
  // its streams; the pieces being pulled at the moment (two at most) come on top.
  std::size_t read_ahead = 4 << 20;
};

// Accepts connections until the acceptor fails (that error) or the task is cancelled (Ok). Each
// connection runs as a task of its own; before serve returns, every open connection has been
// closed and its task has ended.
Task<Result<Ok>> serve(boost::asio::ip::tcp::acceptor acceptor, Handler handler,
                       Limits limits = {});

}  // namespace sk::webdav::http
