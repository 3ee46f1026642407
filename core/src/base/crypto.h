#pragma once

// Digests, the authenticated cipher and randomness the transfers and the content cache use
// (OpenSSL and zlib underneath). Digests travel as lower-case hex.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sk::crypto {

// Two lower-case hex digits per byte, no separators.
std::string hex(std::string_view bytes);

// SHA-256 over data fed in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The 32-byte digest; the object is spent afterwards.
  std::array<unsigned char, 32> finish();
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-512 over data fed in pieces: the digest the update signatures are made over.
class Sha512 {
 public:
  Sha512();
  ~Sha512();
  Sha512(Sha512&&) noexcept;
  Sha512& operator=(Sha512&&) noexcept;

  void update(std::string_view bytes);
  // The 64-byte digest; the object is spent afterwards.
  std::array<unsigned char, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::array<unsigned char, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// CRC-32/ISO-HDLC as zlib computes it; `crc` continues an earlier value.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);
// Exactly eight lower-case hex digits.
std::string crc32_hex(std::uint32_t crc);

// From the operating system's generator; without randomness nothing safe can go on, so a failure
// ends the process.
std::string random_bytes(std::size_t n);
// A random version 4 UUID in its hyphenated lower-case form.
std::string uuid_v4();

// AES-256-GCM with 12-byte nonces and 16-byte tags appended to the ciphertext. One object serves
// any number of threads at once.
class AesGcm {
 public:
  static constexpr std::size_t key_size = 32;
  static constexpr std::size_t nonce_size = 12;
  static constexpr std::size_t tag_size = 16;

  // None when the key is not 32 bytes.
  static std::optional<AesGcm> create(std::string_view key);

  // Ciphertext followed by the tag, or none when the library fails.
  std::optional<std::string> seal(std::string_view nonce, std::string_view aad,
                                  std::string_view plaintext) const;
  // Into `out` (plaintext.size() + tag_size bytes); false when the library fails.
  bool seal_into(std::string_view nonce, std::string_view aad, std::string_view plaintext,
                 std::span<char> out) const;
  // The plaintext, or none when the tag does not authenticate (altered data, wrong key, nonce or
  // associated data) or the input is shorter than a tag.
  std::optional<std::string> open(std::string_view nonce, std::string_view aad,
                                  std::string_view sealed) const;
  // Into `out` (sealed.size() - tag_size bytes); false as above, and then `out` holds no usable
  // bytes.
  bool open_into(std::string_view nonce, std::string_view aad, std::string_view sealed,
                 std::span<char> out) const;

 private:
  explicit AesGcm(std::string_view key);
  std::array<unsigned char, key_size> key_{};
};

}  // namespace sk::crypto
