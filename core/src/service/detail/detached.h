#pragma once

// Tasks that nobody waits for: the exit paths of the service. Included by the service's sources
// only.

#include <boost/asio/any_io_executor.hpp>

#include "base/async.h"

namespace sk::service::detail {

// Runs the task on `io` by itself. An exception that ends it is logged as a fault; nothing else
// is stopped.
void spawn_detached(boost::asio::any_io_executor io, Task<void> task);

}  // namespace sk::service::detail
