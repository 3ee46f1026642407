#include <csignal>
#include <exception>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/process.h"
#include "service/detail/detached.h"
#include "service/detail/race.h"
#include "service/service.h"

namespace sk::service {

namespace detail {

void spawn_detached(boost::asio::any_io_executor io, Task<void> task) {
  boost::asio::co_spawn(std::move(io), std::move(task), [](const std::exception_ptr& fault) {
    if (fault) log_fault(fmt::format("{}:{}", __FILE__, __LINE__), fault);
  });
}

}  // namespace detail

namespace {

Task<void> wait_for_interrupt(std::shared_ptr<Service> service,
                              std::shared_ptr<boost::asio::signal_set> signals) {
  auto waiting = signals->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  const auto [error, number] = co_await std::move(waiting);
  // Only the end of the runtime cancels the wait: there is nothing to do then.
  if (error) co_return;
  // The set stays registered, so a second interrupt during the unmount is caught and goes nowhere.
  auto unmounting = service->unmount_disk();
  co_await std::move(unmounting);
  process::exit_now(0);
}

}  // namespace

Task<void> delayed_exit(std::shared_ptr<Service> service) {
  // Gives the reply to "quit" time to reach its caller.
  co_await detail::sleep_for(std::chrono::milliseconds(200));
  auto unmounting = service->unmount_disk();
  co_await std::move(unmounting);
  process::exit_now(0);
}

Result<Ok> shutdown_on_sigint(std::shared_ptr<Service> service) {
  auto signals = std::make_shared<boost::asio::signal_set>(service->env.executors.io);
  boost::system::error_code error;
  // The termination signal is what kill, timeout and the service managers send: the same
  // orderly end as the interrupt.
  for (const int number : {SIGINT, SIGTERM}) {
    signals->add(number, error);
    if (error) return unexpected(Error::io(error));
  }
  detail::spawn_detached(service->env.executors.io,
                         wait_for_interrupt(service, std::move(signals)));
  return Ok{};
}

}  // namespace sk::service
