// "external_download" of large files with sk-core as a process of its own, over its control socket,
// against the fake server over TLS: two downloads to one destination at once, and a kill -9 in the
// middle of one. The destination only ever holds one whole file.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "instance/instance.h"
#include "instance/settings.h"
#include "service/ipc.h"
#include "service/support/raw_peer.h"
#include "skfake/fake_server.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using sk::service::test::RawPeer;
using sk::test::eventually;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kFileMiB = 256;

// `mib` MiB of random bytes, each MiB stamped with its index and `mark`; its SHA-256.
std::string make_file(const fs::path& path, std::uint64_t mib, char mark) {
  std::string block = sk::crypto::random_bytes(kMiB);
  std::ofstream out(path, std::ios::binary);
  sk::crypto::Sha256 sha;
  for (std::uint64_t i = 0; i < mib; ++i) {
    std::memcpy(block.data(), &i, sizeof i);
    block[sizeof i] = mark;
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    sha.update(block);
  }
  return sha.finish_hex();
}

std::string sha_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  sk::crypto::Sha256 sha;
  std::string block(kMiB, '\0');
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    sha.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
  }
  return sha.finish_hex();
}

class ExternalDownloadProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NO_COLOR", "1", 1);
    auto dirs = sk::instance::InstanceDirs::create("default");
    ASSERT_TRUE(dirs) << dirs.error().human();
    dirs_ = *dirs;
    server_ = sk::fake::FakeServer::start();
    sk::fake::UserSpec alice;
    alice.login = "alice";
    alice.password = "alice-pass";
    server_->add_user(alice);
    conn_ = server_->add_external("Файловый сервер");

    auto settings = sk::settings::Settings::defaults();
    settings.ca_pem.push_back(sk::test::read_file(server_->ca_path()));
    ASSERT_TRUE(dirs_.ensure());
    ASSERT_TRUE(settings.save(dirs_));
    out_ = home_.path() / "out";
    fs::create_directories(out_);

    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      const auto err = home_.path() / "serve.err";
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(e, 2);
      ::execl(SK_CORE_BIN, SK_CORE_BIN, "serve", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(eventually([&] { return RawPeer(socket()).connected(); }));
    ASSERT_EQ(call({{"cmd", "add_storage"}, {"server", server_->url()}})["ok"], true);
    const Json signed_in =
        call({{"cmd", "login_password"}, {"login", "alice"}, {"password", "alice-pass"}});
    ASSERT_EQ(signed_in["ok"], true) << signed_in;
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (server_) server_->stop();
  }

  fs::path socket() const { return sk::service::ipc::control_socket(dirs_.root); }

  Json call(const Json& line) {
    RawPeer peer(socket());
    EXPECT_TRUE(peer.send(line.dump() + "\n"));
    // A 256 MiB download takes longer than the peer's own wait for a line.
    std::optional<std::string> reply;
    EXPECT_TRUE(eventually([&] { return (reply = peer.line()).has_value(); }));
    return reply ? Json::parse(*reply) : Json();
  }

  Json download(const fs::path& dest, const std::string& path) {
    return call(
        {{"cmd", "external_download"}, {"dest", dest.string()}, {"conn", conn_}, {"path", path}});
  }

  // A 256 MiB file of the connection; its SHA-256.
  std::string put_big(const std::string& path, char mark) {
    const fs::path source = home_.path() / ("source-" + std::string(1, mark));
    const std::string sha = make_file(source, kFileMiB, mark);
    server_->put_external_file_from(conn_, path, source);
    return sha;
  }

  std::vector<std::string> names_in(const fs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  sk::test::TempHome home_{"sk-ext-home"};
  sk::instance::InstanceDirs dirs_;
  std::unique_ptr<sk::fake::FakeServer> server_;
  std::string conn_;
  fs::path out_;
  pid_t pid_ = -1;
};

TEST_F(ExternalDownloadProcessTest, TwoDownloadsToOneDestinationNeverMix) {
  const std::string sha_a = put_big("/a.bin", 'a');
  const std::string sha_b = put_big("/b.bin", 'b');
  const fs::path dest = out_ / "big.bin";
  auto first = std::async(std::launch::async, [&] { return download(dest, "/a.bin"); });
  auto second = std::async(std::launch::async, [&] { return download(dest, "/b.bin"); });
  const Json a = first.get();
  const Json b = second.get();
  // Each ends whole or with a clear error; the destination holds one whole file, never a mix.
  for (const Json& reply : {a, b}) {
    if (reply["ok"] == true)
      EXPECT_EQ(reply["result"]["bytes"], kFileMiB * kMiB) << reply;
    else
      EXPECT_FALSE(reply["error"].get<std::string>().empty()) << reply;
  }
  EXPECT_TRUE(a["ok"] == true || b["ok"] == true) << a << b;
  const std::string placed = sha_of(dest);
  EXPECT_TRUE(placed == sha_a || placed == sha_b);
  EXPECT_EQ(names_in(out_), std::vector<std::string>{"big.bin"});
  EXPECT_EQ(server_->requests("GET external/*/content").size(), 2u);
}

TEST_F(ExternalDownloadProcessTest, KillDuringTheDownloadLeavesTheOldFile) {
  put_big("/a.bin", 'a');
  const fs::path dest = out_ / "big.bin";
  sk::test::write_file(dest, "the old file");
  // The answer stops half-way and holds the connection open, so the core is surely mid-body.
  const std::uint64_t half = kFileMiB / 2 * kMiB;
  server_->script("GET external/*/content", {sk::fake::Step::stalled_after(half)});
  RawPeer peer(socket());
  ASSERT_TRUE(peer.send(Json({{"cmd", "external_download"},
                              {"dest", dest.string()},
                              {"conn", conn_},
                              {"path", "/a.bin"}})
                            .dump() +
                        "\n"));
  // Written nearly up to where the body stops (less what waits in the write buffer), beside the
  // destination.
  const auto written = [&] {
    for (const auto& e : fs::directory_iterator(out_))
      if (e.path() != dest && e.file_size() + 2 * kMiB >= half) return true;
    return false;
  };
  ASSERT_TRUE(eventually(written));
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  EXPECT_EQ(sk::test::read_file(dest), "the old file");
}

}  // namespace
