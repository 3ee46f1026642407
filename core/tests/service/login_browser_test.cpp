// Browser sign-in against the fake server: the loopback listener reached by a real HTTP client
// (curl following the server's redirect) and by raw request lines, and the app-scheme sign-in
// with the callback address handed over.

#include <arpa/inet.h>
#include <errno.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/process.h"
#include "client/url.h"
#include "service/support/service_fixture.h"

// A namespace of its own: unity batches join this file with other tests' helpers.
namespace sk::service::test::browser {
namespace {

// Compared byte for byte with all the listener sends, so header order and the closing blank line
// count too. The tests expect this answer for requests that are not this sign-in's callback, and
// the sign-in stays pending after it.
constexpr std::string_view kNotFoundAnswer =
    "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
// The tests expect this text with status 200, as the whole message of the page.
constexpr std::string_view kSignedInText = "Вход выполнен. Можно вернуться в приложение Skerry.";
// Comes with status 400, whether the callback itself was a refusal or a later step of the sign-in
// failed.
constexpr std::string_view kNotSignedInText =
    "Вход не выполнен. Вернитесь в приложение и попробуйте ещё раз.";
// Comes with status 403 and, unlike the failure text above, leaves the sign-in pending for its
// owner.
constexpr std::string_view kOtherUserText =
    "Ответ не принят: этот вход начат другим пользователем компьютера.";
// Expected of the app-scheme sign-in, which a wrong state ends. The loopback listener answers a
// wrong state with 404 and waits on.
constexpr std::string_view kStateMismatch =
    "вход не завершён: ответ браузера не от этого входа (state не совпал)";

// The whole body, markup included: the tests compare it for equality, so a change to the service's
// page has to be made here as well.
std::string browser_page(std::string_view message) {
  return fmt::format(
      "<!doctype html><html lang=\"ru\"><meta charset=\"utf-8\"><title>Skerry</title><body "
      "style=\"font-family:system-ui;margin:3em\"><p>{}</p></body></html>",
      message);
}

// Content-Length comes from page.size(), which counts bytes, not letters: a Cyrillic letter takes
// two bytes in UTF-8, so "Вход" adds 8.
std::string browser_answer(std::string_view status, std::string_view message) {
  const std::string page = browser_page(message);
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      status, page.size(), page);
}

// The last value of a query parameter of the address.
std::string query_value(const std::string& address, std::string_view name) {
  const auto url = client::parse_url(address);
  EXPECT_TRUE(url) << address;
  std::string out;
  // There is no break on a match, so a later duplicate overwrites an earlier one. Values come out
  // decoded, which lets a redirect_uri nested in the sign-in address be parsed as an address
  // again. A missing name gives an empty string.
  if (url)
    for (const auto& [key, value] : client::form_decode(url->query.value_or("")))
      if (key == name) out = value;
  return out;
}

// The listener's port, from the redirect address inside the sign-in address.
std::uint16_t listener_port(const nlohmann::json& reply) {
  const auto redirect = client::parse_url(query_value(reply["url"], "redirect_uri"));
  EXPECT_TRUE(redirect && redirect->port);
  // Zero stands for "no port found"; the expectation above has then already marked the test as
  // failed.
  return redirect && redirect->port ? *redirect->port : 0;
}

// Gives a connected socket that the caller must close, or -1 with nothing left open.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Bounds each recv on this socket, so a listener that neither answers nor closes fails a test
  // instead of hanging it.
  timeval limit{sk::test::kHangLimit.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  // Calling connect again would not help, since the first attempt is still under way. Waiting
  // until the socket is writable and then asking for its error gives the real outcome.
  if (!connected && errno == EINTR) {
    // Interrupted by a child process's signal: the connection goes on by itself.
    pollfd ready{fd, POLLOUT, 0};
    int failure = 0;
    socklen_t size = sizeof failure;
    // The socket turns ready after a refused connection too, so poll returning 1 is not enough:
    // SO_ERROR must also read 0.
    connected =
        ::poll(&ready, 1, std::chrono::milliseconds(sk::test::kHangLimit).count()) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0;
  }
  if (!connected) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the bytes as they are and gives back everything the listener answers before it closes.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
  // Sending and receiving run one after the other on a single connection, and the answer counts as
  // complete when the listener closes it.
  const int fd = connect_loopback(port);
  // Matches no HTTP answer, so a comparison in a test fails with the reason in plain sight.
  if (fd < 0) return "(connection refused)";
  for (std::size_t sent = 0; sent < request.size();) {
    // One send may take only part of the bytes, so the next starts at the offset reached.
    // MSG_NOSIGNAL turns a connection closed early into an error return; without it SIGPIPE would
    // end the test process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Leaves only the sending loop: whatever the listener answered before it stopped reading is
    // still collected below.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;  // the child processes' signals
    // Zero is the listener's close; a negative result is an error or the receive limit running
    // out. Either way the bytes gathered so far are returned.
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Makes a real connection and drops it without a request, so the tests ask this only after the
// sign-in has ended.
bool listening(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// The target goes in unencoded, so callers encode values that need it. The blank line at the end
// completes the request; without it the listener would still be waiting for headers.
std::string get_line(std::string_view target) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target);
}

// The status stays 0 when curl could not be run or its output has no status line, so a check for
// 200 or 400 fails as well.
struct BrowserVisit {
  int status = 0;
  std::string body;
};

// Call start_signed_out first: it fills storage_, whose key the other helpers use. A test then
// starts a sign-in, plays the browser with visit, redirect_of or raw_exchange, and reads the
// outcome from flow.
class BrowserSignInTest : public ServiceTest {
 protected:
  // A service with the fake server as its one storage, signed out; alice signs in at the server's
  // page.
  void start_signed_out(std::optional<Environment> env = std::nullopt) {
    storage_ = server_storage();
    server_->set_browser_user(kAlice);
    auto settings = settings::Settings::defaults();
    settings.storages.push_back(storage_);
    // Written before the start, so that the service has the storage in its settings when it comes
    // up.
    write_settings(settings);
    ASSERT_TRUE(start(env));
  }

  // Returns while the sign-in is still pending; the reply carries the address a browser would
  // open. A refused start marks the test as failed and gives an empty object.
  nlohmann::json start_browser(std::optional<std::string> provider = std::nullopt) {
    auto reply = run(service_->login_browser(storage_.key, std::move(provider), std::nullopt));
    EXPECT_TRUE(reply) << reply.error().human();
    return reply ? *reply : nlohmann::json::object();
  }

  // The background sign-in as the status shows it.
  nlohmann::json flow() { return run(service_->login_status()); }
  // The complete status object, compared for equality: a missing field or an extra one fails the
  // test just as a different error text does.
  nlohmann::json failed_with(std::string_view error) const {
    return {{"state", "error"}, {"error", error}, {"storage_key", storage_.key}};
  }

  // A browser: curl trusting the fake server's CA, following its redirect when told to.
  BrowserVisit visit(const std::string& address, bool follow) {
    // The "-w" format adds a line break and the status code after the body. "--noproxy *" keeps a
    // proxy set in the environment out of the way, and curl's own 120 second limit falls before
    // the 150 second deadline, so a timeout is reported by curl itself.
    std::vector<std::string> argv = {
        "/usr/bin/curl", "-sS",      "--noproxy",        "*",  "--max-time",
        "120",           "--cacert", server_->ca_path(), "-w", "\n%{http_code}"};
    if (follow) argv.push_back("-L");
    argv.push_back(address);
    process::RunOptions options;
    options.deadline = std::chrono::seconds(150);
    auto ran = process::run_command_blocking(std::move(argv), options);
    // Without "--fail" curl exits with 0 on a 400 or 403 as well, so success here means that an
    // answer arrived, not that the sign-in worked.
    EXPECT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error().human());
    BrowserVisit out;
    if (!ran) return out;
    // Searched from the end because the body may hold line breaks of its own. For example
    // "page\n200" is cut into the body "page" and the status 200.
    const std::size_t cut = ran->out.rfind('\n');
    if (cut == std::string::npos) return out;
    out.status = std::stoi(ran->out.substr(cut + 1));
    out.body = ran->out.substr(0, cut);
    return out;
  }

  // Where the server's sign-in page sends the browser back.
  std::string redirect_of(const std::string& address) {
    // No "-L" here: the redirect is read, not followed, so the callback is not delivered. "-D -"
    // prints the headers to the output and "-o /dev/null" drops the body.
    std::vector<std::string> argv = {
        "/usr/bin/curl",    "-sS", "--noproxy", "*",  "--max-time", "120",  "--cacert",
        server_->ca_path(), "-o",  "/dev/null", "-D", "-",          address};
    process::RunOptions options;
    options.deadline = std::chrono::seconds(150);
    auto ran = process::run_command_blocking(std::move(argv), options);
    EXPECT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error().human());
    if (!ran) return {};
    std::istringstream lines(ran->out);
    for (std::string line; std::getline(lines, line);) {
      // Header lines end in CRLF and getline removes only the LF; a CR left in place would become
      // part of the address.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Header names ignore case. "location:" is 9 characters long, so the value is looked for
      // from index 9, past any spaces.
      if (line.size() > 9 && strncasecmp(line.c_str(), "location:", 9) == 0)
        return line.substr(line.find_first_not_of(' ', 9));
    }
    ADD_FAILURE() << "no redirect in\n" << ran->out;
    return {};
  }

  // Reads the settings file itself, not the service's memory, so it also proves that the method
  // was saved, under the storage's key.
  std::string last_login_method() const {
    return nlohmann::json::parse(
        read_file(dirs_.root / "settings.json"))["last_login"][storage_.key]["method"];
  }

  // Empty until start_signed_out fills it.
  settings::StorageConfig storage_;
};

TEST_F(BrowserSignInTest, LoopbackSignInShowsTheSuccessPageOnceSignedIn) {
  start_signed_out();
  const auto reply = start_browser();
  EXPECT_EQ(reply["storage_key"], storage_.key);
  const std::string url = reply["url"];
  // With no provider given, client_id is the first parameter; a provider would come before it.
  EXPECT_TRUE(url.starts_with(server_->api_url() + "auth/authorize?client_id=igcwai-jvx&")) << url;
  EXPECT_EQ(query_value(url, "code_challenge_method"), "S256");
  const std::uint16_t port = listener_port(reply);
  // The port was taken from this same address, so what the check pins down is the scheme, the host
  // and the path.
  EXPECT_EQ(query_value(url, "redirect_uri"), fmt::format("http://127.0.0.1:{}/cb", port));
  EXPECT_EQ(flow(), nlohmann::json({{"state", "pending"}, {"storage_key", storage_.key}}));

  // The browser's icon request first: answered, and the listener waits on.
  EXPECT_EQ(raw_exchange(port, get_line("/favicon.ico")), kNotFoundAnswer);
  EXPECT_EQ(flow()["state"], "pending");

  // One curl run plays the whole round: the server's page redirects to the loopback address, and
  // the listener answers there with the final page.
  const auto page = visit(url, true);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, browser_page(kSignedInText));
  // The page came after the sign-in, never before it.
  EXPECT_EQ(flow(),
            nlohmann::json({{"state", "ok"}, {"user", "Алиса"}, {"storage_key", storage_.key}}));
  EXPECT_EQ(last_login_method(), "browser");
  EXPECT_EQ(server_->devices().size(), 1u);
  // The listener lives for one sign-in: its port no longer takes connections once that is done.
  EXPECT_FALSE(listening(port));
}

TEST_F(BrowserSignInTest, OnlyAGetOfTheCallbackPathIsTheCallback) {
  start_signed_out();
  const auto reply = start_browser();
  const std::uint16_t port = listener_port(reply);
  const std::string state = query_value(reply["url"], "state");
  // The POST and the lower-case "get" carry the right state, so only the method can be the reason
  // for their 404. "/CB" shows that the path is compared with case.
  for (const std::string& request :
       {get_line("/favicon.ico"),
        "POST /cb?code=a&state=" + state + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "get /cb?code=a&state=" + state + " HTTP/1.1\r\n\r\n", get_line("/c?code=a"),
        get_line("/CB?code=a")}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(raw_exchange(port, request), kNotFoundAnswer);
    EXPECT_EQ(flow()["state"], "pending");
  }
  // None of the requests got as far as exchanging a code for tokens.
  EXPECT_TRUE(server_->requests("POST auth/token").empty());
}

TEST_F(BrowserSignInTest, CallbacksThatDoNotSignInShowTheFailurePage) {
  start_signed_out();
  struct Case {
    std::string target;  // "{state}" stands for the started sign-in's state
    std::string error;
  };
  // The first two fail on the callback's own content, the third at the server. "/cbx" counts as
  // the callback because it begins with "/cb", while "/c" in the test above does not.
  const std::vector<Case> cases = {
      {"/cb?error=access_denied&state={state}", "Сервер отказал во входе: access_denied"},
      {"/cb?state={state}", "вход не завершён: в ответе браузера нет кода"},
      // Still the callback; the server refuses the made-up code.
      {"/cbx?code=made-up&state={state}", "Код авторизации недействителен"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Each case needs a start of its own, since a callback with the right state ends the sign-in
    // even when it fails. The state and the port are read anew from each reply.
    const auto reply = start_browser();
    const std::string state = query_value(reply["url"], "state");
    std::string target = c.target;
    if (const auto at = target.find("{state}"); at != std::string::npos)
      target.replace(at, 7, state);
    EXPECT_EQ(raw_exchange(listener_port(reply), get_line(target)),
              browser_answer("400 Bad Request", kNotSignedInText));
    EXPECT_EQ(flow(), failed_with(c.error));
  }
  EXPECT_TRUE(server_->devices().empty());
}

TEST_F(BrowserSignInTest, OnlyTheCallbackOfThisSignInEndsIt) {
  start_signed_out();
  const auto reply = start_browser();
  const std::uint16_t port = listener_port(reply);
  // Any program on this computer reaches the listener; only the browser coming back from this
  // sign-in knows its state.
  for (const std::string target :
       {"/cb?error=access_denied", "/cb?error=access_denied&state=forged", "/cb?code=a",
        "/cb?code=a&state=someone-else"}) {
    SCOPED_TRACE(target);
    // A forged refusal is turned away like a forged code; otherwise any local program could cancel
    // the sign-in.
    EXPECT_EQ(raw_exchange(port, get_line(target)), kNotFoundAnswer);
    EXPECT_EQ(flow()["state"], "pending");
  }
  EXPECT_TRUE(server_->requests("POST auth/token").empty());

  // A connection that never sends its request does not hold the listener up for long.
  const int silent = connect_loopback(port);
  ASSERT_GE(silent, 0);
  // The silent connection is still open during this visit, so the listener has to get to the
  // browser's request in spite of it.
  const auto page = visit(reply["url"], true);
  ::close(silent);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(flow()["state"], "ok");
}

// The sign-in address, with its state, is in the browser's command line for every local user to
// read. Another user who signs in with an account of their own and brings that code to the
// listener first is refused, and the owner's browser still completes the sign-in.
TEST_F(BrowserSignInTest, AnotherLocalUsersCallbackIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "a second local user needs root (setpriv)";
  start_signed_out();
  const auto reply = start_browser();
  // Switched after the start: the address and its state stay those of the owner's sign-in, but the
  // code the server now gives out belongs to bob.
  server_->set_browser_user(kBob);
  const std::string foreign = redirect_of(reply["url"]);
  // Shows that the foreign callback points at this sign-in's listener, so the refusal below is not
  // due to a wrong address.
  ASSERT_TRUE(foreign.starts_with(query_value(reply["url"], "redirect_uri") + "?")) << foreign;

  process::RunOptions options;
  options.deadline = std::chrono::seconds(150);
  // setpriv changes user, group and supplementary groups before curl connects, so the connection
  // belongs to another user. No CA file is passed because the callback is plain http.
  auto ran = process::run_command_blocking(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/curl",
       "-sS", "--noproxy", "*", "--max-time", "120", "-w", "\n%{http_code}", foreign},
      options);
  ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error().human());
  EXPECT_EQ(ran->out, browser_page(kOtherUserText) + "\n403");
  // The refusal must not use up the sign-in, or the owner's visit below would find nothing to
  // complete.
  EXPECT_EQ(flow()["state"], "pending");
  EXPECT_TRUE(server_->requests("POST auth/token").empty());

  server_->set_browser_user(kAlice);
  const auto page = visit(reply["url"], true);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, browser_page(kSignedInText));
  EXPECT_EQ(flow(),
            nlohmann::json({{"state", "ok"}, {"user", "Алиса"}, {"storage_key", storage_.key}}));
}

TEST_F(BrowserSignInTest, TheLastCodeOfTheCallbackCounts) {
  start_signed_out();
  const auto reply = start_browser();
  const std::string back = redirect_of(reply["url"]);
  // The made-up code comes first and the real one last, so the sign-in succeeds only if the last
  // one is used. Both values were decoded by query_value and have to be encoded again for the
  // request line.
  const std::string target =
      fmt::format("/cb?code=a&state={}&code={}", client::form_encode(query_value(back, "state")),
                  client::form_encode(query_value(back, "code")));
  EXPECT_EQ(raw_exchange(listener_port(reply), get_line(target)),
            browser_answer("200 OK", kSignedInText));
  EXPECT_EQ(flow()["state"], "ok");
}

TEST_F(BrowserSignInTest, ACompletionThatFailsAfterTheExchangeShowsTheFailurePage) {
  start_signed_out();
  // The token exchange is left to succeed and the step after it, registering the device, is
  // refused. The server's message becomes the error in the status.
  server_->script("POST devices", {fake::Step::error(403, "forbidden", "Устройства запрещены")});
  const auto reply = start_browser();
  const auto page = visit(reply["url"], true);
  EXPECT_EQ(page.status, 400);
  EXPECT_EQ(page.body, browser_page(kNotSignedInText));
  EXPECT_EQ(flow(), failed_with("Устройства запрещены"));
  // The exchanged tokens stay: the storage is signed in all the same.
  auto found = run(service_->runtime(storage_.key));
  ASSERT_TRUE(found);
  EXPECT_TRUE(run((*found)->client->has_tokens()));
}

TEST_F(BrowserSignInTest, ABrowserThatNeverComesBackEndsTheFlow) {
  auto env = environment();
  // Set in the environment before the start, which is when the service receives its timings; 300
  // ms keeps the test short.
  env.timings.browser_callback = std::chrono::milliseconds(300);
  start_signed_out(env);
  const std::uint16_t port = listener_port(start_browser());
  ASSERT_TRUE(eventually([&] { return flow()["state"] != "pending"; }));
  EXPECT_EQ(flow(), failed_with("вход не завершён: браузер не вернулся в приложение вовремя"));
  EXPECT_FALSE(listening(port));
}

TEST_F(BrowserSignInTest, ShutdownDoesNotWaitForTheBrowser) {
  start_signed_out();
  start_browser();
  // Stopped on another thread so that the wait can be bounded here: a stop that waited for the
  // browser would show as a timeout.
  auto stopping = std::async(std::launch::async, [&] { stop(); });
  EXPECT_EQ(stopping.wait_for(sk::test::kHangLimit), std::future_status::ready);
}

TEST_F(BrowserSignInTest, TheProviderIsAskedForAndRecordedAsTheMethod) {
  start_signed_out();
  const auto reply = start_browser("kerberos");
  const std::string url = reply["url"];
  // The provider goes before client_id in the query, so the order of the parameters is checked as
  // well.
  EXPECT_TRUE(url.starts_with(server_->api_url() + "auth/authorize?provider=kerberos&client_id="))
      << url;
  EXPECT_EQ(visit(url, true).status, 200);
  EXPECT_EQ(last_login_method(), "kerberos");
}

TEST(BrowserSignInNames, MethodNameOfAProvider) {
  // Without a provider the second argument is the name. "kerberos" is kept as it is, while "okta"
  // gets the prefix "sso:".
  EXPECT_EQ(login_method_name(std::nullopt, "browser"), "browser");
  EXPECT_EQ(login_method_name("kerberos", "browser"), "kerberos");
  EXPECT_EQ(login_method_name("okta", "browser"), "sso:okta");
}

TEST(BrowserSignInNames, RefusalInACallbackAddress) {
  // The server's description wins over the error code, with "+" read as a space. "+%09" decodes to
  // a space and a tab, which counts as no description, so the code is shown instead. Of duplicates
  // the last is used, and a description without an error is still a refusal.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"skerry://auth?error=access_denied&error_description=%D0%9D%D0%B5%D1%82+%D0%B4%D0%BE%D1%81%"
       "D1%82%D1%83%D0%BF%D0%B0",
       "Нет доступа"},
      {"skerry://auth?error=access_denied&error_description=+%09",
       "Сервер отказал во входе "
       "(access_denied)"},
      {"skerry://auth?error_description=first&error_description=second", "second"},
      {"skerry://auth?error=a&error=b", "Сервер отказал во входе (b)"},
      {"skerry://auth?code=a&state=b", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (const auto& [url, refusal] : cases) EXPECT_EQ(oauth_refusal(url), refusal) << url;
}

// The sign-in page must be on the storage's own server: https, or http to this machine.
TEST_F(BrowserSignInTest, SignInAddressMustBeOnTheStoragesServer) {
  start_signed_out();
  const std::string port = std::to_string(server_->port());
  const std::string refused = "вход не завершён: адрес шага входа не на сервере хранилища: ";
  struct Case {
    std::string url;
    std::string outcome;  // the error, or the start of the sign-in address
  };
  const std::vector<Case> cases = {
      {"https://elsewhere.example/auth/authorize",
       refused + "https://elsewhere.example/auth/authorize"},
      {"http://elsewhere.example/sso", refused + "http://elsewhere.example/sso"},
      {"https://localhost:" + port + "/sso", refused + "https://localhost:" + port + "/sso"},
      {"ftp://127.0.0.1/sso", refused + "ftp://127.0.0.1/sso"},
      {"HTTPS://127.0.0.1:" + port + "/sso?x=1",
       "https://127.0.0.1:" + port + "/sso?x=1&client_id="},
      {"http://127.0.0.1:" + port + "/sso", "http://127.0.0.1:" + port + "/sso?client_id="},
  };
  // Both ways of signing in must apply the same rule. Accepted addresses leave a sign-in pending,
  // and the next start has to work regardless.
  for (const bool app : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", app ? "app" : "loopback", c.url));
      auto reply = app ? run(service_->login_app(storage_.key, c.url, std::nullopt))
                       : run(service_->login_browser(storage_.key, std::nullopt, c.url));
      // The outcome field serves both results: an address accepted by mistake does not begin with
      // the error text, and a wrong refusal does not equal an address.
      if (reply)
        EXPECT_TRUE(std::string((*reply)["url"]).starts_with(c.outcome)) << (*reply)["url"];
      else
        EXPECT_EQ(reply.error().human(), c.outcome);
    }
    auto unparsed = app ? run(service_->login_app(storage_.key, "::", std::nullopt))
                        : run(service_->login_browser(storage_.key, std::nullopt, "::"));
    ASSERT_FALSE(unparsed);
    // Only the beginning is compared, since the parser's own explanation follows it.
    EXPECT_TRUE(
        unparsed.error().human().starts_with("вход не завершён: адрес шага входа не разобрался: "))
        << unparsed.error().human();
  }
}

TEST_F(BrowserSignInTest, ARefusedAddressStartsNoSignIn) {
  start_signed_out();
  EXPECT_FALSE(
      run(service_->login_browser(storage_.key, std::nullopt, "https://elsewhere.example/")));
  // The state is "none", not "error": the address is checked before any sign-in is recorded.
  EXPECT_EQ(flow(), nlohmann::json({{"state", "none"}}));
  EXPECT_FALSE(run(service_->login_app(storage_.key, "https://elsewhere.example/", std::nullopt)));
  // The refused app sign-in left nothing behind for a callback to finish.
  auto finished = run(service_->login_app_finish("skerry://auth?code=a&state=b"));
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().human(), "вход не завершён: вход не был начат");
}

TEST_F(BrowserSignInTest, AppSchemeSignInIsFinishedOnce) {
  start_signed_out();
  const std::string not_started = "вход не завершён: вход не был начат";
  auto early = run(service_->login_app_finish("skerry://auth?code=a&state=b"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().human(), not_started);

  auto reply = run(service_->login_app(storage_.key, std::nullopt, std::nullopt));
  ASSERT_TRUE(reply) << reply.error().human();
  EXPECT_EQ((*reply)["callback_scheme"], "skerry");
  EXPECT_EQ((*reply)["storage_key"], storage_.key);
  EXPECT_EQ(query_value((*reply)["url"], "redirect_uri"), "skerry://auth");

  // Read from the redirect and handed over by the test, because curl cannot open a "skerry"
  // address.
  const std::string back = redirect_of((*reply)["url"]);
  EXPECT_TRUE(back.starts_with("skerry://auth?code=")) << back;
  auto finished = run(service_->login_app_finish(back));
  ASSERT_TRUE(finished) << finished.error().human();
  // The result comes straight from the finishing call, without the "state" field that the
  // background sign-in's status has.
  EXPECT_EQ(*finished, nlohmann::json({{"user", "Алиса"}, {"storage_key", storage_.key}}));
  EXPECT_EQ(last_login_method(), "browser");

  // The same callback that just worked is refused: a start is good for one finish.
  auto again = run(service_->login_app_finish(back));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().human(), not_started);
}

TEST_F(BrowserSignInTest, AppSchemeCallbacksThatDoNotSignInUseTheStartUp) {
  start_signed_out();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"skerry://auth?error=access_denied&error_description=%D0%9D%D0%B5%D1%82+%D0%B4%D0%BE%D1%81%"
       "D1%82%D1%83%D0%BF%D0%B0",
       "Нет доступа"},
      {"skerry://auth?error=access_denied", "Сервер отказал во входе (access_denied)"},
      {"skerry://auth?code=a", "вход не завершён: в ответе листа входа нет code и state"},
      {"skerry://auth?code=a&state=someone-else", std::string(kStateMismatch)},
  };
  for (const auto& [callback, error] : cases) {
    SCOPED_TRACE(callback);
    // Started anew in each round, because the failed callback of the round before used up its
    // start. The second finish below proves that: it reports that no sign-in was begun, not the
    // first error again.
    ASSERT_TRUE(run(service_->login_app(storage_.key, std::nullopt, std::nullopt)));
    auto finished = run(service_->login_app_finish(callback));
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().human(), error);
    auto again = run(service_->login_app_finish(callback));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().human(), "вход не завершён: вход не был начат");
  }

  // An address that does not parse needs a start as well, or the answer would be that no sign-in
  // was begun.
  ASSERT_TRUE(run(service_->login_app(storage_.key, std::nullopt, std::nullopt)));
  auto unparsed = run(service_->login_app_finish("::"));
  ASSERT_FALSE(unparsed);
  EXPECT_TRUE(
      unparsed.error().human().starts_with("вход не завершён: ответ листа входа не разобрался: "))
      << unparsed.error().human();
  // Covers every callback above: even the one with a code but a foreign state was turned down
  // before the code was sent to the server.
  EXPECT_TRUE(server_->requests("POST auth/token").empty());
}

}  // namespace
}  // namespace sk::service::test::browser
