/*
 * Keeps each content in its own randomly named file and describes it by size, SHA-256 and CRC-32.
 * Bytes in memory go through put(), which writes and hashes them; a file already on disk is hashed
 * by digest_file() in one pass and then moved in by adopt(). Both return a shared blob whose
 * destructor deletes the file, so the content lasts as long as its last holder.
 */
#include "content_store.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "text.h"

namespace sk::fake {

Blob::~Blob() {
  std::error_code ec;
  // The error_code form does not throw on a failed removal, for instance when put() or adopt()
  // never made the file.
  std::filesystem::remove(path, ec);
}

namespace {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // Finalises the context, so an object gives one digest and takes no more data afterwards.
  std::string digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out, &len);
    return std::string(reinterpret_cast<const char*>(out), len);
  }
  std::string hex_digest() { return hex(digest()); }

 private:
  EVP_MD_CTX* ctx_;
};

std::string crc_text(std::uint32_t crc) {
  // Eight digits and the terminating NUL; leading zeros are kept, so 0x1a2b gives "00001a2b".
  char out[9];
  std::snprintf(out, sizeof out, "%08x", crc);
  return out;
}

}  // namespace

std::string sha256_bytes(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.digest();
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex_digest();
}

std::uint32_t crc32_of(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // zlib takes the length as uInt, so long input goes in pieces of at most 1 GiB: 2.5 GiB takes
    // three rounds.
    const auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + done), n);
    done += n;
  }
  return static_cast<std::uint32_t>(crc);
}

std::string crc32_hex(std::string_view bytes) {
  return crc_text(crc32_of(bytes));
}

bool digest_file(const std::filesystem::path& path, Digests& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  Sha256 sha;
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t size = 0;
  std::array<char, 1 << 16> buf;
  while (in) {
    in.read(buf.data(), buf.size());
    // The last read usually fails at end of file yet still delivers bytes, so the count decides. A
    // file of 70,000 bytes gives 65,536, then 4,464.
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    sha.update(buf.data(), n);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
    size += n;
  }
  // End of file sets only eof and fail; bad means a real read error, and `out` is then left
  // untouched.
  if (in.bad()) return false;
  out = Digests{sha.hex_digest(), crc_text(static_cast<std::uint32_t>(crc)), size};
  return true;
}

ContentStore::ContentStore(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
}

std::filesystem::path ContentStore::scratch_path(std::string_view prefix) {
  return dir_ / (std::string(prefix) + random_token(12));
}

BlobPtr ContentStore::put(std::string_view bytes) {
  auto blob = std::make_shared<Blob>();
  blob->path = scratch_path("v-");
  std::ofstream out(blob->path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing brings out write errors still hidden by the buffer. On the throw, the blob's
  // destructor removes the partial file.
  if (!out.flush()) throw std::runtime_error("cannot write " + blob->path.string());
  blob->size = bytes.size();
  blob->sha256 = sha256_hex(bytes);
  blob->crc32 = crc32_hex(bytes);
  return blob;
}

BlobPtr ContentStore::adopt(const std::filesystem::path& file, const Digests& digests) {
  auto blob = std::make_shared<Blob>();
  blob->path = scratch_path("v-");
  // A rename does not copy, so the file must be on the store's file system, as scratch_path()
  // names are. If it throws, the source file stays.
  std::filesystem::rename(file, blob->path);
  blob->size = digests.size;
  blob->sha256 = digests.sha256;
  blob->crc32 = digests.crc32;
  return blob;
}

}  // namespace sk::fake
