#pragma once

// The drive's HTTP entry: requests outside the prefix are turned away, the rest are authenticated
// against the one drive user (Digest with stateless nonces, or Basic) before the WebDAV layer sees
// them. Repeated failures close login for a while.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "webdav/dav/http.h"

namespace sk::webdav {

inline constexpr std::string_view kDavUser = "skerry";
inline constexpr std::string_view kDavRealm = "Skerry";

// MD5 of the bytes as 32 lower-case hex digits.
std::string md5_hex(std::string_view bytes);

// The parameters of a Digest credential (the text after "Digest "): keys lower-cased, quoted values
// taken up to the next quote without escapes, a later key replacing an earlier one.
using DigestParams = std::map<std::string, std::string, std::less<>>;
DigestParams parse_digest_params(std::string_view text);

enum class AuthResult : std::uint8_t {
  pass,
  unauthorized,  // 401 with the challenges
  stale,   // 401 with a Digest challenge marked stale: the credential was right, its nonce old
  locked,  // 429: too many failures, login is closed for a while
};

// Where the authenticator's time comes from; tests move it by hand.
struct AuthClocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<std::chrono::system_clock::time_point()> wall = [] {
    return std::chrono::system_clock::now();
  };
};

class Auth {
 public:
  static constexpr std::chrono::seconds kNonceLifetime{3600};
  static constexpr std::chrono::seconds kFailureWindow{60};
  static constexpr std::size_t kFailuresAllowed = 9;
  static constexpr std::chrono::seconds kLockTime{60};
  static constexpr std::size_t kNonceKeySize = 32;

  // A fresh random nonce key unless one is given.
  explicit Auth(std::string_view password, AuthClocks clocks = {},
                std::optional<std::string> nonce_key = std::nullopt);

  // A right credential passes even while login is closed: the lock-out only slows the guessing
  // of wrong ones. A request without credentials, and a right one whose nonce has expired, are
  // answered with a challenge and not counted.
  AuthResult check(std::optional<std::string_view> authorization, std::string_view method,
                   std::string_view target);
  // "<hex seconds>-<MAC>" for the current second.
  std::string new_nonce() const;

 private:
  enum class Verdict { right, wrong, stale };
  Verdict verify(std::string_view authorization, std::string_view method,
                 std::string_view target) const;
  Verdict verify_digest(const DigestParams& params, std::string_view method,
                        std::string_view target) const;
  std::string nonce_mac(std::uint64_t seconds) const;
  std::uint64_t wall_seconds() const;
  AuthResult fail();

  std::string basic_;
  std::string ha1_;
  std::string nonce_key_;
  AuthClocks clocks_;

  // Lock order: failures_mu_ before locked_mu_.
  std::mutex failures_mu_;
  std::deque<std::chrono::steady_clock::time_point> failures_;
  std::mutex locked_mu_;
  std::optional<std::chrono::steady_clock::time_point> locked_until_;
};

// One per server start, shared by every connection.
struct DavServerState {
  DavServerState(std::string_view password, std::string prefix, http::Handler dav,
                 AuthClocks clocks = {})
      : auth(password, std::move(clocks)), prefix(std::move(prefix)), dav(std::move(dav)) {}

  Auth auth;
  std::string prefix;  // "/" and the volume name
  http::Handler dav;   // the WebDAV layer, reached only by authenticated requests
};

// Every request of the drive's server, whatever its path and method, comes here first.
Task<http::Response> dav_entry(std::shared_ptr<DavServerState> state, http::Request request);

}  // namespace sk::webdav
