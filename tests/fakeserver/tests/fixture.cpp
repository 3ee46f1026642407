/*
 * Gives each test its own running server with one user, builds curl arguments for requests to it,
 * and computes expected checksums and test data. SetUp starts the server first, then adds the
 * user, since the token and the root id both come from the server. call_args reads the token and
 * the server's addresses, so it can be used only after SetUp.
 */
#include "fixture.h"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

namespace sk::fake::test {

void FakeServerTest::SetUp() {
  server_ = FakeServer::start();
  UserSpec alice;
  alice.login = "alice";
  alice.password = "secret";
  alice.display_name = "Alice Example";
  server_->add_user(alice);
  token_ = server_->issue_tokens("alice").access_token;
  root_ = server_->root_of(server_->personal_storage("alice"));
}

std::vector<std::string> FakeServerTest::call_args(const std::string& method,
                                                   const std::string& path,
                                                   const std::optional<nlohmann::json>& body,
                                                   std::vector<std::string> extra) const {
  std::vector<std::string> args = {"--cacert", server_->ca_path().string(),      "-X", method,
                                   "-H",       "Authorization: Bearer " + token_};
  args.insert(args.end(), extra.begin(), extra.end());
  // Without a body no content type is sent. A caller passing its own --data-binary in extra must
  // leave body empty, because curl joins several data options into one body with an ampersand.
  if (body) {
    args.insert(args.end(),
                {"-H", "Content-Type: application/json", "--data-binary", body->dump()});
  }
  args.push_back(server_->api_url() + path);
  return args;
}

std::string FakeServerTest::write_temp(const std::string& name, const std::string& bytes) const {
  const std::string path = (temp_ / name).string();
  // The temporary stream closes at the end of this statement, so the file is complete before curl
  // reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

// Works from the low bit up, with the register inverted at the start and the end. Empty input
// gives 0.
std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

std::string sha256_of(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// The generator's output is fixed by the C++ standard, so a seed gives the same bytes on every
// platform.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

}  // namespace sk::fake::test
