/*
 * Guards the drive's HTTP entry: a request whose decoded path lacks the prefix gets 404, and the
 * others go through Auth::check before the handler in the shared state sees them. Verification
 * runs first and takes no lock, comparing the header with values derived from the password at
 * construction; Digest nonces carry their own time and MAC, so none are stored. Only wrong
 * credentials reach the lock-out state, which is kept under two mutexes. The verdict then picks
 * between the handler's answer, a 401 with challenges and a 429.
 */
#include "webdav/auth.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/log.h"
#include "webdav/dav/handler.h"

namespace sk::webdav {

namespace {

// The realm here must stay equal to kDavRealm: the client hashes the realm it is shown, while ha1_
// is built from kDavRealm, so a difference would make the Digest responses mismatch.
constexpr std::string_view kDigestChallenge =
    "Digest realm=\"Skerry\", qop=\"auth\", algorithm=MD5, nonce=\"{}\"";
constexpr std::string_view kBasicChallenge = "Basic realm=\"Skerry\", charset=\"UTF-8\"";
// Log text in Russian: too many wrong passwords, login is closed for {} seconds.
constexpr std::string_view kLockedWarning =
    "WebDAV: слишком много неверных паролей, вход закрыт на {} с";
constexpr std::string_view kBasicScheme = "Basic ";
constexpr std::string_view kDigestScheme = "Digest ";
// A nonce carries the first 16 of SHA-256's 32 bytes, written as 32 hex digits.
constexpr std::size_t kMacBytes = 16;

bool is_header_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_header_space(std::string_view s) {
  while (!s.empty() && is_header_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_header_space(s.back())) s.remove_suffix(1);
  return s;
}

// Runs over the whole length once the lengths agree, so the time taken tells nothing of where the
// texts differ.
bool same_secret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both texts, so the length test has to come first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Visible ASCII and tab only.
bool printable_header(std::string_view s) {
  for (const char c : s) {
    // Bytes from 0x80 up are refused whether char is signed (they are negative, below 0x20) or
    // unsigned (above 0x7e).
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// An unsigned 64-bit hex number with one optional leading "+"; none on anything else or overflow.
std::optional<std::uint64_t> parse_hex_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    // The shift by four would push out set bits once the value needs more than 60 bits: sixteen
    // "f" digits still fit, a 1 followed by sixteen zeros is refused.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

std::string lowercase_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii::lower(c);
  return out;
}

std::optional<std::string_view> digest_param(const DigestParams& params, std::string_view key) {
  const auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  // A view into the map's own string, good only while params lives unchanged.
  return std::string_view(it->second);
}

}  // namespace

std::string md5_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // MD5 gives 16 bytes, so size comes back as 16 and the result has 32 digits; the buffer has room
  // for OpenSSL's largest digest.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr) != 1) {
    // MD5 is always built into OpenSSL's default provider; without it no credential can be checked.
    std::abort();
  }
  return crypto::hex(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

DigestParams parse_digest_params(std::string_view text) {
  DigestParams params;
  const std::string_view rest = trim_header_space(text);
  std::size_t pos = 0;
  while (pos < rest.size()) {
    // Each round takes one pair and leaves pos behind it. For username="skerry", nc=00000001 the
    // first round gives username and skerry, the comma and space are skipped, and the second gives
    // nc and 00000001. Text without a further "=" ends the parse and keeps the pairs read so far.
    const std::size_t eq = rest.find('=', pos);
    if (eq == std::string_view::npos) break;

    std::string_view key = trim_header_space(rest.substr(pos, eq - pos));
    while (!key.empty() && key.front() == ',') key.remove_prefix(1);
    key = trim_header_space(key);

    std::string_view value;
    const std::size_t start = eq + 1;
    if (start < rest.size() && rest[start] == '"') {
      const std::size_t close = rest.find('"', start + 1);
      // An unclosed quote takes the rest of the text as its value and ends the loop.
      if (close == std::string_view::npos) {
        value = rest.substr(start + 1);
        pos = rest.size();
      } else {
        value = rest.substr(start + 1, close - start - 1);
        pos = close + 1;
      }
    } else {
      // With no comma left, find gives npos and std::min turns it into the end of the text.
      const std::size_t comma = std::min(rest.find(',', start), rest.size());
      value = trim_header_space(rest.substr(start, comma - start));
      pos = comma;
    }
    while (pos < rest.size() && rest[pos] == ',') ++pos;
    while (pos < rest.size() && is_header_space(rest[pos])) ++pos;
    params.insert_or_assign(lowercase_copy(key), std::string(value));
  }
  return params;
}

// Both credentials are worked out once, the Base64 text for Basic and the user:realm:password hash
// for Digest, so later checks do not need the password. With a random nonce key, a nonce made by
// an earlier Auth fails its MAC and counts as wrong, not as stale.
Auth::Auth(std::string_view password, AuthClocks clocks, std::optional<std::string> nonce_key)
    : basic_(base64::encode(fmt::format("{}:{}", kDavUser, password))),
      ha1_(md5_hex(fmt::format("{}:{}:{}", kDavUser, kDavRealm, password))),
      nonce_key_(nonce_key ? std::move(*nonce_key) : crypto::random_bytes(kNonceKeySize)),
      clocks_(std::move(clocks)) {}

std::uint64_t Auth::wall_seconds() const {
  const auto since =
      std::chrono::duration_cast<std::chrono::seconds>(clocks_.wall().time_since_epoch());
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number; it
  // reads as 0 instead.
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

// Hashes the key followed by the seconds as eight big-endian bytes, so a nonce with another time
// needs another MAC. Issuing and checking must both go through here, since nothing else remembers
// a nonce.
std::string Auth::nonce_mac(std::uint64_t seconds) const {
  std::array<char, 8> be{};
  for (std::size_t i = 0; i < be.size(); ++i) {
    be[i] = static_cast<char>((seconds >> (8 * (7 - i))) & 0xff);
  }
  crypto::Sha256 sha;
  sha.update(nonce_key_);
  sha.update(std::string_view(be.data(), be.size()));
  const auto digest = sha.finish();
  return crypto::hex(std::string_view(reinterpret_cast<const char*>(digest.data()), kMacBytes));
}

std::string Auth::new_nonce() const {
  const std::uint64_t now = wall_seconds();
  // For second 255 the text starts with "ff-"; verify_digest splits it at that first hyphen.
  return fmt::format("{:x}-{}", now, nonce_mac(now));
}

AuthResult Auth::check(std::optional<std::string_view> authorization, std::string_view method,
                       std::string_view target) {
  // A client's first request goes without credentials: it asks for the challenge and guesses
  // nothing.
  if (!authorization || authorization->empty()) return AuthResult::unauthorized;
  // Verified before the lock-out is looked at, which is what lets a right password in while login
  // is closed.
  switch (verify(*authorization, method, target)) {
    case Verdict::right:
      return AuthResult::pass;
    case Verdict::stale:
      return AuthResult::stale;
    case Verdict::wrong:
      break;
  }
  {
    // The scope frees locked_mu_ before fail(), which takes it again under failures_mu_; holding
    // it on would deadlock. A wrong attempt during a lock-out returns here uncounted, so it does
    // not lengthen the lock.
    std::lock_guard lock(locked_mu_);
    if (locked_until_ && clocks_.monotonic() < *locked_until_) return AuthResult::locked;
  }
  return fail();
}

Auth::Verdict Auth::verify(std::string_view authorization, std::string_view method,
                           std::string_view target) const {
  if (!printable_header(authorization)) return Verdict::wrong;
  if (authorization.size() > 5 && authorization.starts_with(kBasicScheme)) {
    // The encoded texts are compared, nothing is decoded: the client's Base64 must equal basic_
    // exactly.
    const bool right =
        same_secret(trim_header_space(authorization.substr(kBasicScheme.size())), basic_);
    return right ? Verdict::right : Verdict::wrong;
  }
  if (authorization.size() >= 7 && authorization.starts_with(kDigestScheme)) {
    const DigestParams params = parse_digest_params(authorization.substr(kDigestScheme.size()));
    return verify_digest(params, method, target);
  }
  return Verdict::wrong;
}

Auth::Verdict Auth::verify_digest(const DigestParams& params, std::string_view method,
                                  std::string_view target) const {
  const auto username = digest_param(params, "username");
  const auto nonce = digest_param(params, "nonce");
  const auto uri = digest_param(params, "uri");
  const auto response = digest_param(params, "response");
  if (!username || !nonce || !uri || !response) return Verdict::wrong;
  if (*username != kDavUser) return Verdict::wrong;
  // A client may leave the realm out, but one that it sends must be ours.
  if (const auto realm = digest_param(params, "realm"); realm && *realm != kDavRealm)
    return Verdict::wrong;

  const std::size_t hyphen = nonce->find('-');
  if (hyphen == std::string_view::npos) return Verdict::wrong;
  const auto issued = parse_hex_u64(nonce->substr(0, hyphen));
  if (!issued) return Verdict::wrong;
  const std::uint64_t now = wall_seconds();
  // A time ahead of the clock is refused here; it would also make the subtraction below wrap
  // around.
  if (*issued > now) return Verdict::wrong;
  if (!same_secret(nonce->substr(hyphen + 1), nonce_mac(*issued))) return Verdict::wrong;
  // Ours, but past its hour: a right response earns a fresh nonce rather than a failure.
  const bool expired = now - *issued > static_cast<std::uint64_t>(kNonceLifetime.count());

  // The signed uri must be this request's target, with or without its query: for "/v/a?x" both
  // "/v/a?x" and "/v/a" are taken. Without this test a response made for one address would serve
  // for another.
  if (*uri != target && *uri != target.substr(0, target.find('?'))) return Verdict::wrong;

  // Hashes the uri in the client's own spelling, since its response was made from that.
  const std::string ha2 = md5_hex(fmt::format("{}:{}", method, *uri));
  std::string expected;
  const auto qop = digest_param(params, "qop");
  // Without qop the older form of the response applies, which has no nc or cnonce in it.
  if (!qop) {
    expected = md5_hex(fmt::format("{}:{}:{}", ha1_, *nonce, ha2));
  } else {
    const auto nc = digest_param(params, "nc");
    const auto cnonce = digest_param(params, "cnonce");
    if (*qop != "auth" || !nc || !cnonce) return Verdict::wrong;
    expected = md5_hex(fmt::format("{}:{}:{}:{}:auth:{}", ha1_, *nonce, *nc, *cnonce, ha2));
  }
  // The client may write its hex digits in upper case; md5_hex writes lower case.
  if (!same_secret(lowercase_copy(*response), expected)) return Verdict::wrong;
  // Staleness is told only once the response has proved right, so a wrong password with an old
  // nonce still counts as a failure. A nonce 3600 seconds old is still good, at 3601 it is stale.
  return expired ? Verdict::stale : Verdict::right;
}

AuthResult Auth::fail() {
  std::lock_guard lock(failures_mu_);
  // Read under the lock, so that the deque stays in time order with the oldest failure in front.
  const auto now = clocks_.monotonic();
  // The entry just pushed is zero seconds old, so the loop below stops at it at the latest and
  // never empties the deque. Nine failures within the window are allowed; the tenth closes login.
  failures_.push_back(now);
  while (now - failures_.front() > kFailureWindow) failures_.pop_front();
  if (failures_.size() <= kFailuresAllowed) return AuthResult::unauthorized;
  {
    std::lock_guard locked(locked_mu_);
    locked_until_ = now + kLockTime;
  }
  // Counting starts afresh after the lock-out.
  failures_.clear();
  log_warn(log::webdav_server, fmt::format(kLockedWarning, kLockTime.count()));
  return AuthResult::locked;
}

Task<http::Response> dav_entry(std::shared_ptr<DavServerState> state, http::Request request) {
  std::string_view path = request.path();
  if (path.empty()) path = "/";
  // The prefix is the volume name as it is; a client sends it escaped where a URL needs that.
  const auto decoded = dav::percent_decode(path);
  if (!decoded || !decoded->starts_with(state->prefix)) {
    http::Response missing;
    missing.status = 404;
    co_return missing;
  }

  // Digest clients sign the target as they sent it, escaped and with its query, so the decoded
  // path would not do here.
  const std::string_view target = request.target.empty() ? path : std::string_view(request.target);
  const AuthResult result =
      state->auth.check(request.header("authorization"), request.method, target);
  switch (result) {
    case AuthResult::pass: {
      // The request is moved away here: target and path can point into it and must not be read
      // after this.
      Task<http::Response> served = state->dav(std::move(request));
      http::Response answer = co_await std::move(served);
      answer.access = http::Response::Access::passed;
      co_return answer;
    }
    case AuthResult::unauthorized:
    case AuthResult::stale: {
      http::Response challenge;
      challenge.status = 401;
      // A stale nonce came with the right password: no refusal of the client.
      if (result == AuthResult::unauthorized) challenge.access = http::Response::Access::refused;
      std::string digest = fmt::format(kDigestChallenge, state->auth.new_nonce());
      if (result == AuthResult::stale) digest += ", stale=true";
      // Digest and Basic are offered as two headers of the same name, and the client picks one.
      challenge.headers.emplace_back("www-authenticate", std::move(digest));
      challenge.headers.emplace_back("www-authenticate", std::string(kBasicChallenge));
      co_return challenge;
    }
    case AuthResult::locked:
      break;
  }
  http::Response locked;
  locked.status = 429;
  locked.access = http::Response::Access::refused;
  co_return locked;
}

}  // namespace sk::webdav
