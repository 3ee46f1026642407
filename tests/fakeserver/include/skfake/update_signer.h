#pragma once

// The publisher's side of the update signatures, for tests only: Ed25519ph (RFC 8032, section
// 5.1) signing from a 32-byte secret seed, built on libsodium's group and scalar operations.

#include <string>
#include <string_view>

namespace sk::fake {

// The 32-byte public key of the seed.
std::string ed25519_public_key(std::string_view seed);

// The 64-byte signature of the message whose SHA-512 is `prehash` (64 bytes).
std::string ed25519ph_sign_prehash(std::string_view seed, std::string_view context,
                                   std::string_view prehash);

// The same over the whole message.
std::string ed25519ph_sign(std::string_view seed, std::string_view context,
                           std::string_view message);

}  // namespace sk::fake
