#pragma once

// A running io context, a blocking pool and the fake server over TLS, with a trust file that
// stands in for the system roots. Coroutines under test run to completion with run().

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "skfake/fake_server.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"
#include "transport/transport.h"

namespace sk::transport::test {

// Runs the io context on its own thread until destroyed.
class Runtime {
 public:
  Runtime();
  ~Runtime();
  Executors executors() { return {io.get_executor(), pool.get_executor()}; }

  template <class T>
  T run(Task<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }

  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};

 private:
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// A clock the test moves by hand.
class ManualClock {
 public:
  Clock clock() {
    return [this] { return start_ + std::chrono::seconds(offset_.load()); };
  }
  void advance(std::chrono::seconds by) { offset_ += by.count(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
};

// An answer read whole.
struct Fetched {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
};

using sk::test::eventually;

// A self-signed certificate unrelated to the fake server: trust that does not cover it.
inline constexpr std::string_view unrelated_ca_pem = sk::test::kCertificatePem;

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Config that trusts the system file given (by default one with the fake server's CA).
  TransportConfig config() const;
  std::shared_ptr<Transport> make(TransportConfig config, Clock clock = {});
  std::string api(const std::string& path) const { return server_->api_url() + path; }
  HttpRequest get(const std::string& path) const;
  Result<Fetched> fetch(const std::shared_ptr<Transport>& transport, HttpRequest request);
  void trust_fake_ca() const;  // appends the fake CA to the trust file
  void write_trust(const std::string& pem) const;
  std::string read_file(const std::filesystem::path& path) const;

  Runtime runtime_;
  std::unique_ptr<fake::FakeServer> server_;
  std::string token_;
  sk::test::TempDir dir_{"sk-transport"};
  std::filesystem::path trust_;  // the stand-in system roots
};

}  // namespace sk::transport::test
