#pragma once

// The system facilities around the framework: the global work queues, the app-group container
// and the system log.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace fp {

// A concurrent queue of the system: its jobs run on threads of their own, several at once.
class WorkQueue {
 public:
  virtual ~WorkQueue() = default;
  virtual void async(std::function<void()> job) = 0;
};
WorkQueue& userInitiatedQueue();
WorkQueue& utilityQueue();

// The container of the security application group below the user's home folder, created (0700)
// when missing; none when there is no home or it cannot be made.
std::optional<std::filesystem::path> containerForSecurityApplicationGroup(
    std::string_view groupIdentifier);

// The system log: every line goes to standard error and to the sink when one is set.
void systemLog(std::string_view line);
// Replaces the sink (none: standard error only); the sink may be called from any thread.
void setLogSink(std::function<void(std::string_view)> sink);

}  // namespace fp
