#pragma once

// Ed25519ph of RFC 8032 (section 5.1): Ed25519 over the SHA-512 digest of the message, with a
// context of up to 255 bytes. OpenSSL 3.0 has Ed25519 only without the pre-hash and context, so
// the check is put together from libsodium's group and scalar operations.

#include <array>
#include <cstddef>
#include <string_view>

namespace sk::crypto::ed25519ph {

inline constexpr std::size_t public_key_size = 32;
inline constexpr std::size_t signature_size = 64;
inline constexpr std::size_t max_context_size = 255;

using Prehash = std::array<unsigned char, 64>;

// Whether 32 bytes encode a usable public key: a canonical point of the curve in the prime-order
// group (keys of small order, which a signer could pick to make one signature fit many messages,
// are refused).
bool valid_public_key(std::string_view key);

// Whether `signature` is the signature of the message whose SHA-512 is `prehash`, under `key` and
// `context`. False for a key that is not valid, a signature of another size, an S half that is not
// a reduced scalar, an R half that is not the canonical encoding of the point it should be, or a
// context longer than 255 bytes.
bool verify(std::string_view key, std::string_view context, const Prehash& prehash,
            std::string_view signature);

}  // namespace sk::crypto::ed25519ph
