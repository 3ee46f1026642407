#pragma once

// The one limit of every wait in the interface's tests, in their helper processes, in the
// extension's tests and in the driver that plays the system for them. It only ends a test that
// hangs; nothing is timed by it.

#include <chrono>
#include <functional>
#include <thread>

namespace app::test {

inline constexpr std::chrono::milliseconds kHangLimit{60 * 1000};

// Where no event loop runs (a helper thread or process, the extension's tests): checks the
// condition again and again, a moment apart, until it holds; false when the limit ended the wait
// first.
inline bool pollFor(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + kHangLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace app::test
