#pragma once

// Updates of the application: the publisher's catalogue of signed packages. The index page lists
// package files, each beside a detached signature ("<file>.sig", base64 of an Ed25519ph signature
// with the publisher's context). The offered version is read from the index, which nobody signs:
// the signature proves a package is the publisher's, not that it is newer than the running one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/ed25519ph.h"
#include "base/error.h"
#include "client/url.h"
#include "diagnostics/update_catalogue.h"

namespace sk::transport {
class Transport;
}

namespace sk::update {

// The publisher's signing key, the only one a release build verifies with.
inline constexpr std::string_view kPublicKey = "9cu88EcXWxeu8TnELXOVhwzkFwJ+FmqO+0bqRCqC3nw=";

// The publisher's signing context; the signing side uses the same 19 bytes.
inline constexpr std::string_view kSignatureContext = "skerry-update-v1-ph";

inline constexpr std::string_view kNothingNewer = "Новой версии нет";

// The kinds of installable package; the service always asks for macos.
enum class Package { android, macos, windows };

// The ending of the kind's file names (".dmg" …).
std::string_view ending(Package kind);

// The version part of "Skerry-<version><ending>": ASCII digits and dots, not empty, no dot at
// either end and no two dots together; none for any other name.
std::optional<std::string> version_of(Package kind, std::string_view file_name);

// The version split at dots, each piece a decimal number (0 where it is not one).
std::vector<std::uint64_t> version_key(std::string_view version);

// Compared piece by piece, a missing piece counting as 0 (1.2 is not newer than 1.2.0).
bool is_newer(std::string_view candidate, std::string_view current);

// The file names an index page links to, decoded, each once, in order of first appearance.
std::vector<std::string> listed_files(std::string_view index);

struct Listed {
  std::string version;
  std::string file;
};

// The package of that kind with the greatest version among those listed with their signature (of
// equal versions the one listed later).
std::optional<Listed> newest(std::string_view index, Package kind);

// The catalogue address from a setting: blank means the built-in one; "/" appended when missing;
// https, or http to this machine only.
Result<client::Url> base_url(std::string_view setting);

struct FoundUpdate {
  std::string version;
  std::string file;
  std::string url;
  std::string sig_url;
};

// The newest package of the catalogue when it is newer than `current`. An index page of more than
// 4 MiB is refused.
Task<Result<std::optional<FoundUpdate>>> check(transport::Transport& http, const client::Url& base,
                                               std::string_view current, Package kind);

// Fetches the signature, then streams the package into "<file>.part" in `folder` (hashing it as it
// arrives), verifies it with `public_key`, and moves it to its name. A signature file of more than
// 1 KiB is refused. A failure leaves no part file. Writes run on `blocking`.
Task<Result<std::filesystem::path>> download(transport::Transport& http, FoundUpdate offer,
                                             std::filesystem::path folder, std::string public_key,
                                             boost::asio::any_io_executor blocking);

// The signature text (base64, 64 bytes) over the package's SHA-512 under the key text (base64,
// 32 bytes) and the publisher's context.
Result<Ok> verify_prehashed(const crypto::ed25519ph::Prehash& prehash, std::string_view signature,
                            std::string_view public_key);

}  // namespace sk::update
