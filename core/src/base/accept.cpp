/*
 * Separates accept errors that are worth another try from the rest, and supplies the 50 ms wait
 * between tries.
 */
#include "base/accept.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sk {

namespace asio = boost::asio;

bool accept_failure_passes(const std::error_code& ec) {
  return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
         ec == std::errc::no_buffer_space || ec == std::errc::not_enough_memory ||
         ec == std::errc::connection_aborted;
}

Task<bool> accept_pause(asio::steady_timer& timer) {
  timer.expires_after(std::chrono::milliseconds(50));
  // as_tuple returns a cancelled wait as an error code instead of throwing.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace sk
