#pragma once

// What every listener of the service does when an accept fails.

#include <system_error>

#include <boost/asio/steady_timer.hpp>

#include "base/async.h"

namespace sk {

// A failed accept for want of descriptors, buffers or memory (or because the peer left before it
// was taken) passes once something frees up: the listener pauses and tries again instead of
// ending, so that another user's connections cannot stop the service.
bool accept_failure_passes(const std::error_code& ec);
// The pause before the next try, on a timer the listener made when it started: the first timer of
// an event loop sets up descriptors of its own, which a pause for want of descriptors would not
// get. False when the wait was cancelled.
Task<bool> accept_pause(boost::asio::steady_timer& timer);

}  // namespace sk
