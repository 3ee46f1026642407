#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "webdav/peers/tools.h"

namespace sk::webdav::test {
namespace {

using namespace std::chrono_literals;

class LoadTest : public PeerTest {
 protected:
  LoadFile add(const std::string& name, std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen());
    ids_[name] = put(name, bytes);
    return LoadFile{encode_path(kPersonalTitle) + "/" + name, crypto::sha256_hex(bytes)};
  }

  // Content downloads from the server, by node id.
  std::map<std::string, int> downloads() const {
    std::map<std::string, int> out;
    for (const auto& r : server_->requests("GET files/*/content")) {
      for (const auto& [name, id] : ids_)
        if (r.path.find("/files/" + id + "/") != std::string::npos) ++out[id];
    }
    return out;
  }

  std::map<std::string, std::string> ids_;
};

TEST_F(LoadTest, ManyClientsReadCorrectBytesWithOneDownloadPerFileAndFlatMemory) {
  // Digest: each client's first request goes without credentials, which must not count as a
  // failed login, or 64 of them at once would close login.
  const DavLogin digest = login(true);
  // All on the server before the drive first lists the folder (it keeps listings a while).
  std::vector<LoadFile> cached, uncached;
  for (unsigned i = 0; i < 4; ++i)
    cached.push_back(add("cached-" + std::to_string(i), 512 << 10, i));
  for (unsigned i = 0; i < 4; ++i)
    uncached.push_back(add("uncached-" + std::to_string(i), (3 << 20) + 12345 * i, 100 + i));
  for (const auto& file : cached) {
    const Fetched got = fetch(digest, file.path);
    ASSERT_EQ(got.status, 200) << got.error;
    ASSERT_EQ(got.sha256, file.sha256);
  }
  std::vector<LoadFile> all = cached;
  all.insert(all.end(), uncached.begin(), uncached.end());
  // The first stretch brings the uncached files in (64 readers waiting on each) and grows
  // threads, connections and allocator arenas to what the load needs; memory is then sampled,
  // and must stay where it is through the rest.
  const LoadOutcome first = run_load(digest, all, 64, 6s);
  const std::uint64_t before = resident_bytes();
  const LoadOutcome rest = run_load(digest, all, 64, 14s);
  const std::uint64_t after = resident_bytes();

  std::string failures;
  for (const auto* part : {&first, &rest})
    for (const auto& f : part->first_failures) failures += f + "\n";
  EXPECT_GT(rest.requests, 64u);
  EXPECT_EQ(first.failed + rest.failed, 0u) << failures;
  EXPECT_EQ(first.wrong_bodies + rest.wrong_bodies, 0u) << failures;

  // However many readers waited for a file, the server sent it once.
  const auto counted = downloads();
  for (const auto& [name, id] : ids_) {
    const auto it = counted.find(id);
    EXPECT_EQ(it == counted.end() ? 0 : it->second, 1) << name;
  }

  // Served bytes go through, they do not stay. What may grow is bounded by what the connections
  // hold at once (a download piece of 4 MiB each; on a busy machine the first stretch may not
  // have had them all in flight together) and the allocator's slack, whatever was served.
  const std::uint64_t served = rest.bytes;
  const std::uint64_t grown = after > before ? after - before : 0;
  constexpr std::uint64_t kHeldAtOnce = 64 * (std::uint64_t{4} << 20) + (std::uint64_t{64} << 20);
  EXPECT_LT(grown, kHeldAtOnce) << "grew " << grown << " bytes over " << served << " served";
  EXPECT_LT(grown, served / 8) << "grew " << grown << " bytes over " << served << " served";
}

}  // namespace
}  // namespace sk::webdav::test
