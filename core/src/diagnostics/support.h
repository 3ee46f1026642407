#pragma once

// The support report: a plain-text file the user sends to the organisation's support staff (the
// core's version and platform, the servers, the self-check, the last lines of the service's logs).
// Logs and check messages can hold tokens, passwords and addresses, so every such line passes
// through one redaction filter, `scrub`; the diagnostics sent to the server use the same one.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "models/diagnostics.h"

namespace sk::support {

// The prefixes with which the server begins its access and refresh tokens (its token format).
inline constexpr std::string_view kAccessTokenPrefix = "skat_";
inline constexpr std::string_view kRefreshTokenPrefix = "skrt_";

// Lines the report and the diagnostics upload take from the logs.
inline constexpr std::size_t kLogLines = 500;

// The text without terminal escape sequences, with secret values (an address's user name and
// password among them), tokens and e-mail addresses replaced by "<скрыто>", "<токен>" and
// "<почта>".
std::string scrub(std::string_view text);

// The last `count` non-blank lines of the folder's ".log" files (oldest file first, at most the
// last 256 KiB of each), each scrubbed. What cannot be read is skipped.
std::vector<std::string> log_tail(const std::filesystem::path& folder, std::size_t count);

// The report's text: the label and value pairs, the checks (messages scrubbed), the log lines.
std::string render(const std::vector<std::pair<std::string, std::string>>& pairs,
                   const std::vector<models::CheckResult>& checks,
                   const std::vector<std::string>& log_lines);

// Writes the text as a new file (mode 0600) and never over an existing one. Missing folders
// on the way are created for the user alone (0700); the folder that holds the file must be the
// user's own. Blocking. A file whose writing failed is removed.
Result<Ok> write_new(const std::filesystem::path& path, std::string_view text);

}  // namespace sk::support
