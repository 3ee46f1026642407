#pragma once

// What the server knows of a connection's client: whether one of its requests has passed the
// server's authentication. A connection that none has gets a short wait for its requests, is
// closed after its second refusal, and, when another user's, shares a few places with the others
// of its kind: one more closes the one of them that has waited longest, so that connections
// without a password cannot keep the owner out.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "webdav/dav/http.h"
#include "webdav/http/serve.h"

namespace sk::webdav::http::detail {

class Newcomers;

// One per connection. Touched on the connection's strand, but for `waiting`, which the accept
// loop reads when it looks for a place.
class Standing {
 public:
  Standing(std::shared_ptr<Newcomers> newcomers, boost::asio::any_io_executor ex, bool own_user);

  // How long a wait of the connection may take: `full` once a request has authenticated.
  std::chrono::milliseconds limit(std::chrono::milliseconds full, const Limits& limits) const;
  // Whether a request of the connection has authenticated.
  bool proven() const { return proven_; }
  // Takes in an answer's outcome; false when the connection must close after this answer.
  bool answered(Response::Access access);
  // The connection waits for a request (or for the rest of its head), or it has one under way.
  // `close` ends a connection that waits; it is called on the connection's strand.
  void set_close(std::function<void()> close);
  void set_waiting(bool waiting);
  // The connection has ended: it holds no place any more.
  void ended();

 private:
  friend class Newcomers;
  const std::shared_ptr<Newcomers> newcomers_;
  const boost::asio::any_io_executor ex_;
  const bool own_user_;
  bool proven_ = false;
  unsigned refusals_ = 0;
  std::function<void()> close_;
  std::atomic<bool> waiting_{true};
};

// Other users' connections that no request has authenticated, oldest first.
class Newcomers {
 public:
  explicit Newcomers(std::size_t places) : places_(places) {}
  // A new connection takes a place; past the places, the oldest that waits is closed.
  void arrive(const std::shared_ptr<Standing>& standing);
  void leave(const Standing& standing);

 private:
  std::mutex mu_;
  const std::size_t places_;
  std::list<std::shared_ptr<Standing>> held_;
};

}  // namespace sk::webdav::http::detail
