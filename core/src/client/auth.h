#pragma once

// Sign-in without a password: the browser sign-in (an authorisation code protected by PKCE and a
// state value) and pairing links or codes handed over by the user.

#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/error.h"
#include "client/api_client.h"
#include "models/tokens.h"

namespace sk::auth {

// RFC 7636 with the S256 method: 43 base64url characters each.
struct Pkce {
  std::string verifier;
  std::string challenge;

  static Pkce generate();
  // The pair for a given verifier: the challenge is base64url of its SHA-256.
  static Pkce from_verifier(std::string verifier);
};

// 22 base64url characters of fresh randomness.
std::string random_state();

// One browser sign-in in progress.
struct BrowserLogin {
  std::string url;  // to open in the browser
  std::string state;
  std::string redirect_uri;
  Pkce pkce;

  // Appends the client id, redirect address, challenge, state and the optional tenant and device
  // name to the authorisation URL's query.
  static BrowserLogin start_at(std::string authorize_url, std::string redirect_uri,
                               std::optional<std::string> tenant,
                               std::optional<std::string> device_name);
  // Exchanges the code the browser brought back; a foreign state never reaches the server.
  Task<Result<models::TokenSet>> finish(client::ApiClient& client, std::string code,
                                        std::string state) const;
};

struct PairingLink {
  std::string code;
  std::optional<std::string> server;
  std::optional<std::string> login;
};

// A pairing link (https://host/client-pair?code=… or skerry://pair?code=…) or a bare pairing code.
Result<PairingLink> parse_pair_link(std::string_view text);

}  // namespace sk::auth
