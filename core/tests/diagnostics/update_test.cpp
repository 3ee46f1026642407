#include "diagnostics/update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "skfake/fake_server.h"
#include "skfake/update_signer.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
#include "transport/transport.h"

namespace sk::update {
namespace {

using Key = std::vector<std::uint64_t>;

TEST(UpdateCatalogue, PackageNamesAndVersions) {
  struct Case {
    Package kind;
    std::string name;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {Package::macos, "Skerry-0.1.96.dmg", "0.1.96"},
      {Package::macos, "Skerry-10.dmg", "10"},
      {Package::windows, "Skerry-1.2.3-windows-x64.zip", "1.2.3"},
      {Package::android, "Skerry-1.2.3.apk", "1.2.3"},
      {Package::macos, "Skerry-1.2.3.apk", std::nullopt},
      {Package::macos, "Skerry-.dmg", std::nullopt},
      {Package::macos, "Skerry-.1.2.dmg", std::nullopt},
      {Package::macos, "Skerry-1.2..dmg", std::nullopt},
      {Package::macos, "Skerry-1..2.dmg", std::nullopt},
      {Package::macos, "Skerry-1.2b.dmg", std::nullopt},
      {Package::macos, "Skerry-1.2 .dmg", std::nullopt},
      {Package::macos, "skerry-1.2.dmg", std::nullopt},
      {Package::macos, "Skerry-1.2.dmg.sig", std::nullopt},
      {Package::macos, "Skerry.dmg", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(version_of(c.kind, c.name), c.version) << c.name;

  EXPECT_EQ(version_key("0.1.100"), (Key{0, 1, 100}));
  EXPECT_EQ(version_key("1..x.99999999999999999999"), (Key{1, 0, 0, 0}));
  EXPECT_EQ(version_key(""), (Key{0}));

  struct Newer {
    std::string candidate, current;
    bool newer;
  };
  const std::vector<Newer> newer = {
      {"0.1.96", "0.1.95", true},    {"0.1.100", "0.1.96", true},  {"0.1.95", "0.1.95", false},
      {"0.1.95.0", "0.1.95", false}, {"0.1.95.1", "0.1.95", true}, {"0.1.9", "0.1.95", false},
      {"1.2", "1.2.0", false},       {"1", "0.99.99", true},
  };
  for (const auto& c : newer)
    EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " " << c.current;
}

TEST(UpdateCatalogue, IndexParsing) {
  struct Case {
    std::string index;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {R"(<a href="Skerry-1.dmg">x</a><a href="Skerry-1.dmg.sig">)",
       {"Skerry-1.dmg", "Skerry-1.dmg.sig"}},
      // Folders, empty links, queries and fragments, paths.
      {R"(<a href="../"><a href="sub/"><a href=""><a href="?C=N;O=D">)", {}},
      {R"(<a href="a.dmg?x=1"><a href="b.dmg#top"><a href="/skerry/c.dmg">)",
       {"a.dmg", "b.dmg", "c.dmg"}},
      // An escaped and a literal plus both stay plus signs; other escapes are decoded.
      {R"(<a href="a%2Bb.dmg"><a href="c+d.dmg"><a href="e%20f.dmg">)",
       {"a+b.dmg", "c+d.dmg", "e f.dmg"}},
      // Repeats once, first order kept; invalid UTF-8 replaced.
      {R"(<a href="b"><a href="a"><a href="b"><a href="%FF">)", {"b", "a", "\xEF\xBF\xBD"}},
      // A link that never closes ends the scan.
      {R"(<a href="a"><a href="b)", {"a"}},
      {"no links at all", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(listed_files(c.index), c.files) << c.index;

  struct Pick {
    std::string index;
    std::optional<std::string> file;
  };
  const auto links = [](std::vector<std::string> names) {
    std::string page;
    for (const auto& n : names) page += "<a href=\"" + n + "\">" + n + "</a>\n";
    return page;
  };
  const std::vector<Pick> picks = {
      {links({"Skerry-0.1.96.dmg", "Skerry-0.1.96.dmg.sig", "Skerry-0.1.100.dmg",
              "Skerry-0.1.100.dmg.sig"}),
       "Skerry-0.1.100.dmg"},
      // Without its signature a package is never offered, however new.
      {links({"Skerry-0.1.96.dmg", "Skerry-0.1.96.dmg.sig", "Skerry-9.dmg"}), "Skerry-0.1.96.dmg"},
      {links({"Skerry-9.dmg.sig"}), std::nullopt},
      // Other kinds and malformed versions are not candidates.
      {links({"Skerry-9.apk", "Skerry-9.apk.sig", "Skerry-9x.dmg", "Skerry-9x.dmg.sig"}),
       std::nullopt},
      // The shorter key is older; of equal keys the later link wins.
      {links({"Skerry-1.2.0.dmg", "Skerry-1.2.0.dmg.sig", "Skerry-1.2.dmg", "Skerry-1.2.dmg.sig"}),
       "Skerry-1.2.0.dmg"},
      {links({"Skerry-01.2.dmg", "Skerry-01.2.dmg.sig", "Skerry-1.2.dmg", "Skerry-1.2.dmg.sig"}),
       "Skerry-1.2.dmg"},
  };
  for (const auto& p : picks) {
    const auto found = newest(p.index, Package::macos);
    EXPECT_EQ(found ? std::optional(found->file) : std::nullopt, p.file) << p.index;
  }
}

TEST(UpdateCatalogue, CatalogueAddress) {
  struct Case {
    std::string setting;
    std::string url;    // when accepted
    std::string error;  // when refused
  };
  const std::vector<Case> cases = {
      {"", std::string(kDefaultCatalogue), ""},
      {"  \n", std::string(kDefaultCatalogue), ""},
      {" https://example.org/up ", "https://example.org/up/", ""},
      {"https://example.org/up/", "https://example.org/up/", ""},
      {"http://127.0.0.1:8080/u", "http://127.0.0.1:8080/u/", ""},
      {"http://localhost/u/", "http://localhost/u/", ""},
      {"http://files.local/u/", "",
       "адрес сервера недопустим: без TLS допускается только 127.0.0.1, а не files.local"},
      {"ftp://example.org/u/", "", "адрес сервера недопустим: схема ftp не поддерживается"},
  };
  for (const auto& c : cases) {
    const auto url = base_url(c.setting);
    if (c.error.empty()) {
      ASSERT_TRUE(url) << c.setting << ": " << url.error().human();
      EXPECT_EQ(url->text(), c.url);
    } else {
      ASSERT_FALSE(url) << c.setting;
      EXPECT_EQ(url.error().human(), c.error);
    }
  }
  const auto garbage = base_url("not an address");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().human().starts_with("адрес обновлений: ")) << garbage.error().human();
}

// A publisher's key pair made for the tests.
const std::string kSeed(32, '\x07');
const std::string kOtherSeed(32, '\x08');

std::string public_key_text(const std::string& seed) {
  return base64::encode(fake::ed25519_public_key(seed));
}

std::string signature_text(const std::string& seed, std::string_view content) {
  return base64::encode(fake::ed25519ph_sign(seed, kSignatureContext, content));
}

crypto::ed25519ph::Prehash prehash_of(std::string_view content) {
  crypto::Sha512 h;
  h.update(content);
  return h.finish();
}

TEST(UpdateSignature, KeyAndSignatureChecks) {
  const std::string package = "package bytes";
  const auto ph = prehash_of(package);
  const std::string good_sig = signature_text(kSeed, package);
  const std::string key = public_key_text(kSeed);
  EXPECT_TRUE(verify_prehashed(ph, " " + good_sig + "\n", "\t" + key + " "));

  struct Case {
    std::string signature, key, error;
  };
  const std::vector<Case> cases = {
      {good_sig, "not base64!", "открытый ключ обновлений испорчен"},
      {good_sig, base64::encode(std::string(31, 'k')), "открытый ключ обновлений не 32 байта"},
      // The neutral element: a point, but of small order.
      {good_sig, base64::encode(std::string("\x01") + std::string(31, '\0')),
       "открытый ключ обновлений неверен"},
      {"@@@", key, "подпись обновления испорчена"},
      {base64::encode(std::string(63, 's')), key, "подпись обновления не 64 байта"},
      {signature_text(kSeed, "other bytes"), key,
       "подпись обновления не сходится: пакет не от производителя"},
      {signature_text(kOtherSeed, package), key,
       "подпись обновления не сходится: пакет не от производителя"},
      // Signed without the publisher's context.
      {base64::encode(fake::ed25519ph_sign(kSeed, "", package)), key,
       "подпись обновления не сходится: пакет не от производителя"},
  };
  for (const auto& c : cases) {
    const auto verified = verify_prehashed(ph, c.signature, c.key);
    ASSERT_FALSE(verified) << c.error;
    EXPECT_EQ(verified.error().human(), c.error);
  }
  // The built-in key is a usable one.
  EXPECT_EQ(base64::decode(kPublicKey)->size(), 32u);
  EXPECT_TRUE(crypto::ed25519ph::valid_public_key(*base64::decode(kPublicKey)));
  EXPECT_EQ(kSignatureContext.size(), 19u);
}

// A catalogue on the fake server over TLS.
class UpdateDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = fake::FakeServer::start();
    transport::TransportConfig config;
    config.proxy = transport::ProxyNone{};
    config.system_roots = server_->ca_path();
    auto made = transport::make_tls_transport(config, runtime_.executors());
    ASSERT_TRUE(made) << made.error().human();
    http_ = *made;
    auto base = base_url(server_->update_url());
    ASSERT_TRUE(base) << base.error().human();
    base_ = *base;
  }
  void TearDown() override { server_->stop(); }

  void publish(const std::string& name, const std::string& content,
               const std::string& seed = kSeed) {
    server_->put_update_file(name, content);
    server_->put_update_file(name + ".sig", signature_text(seed, content) + "\n");
  }

  Result<std::optional<FoundUpdate>> check() {
    return runtime_.run(update::check(*http_, base_, "0.1.95", Package::macos));
  }

  Result<std::filesystem::path> download(const FoundUpdate& offer) {
    return runtime_.run(update::download(*http_, offer, folder(), public_key_text(kSeed),
                                         runtime_.pool.get_executor()));
  }

  std::filesystem::path folder() const { return dir_.path() / "updates"; }

  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder(), ec))
      names.push_back(e.path().filename().string());
    return names;
  }

  client::test::Runtime runtime_;
  std::unique_ptr<fake::FakeServer> server_;
  std::shared_ptr<transport::Transport> http_;
  client::Url base_;
  sk::test::TempDir dir_{"sk-update"};
};

TEST_F(UpdateDownloadTest, NewestPackageStreamedVerifiedAndKept) {
  // Large enough to arrive in many pieces and fill several write buffers.
  std::string big(9 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  publish("Skerry-0.1.96.dmg", "old");
  publish("Skerry-0.1.100.dmg", big);
  server_->put_update_file("Skerry-0.2.0.dmg", "unsigned, never offered");

  const auto found = check();
  ASSERT_TRUE(found) << found.error().human();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.1.100");
  EXPECT_EQ((*found)->file, "Skerry-0.1.100.dmg");
  EXPECT_EQ((*found)->url, server_->update_url() + "Skerry-0.1.100.dmg");
  EXPECT_EQ((*found)->sig_url, server_->update_url() + "Skerry-0.1.100.dmg.sig");

  const auto path = download(**found);
  ASSERT_TRUE(path) << path.error().human();
  EXPECT_EQ(*path, folder() / "Skerry-0.1.100.dmg");
  EXPECT_TRUE(sk::test::read_file(*path) == big);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"Skerry-0.1.100.dmg"});
}

TEST_F(UpdateDownloadTest, NothingNewerAndCatalogueFailures) {
  publish("Skerry-0.1.95.dmg", "same");
  publish("Skerry-0.1.95.0.dmg", "same again");
  auto found = check();
  ASSERT_TRUE(found) << found.error().human();
  EXPECT_FALSE(*found);

  server_->script("GET /updates/", {fake::Step::error(500, "boom")});
  found = check();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().human(), "каталог обновлений ответил 500 Internal Server Error");
}

TEST_F(UpdateDownloadTest, RefusedPackagesLeaveNoFile) {
  const std::string content = "the publisher's package";
  const std::string bad_signature = "подпись обновления не сходится: пакет не от производителя";
  const std::string bad_name = "имя пакета недопустимо: ";
  struct Case {
    std::string what;
    std::function<void(const std::string&)> serve;  // the catalogue's files for the name
    std::string prefix;                             // the offered name is the name after it
    std::string error;                              // bad_name: the refusal of the offered name
  };
  const std::vector<Case> cases = {
      {"tampered package",
       [&](const std::string& n) {
         publish(n, content);
         server_->put_update_file(n, "the publisher's packagE");
       },
       "", bad_signature},
      {"tampered signature",
       [&](const std::string& n) {
         std::string sig = fake::ed25519ph_sign(kSeed, kSignatureContext, content);
         sig[40] = static_cast<char>(sig[40] ^ 0x10);
         server_->put_update_file(n, content);
         server_->put_update_file(n + ".sig", base64::encode(sig));
       },
       "", bad_signature},
      {"another key", [&](const std::string& n) { publish(n, content, kOtherSeed); }, "",
       bad_signature},
      {"short signature",
       [&](const std::string& n) {
         server_->put_update_file(n, content);
         server_->put_update_file(n + ".sig", base64::encode(std::string(63, 's')));
       },
       "", "подпись обновления не 64 байта"},
      {"no signature", [&](const std::string& n) { server_->put_update_file(n, content); }, "",
       "нет подписи обновления (404 Not Found)"},
      {"no package", [&](const std::string& n) { server_->put_update_file(n + ".sig", "x"); }, "",
       "пакет обновления: 404 Not Found"},
      {"cut short",
       [&](const std::string& n) {
         publish(n, std::string(1 << 20, 'p'));
         server_->script("GET /updates/*", {fake::Step::pass(), fake::Step::cut(1000)});
       },
       "", ""},
      {"name with a folder", [&](const std::string& n) { publish(n, content); }, "../", bad_name},
      {"name with a backslash", [&](const std::string& n) { publish(n, content); }, "a\\",
       bad_name},
      {"hidden name", [&](const std::string& n) { publish("." + n, content); }, ".", bad_name},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    server_->clear_scripts();
    // Each case its own version, so that no file of an earlier case is found.
    const std::string version = "0.2." + std::to_string(i);
    const std::string name = "Skerry-" + version + ".dmg";
    c.serve(name);
    const std::string file = c.prefix + name;
    const FoundUpdate offer{version, file, server_->update_url() + file,
                            server_->update_url() + file + ".sig"};
    const auto path = download(offer);
    ASSERT_FALSE(path);
    if (c.error == bad_name) {
      EXPECT_EQ(path.error().human(), bad_name + file);
    } else if (!c.error.empty()) {
      EXPECT_EQ(path.error().human(), c.error);
    }
    EXPECT_EQ(folder_entries(), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / name));
  }
}

// The index and the signature are read whole, so they are bounded: an answer that never ends is
// refused once it passes the bound instead of filling the memory. The fake falls silent after 32
// MiB, where a reader without a bound would wait for ever: the wait's limit fails the case then.
TEST_F(UpdateDownloadTest, AnswersWithoutEndAreRefused) {
  constexpr std::uint64_t kSilentAfter = 32u << 20;
  const auto within = [&](auto task) {
    std::optional<decltype(runtime_.run(std::move(task)))> out;
    auto done = runtime_.start(client::test::Runtime::keep(std::move(task), out));
    if (done.wait_for(sk::test::kHangLimit) != std::future_status::ready) {
      server_->stop();  // ends the held answer, and with it the read
      done.wait();
      out.reset();
    }
    return out;
  };

  publish("Skerry-0.1.96.dmg", "package");
  server_->script("GET /updates/", {fake::Step::endless_body(kSilentAfter)});
  const auto checked = within(update::check(*http_, base_, "0.1.95", Package::macos));
  ASSERT_TRUE(checked) << "the index was read without end";
  ASSERT_FALSE(*checked);
  EXPECT_EQ(checked->error().human(), "каталог обновлений: страница больше 4 МиБ");

  // A large index within the bound is still read.
  std::string large = "<html>\n";
  while (large.size() < (3u << 20)) large += "<a href=\"Skerry-0.0.1.dmg\">old</a>\n";
  large += R"(<a href="Skerry-0.1.96.dmg">x</a><a href="Skerry-0.1.96.dmg.sig">x</a>)";
  server_->set_update_index(large);
  const auto found = check();
  ASSERT_TRUE(found) << found.error().human();
  ASSERT_TRUE(*found);
  server_->set_update_index(std::nullopt);

  server_->script("GET /updates/*", {fake::Step::endless_body(kSilentAfter)});
  const auto downloaded = within(update::download(*http_, **found, folder(), public_key_text(kSeed),
                                                  runtime_.pool.get_executor()));
  ASSERT_TRUE(downloaded) << "the signature was read without end";
  ASSERT_FALSE(*downloaded);
  EXPECT_EQ(downloaded->error().human(), "подпись обновления: файл больше 1 КиБ");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{});
  // Only the signature was asked for: the package is never fetched after it.
  EXPECT_EQ(server_->requests("GET /updates/*").size(), 1u);
}

}  // namespace
}  // namespace sk::update
