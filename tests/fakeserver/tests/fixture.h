#pragma once

// A fake server with one signed-in user, and curl calls against its API.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "curl.h"
#include "skfake/fake_server.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace sk::fake::test {

class FakeServerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // curl arguments for one API call with alice's token; path is under the API root.
  std::vector<std::string> call_args(const std::string& method, const std::string& path,
                                     const std::optional<nlohmann::json>& body = std::nullopt,
                                     std::vector<std::string> extra = {}) const;
  Answer call(const std::string& method, const std::string& path,
              const std::optional<nlohmann::json>& body = std::nullopt,
              std::vector<std::string> extra = {}) const {
    return fetch(call_args(method, path, body, std::move(extra)));
  }
  // A file in the test's own folder.
  std::string write_temp(const std::string& name, const std::string& bytes) const;

  sk::test::TempDir temp_{"skfake-test"};
  std::unique_ptr<FakeServer> server_;
  std::string token_;
  std::string root_;  // alice's personal root folder
};

using sk::test::eventually;

std::uint32_t crc32_of(std::string_view bytes);  // bitwise, independent of zlib
std::string sha256_of(std::string_view bytes);
std::string random_bytes(std::size_t n, unsigned seed);

}  // namespace sk::fake::test
