#pragma once

// Lenient reading of the service's results, as the command line and the agent tools read them: a
// missing member, or one of another type, reads as empty. And the small text helpers both print
// with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sk::cli::detail {

const nlohmann::json& member(const nlohmann::json& value, std::string_view key);
// The member's text; empty when it is no text.
std::string text(const nlohmann::json& value, std::string_view key);
std::optional<std::string> maybe_text(const nlohmann::json& value, std::string_view key);
// The member when it is a non-negative integer, else 0.
std::uint64_t count(const nlohmann::json& value, std::string_view key);
// Whether the member is JSON true.
bool flag(const nlohmann::json& value, std::string_view key);
// The elements of an array member; nothing when it is not one.
const nlohmann::json& elements(const nlohmann::json& value, std::string_view key);

// Padded with spaces to at least `width` characters (code points); never cut.
std::string pad(std::string value, std::size_t width);
// Without leading and trailing Unicode white space.
std::string trim_unicode(std::string_view text);
// A name or text from outside (the server, a file) as a person's terminal may show it: control
// characters written as escapes, as `ls -b` does ("\n", "\t", "\e" for ESC, "\x7f", "\u009b"
// for C1 controls, "\xff" for a byte that is no UTF-8), and a backslash doubled so that the form
// is never ambiguous. Every other character as it is.
std::string shown(std::string_view text);

}  // namespace sk::cli::detail
