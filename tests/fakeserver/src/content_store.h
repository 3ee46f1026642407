#pragma once

// File contents live in files on disk, one per version, so that large bodies
// are streamed and never held twice in memory. A blob removes its file when
// its last holder (a version, a response in flight) lets go of it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace sk::fake {

struct Blob {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
  std::string crc32;   // eight lower-case hex digits

  Blob() = default;
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;
  ~Blob();
};

using BlobPtr = std::shared_ptr<const Blob>;

struct Digests {
  std::string sha256;
  std::string crc32;
  std::uint64_t size = 0;
};

std::string sha256_bytes(std::string_view bytes);  // the raw 32 bytes
std::string sha256_hex(std::string_view bytes);
std::string crc32_hex(std::string_view bytes);
std::uint32_t crc32_of(std::string_view bytes);
// Reads the file once; false when it cannot be read.
bool digest_file(const std::filesystem::path& path, Digests& out);

class ContentStore {
 public:
  explicit ContentStore(std::filesystem::path dir);
  BlobPtr put(std::string_view bytes);
  // Takes over a finished file (moved into the store) whose digests are known.
  BlobPtr adopt(const std::filesystem::path& file, const Digests& digests);
  std::filesystem::path scratch_path(std::string_view prefix);  // a fresh name for a temp file
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace sk::fake
