/*
 * Makes the one-time values and the address of a browser sign-in, trades the code it brings back
 * for tokens, and reads pairing input typed or scanned by the user. A BrowserLogin must live from
 * start_at to finish: the state, verifier and redirect address stored by the first are what the
 * second compares and sends. The pairing reader stands apart from that path, shares no state with
 * it and contacts no server; it only yields a code with an optional server and login.
 */
#include "client/auth.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>

#include "base/base64.h"
#include "base/crypto.h"
#include "client/link_query.h"
#include "client/pair_code.h"
#include "client/url.h"
#include "models/token_request.h"
#include "transport/white_space.h"

namespace sk::auth {

namespace {

// Six bits go into each character and no padding is added, so 32 bytes (256 bits) give 43
// characters and 16 bytes (128 bits) give 22.
std::string base64url(std::string_view bytes) {
  return base64::encode(bytes, base64::Alphabet::url, base64::Padding::none);
}

Error not_pairing(std::string text) {
  return Error::message(std::move(text));
}

// One reader would show one of the two servers and another sign in to the other.
Error key_repeated(std::string_view key) {
  return not_pairing(fmt::format("в ссылке подключения «{}» указан больше одного раза", key));
}

}  // namespace

Pkce Pkce::generate() {
  return from_verifier(base64url(crypto::random_bytes(32)));
}

Pkce Pkce::from_verifier(std::string verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  // The hash covers the verifier's characters as sent, not the random bytes they encode; the
  // server repeats the same sum over the text it receives.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  std::string challenge =
      base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return Pkce{std::move(verifier), std::move(challenge)};
}

std::string random_state() {
  return base64url(crypto::random_bytes(16));
}

BrowserLogin BrowserLogin::start_at(std::string authorize_url, std::string redirect_uri,
                                    std::optional<std::string> tenant,
                                    std::optional<std::string> device_name) {
  BrowserLogin login;
  login.state = random_state();
  login.redirect_uri = std::move(redirect_uri);
  login.pkce = Pkce::generate();
  // Built last, from the fields already stored in login, so that the address and the later
  // exchange carry the same values. Only the challenge goes into it; the verifier waits for
  // finish.
  login.url = client::ApiClient::with_query(std::move(authorize_url),
                                            {{"client_id", models::kClientId},
                                             {"redirect_uri", login.redirect_uri},
                                             {"code_challenge", login.pkce.challenge},
                                             {"code_challenge_method", "S256"},
                                             {"state", login.state},
                                             {"tenant", tenant},
                                             {"device_name", device_name}});
  return login;
}

Task<Result<models::TokenSet>> BrowserLogin::finish(client::ApiClient& client, std::string code,
                                                    std::string returned_state) const {
  if (returned_state != state)
    co_return unexpected(
        Error::signin_incomplete("ответ браузера не от этого входа (state не совпал)"));
  // The redirect address is sent once more because an authorisation server compares it with the
  // one the sign-in began with.
  const auto request =
      models::TokenRequest::for_authorization_code(std::move(code), pkce.verifier, redirect_uri);
  co_return co_await client.refresh_with(request);
}

Result<PairingLink> parse_pair_link(std::string_view input) {
  const std::string_view text = transport::trim_white_space(input);
  if (text.empty()) return unexpected(not_pairing("пустой код подключения"));
  if (text.find("://") == std::string_view::npos) {
    // A bare code names neither a server nor a login, so both stay empty for the caller to fill.
    if (text.size() >= 9 && text.starts_with(kPairCodePrefix))
      return PairingLink{std::string(text), std::nullopt, std::nullopt};
    return unexpected(not_pairing("это не код подключения из QR"));
  }

  const auto url = client::parse_url(text);
  if (!url) return unexpected(not_pairing(fmt::format("ссылка не разобралась: {}", url.error())));
  // The interface shows what this same reading gives before the user confirms.
  auto query = client::pair_query(client::form_decode(url->query.value_or("")));
  if (!query) return unexpected(key_repeated(query.error()));
  auto& [code, server, login] = *query;
  if (!code || code->empty()) return unexpected(not_pairing("в ссылке нет кода подключения"));
  PairingLink link{std::move(*code), std::nullopt, std::move(login)};
  if (url->scheme == "https" && url->path == "/client-pair") {
    // An https link is its own server: a server named in its query is ignored.
    link.server = url->origin();  // the port only when it is not 443
  } else if (url->scheme == "skerry" && url->host == "pair") {
    // The host of this form is just the word "pair", so the server can only come from the query.
    link.server = std::move(server);
  } else {
    return unexpected(not_pairing("это не ссылка подключения Skerry"));
  }
  return link;
}

}  // namespace sk::auth
