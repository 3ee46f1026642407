#pragma once

// The core's log: one line per event on standard error, "{time} {level} {target}: {message}",
// filtered by level and target (the filter is read once at start).

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace sk::log {

enum class Level { trace, debug, info, warn, error };

// Targets: the module path of the code that logs.
inline constexpr std::string_view core = "sk_core";
inline constexpr std::string_view cache = "sk_core::cache";
inline constexpr std::string_view client = "sk_core::client";
inline constexpr std::string_view service = "sk_core::service";
inline constexpr std::string_view ipc = "sk_core::service::ipc";
inline constexpr std::string_view sync_engine = "sk_core::sync::engine";
inline constexpr std::string_view sync_ignore = "sk_core::sync::ignore";
inline constexpr std::string_view telemetry = "sk_core::telemetry";
inline constexpr std::string_view transport = "sk_core::transport";
inline constexpr std::string_view upload = "sk_core::upload";
inline constexpr std::string_view webdav_fs = "sk_core::webdav::fs";
inline constexpr std::string_view webdav_server = "sk_core::webdav::server";

// The name of the environment variable that holds the filter.
inline constexpr const char* kFilterVariable = "SK_LOG";

struct Settings {
  // Comma-separated items, each a level word (error, warn, info, debug, trace, off) or
  // "target-prefix=level"; the longest matching prefix decides. None, text that is not UTF-8 or
  // an item that does not parse means "info"; the empty text writes nothing at all.
  std::optional<std::string> filter;
  bool colour = false;
  int fd = 2;  // where the lines go
};

// The filter from SK_LOG and colour unless NO_COLOR is set to a non-empty value; no check
// whether standard error is a terminal.
Settings from_environment();

// Replaces the filter, the colour and the output. Until it is called: "info", no colour,
// standard error.
void init(const Settings& settings);

// Whether an event of this level and target would be written.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

}  // namespace sk::log

namespace sk {

void log_error(std::string_view target, std::string_view message);
void log_warn(std::string_view target, std::string_view message);
void log_info(std::string_view target, std::string_view message);
void log_debug(std::string_view target, std::string_view message);
// An exception that ended one task or connection: "паника в {location}: {message}" at ERROR.
void log_fault(std::string_view location, std::string_view message);
// The same for a caught exception: its what() text, or nothing for one of another type.
void log_fault(std::string_view location, const std::exception_ptr& fault);

}  // namespace sk
