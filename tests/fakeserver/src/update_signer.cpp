/*
 * Makes Ed25519ph signatures, the prehashed form of Ed25519, from a 32-byte seed: OpenSSL supplies
 * SHA-512 and libsodium the curve and scalar arithmetic. A message is hashed first, the seed is
 * expanded into scalar, prefix and public key, and both hashes inside the signature start with the
 * same domain string. Results are raw bytes in a std::string, 32 for a public key and 64 for a
 * signature. Input of a wrong length throws std::invalid_argument.
 */
#include "skfake/update_signer.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stdexcept>

namespace sk::fake {

namespace {

using Digest = std::array<unsigned char, 64>;

// Hashes the parts as one joined stream; parts left out are empty and add nothing.
Digest sha512(std::string_view a, std::string_view b = {}, std::string_view c = {},
              std::string_view d = {}) {
  Digest out{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) != 1) std::abort();
  for (auto part : {a, b, c, d}) EVP_DigestUpdate(ctx, part.data(), part.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

std::string_view text(const unsigned char* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

std::string dom2(std::string_view context) {
  // The length goes into a single byte, hence the limit. A context of "ab" gives 32 + 1 + 1 + 2 =
  // 36 bytes.
  if (context.size() > 255) throw std::invalid_argument("context over 255 bytes");
  std::string out = "SigEd25519 no Ed25519 collisions";
  out += '\x01';
  out += static_cast<char>(context.size());
  out += context;
  return out;
}

struct Expanded {
  unsigned char scalar[32];  // the clamped secret, reduced mod L
  unsigned char prefix[32];
  unsigned char public_key[32];
};

Expanded expand(std::string_view seed) {
  if (seed.size() != 32) throw std::invalid_argument("seed of 32 bytes");
  if (sodium_init() < 0) std::abort();
  const Digest h = sha512(seed);
  Expanded e{};
  // The reduction reads 64 little-endian bytes, so the upper half must stay zero to keep the
  // value.
  unsigned char wide[64] = {};
  std::copy(h.begin(), h.begin() + 32, wide);
  wide[0] &= 248;
  wide[31] &= 127;
  wide[31] |= 64;
  crypto_core_ed25519_scalar_reduce(e.scalar, wide);
  std::copy(h.begin() + 32, h.end(), e.prefix);
  // The noclamp form is needed: the scalar is already clamped, and after the reduction clamping
  // again would change it.
  if (crypto_scalarmult_ed25519_base_noclamp(e.public_key, e.scalar) != 0) std::abort();
  return e;
}

}  // namespace

std::string ed25519_public_key(std::string_view seed) {
  const Expanded e = expand(seed);
  return std::string(text(e.public_key, 32));
}

std::string ed25519ph_sign_prehash(std::string_view seed, std::string_view context,
                                   std::string_view prehash) {
  if (prehash.size() != 64) throw std::invalid_argument("prehash of 64 bytes");
  const Expanded e = expand(seed);
  const std::string dom = dom2(context);

  unsigned char r[32], big_r[32], k[32], ka[32], s[32];
  // The nonce comes from the secret prefix and the input, so equal inputs give equal signatures
  // without a random source.
  const Digest rh = sha512(dom, text(e.prefix, 32), prehash);
  crypto_core_ed25519_scalar_reduce(r, rh.data());
  if (crypto_scalarmult_ed25519_base_noclamp(big_r, r) != 0) std::abort();
  std::string r_and_a(text(big_r, 32));
  r_and_a += text(e.public_key, 32);
  const Digest kh = sha512(dom, r_and_a, prehash);
  crypto_core_ed25519_scalar_reduce(k, kh.data());
  crypto_core_ed25519_scalar_mul(ka, k, e.scalar);
  // S = r + k * a mod L, stored after R.
  crypto_core_ed25519_scalar_add(s, r, ka);
  std::string out(text(big_r, 32));
  out += text(s, 32);
  return out;
}

std::string ed25519ph_sign(std::string_view seed, std::string_view context,
                           std::string_view message) {
  const Digest ph = sha512(message);
  return ed25519ph_sign_prehash(seed, context, text(ph.data(), ph.size()));
}

}  // namespace sk::fake
