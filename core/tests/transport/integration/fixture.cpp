/*
 * Prepares the setting for each transport test: an io context on its own thread, the fake server
 * with one user and a token, and a PEM file that stands for the system roots. SetUp must run
 * before config(), make() and get(), which read what it stores. fetch() then sends a request
 * through a transport and blocks the test thread until the whole answer is read. Tests rewrite the
 * trust file to steer what a newly built client accepts.
 */
#include "fixture.h"

#include <fstream>
#include <iterator>

namespace sk::transport::test {

Runtime::Runtime() : work_(io.get_executor()), thread_([this] { io.run(); }) {}

Runtime::~Runtime() {
  // Dropping the work guard lets io.run() return once no work is left; joining first would wait
  // forever.
  work_.reset();
  thread_.join();
  pool.join();
}

void TransportTest::SetUp() {
  server_ = fake::FakeServer::start();
  fake::UserSpec alice;
  alice.login = "alice";
  alice.password = "secret";
  server_->add_user(alice);
  token_ = server_->issue_tokens("alice").access_token;
  trust_ = dir_ / "roots.pem";
  write_trust(read_file(server_->ca_path()));
}

void TransportTest::TearDown() {
  server_->stop();
}

TransportConfig TransportTest::config() const {
  TransportConfig c;
  c.proxy = ProxyNone{};
  c.system_roots = trust_;
  return c;
}

std::shared_ptr<Transport> TransportTest::make(TransportConfig config, Clock clock) {
  auto made = make_tls_transport(std::move(config), runtime_.executors(), std::move(clock));
  EXPECT_TRUE(made) << made.error().display();
  return made ? *made : nullptr;
}

HttpRequest TransportTest::get(const std::string& path) const {
  HttpRequest r;
  r.url = api(path);
  r.headers.push_back({"Authorization", "Bearer " + token_, true});
  return r;
}

Result<Fetched> TransportTest::fetch(const std::shared_ptr<Transport>& transport,
                                     HttpRequest request) {
  // run() blocks until the coroutine ends, so the closure and what it captures by reference
  // outlive every suspension.
  return runtime_.run([&]() -> Task<Result<Fetched>> {
    auto answer = co_await transport->execute(std::move(request));
    if (!answer) co_return unexpected(answer.error());
    auto body = co_await answer->read_all();
    if (!body) co_return unexpected(body.error());
    co_return Fetched{answer->status, answer->headers, std::move(*body)};
  }());
}

void TransportTest::trust_fake_ca() const {
  write_trust(read_file(trust_) + read_file(server_->ca_path()));
}

void TransportTest::write_trust(const std::string& pem) const {
  std::ofstream(trust_, std::ios::binary | std::ios::trunc) << pem;
}

std::string TransportTest::read_file(const std::filesystem::path& path) const {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace sk::transport::test
