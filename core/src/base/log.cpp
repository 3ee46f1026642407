/*
 * Turns log calls from several threads into single lines on one descriptor, provided the filter
 * lets them through. The filter text is parsed into directives, each a target prefix with a
 * threshold, and `init` installs them with the other settings in a shared state guarded by
 * `g_mutex`. `write` picks the directive for the target, formats the line and sends it, holding
 * that same lock from the check to the last byte. The helpers in `sk` fix the level and end in
 * `write`.
 */
#include "base/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"

namespace sk::log {
namespace {

// A level of the filter: events at this level and above pass; `off` lets nothing pass.
enum class Threshold { trace, debug, info, warn, error, off };

struct Directive {
  std::string prefix;  // empty: every target
  Threshold threshold;
};

// An unknown or empty word gives nullopt, which makes `parse_filter` reject the whole text.
std::optional<Threshold> threshold_word(std::string_view word) {
  static constexpr std::pair<std::string_view, Threshold> words[] = {
      {"trace", Threshold::trace}, {"debug", Threshold::debug}, {"info", Threshold::info},
      {"warn", Threshold::warn},   {"error", Threshold::error}, {"off", Threshold::off},
  };
  for (const auto& [name, threshold] : words) {
    if (ascii::eq_ignore_case(word, name)) return threshold;
  }
  return std::nullopt;
}

// Empty items are skipped, so an empty text gives an empty list rather than nullopt, and an empty
// list matches no target. "warn,sk_core::sync=debug" gives {"", warn} and {"sk_core::sync",
// debug}.
std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
  if (!utf8::valid(text)) return std::nullopt;
  std::vector<Directive> out;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (!item.empty()) {
      // Only the first '=' splits: "a=b=info" leaves "b=info" as the level word, which fails.
      const std::size_t eq = item.find('=');
      const std::string_view prefix = eq == std::string_view::npos ? "" : item.substr(0, eq);
      const auto threshold =
          threshold_word(eq == std::string_view::npos ? item : item.substr(eq + 1));
      // "=debug" is refused; a level for every target is written without the '='.
      if (!threshold || (eq != std::string_view::npos && prefix.empty())) return std::nullopt;
      out.push_back({std::string(prefix), *threshold});
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<Directive> default_filter() {
  return {{"", Threshold::info}};
}

struct State {
  std::vector<Directive> filter = default_filter();
  bool colour = false;
  int fd = STDERR_FILENO;
};

// Guards the settings and keeps a line's partial writes together.
std::mutex g_mutex;
State g_state;

// Prefixes are compared as plain text, not by `::` parts, so "sk_core::web" also covers
// "sk_core::webdav::fs". With "warn,sk_core::sync=debug", the target "sk_core::sync::engine" gets
// debug and "sk_core::cache" gets warn. The caller must hold `g_mutex` when passing `g_state`.
bool passes(const State& state, Level level, std::string_view target) {
  const Directive* best = nullptr;
  for (const Directive& d : state.filter) {
    // The later of two equal prefixes wins.
    if (target.starts_with(d.prefix) && (!best || d.prefix.size() >= best->prefix.size())) {
      best = &d;
    }
  }
  // The casts rely on `Level` and `Threshold` listing their shared words in the same order. `off`
  // is 5, above error's 4, so no level reaches it.
  return best && static_cast<int>(level) >= static_cast<int>(best->threshold);
}

// "2024-05-01T07:00:00.123456Z"
std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm tm{};
  // `write` calls this before it takes the lock, so the conversion fills a local `tm` instead of
  // the static one of `gmtime`.
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1'000'000);
}

// Indexed by the value of `Level`, as is `kColours`; both must follow the order of that enum.
constexpr std::string_view kWords[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
constexpr std::string_view kColours[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                         "\x1b[31m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

Settings from_environment() {
  Settings settings;
  if (const char* filter = std::getenv(kFilterVariable)) settings.filter = filter;
  const char* no_colour = std::getenv("NO_COLOR");
  settings.colour = no_colour == nullptr || *no_colour == '\0';
  return settings;
}

void init(const Settings& settings) {
  // Built aside and moved in under the lock, so other threads see either the old settings or the
  // new ones, never a mixture.
  State state;
  if (settings.filter) state.filter = parse_filter(*settings.filter).value_or(default_filter());
  state.colour = settings.colour;
  state.fd = settings.fd;
  std::lock_guard lock(g_mutex);
  g_state = std::move(state);
}

bool enabled(Level level, std::string_view target) {
  std::lock_guard lock(g_mutex);
  return passes(g_state, level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  const auto index = static_cast<std::size_t>(level);
  // Taken before waiting for the lock, so the time is close to the call even when another thread
  // is writing.
  const std::string time = timestamp();
  std::lock_guard lock(g_mutex);
  // Calls `passes` rather than `enabled`, which would lock the non-recursive `g_mutex` a second
  // time.
  if (!passes(g_state, level, target)) return;
  const std::string line =
      g_state.colour
          ? fmt::format("{}{}{} {}{:>5}{} {}{}:{} {}\n", kDim, time, kReset, kColours[index],
                        kWords[index], kReset, kDim, target, kReset, message)
          : fmt::format("{} {:>5} {}: {}\n", time, kWords[index], target, message);
  // One line at a time, so that lines of several threads never interleave.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(g_state.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to complain to
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace sk::log

namespace sk {

void log_error(std::string_view target, std::string_view message) {
  log::write(log::Level::error, target, message);
}

void log_warn(std::string_view target, std::string_view message) {
  log::write(log::Level::warn, target, message);
}

void log_info(std::string_view target, std::string_view message) {
  log::write(log::Level::info, target, message);
}

void log_debug(std::string_view target, std::string_view message) {
  log::write(log::Level::debug, target, message);
}

void log_fault(std::string_view location, std::string_view message) {
  log_error(log::core, fmt::format("паника в {}: {}", location, message));
}

// Rethrowing is the way to reach the exception's type and text; `fault` must not be null.
void log_fault(std::string_view location, const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    log_fault(location, e.what());
  } catch (...) {
    log_fault(location, "");
  }
}

}  // namespace sk
