// The settings commands through "control.sock": exact replies and argument errors, organisation
// certificates from real files changing whom the storage's client trusts, the proxy modes
// through real proxies (tinyproxy, microsocks), and speed limits on a download under way.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/process.h"
#include "models/policy.h"
#include "policy/state.h"
#include "service/ipc.h"
#include "service/support/raw_peer.h"
#include "service/support/service_fixture.h"
#include "transport/certs.h"
#include "transport/integration/peers.h"

namespace sk::service::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using transport::test::free_port;
using transport::test::Peer;

constexpr std::string_view kCredentialsInAddress =
    "логин и пароль прокси вводятся отдельными полями, не в адресе";

// The proxy environment variables for one test; the old values come back after it.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames) {
      if (const char* old = std::getenv(name)) saved_.emplace_back(name, old);
      const std::string_view n(name);
      if (n == "no_proxy" || n == "NO_PROXY")
        ::unsetenv(name);
      else
        ::setenv(name, proxy.c_str(), 1);
    }
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The failure reply line of an argument error: its text, no code.
std::string failure_line(std::string_view text) {
  return R"({"ok":false,"error":)" + Json(text).dump() + "}";
}
const auto err = failure_line;

class SettingsCommandsTest : public ServiceTest {
 protected:
  void TearDown() override {
    ServiceTest::TearDown();
    if (serving_.valid()) {
      ASSERT_EQ(serving_.wait_for(sk::test::kHangLimit), std::future_status::ready);
    }
  }

  // The service with `storage` as its one storage, serving its control socket.
  void serve(const settings::StorageConfig& storage) {
    ASSERT_TRUE(start_with_storage(storage));
    serving_ = runtime_.start(client::test::Runtime::keep(ipc::serve(service_), served_));
    ASSERT_TRUE(eventually([&] { return RawPeer(socket()).connected(); }));
  }

  fs::path socket() const { return ipc::control_socket(dirs_.root); }

  // One request line on a connection of its own; the reply line.
  std::string exchange(const Json& request) {
    RawPeer peer(socket());
    EXPECT_TRUE(peer.connected());
    EXPECT_TRUE(peer.send(request.dump() + "\n"));
    return peer.line().value_or("<no reply>");
  }

  Json result(const Json& request) {
    const auto reply = Json::parse(exchange(request));
    EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
    return reply.value("result", Json());
  }

  // Whether the storage's client reaches the server: a wrong password is refused by the server
  // itself; a connection that failed answers with the code "network" or "tls_untrusted".
  std::string reach() {
    const auto reply = Json::parse(
        exchange({{"cmd", "login_password"}, {"login", kAlice}, {"password", "не тот пароль"}}));
    EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
    const auto code = reply.value("code", std::string("<none>"));
    return code == "network" || code == "tls_untrusted" ? code : "server";
  }

  std::string settings_text() const { return read_file(dirs_.root / "settings.json"); }

  // Runs the openssl tool; fails the test when it does.
  void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    auto ran = process::run_command_blocking(args);
    ASSERT_TRUE(ran) << ran.error().human();
    ASSERT_TRUE(ran->success()) << ran->err;
  }

  // The fingerprint the openssl tool gives for a PEM certificate file.
  std::string openssl_fingerprint(const fs::path& pem) {
    auto ran = process::run_command_blocking(
        {"/usr/bin/openssl", "x509", "-in", pem.string(), "-noout", "-fingerprint", "-sha256"});
    EXPECT_TRUE(ran && ran->success());
    if (!ran) return {};
    const auto at = ran->out.find('=');
    std::string text = ran->out.substr(at + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  std::future<void> serving_;
  std::optional<Result<Ok>> served_;
};

// Every settings command in turn on one service, as a client sees it on the socket.
TEST_F(SettingsCommandsTest, EveryCommandRepliesExactly) {
  serve(server_storage());
  const std::string ca = read_file(server_->ca_path());
  const auto parsed = transport::parse_ca(ca);
  ASSERT_TRUE(parsed);
  const std::string f = parsed->fingerprint;
  std::string name_100;
  for (int i = 0; i < 100; ++i) name_100 += "я";
  const std::string name_101 = name_100 + "я";

  const auto net = [](const std::string& mode, const Json& url, const Json& user, bool password,
                      const Json& ca, std::uint64_t down, std::uint64_t up) {
    return Json{{"ca", ca},           {"proxy_has_password", password},
                {"proxy_mode", mode}, {"proxy_url", url},
                {"proxy_user", user}, {"speed_down_kbs", down},
                {"speed_up_kbs", up}};
  };
  const Json none = Json::array();
  const Json one = Json::array({{{"fingerprint", f}}});
  const auto ok = [](const Json& value) { return R"({"ok":true,"result":)" + value.dump() + "}"; };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();

  struct Case {
    Json request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {{{"cmd", "network_settings"}}, ok(net("system", nullptr, nullptr, false, none, 0, 0))},
      // proxy_set: mode, address and credentials.
      {{{"cmd", "proxy_set"}, {"mode", "Manual"}}, err("неизвестный режим прокси: Manual")},
      {{{"cmd", "proxy_set"}, {"mode", "manual"}, {"url", "  "}}, err("укажите адрес прокси")},
      {{{"cmd", "proxy_set"}, {"mode", "manual"}}, err("укажите адрес прокси")},
      {{{"cmd", "proxy_set"}, {"mode", "manual"}, {"url", "ftp://proxy.corp:21"}},
       err("адрес прокси должен начинаться с http://, https:// или socks5://")},
      {{{"cmd", "proxy_set"}, {"mode", "manual"}, {"url", "http://bob:s3cret@proxy.corp:3128"}},
       err(kCredentialsInAddress)},
      // Not only where the address is used: none stored anywhere.
      {{{"cmd", "proxy_set"}, {"mode", "system"}, {"url", "http://bob:s3cret@proxy.corp:3128"}},
       err(kCredentialsInAddress)},
      {{{"cmd", "proxy_set"},
        {"mode", "manual"},
        {"url", " http://proxy.corp:3128 "},
        {"user", " bob "},
        {"password", "s3cret"}},
       ok(net("manual", "http://proxy.corp:3128", "bob", true, none, 0, 0))},
      // A password kept while the user stays, whatever the mode.
      {{{"cmd", "proxy_set"}, {"mode", "none"}, {"url", " http://kept "}, {"user", "bob"}},
       ok(net("none", "http://kept", "bob", true, none, 0, 0))},
      // A password without a user is stored and deleted again.
      {{{"cmd", "proxy_set"}, {"mode", "none"}, {"password", "x"}},
       ok(net("none", nullptr, nullptr, false, none, 0, 0))},
      {{{"cmd", "proxy_set"}}, ok(net("system", nullptr, nullptr, false, none, 0, 0))},
      // speed_set: non-negative integers, anything else no limit.
      {{{"cmd", "speed_set"}, {"down_kbs", -5}, {"up_kbs", "100"}},
       ok(net("system", nullptr, nullptr, false, none, 0, 0))},
      {{{"cmd", "speed_set"}, {"down_kbs", 300}, {"up_kbs", max}},
       ok(net("system", nullptr, nullptr, false, none, 300, max))},
      {{{"cmd", "speed_set"}}, ok(net("system", nullptr, nullptr, false, none, 0, 0))},
      // ca_add and ca_remove.
      {{{"cmd", "ca_add"}}, err("нужен pem или der_base64")},
      {{{"cmd", "ca_add"}, {"pem", 5}, {"der_base64", Json::array()}},
       err("нужен pem или der_base64")},
      {{{"cmd", "ca_add"}, {"der_base64", "не base64"}}, err("файл сертификата не прочитался")},
      {{{"cmd", "ca_add"}, {"der_base64", "QUJD\nREVG"}}, err("файл сертификата не прочитался")},
      {{{"cmd", "ca_add"}, {"pem", "просто текст"}},
       err("в файле нет сертификата: нужен файл .pem, .crt или .cer от ИТ-службы")},
      {{{"cmd", "ca_add"}, {"pem", ca}, {"dry_run", true}},
       ok({{"dry_run", true}, {"fingerprint", f}})},
      {{{"cmd", "network_settings"}}, ok(net("system", nullptr, nullptr, false, none, 0, 0))},
      // "true" as a text is no dry run; pem wins over der_base64.
      {{{"cmd", "ca_add"}, {"pem", ca}, {"der_base64", "не base64"}, {"dry_run", "true"}},
       ok({{"fingerprint", f}, {"network", net("system", nullptr, nullptr, false, one, 0, 0)}})},
      {{{"cmd", "ca_remove"}}, err("нужен fingerprint")},
      {{{"cmd", "ca_remove"}, {"fingerprint", ""}}, err("нужен fingerprint")},
      {{{"cmd", "ca_remove"}, {"fingerprint", "00:11"}},
       ok(net("system", nullptr, nullptr, false, one, 0, 0))},
      {{{"cmd", "ca_remove"}, {"fingerprint", f}},
       ok(net("system", nullptr, nullptr, false, none, 0, 0))},
      // The metered network and Wi-Fi-only sync.
      {{{"cmd", "network_set"}, {"metered", true}}, ok({{"paused", false}})},
      {{{"cmd", "sync_wifi_only_set"}, {"on", true}}, ok({{"on", true}, {"paused", true}})},
      {{{"cmd", "network_set"}, {"metered", "yes"}}, ok({{"paused", false}})},
      {{{"cmd", "network_set"}, {"metered", true}}, ok({{"paused", true}})},
      {{{"cmd", "sync_wifi_only_set"}, {"on", "true"}}, ok({{"on", false}, {"paused", false}})},
      {{{"cmd", "network_set"}}, ok({{"paused", false}})},
      // The drive.
      {{{"cmd", "disk_mode_set"}, {"mode", "nfs"}}, err("неизвестный способ диска: nfs")},
      {{{"cmd", "disk_mode_set"}, {"mode", "webdav"}}, ok({{"mode", "webdav"}})},
      {{{"cmd", "disk_mode_set"}}, ok({{"mode", "file_provider"}})},
      {{{"cmd", "disk_fp_path_set"}, {"path", "/Users/me/Skerry"}}, ok({{"ok", true}})},
      // Language, device name, agent access, offline favourites.
      {{{"cmd", "set_ui_language"}, {"language", "de"}}, err("неизвестный язык de")},
      {{{"cmd", "set_ui_language"}, {"language", "en"}}, ok({{"ui_language", "en"}})},
      {{{"cmd", "set_update"}, {"enabled", false}}, ok({{"enabled", false}, {"url", nullptr}})},
      {{{"cmd", "set_update"}, {"url", "ftp://updates.corp/"}},
       err("адрес сервера недопустим: схема ftp не поддерживается")},
      {{{"cmd", "set_update"}, {"url", "нет адреса"}}, err("адрес обновлений: mismatch")},
      {{{"cmd", "set_update"}, {"url", " https://updates.corp/skerry "}},
       ok({{"enabled", false}, {"url", "https://updates.corp/skerry"}})},
      {{{"cmd", "set_update"}, {"enabled", true}},
       ok({{"enabled", true}, {"url", "https://updates.corp/skerry"}})},
      {{{"cmd", "set_update"}, {"url", 7}}, ok({{"enabled", true}, {"url", nullptr}})},
      {{{"cmd", "set_device_name"}, {"name", " \t "}}, err("нужно имя устройства до 100 знаков")},
      {{{"cmd", "set_device_name"}}, err("нужно имя устройства до 100 знаков")},
      {{{"cmd", "set_device_name"}, {"name", name_101}}, err("нужно имя устройства до 100 знаков")},
      {{{"cmd", "set_device_name"}, {"name", name_100}}, ok({{"device_name", name_100}})},
      {{{"cmd", "set_device_name"}, {"name", " Ноутбук "}}, ok({{"device_name", "Ноутбук"}})},
      {{{"cmd", "set_device_name"}, {"name", "Другой"}, {"if_unset", true}},
       ok({{"device_name", "Ноутбук"}})},
      {{{"cmd", "mcp_set"}}, err("нужен enabled")},
      {{{"cmd", "mcp_set"}, {"enabled", "true"}}, err("нужен enabled")},
      {{{"cmd", "mcp_set"}, {"enabled", true}}, ok({{"allowed", true}, {"enabled", true}})},
      {{{"cmd", "mcp_status"}}, ok({{"allowed", true}, {"enabled", true}})},
      {{{"cmd", "offline_favorites_set"}, {"on", true}}, ok({{"on", true}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(exchange(c.request), c.reply);
  }

  // What the file holds now.
  const auto saved = Json::parse(settings_text());
  EXPECT_EQ(saved["proxy"], Json({{"mode", "system"}, {"url", nullptr}, {"user", nullptr}}));
  EXPECT_EQ(saved["ca_pem"], Json::array());
  EXPECT_EQ(saved["speed_down_kbs"], 0);
  EXPECT_EQ(saved["sync_wifi_only"], false);
  EXPECT_EQ(saved["disk_mode"], "file_provider");
  EXPECT_EQ(saved["file_provider_path"], "/Users/me/Skerry");
  EXPECT_EQ(saved["ui_language"], "en");
  EXPECT_EQ(saved["device_name"], "Ноутбук");
  EXPECT_EQ(saved["mcp_enabled"], true);
  EXPECT_EQ(saved["offline_favorites"], true);
  EXPECT_EQ(settings_text().find("s3cret"), std::string::npos);

  // The journal: each proxy change, the one addition and the one removal that happened, the
  // drive modes; nothing for the fingerprint that matched nothing.
  std::vector<std::string> journal;
  for (const auto& entry : result({{"cmd", "activity"}}))
    if (entry["kind"] == "network" || entry["kind"] == "disk")
      journal.insert(journal.begin(),
                     entry["kind"].get<std::string>() + " " + entry["text"].get<std::string>());
  EXPECT_EQ(journal, (std::vector<std::string>{
                         "network Прокси: http://proxy.corp:3128",
                         "network Прокси: без прокси",
                         "network Прокси: без прокси",
                         "network Прокси: как в системе",
                         "network Добавлен сертификат организации " + f,
                         "network Убран сертификат организации " + f,
                         "disk Диск: сетевой диск WebDAV",
                         "disk Диск: File Provider в Finder",
                     }));

  // The rest of the cases that change state: a path cleared, the language cleared, the policy
  // deciding agent access and offline copies.
  EXPECT_EQ(exchange({{"cmd", "disk_fp_path_set"}}), ok({{"ok", true}}));
  EXPECT_EQ(exchange({{"cmd", "set_ui_language"}, {"language", ""}}),
            ok({{"ui_language", nullptr}}));
  const fs::path copies = dirs_.root / "favorites" / "copy.txt";
  write_file(copies, "offline copy");
  models::Policy policy;
  policy.offline_allowed = false;
  policy.mcp_allowed = false;
  service_->policy_state->set(policy);
  EXPECT_EQ(exchange({{"cmd", "offline_favorites_set"}, {"on", true}}),
            err("Политика организации не разрешает хранить файлы на устройстве"));
  EXPECT_TRUE(fs::exists(copies));
  EXPECT_EQ(exchange({{"cmd", "offline_favorites_set"}}), ok({{"on", false}}));
  EXPECT_FALSE(fs::exists(dirs_.root / "favorites"));
  EXPECT_EQ(exchange({{"cmd", "mcp_status"}}), ok({{"allowed", false}, {"enabled", true}}));
  EXPECT_EQ(exchange({{"cmd", "mcp_set"}, {"enabled", false}}),
            ok({{"allowed", false}, {"enabled", false}}));
  const auto after = Json::parse(settings_text());
  EXPECT_EQ(after["file_provider_path"], nullptr);
  EXPECT_EQ(after["ui_language"], nullptr);
  EXPECT_EQ(after["offline_favorites"], false);
  EXPECT_EQ(after["mcp_enabled"], false);
}

// Organisation certificates from files as the IT department hands them out: the storage's client
// trusts the server only while its CA is added, PEM or DER, and a chain's first certificate is
// the one taken.
TEST_F(SettingsCommandsTest, CertificateFilesDecideWhomTheClientTrusts) {
  auto storage = server_storage();
  storage.ca_pem.reset();  // trusted only through the organisation's CAs
  serve(storage);
  const fs::path dir = home_.path() / "certs";
  fs::create_directories(dir);
  const fs::path ca_pem = server_->ca_path();
  const fs::path ca_der = dir / "ca.der";
  openssl({"x509", "-in", ca_pem.string(), "-outform", "DER", "-out", ca_der.string()});
  const fs::path other = dir / "other.pem";
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", (dir / "other.key").string(), "-out", other.string(), "-subj", "/CN=Other CA",
           "-days", "2"});
  const std::string fingerprint = openssl_fingerprint(ca_pem);
  const std::string other_fingerprint = openssl_fingerprint(other);
  ASSERT_EQ(fingerprint.size(), 95u);
  const auto der_base64 = [](const fs::path& file) { return base64::encode(read_file(file)); };

  EXPECT_EQ(reach(), "tls_untrusted");

  // A dry run tells the fingerprint the tool tells, and trusts nothing yet.
  EXPECT_EQ(result({{"cmd", "ca_add"}, {"der_base64", der_base64(ca_der)}, {"dry_run", true}}),
            Json({{"dry_run", true}, {"fingerprint", fingerprint}}));
  EXPECT_EQ(reach(), "tls_untrusted");

  // The DER file, as the window sends it.
  auto added = result({{"cmd", "ca_add"}, {"der_base64", "\n " + der_base64(ca_der) + "\r\n"}});
  EXPECT_EQ(added["fingerprint"], fingerprint);
  EXPECT_EQ(added["network"]["ca"], Json::array({{{"fingerprint", fingerprint}}}));
  EXPECT_EQ(reach(), "server");

  // The same CA again as PEM: trusted already, nothing stored twice, no second journal entry.
  const std::string before = settings_text();
  auto again = result({{"cmd", "ca_add"}, {"der_base64", der_base64(ca_pem)}});
  EXPECT_EQ(again["fingerprint"], fingerprint);
  EXPECT_EQ(again["network"]["ca"].size(), 1u);
  EXPECT_EQ(settings_text(), before);

  auto removed = result({{"cmd", "ca_remove"}, {"fingerprint", fingerprint}});
  EXPECT_EQ(removed["ca"], Json::array());
  EXPECT_EQ(reach(), "tls_untrusted");

  // A chain in one PEM file: its first certificate is the one trusted.
  write_file(dir / "chain.pem", read_file(ca_pem) + read_file(other));
  EXPECT_EQ(result({{"cmd", "ca_add"}, {"pem", read_file(dir / "chain.pem")}})["fingerprint"],
            fingerprint);
  EXPECT_EQ(reach(), "server");
  ASSERT_EQ(result({{"cmd", "ca_remove"}, {"fingerprint", fingerprint}})["ca"], Json::array());
  write_file(dir / "reversed.pem", read_file(other) + read_file(ca_pem));
  EXPECT_EQ(result({{"cmd", "ca_add"}, {"pem", read_file(dir / "reversed.pem")}})["fingerprint"],
            other_fingerprint);
  EXPECT_EQ(reach(), "tls_untrusted");

  // Garbage: refused, nothing stored.
  const std::string stored = settings_text();
  for (const std::string& garbage :
       {std::string("-----BEGIN CERTIFICATE-----\nne!base64\n-----END CERTIFICATE-----\n"),
        std::string(300, '\x30').insert(0, "\x31"), read_file(dir / "other.key")}) {
    const auto reply =
        Json::parse(exchange({{"cmd", "ca_add"}, {"der_base64", base64::encode(garbage)}}));
    EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
    EXPECT_FALSE(reply.contains("code")) << reply.dump();
  }
  EXPECT_EQ(settings_text(), stored);

  // A CA text that no longer reads is left out of the list, and dropped by a removal.
  change_settings([](settings::Settings& s) { s.ca_pem.push_back("кривой текст"); });
  EXPECT_EQ(result({{"cmd", "network_settings"}})["ca"],
            Json::array({{{"fingerprint", other_fingerprint}}}));
  EXPECT_EQ(result({{"cmd", "ca_remove"}, {"fingerprint", "нет такого"}})["ca"],
            Json::array({{{"fingerprint", other_fingerprint}}}));
  EXPECT_EQ(Json::parse(settings_text())["ca_pem"].size(), 1u);

  std::vector<std::string> journal;
  for (const auto& entry : result({{"cmd", "activity"}}))
    if (entry["kind"] == "network") journal.push_back(entry["text"]);
  EXPECT_EQ(journal, (std::vector<std::string>{
                         "Добавлен сертификат организации " + other_fingerprint,
                         "Убран сертификат организации " + fingerprint,
                         "Добавлен сертификат организации " + fingerprint,
                         "Убран сертификат организации " + fingerprint,
                         "Добавлен сертификат организации " + fingerprint,
                     }));
}

// Each proxy mode drives the storage's client through the real proxy it names; the password goes
// to the proxy and nowhere else.
TEST_F(SettingsCommandsTest, ProxyModesGoThroughRealProxies) {
  const fs::path dir = home_.path() / "proxies";
  fs::create_directories(dir);
  std::vector<std::unique_ptr<Peer>> peers;
  const auto tinyproxy = [&](const std::string& name, bool auth) {
    const std::uint16_t port = free_port();
    const fs::path conf = dir / (name + ".conf");
    std::ofstream out(conf);
    out << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
        << "LogLevel Info\nLogFile \"" << (dir / (name + ".log")).string() << "\"\n";
    if (auth) out << "BasicAuth bob s3cret\n";
    out.close();
    peers.push_back(std::make_unique<Peer>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()}, dir / (name + ".out")));
    EXPECT_TRUE(peers.back()->wait_listening(port));
    return port;
  };
  const auto tunnels = [&](const std::string& name) {
    const std::string log = read_file(dir / (name + ".log"));
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(server_->port());
    std::size_t count = 0;
    for (auto at = log.find(connect); at != std::string::npos; at = log.find(connect, at + 1))
      ++count;
    return count;
  };
  const std::uint16_t guarded = tinyproxy("guarded", true);
  const std::uint16_t open = tinyproxy("open", false);
  const std::uint16_t socks = free_port();
  peers.push_back(std::make_unique<Peer>(
      std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks), "-u",
                               "bob", "-P", "s3cret"},
      dir / "microsocks.out"));
  ASSERT_TRUE(peers.back()->wait_listening(socks));
  const auto at = [](const std::string& scheme, std::uint16_t port) {
    return scheme + "://127.0.0.1:" + std::to_string(port);
  };
  const std::string dead = at("http", free_port());

  const ProxyEnvironment nowhere(dead);
  serve(server_storage());
  ::testing::internal::CaptureStderr();

  // Manual, with the credentials apart from the address.
  auto manual = result({{"cmd", "proxy_set"},
                        {"mode", "manual"},
                        {"url", at("http", guarded)},
                        {"user", "bob"},
                        {"password", "s3cret"}});
  EXPECT_EQ(manual["proxy_has_password"], true);
  auto stored = run(store_->get(std::string(kProxyPasswordAccount)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, std::optional<std::string>("s3cret"));
  const auto through_guarded = tunnels("guarded");
  EXPECT_EQ(reach(), "server");
  EXPECT_GT(tunnels("guarded"), through_guarded);

  // The same proxy with a wrong password turns the client away there.
  result({{"cmd", "proxy_set"},
          {"mode", "manual"},
          {"url", at("http", guarded)},
          {"user", "bob"},
          {"password", "wrong-pass"}});
  EXPECT_EQ(reach(), "network");

  // socks5 and socks5h through microsocks; the stored password stays when none is sent.
  result({{"cmd", "proxy_set"},
          {"mode", "manual"},
          {"url", at("socks5", socks)},
          {"user", "bob"},
          {"password", "s3cret"}});
  EXPECT_EQ(reach(), "server");
  auto kept = result(
      {{"cmd", "proxy_set"}, {"mode", "manual"}, {"url", at("socks5h", socks)}, {"user", "bob"}});
  EXPECT_EQ(kept["proxy_has_password"], true);
  EXPECT_EQ(reach(), "server");

  // None: straight to the server, past the dead proxy of the environment.
  result({{"cmd", "proxy_set"}, {"mode", "none"}});
  EXPECT_EQ(reach(), "server");

  // System: the environment's proxy, dead now, then the open tinyproxy.
  result({{"cmd", "proxy_set"}, {"mode", "system"}});
  EXPECT_EQ(reach(), "network");
  {
    const ProxyEnvironment env(at("http", open));
    result({{"cmd", "proxy_set"}, {"mode", "system"}});
    const auto through_open = tunnels("open");
    EXPECT_EQ(reach(), "server");
    EXPECT_GT(tunnels("open"), through_open);
  }

  // An address with credentials in it is refused before anything is stored.
  const auto refused =
      exchange({{"cmd", "proxy_set"},
                {"mode", "manual"},
                {"url", "http://bob:inline-secret@127.0.0.1:" + std::to_string(guarded)}});
  EXPECT_EQ(refused, failure_line(kCredentialsInAddress));

  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string journal = result({{"cmd", "activity"}}).dump();
  for (const std::string_view secret : {"s3cret", "wrong-pass", "inline-secret"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(settings_text().find(secret), std::string::npos);
    EXPECT_EQ(journal.find(secret), std::string::npos);
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(refused.find(secret), std::string::npos);
  }
  // The last mode had no user: the password went with it.
  auto gone = run(store_->get(std::string(kProxyPasswordAccount)));
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, std::nullopt);
}

// A download under way waits on the limit, and each new limit holds for it at once.
TEST_F(SettingsCommandsTest, SpeedLimitsHoldForARunningDownload) {
  const auto storage = server_storage();
  store_sign_in(storage, kAlice, kAlicePassword);
  serve(storage);
  std::string content(32 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  const std::string id =
      server_->put_file(server_->root_of(server_->personal_storage(kAlice)), "big.bin", content);
  const fs::path dest = home_.path() / "big.bin";
  const fs::path part = home_.path() / "big.bin.part";
  const auto part_size = [&] {
    std::error_code error;
    const auto size = fs::file_size(part, error);
    return error ? 0 : size;
  };

  const auto answered = [&] {
    for (const auto& r : server_->requests())
      if (r.route == "GET files/*/content" && r.status == 200) return true;
    return false;
  };

  // 1 KB/s from the start: the download's first piece waits its slot at that rate.
  EXPECT_EQ(result({{"cmd", "speed_set"}, {"down_kbs", 1}})["speed_down_kbs"], 1);
  RawPeer download(socket());
  ASSERT_TRUE(download.send(
      Json({{"cmd", "download_file"}, {"node_id", id}, {"dest", dest.string()}}).dump() + "\n"));
  ASSERT_TRUE(eventually(answered));

  // 1 MiB/s holds for it at once, not when the slot at 1 KB/s ends (many seconds for a piece of
  // a fast network): the part takes its first megabyte (written a megabyte at a time) with 31 to
  // come.
  EXPECT_EQ(result({{"cmd", "speed_set"}, {"down_kbs", 1024}})["speed_down_kbs"], 1024);
  ASSERT_TRUE(eventually([&] { return part_size() >= 1024 * 1024; }));
  EXPECT_LT(part_size(), content.size());
  EXPECT_FALSE(fs::exists(dest));

  // No limit: the rest comes now.
  EXPECT_EQ(result({{"cmd", "speed_set"}})["speed_down_kbs"], 0);
  const auto reply = download.line();
  ASSERT_TRUE(reply) << "no reply";
  const auto done = Json::parse(*reply);
  ASSERT_EQ(done.value("ok", false), true) << *reply;
  EXPECT_EQ(done["result"]["bytes"], content.size());
  EXPECT_TRUE(read_file(dest) == content);
}

}  // namespace
}  // namespace sk::service::test
