#pragma once

// The one way the core's tests wait for what happens on another thread or in another process:
// `eventually` looks again every 10 ms until the condition holds. Its limit only ends a test that
// hangs; no test relies on it running out, so a busy machine makes a wait slower, never a failure.
// Waits on a future or a condition variable take the same limit.

#include <chrono>
#include <functional>
#include <thread>

namespace sk::test {

inline constexpr std::chrono::seconds kHangLimit{60};

// Whether the condition held before the limit passed.
inline bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + kHangLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace sk::test
