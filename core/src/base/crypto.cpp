/*
 * Wraps OpenSSL's digests, AES-256-GCM and random generator, and zlib's CRC. The incremental
 * hashers own a digest context from construction on, take input through update and give the result
 * at finish; the one-shot functions run the same steps on a local object. AesGcm keeps just the
 * key and builds a cipher context per call, so concurrent calls share no changing state. It
 * reports wrong sizes and cipher failures as false or none, whereas failing to set up a digest or
 * to get random bytes aborts the process.
 */
#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace sk::crypto {

namespace {

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Frees the context on every early return of seal_into and open_into. Copying is deleted because
// two owners would free one context twice. ctx is null after a failed allocation, so both methods
// test it before use.
struct CipherCtx {
  CipherCtx() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  EVP_CIPHER_CTX* ctx;
};

// OpenSSL takes these lengths as int; the cast of a larger size would yield a wrong or negative
// number.
bool fits_int(std::size_t n) {
  return n <= static_cast<std::size_t>(std::numeric_limits<int>::max());
}

}  // namespace

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 0xF];
  }
  return out;
}

namespace {

// The digest is started in the constructor, so an existing State is ready for update. Hashers move
// by handing over the unique_ptr, which leaves the source with a null state_: such an object may
// only be destroyed or assigned to.
struct DigestCtx {
  explicit DigestCtx(const EVP_MD* md) : ctx(EVP_MD_CTX_new()) {
    if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) std::abort();
  }
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
  DigestCtx(const DigestCtx&) = delete;
  DigestCtx& operator=(const DigestCtx&) = delete;
  EVP_MD_CTX* ctx;
};

}  // namespace

// Defined here so that the header needs no OpenSSL types. The destructor and moves below are
// defaulted after this point because deleting a State needs its complete type.
struct Sha256::State : DigestCtx {
  State() : DigestCtx(EVP_sha256()) {}
};

struct Sha512::State : DigestCtx {
  State() : DigestCtx(EVP_sha512()) {}
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::array<unsigned char, 32> Sha256::finish() {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  // SHA-256 fills exactly the 32 bytes of out, so len goes unread.
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  return out;
}

std::string Sha256::finish_hex() {
  const auto d = finish();
  return hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Sha512::Sha512() : state_(std::make_unique<State>()) {}
Sha512::~Sha512() = default;
Sha512::Sha512(Sha512&&) noexcept = default;
Sha512& Sha512::operator=(Sha512&&) noexcept = default;

void Sha512::update(std::string_view bytes) {
  EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::array<unsigned char, 64> Sha512::finish() {
  std::array<unsigned char, 64> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  return out;
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
  uLong value = crc;
  // zlib takes the length as uInt, so longer input goes in several pieces, each continuing the
  // value of the last. Empty input skips the loop and returns crc as given; zlib itself would
  // answer a null pointer with its initial value.
  while (!bytes.empty()) {
    const auto n = std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max());
    value = ::crc32(value, bytes_of(bytes), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(value);
}

std::string crc32_hex(std::uint32_t crc) {
  // Most significant byte first, with leading zeros kept: 0x2A becomes "0000002a".
  const unsigned char be[4] = {
      static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
      static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
  return hex(std::string_view(reinterpret_cast<const char*>(be), 4));
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // Zero bytes need no generator call. A size beyond int cannot be passed to RAND_bytes and ends
  // the process like a failed call.
  if (n > 0 && (!fits_int(n) ||
                RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1))
    std::abort();
  return out;
}

std::string uuid_v4() {
  std::string b = random_bytes(16);
  // Only the high bits are replaced: 0xF3 becomes 0x43 here, and 0xB3 in the variant byte below.
  // The remaining 122 bits stay random.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string h = hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::optional<AesGcm> AesGcm::create(std::string_view key) {
  if (key.size() != key_size) return std::nullopt;
  return AesGcm(key);
}

AesGcm::AesGcm(std::string_view key) {
  // Copies key_size bytes unconditionally; create, the only caller, has checked the length.
  std::memcpy(key_.data(), key.data(), key_size);
}

// The caller must never reuse a nonce under the same key, since GCM then loses its protection;
// only the nonce's length is checked here.
bool AesGcm::seal_into(std::string_view nonce, std::string_view aad, std::string_view plaintext,
                       std::span<char> out) const {
  if (nonce.size() != nonce_size || out.size() != plaintext.size() + tag_size ||
      !fits_int(plaintext.size()) || !fits_int(aad.size()))
    return false;
  CipherCtx c;
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // GCM's default IV length in OpenSSL is 12 bytes, equal to nonce_size, so no call to set it is
  // needed.
  if (!c.ctx ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key_.data(), bytes_of(nonce)) != 1)
    return false;
  // A null output pointer tells OpenSSL that the input is associated data: authenticated, not
  // encrypted. It has to precede the plaintext.
  if (!aad.empty() &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) != 1)
    return false;
  if (!plaintext.empty() && EVP_EncryptUpdate(c.ctx, dst, &len, bytes_of(plaintext),
                                              static_cast<int>(plaintext.size())) != 1)
    return false;
  // GCM adds no padding, so this writes no bytes, but the tag can be fetched only after it. A
  // 5-byte plaintext gives 5 bytes of ciphertext and the tag at offset 5, 21 in all.
  if (EVP_EncryptFinal_ex(c.ctx, dst + plaintext.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                             dst + plaintext.size()) == 1;
}

std::optional<std::string> AesGcm::seal(std::string_view nonce, std::string_view aad,
                                        std::string_view plaintext) const {
  std::string out(plaintext.size() + tag_size, '\0');
  if (!seal_into(nonce, aad, plaintext, out)) return std::nullopt;
  return out;
}

std::optional<std::string> AesGcm::open(std::string_view nonce, std::string_view aad,
                                        std::string_view sealed) const {
  if (sealed.size() < tag_size) return std::nullopt;
  std::string out(sealed.size() - tag_size, '\0');
  if (!open_into(nonce, aad, sealed, out)) return std::nullopt;
  return out;
}

bool AesGcm::open_into(std::string_view nonce, std::string_view aad, std::string_view sealed,
                       std::span<char> out) const {
  if (nonce.size() != nonce_size || sealed.size() < tag_size ||
      out.size() != sealed.size() - tag_size || !fits_int(sealed.size()) || !fits_int(aad.size()))
    return false;
  const std::size_t n = out.size();
  CipherCtx c;
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (!c.ctx ||
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key_.data(), bytes_of(nonce)) != 1)
    return false;
  if (!aad.empty() &&
      EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) != 1)
    return false;
  // Plaintext lands in out before the tag has been checked, so callers must ignore out unless the
  // result is true; open drops its buffer on false.
  if (n > 0 && EVP_DecryptUpdate(c.ctx, dst, &len, bytes_of(sealed), static_cast<int>(n)) != 1)
    return false;
  std::array<unsigned char, tag_size> tag{};
  std::memcpy(tag.data(), sealed.data() + n, tag_size);
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag.data()) != 1)
    return false;
  // The tag comparison happens in this call, against the value set just above.
  return EVP_DecryptFinal_ex(c.ctx, dst + n, &len) == 1;
}

}  // namespace sk::crypto
