#pragma once

// The drive's HTTP server: HTTP/1.1 and HTTP/2 cleartext (prior knowledge or upgrade) on one
// listening socket, every request handed to one Handler. Only the server start includes this.

#include <boost/asio/ip/tcp.hpp>

#include "base/async.h"
#include "error.h"
#include "webdav/dav/http.h"

namespace sk::webdav::http {

// Accepts connections until the acceptor fails (that error) or the task is cancelled (Ok). Each
// connection runs as a task of its own; before serve returns, every open connection has been
// closed and its task has ended.
Task<Result<Ok>> serve(boost::asio::ip::tcp::acceptor acceptor, Handler handler);

}  // namespace sk::webdav::http
