// "update_check" and "update_download" through the control socket, against a catalogue on the
// fake server.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "diagnostics/update.h"
#include "service/ipc.h"
#include "service/support/raw_peer.h"
#include "service/support/service_fixture.h"
#include "skfake/update_signer.h"

namespace sk::service::test {
namespace {

using Json = nlohmann::json;

// An Ed25519 seed is 32 bytes. It is fixed so that the signatures made here and the public key
// from test_key() belong to one pair.
const std::string kSeed(32, '\x21');

// Text of a ".sig" file: the Ed25519ph signature of the content in base64. The context string is
// part of what is signed, so a signature made under another context would not verify even with the
// right key.
std::string signature_text(std::string_view content, const std::string& seed = kSeed) {
  return base64::encode(fake::ed25519ph_sign(seed, update::kSignatureContext, content));
}

// The public half of kSeed in base64. Given to serve() as `update_key`, it makes packages signed
// by signature_text() acceptable.
std::string test_key() {
  return base64::encode(fake::ed25519_public_key(kSeed));
}

class UpdateCommandsTest : public ServiceTest {
 protected:
  // The base teardown comes first, then a bounded wait for the serving task, so a task that does
  // not end fails the test instead of hanging it. The task was handed served_, which is destroyed
  // before the base's members. The valid() check covers a test whose start failed, since waiting
  // on an empty future is undefined.
  void TearDown() override {
    ServiceTest::TearDown();
    if (serving_.valid()) {
      ASSERT_EQ(serving_.wait_for(sk::test::kHangLimit), std::future_status::ready);
    }
  }

  // The service trusts the fake server's CA as a system root, and serves its control socket; with
  // `update_key` it verifies packages with that key in place of the publisher's.
  void serve(std::optional<std::filesystem::path> roots,
             std::optional<std::string> update_key = std::nullopt) {
    auto env = environment();
    env.system_roots = std::move(roots);
    env.update_key = std::move(update_key);
    ASSERT_TRUE(start(env));
    serving_ = runtime_.start(client::test::Runtime::keep(ipc::serve(service_), served_));
    // The serving task runs in the background, so the socket may not accept yet; connections are
    // tried until one succeeds.
    ASSERT_TRUE(eventually([&] { return RawPeer(ipc::control_socket(dirs_.root)).connected(); }));
  }
  // Without an update key the service keeps the publisher's, so packages from publish() can be
  // listed but not accepted for download.
  void serve() { serve(server_->ca_path()); }

  // Opens a new connection for each command. A failed connect comes back as the same kind of
  // result as a refused command.
  Result<Json> send(std::string cmd, Json params = Json::object()) {
    auto connection = run(ipc::connect(ipc::control_socket(dirs_.root)));
    if (!connection) return unexpected(std::move(connection.error()));
    return run(ipc::call(*connection, ipc::Request{std::move(cmd), std::move(params)}));
  }

  // For commands expected to succeed. A failure is recorded and gives a null Json, so the caller's
  // comparison fails too instead of reading an empty result.
  Json ok(std::string cmd, Json params) {
    auto answer = send(cmd, std::move(params));
    EXPECT_TRUE(answer) << cmd << ": " << answer.error().human();
    return answer ? *answer : Json();
  }

  // Stores the package and its matching signature. Putting the package again on its own afterwards
  // leaves the old signature in place, which is how a tampered package is made.
  void publish(const std::string& name, const std::string& content) {
    server_->put_update_file(name, content);
    server_->put_update_file(name + ".sig", signature_text(content));
  }

  std::filesystem::path updates() const { return dirs_.root / "updates"; }

  // Sorted, because directory order is unspecified. The error code keeps a missing folder from
  // throwing, so an absent folder and an empty one both give an empty list.
  std::vector<std::string> updates_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(updates(), ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::future<void> serving_;
  std::optional<Result<Ok>> served_;
};

TEST_F(UpdateCommandsTest, SourceOfTheCatalogue) {
  settings::Settings settings = settings::Settings::defaults();
  settings.update_url = "https://mirror.example.org/skerry";
  write_settings(settings);
  serve();
  struct Case {
    Json params;
    std::string url;  // the catalogue asked, or the refusal
  };
  const std::vector<Case> cases = {
      {Json::object(), "https://mirror.example.org/skerry/"},
      {{{"url", 5}}, "https://mirror.example.org/skerry/"},
      {{{"url", ""}}, std::string(update::kDefaultCatalogue)},
      {{{"url", " https://other.example.org/u "}}, "https://other.example.org/u/"},
      {{{"url", "http://127.0.0.1:8443/u"}}, "http://127.0.0.1:8443/u/"},
      {{{"url", "http://files.local/u/"}},
       "адрес сервера недопустим: без TLS допускается только 127.0.0.1, а не files.local"},
      {{{"url", "ftp://example.org/u/"}}, "адрес сервера недопустим: схема ftp не поддерживается"},
  };
  for (const auto& c : cases) {
    auto source = run(service_->update_source(ipc::Request{"update_check", c.params}));
    EXPECT_EQ(source ? source->base.text() : source.error().human(), c.url) << c.params.dump();
    if (source) {
      EXPECT_EQ(source->package, update::Package::macos);
    }
  }
}

TEST_F(UpdateCommandsTest, CheckRepliesAndRefusals) {
  serve();
  const Json catalogue = {{"url", server_->update_url()}};
  publish("Skerry-0.1.95.dmg", "same");
  EXPECT_EQ(ok("update_check", catalogue), (Json{{"available", false}, {"current", "0.1.95"}}));

  publish("Skerry-0.1.96.dmg", "newer");
  // Versions compare by number: as text "0.1.100" would sort before "0.1.96", and the wrong
  // package would be offered.
  publish("Skerry-0.1.100.dmg", "newest");
  EXPECT_EQ(ok("update_check", catalogue),
            (Json{{"available", true},
                  {"current", "0.1.95"},
                  {"version", "0.1.100"},
                  {"file", "Skerry-0.1.100.dmg"},
                  {"url", server_->update_url() + "Skerry-0.1.100.dmg"}}));
  // The catalogue's user agent names the core.
  const auto asked = server_->requests("GET /updates/");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().header("User-Agent"), "Skerry/0.1.95");

  // A request's address is for that call only.
  auto refused = send("update_check", {{"url", "http://[::1"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().human().starts_with("адрес обновлений: ")) << refused.error().human();
  // The refused address must not have reached the saved settings.
  EXPECT_FALSE(read_file(dirs_.root / "settings.json").find("::1") != std::string::npos);

  server_->script("GET /updates/", {fake::Step::error(404, "not_found")});
  refused = send("update_check", catalogue);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().human(), "каталог обновлений ответил 404 Not Found");
}

TEST_F(UpdateCommandsTest, OrganisationCertificatesDoNotVouchForTheCatalogue) {
  // The fake server's CA only as an organisation certificate: the catalogue is not trusted.
  settings::Settings settings = settings::Settings::defaults();
  settings.ca_pem.push_back(read_file(server_->ca_path()));
  write_settings(settings);
  serve(std::nullopt);
  publish("Skerry-0.1.96.dmg", "newer");
  EXPECT_FALSE(send("update_check", {{"url", server_->update_url()}}));
  // The refusal comes while the connection is being secured, so no HTTP request reaches the
  // server.
  EXPECT_TRUE(server_->requests("GET /updates/").empty());
}

TEST_F(UpdateCommandsTest, DownloadVerifiesKeepsAndJournals) {
  serve(server_->ca_path(), test_key());
  const Json catalogue = {{"url", server_->update_url()}};
  // Nothing newer: the folder stays as it was.
  std::filesystem::create_directories(updates());
  write_file(updates() / "Skerry-0.1.90.dmg", "older");
  write_file(updates() / "Skerry-0.1.90.dmg.sig", "older sig");
  publish("Skerry-0.1.95.dmg", "same");
  auto answer = send("update_download", catalogue);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().human(), "Новой версии нет");
  EXPECT_EQ(updates_entries(),
            (std::vector<std::string>{"Skerry-0.1.90.dmg", "Skerry-0.1.90.dmg.sig"}));

  // 3 MiB and 5 bytes, so a download taken in power-of-two blocks ends with a partial one.
  const std::string package(3 * 1024 * 1024 + 5, 'k');
  publish("Skerry-0.1.96.dmg", package);
  answer = send("update_download", catalogue);
  ASSERT_TRUE(answer) << answer.error().human();
  const auto path = updates() / "Skerry-0.1.96.dmg";
  EXPECT_EQ(*answer,
            (Json{{"path", path.string()}, {"version", "0.1.96"}, {"file", "Skerry-0.1.96.dmg"}}));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(read_file(path) == package);
  // A successful download replaces the older package and its signature, and leaves no ".sig" of
  // its own.
  EXPECT_EQ(updates_entries(), std::vector<std::string>{"Skerry-0.1.96.dmg"});
  const Json journal = run(service_->activity(1));
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["kind"], "update");
  EXPECT_EQ(journal[0]["text"], "Скачано обновление 0.1.96");

  // A package that differs from what was signed is refused and leaves nothing.
  publish("Skerry-0.1.97.dmg", "signed bytes");
  // Both contents are 12 bytes long, so a length check cannot tell them apart; only the signature
  // can.
  server_->put_update_file("Skerry-0.1.97.dmg", "other bytes!");
  answer = send("update_download", catalogue);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().human(), "подпись обновления не сходится: пакет не от производителя");
  // The 0.1.96 package downloaded before is gone as well.
  EXPECT_EQ(updates_entries(), std::vector<std::string>{});
}

// The service as sk-core builds it verifies with the publisher's key, whatever key a local client
// names in its request: the test's packages, signed by another key, are refused.
TEST_F(UpdateCommandsTest, ARequestCannotNameTheKey) {
  serve();
  publish("Skerry-0.1.98.dmg", "signed by the test's key");
  // The first request shows the refusal without a key; the second names the very key that signed
  // the package and must fare no better.
  for (const Json& params : {Json{{"url", server_->update_url()}},
                             Json{{"url", server_->update_url()}, {"public_key", test_key()}}}) {
    SCOPED_TRACE(params.dump());
    const auto answer = send("update_download", params);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().human(), "подпись обновления не сходится: пакет не от производителя");
    EXPECT_EQ(updates_entries(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace sk::service::test
