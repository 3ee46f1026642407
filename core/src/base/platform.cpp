/*
 * Supplies the platform facts of this build, which is fixed to Linux; the text of `os_version` is
 * built once, on first use, and then shared.
 */
#include "base/platform.h"

#include <sys/utsname.h>

#include "base/json_record.h"

namespace sk::platform {

Platform current() {
  return Platform::linux;
}

const std::string& os_version() {
  static const std::string text = [] {
    std::string out(json::word_of(current()));
    utsname u{};
    // If `uname` fails, the text is the platform word alone.
    if (uname(&u) == 0) {
      out += ' ';
      out += u.machine;
    }
    return out;
  }();
  return text;
}

std::string_view device_kind(Platform p) {
  switch (p) {
    case Platform::macos:
    case Platform::windows:
    case Platform::linux:
      return "desktop";
    case Platform::ios:
    case Platform::android:
      return "mobile";
    case Platform::zoreru:
      return "zoreru";
  }
  // Reached only by a value outside the enumerators.
  return "desktop";
}

}  // namespace sk::platform
