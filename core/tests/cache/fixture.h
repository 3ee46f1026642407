/*
 * Lets a synchronous test body drive the coroutine-based cache: run blocks until a task has
 * finished, and open builds a cache over the test's folder and turns a failure into a reported
 * null pointer. The clock handed to a cache reads the fixture's own atomic, so assigning now_ also
 * moves the time for caches already open.
 */
#pragma once

// A fresh cache folder per test, a clock the test moves by hand, and a runtime whose blocking pool
// the cache works on.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "cache/content_cache.h"
#include "support/runtime.h"

namespace sk::cache::test {

class CacheFixture : public ::testing::Test {
 protected:
  static constexpr std::int64_t kStart = 1'700'000'000;

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("sk-cache-" + crypto::uuid_v4());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overload reports a failed removal instead of throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The closure keeps a raw this, so a cache holding it must not outlive the fixture.
  Clock clock() {
    return [this] { return now_.load(); };
  }
  static crypto::AesGcm cipher_of(char fill) {
    return *crypto::AesGcm::create(std::string(32, fill));
  }

  template <class T>
  T run(Task<T> task) {
    return rt_.run(std::move(task));
  }
  void run(Task<void> task) { rt_.start(std::move(task)).get(); }

  std::shared_ptr<ContentCache> open(std::optional<crypto::AesGcm> cipher, std::uint64_t limit,
                                     bool grace = false, std::int64_t until = 0,
                                     sqlite::Options index = {}) {
    auto cache = run(ContentCache::finish_open(dir_, rt_.pool.get_executor(), std::move(cipher),
                                               grace, until, limit, clock(), std::move(index)));
    EXPECT_TRUE(cache) << cache.error().display();
    return cache ? *cache : nullptr;
  }

  client::test::Runtime rt_;
  std::filesystem::path dir_;
  std::atomic<std::int64_t> now_{kStart};
};

}  // namespace sk::cache::test
