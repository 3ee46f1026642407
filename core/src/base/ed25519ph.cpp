#include "base/ed25519ph.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/crypto.h"

namespace sk::crypto::ed25519ph {

namespace {

// The group order L, little-endian.
constexpr unsigned char kOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

void ensure_sodium() {
  // sodium_init is safe to call from several threads and more than once; it fails only when the
  // system has no randomness, and then nothing safe can go on.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// s < L, compared from the most significant byte.
bool reduced_scalar(const unsigned char* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;
}

}  // namespace

bool valid_public_key(std::string_view key) {
  ensure_sodium();
  return key.size() == public_key_size && crypto_core_ed25519_is_valid_point(bytes_of(key)) == 1;
}

bool verify(std::string_view key, std::string_view context, const Prehash& prehash,
            std::string_view signature) {
  if (!valid_public_key(key) || signature.size() != signature_size ||
      context.size() > max_context_size)
    return false;
  const unsigned char* r = bytes_of(signature);
  const unsigned char* s = r + 32;
  if (!reduced_scalar(s)) return false;

  // k = SHA-512(dom2(1, context) || R || A || PH(M)) mod L
  Sha512 h;
  h.update("SigEd25519 no Ed25519 collisions");
  const char head[2] = {1, static_cast<char>(context.size())};
  h.update(std::string_view(head, 2));
  h.update(context);
  h.update(signature.substr(0, 32));
  h.update(key);
  h.update(std::string_view(reinterpret_cast<const char*>(prehash.data()), prehash.size()));
  const auto digest = h.finish();
  unsigned char k[32];
  crypto_core_ed25519_scalar_reduce(k, digest.data());

  // R must equal [S]B - [k]A, and as its canonical encoding. libsodium refuses a zero S or k (the
  // identity as a product); an honest signer meets either with probability 2^-252.
  unsigned char sb[32], ka[32], expected_r[32];
  if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0) return false;
  if (crypto_scalarmult_ed25519_noclamp(ka, k, bytes_of(key)) != 0) return false;
  if (crypto_core_ed25519_sub(expected_r, sb, ka) != 0) return false;
  return std::memcmp(expected_r, r, 32) == 0;
}

}  // namespace sk::crypto::ed25519ph
