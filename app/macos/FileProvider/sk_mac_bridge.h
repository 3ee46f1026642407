#pragma once

// The extension's path to the core: the shared container, the instance of a domain, and one
// command to the core over the extension socket with the staging of content files in the
// container's "tmp" folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/expected.h"
#include "fp_types.h"
#include "sk_shared.h"

namespace skfp {

// The domain of the extension's own errors as the system sees them.
inline constexpr char kErrorDomain[] = "ru.orlenta.skerry";

inline constexpr char kNotParsed[] = "ответ службы не разобрался";
inline constexpr char kNotRunning[] = "Служба Skerry не отвечает. Откройте приложение Skerry.";

// The extension's own failure: its text, and the core's "code" when the reply carried one.
struct SkError {
  std::string message;
  std::optional<std::string> code;
  friend bool operator==(const SkError&, const SkError&) = default;
};

// A failure of the extension's work: its own, or one of the platform's (files, JSON, the
// framework's errors).
using Failure = std::variant<SkError, fp::Error>;
template <class T>
using Outcome = sk::Expected<T, Failure>;
struct Done {};

Failure sk_failure(std::string message);
// A fresh random UUID in its standard upper-case text form.
std::string fresh_uuid();
// The text of a failure, whichever kind it is.
std::string failure_text(const Failure& failure);

namespace SkShared {
// The app-group container.
Outcome<std::filesystem::path> group();
}  // namespace SkShared

namespace SkCoreBridge {
// The command's reply "result", none when the reply had none.
Outcome<std::optional<nlohmann::json>> call(const std::string& command, nlohmann::json parameters,
                                            const std::string& instance);
// One request line to the socket and the reply line back.
Outcome<std::string> exchange(const std::filesystem::path& socket, const nlohmann::json& request);
Outcome<std::optional<nlohmann::json>> parse(std::string_view reply);
// The staging file's name for a fresh UUID and the caller's last path component: short enough
// that the core's part file beside it ("<name>.part") is a legal name.
std::string staging_name(std::string_view uuid, std::string_view last_component);
}  // namespace SkCoreBridge

}  // namespace skfp
