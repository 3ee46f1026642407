// The self-check's server half: the path from this device to the server, link by link, stopping
// at the first one that is broken.

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/record_body.h"
#include "diagnostics/doctor.h"
#include "models/device.h"
#include "models/profile.h"
#include "policy/version.h"

namespace sk::doctor {

namespace {

namespace asio = boost::asio;

// Applied to the lookup and to the connection separately, so the network check may take about ten
// seconds in all. Two failure messages below spell out 5 seconds in their text and have to change
// with this value.
constexpr std::chrono::seconds kStepLimit{5};
// Seconds, with the limit itself allowed: 120 passes and 121 fails.
constexpr std::int64_t kClockSkew = 120;
// An access that ends in less than this, or whose end is not known, counts as near its end in
// token_check.
constexpr std::chrono::seconds kNearExpiry{30};
// Compared as a whole string with each entry of api_versions, so "1" or "1.0.1" would not match
// it.
constexpr std::string_view kContract = "1.0";

// Where the network check knocks: the base address's host and port.
struct Target {
  std::string host;
  std::uint16_t port = 443;
};

Target target_of(const client::Url& url) {
  Target t{url.host, 443};
  if (url.port)
    t.port = *url.port;
  else if (url.scheme == "http")
    t.port = 80;
  return t;
}

// The lookup's outcome; owned by the job, so that a lookup given up on can still finish.
struct Lookup {
  // Guards the fields below: look_up writes them from a thread of the blocking pool, network_check
  // reads them in its coroutine.
  std::mutex mu;
  int code = 0;   // getaddrinfo's
  int error = 0;  // errno with EAI_SYSTEM
  // Tells a lookup that succeeded with an address from one that succeeded with an empty list; code
  // is 0 for both.
  bool any = false;
  // A copy with room for either address family, since the list it comes from is freed before
  // look_up returns.
  sockaddr_storage first{};
  socklen_t first_len = 0;
};

void look_up(Lookup& out, const Target& target) {
  // An IPv6 literal comes in brackets.
  std::string host = target.host;
  // The resolver wants the literal bare: "[::1]" has five characters, and the three from index 1
  // give "::1". The size test leaves an empty pair of brackets as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  // Either address family will do. Naming the stream type keeps the resolver from listing the same
  // address once for each socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int code = ::getaddrinfo(host.c_str(), std::to_string(target.port).c_str(), &hints, &list);
  // Read at once, before taking the lock or any other call can change errno. It has a meaning only
  // when the code is EAI_SYSTEM.
  const int error = errno;
  // Taken only after the resolver has returned, so a slow lookup never holds up a reader of the
  // result.
  std::lock_guard lock(out.mu);
  out.code = code;
  out.error = error;
  if (code == 0 && list) {
    out.any = true;
    // Only the first address of the list is kept, and it is the one the connection is tried with.
    std::memcpy(&out.first, list->ai_addr, list->ai_addrlen);
    out.first_len = list->ai_addrlen;
  }
  if (list) ::freeaddrinfo(list);
}

// EAI_SYSTEM only says that the reason is in errno, so that one code is worded by strerror and the
// others by the resolver's own texts.
std::string lookup_error(int code, int error) {
  if (code == EAI_SYSTEM) return std::strerror(error);
  return ::gai_strerror(code);
}

// True when the job ended within the limit. The race holds the job itself, so that it may outlive
// a caller that is cancelled meanwhile.
Task<bool> within(std::shared_ptr<BlockingJob> job, std::chrono::seconds limit) {
  // The race runs on a strand of its own: the branch that ends first cancels the other from its
  // own thread.
  auto group = [](std::shared_ptr<BlockingJob> job, std::chrono::seconds limit) -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    // Inside this coroutine the executor is the strand it was spawned on, so the timer's
    // completion is serialised with the rest of the race.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto waiting = job->wait();
    auto ticking = timer.async_wait(asio::use_awaitable);
    auto racing = std::move(waiting) || std::move(ticking);
    // Index 0 means that the job's wait ended first and carries its bool; index 1 means that the
    // timer did. Only a wait that came first and gave true makes the answer true.
    std::variant<bool, std::monostate> first = co_await std::move(racing);
    co_return first.index() == 0 && std::get<0>(first);
  };
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The lambda captures nothing and takes the job and the limit as parameters, so both live in the
  // spawned coroutine's own frame and do not depend on this function's locals.
  auto running = asio::co_spawn(strand, group(std::move(job), limit), asio::use_awaitable);
  co_return co_await std::move(running);
}

// A timeout leaves error at 0, which otherwise means connected, so a caller has to look at
// timed_out first.
struct Connected {
  bool timed_out = false;
  int error = 0;  // 0: connected
};

// One TCP connection to the address, closed at once.
Connected connect_once(const sockaddr_storage& address, socklen_t length) {
  // Non-blocking, so that connect returns at once and poll below can bound the wait; close-on-exec
  // keeps the descriptor out of programs started meanwhile.
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {false, errno};
  Connected out;
  // A return of 0 is a connection made on the spot: there is nothing to wait for, and error stays
  // 0.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno != EINPROGRESS) {
      out.error = errno;
    } else {
      // The socket turns writable when the attempt ends, whether it succeeded or failed; which of
      // the two it was comes from SO_ERROR below.
      pollfd p{fd, POLLOUT, 0};
      const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kStepLimit);
      int ready = 0;
      // A signal interrupts poll without saying anything about the connection, so the wait starts
      // again, with the full limit each time.
      do ready = ::poll(&p, 1, static_cast<int>(limit.count()));
      while (ready < 0 && errno == EINTR);
      if (ready == 0) {
        out.timed_out = true;
      } else if (ready < 0) {
        out.error = errno;
      } else {
        socklen_t size = sizeof out.error;
        // Fetches the outcome of the attempt straight into out.error: 0 for a connection made,
        // else the errno value of the failure, such as ECONNREFUSED.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &out.error, &size) != 0) out.error = errno;
      }
    }
  }
  ::close(fd);
  return out;
}

// Step 1: false when the server cannot be reached.
Task<bool> network_check(const client::ApiClient& client, std::vector<CheckResult>& checks) {
  const Target target = target_of(client.server());
  // Shared with the job, because after a timeout this coroutine returns while getaddrinfo may
  // still be running and will write its result later. The target is captured by value for the same
  // reason.
  auto lookup = std::make_shared<Lookup>();
  auto job = std::make_shared<BlockingJob>(client.executors().blocking,
                                           [lookup, target] { look_up(*lookup, target); });
  auto timing = within(std::move(job), kStepLimit);
  // On a timeout the lookup's fields are not read at all, as the job may not have filled them yet.
  if (!co_await std::move(timing)) {
    checks.push_back(check_result(
        "network", CheckStatus::fail,
        fmt::format("Имя {} не разрешилось за 5 секунд: проверьте сеть и DNS", target.host)));
    co_return false;
  }
  sockaddr_storage address{};
  socklen_t length = 0;
  {
    // The scope ends before the next co_await, so the mutex is not held while the coroutine is
    // suspended and is released on the thread that took it.
    std::lock_guard lock(lookup->mu);
    if (lookup->code != 0) {
      checks.push_back(check_result("network", CheckStatus::fail,
                                    fmt::format("Имя {} не разрешилось: {}", target.host,
                                                lookup_error(lookup->code, lookup->error))));
      co_return false;
    }
    if (!lookup->any) {
      checks.push_back(check_result("network", CheckStatus::fail,
                                    fmt::format("Имя {} не имеет адресов", target.host)));
      co_return false;
    }
    address = lookup->first;
    length = lookup->first_len;
  }
  // connect_once may block for the whole step limit, so it runs on the blocking pool, with its own
  // copies of the address and length.
  auto connecting = run_blocking<Connected>(
      client.executors().blocking, [address, length] { return connect_once(address, length); });
  const Connected connected = co_await std::move(connecting);
  // Has to come before the test of error, which is 0 after a timeout too.
  if (connected.timed_out) {
    checks.push_back(
        check_result("network", CheckStatus::fail,
                     fmt::format("Сервер {}:{} не отвечает 5 секунд", target.host, target.port)));
    co_return false;
  }
  if (connected.error != 0) {
    checks.push_back(check_result("network", CheckStatus::fail,
                                  fmt::format("Сервер {}:{} недоступен: {}", target.host,
                                              target.port, std::strerror(connected.error))));
    co_return false;
  }
  // Each way out of this function adds exactly one "network" result, and only this one returns
  // true and lets the server be asked.
  checks.push_back(check_result("network", CheckStatus::ok,
                                fmt::format("Сервер {}:{} отвечает", target.host, target.port)));
  co_return true;
}

// What the later steps get from the request. An empty info means that the server gave no usable
// description; the date is then cleared as well.
struct Fetched {
  std::optional<models::ServerInfo> info;
  std::optional<Timestamp> date;
};

// Asks for the description without sign-in, adding the tenant to the query when there is one. The
// date goes out through a parameter because it comes from the headers: it may be set even when
// reading the body then fails.
Task<Result<models::ServerInfo>> fetch_server_info(client::ApiClient& client,
                                                   const std::optional<std::string>& tenant,
                                                   std::optional<Timestamp>& date) {
  auto url = client.url({"server-info"});
  if (!url) co_return unexpected(std::move(url.error()));
  client::ApiRequest request;
  request.url = tenant ? client::ApiClient::with_query(std::move(*url), {{"tenant", *tenant}})
                       : std::move(*url);
  auto sending = client.execute(request);
  auto response = co_await std::move(sending);
  if (!response) co_return unexpected(std::move(response.error()));
  // Without the header the date stays empty, which clock_check reports as a warning and not as a
  // wrong clock.
  if (const auto header = client::visible_header(*response, "Date"))
    date = time::parse_rfc2822(*header);
  auto reading = client::read_record<models::ServerInfo>(*response);
  co_return co_await std::move(reading);
}

// Starts with a space so that it can be joined straight to a finished sentence, and is empty when
// the server names no manifest, which leaves the message as it was.
std::string update_part(const models::ServerInfo& info) {
  if (!info.client_update || !info.client_update->manifest_url) return {};
  return fmt::format(" Обновление: {}", *info.client_update->manifest_url);
}

// Two entries 1.0 and 1.1 give ["1.0", "1.1"]; an empty list gives [].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("\"{}\"", items[i]);
  }
  return out + "]";
}

// Step 2.
Task<Fetched> server_info_check(client::ApiClient& client, const std::optional<std::string>& tenant,
                                std::vector<CheckResult>& checks) {
  Fetched out;
  const bool https = client.server().scheme == "https";
  auto fetching = fetch_server_info(client, tenant, out.date);
  auto info = co_await std::move(fetching);
  if (!info) {
    const std::string text = info.error().human();
    if (https) {
      // A certificate problem is told from other failures only by this word in the error's text.
      // Any other failure leaves the state of TLS unknown, hence a warning; the failure itself is
      // reported as "server_info" below.
      if (text.find("certificate") != std::string::npos)
        checks.push_back(
            check_result("tls", CheckStatus::fail,
                         fmt::format("Сертификат сервера не прошёл проверку: {}", text)));
      else
        checks.push_back(
            check_result("tls", CheckStatus::warn, "Не удалось проверить: сервер не ответил"));
    }
    checks.push_back(check_result("server_info", CheckStatus::fail,
                                  fmt::format("Сервер не ответил на /server-info: {}", text)));
    // The headers may have been read before the body failed. Clearing the date keeps the two
    // fields consistent: no date without a description.
    out.date.reset();
    co_return out;
  }
  // An answer over https implies a completed handshake, so no separate TLS probe is made.
  if (https)
    checks.push_back(
        check_result("tls", CheckStatus::ok, "TLS установлен, сертификат сервера доверенный"));
  else
    checks.push_back(check_result("tls", CheckStatus::warn,
                                  "Соединение без TLS: допускается только с 127.0.0.1 для тестов"));
  const auto& v = info->api_versions;
  // Looked at before the contract, since another product's version list says nothing about this
  // one.
  if (info->product != models::kServerProduct)
    checks.push_back(
        check_result("server_info", CheckStatus::fail,
                     fmt::format("По адресу отвечает не Skerry, а {}", info->product)));
  else if (std::find(v.begin(), v.end(), kContract) != v.end())
    checks.push_back(
        check_result("server_info", CheckStatus::ok,
                     fmt::format("Skerry {}, контракт {}", info->server_version, kContract)));
  else
    checks.push_back(check_result(
        "server_info", CheckStatus::fail,
        fmt::format("Сервер {} говорит по контракту {}, приложение понимает {}. Обновите "
                    "приложение.{}",
                    info->server_version, quoted_list(v), kContract, update_part(*info))));
  // Handed on even when the product or the contract did not fit: the clock, version and sign-in
  // checks still run then. Only a request without a usable answer stops them.
  out.info = std::move(*info);
  co_return out;
}

// Step 3: the whole seconds between the two instants, without sign.
std::int64_t skew_seconds(Timestamp a, Timestamp b) {
  // Puts the later instant first, so the difference cannot be negative.
  if (a < b) std::swap(a, b);
  std::int64_t seconds = a.seconds - b.seconds;
  // Borrows a second when the later instant has the smaller fraction: 10.2 s against 8.9 s gives
  // 10 - 8 = 2, then 1, the whole part of 1.3.
  if (a.nanos < b.nanos) --seconds;
  return seconds;
}

void clock_check(const Fetched& fetched, Timestamp now, std::vector<CheckResult>& checks) {
  // No description means that the failure is already reported, so the clock gets no result at all.
  if (!fetched.info) return;
  if (!fetched.date) {
    checks.push_back(check_result("clock", CheckStatus::warn,
                                  "Сервер не прислал заголовок Date, часы не проверены"));
    return;
  }
  const std::int64_t skew = skew_seconds(now, *fetched.date);
  // The skew is cut down to whole seconds, so a difference of 120.9 s counts as 120 and still
  // passes.
  if (skew <= kClockSkew)
    checks.push_back(
        check_result("clock", CheckStatus::ok,
                     fmt::format("Часы совпадают с сервером (расхождение {} с)", skew)));
  else
    checks.push_back(check_result(
        "clock", CheckStatus::fail,
        fmt::format("Часы устройства расходятся с сервером на {} с: включите автоматическую "
                    "установку времени",
                    skew)));
}

// Step 4.
void version_check(const models::ServerInfo& info, std::vector<CheckResult>& checks) {
  const auto& core = version::app_semver();
  if (!info.min_app_version) {
    checks.push_back(
        check_result("app_version", CheckStatus::ok,
                     fmt::format("Версия {}, сервер требований не ставит", core.text())));
    return;
  }
  // A minimum that cannot be parsed is a warning: it proves nothing about this build, so it must
  // not read as a demand to update.
  const auto minimum = version::parse_semver(*info.min_app_version);
  if (!minimum) {
    checks.push_back(check_result("app_version", CheckStatus::warn,
                                  "Сервер прислал неразборчивую min_app_version"));
    return;
  }
  if (*minimum > core)
    checks.push_back(check_result(
        "app_version", CheckStatus::fail,
        fmt::format("Нужна версия приложения не ниже {}, установлена {}. Обновите приложение.{}",
                    *info.min_app_version, core.text(), update_part(info))));
  else
    checks.push_back(check_result(
        "app_version", CheckStatus::ok,
        fmt::format("Версия {} не ниже требуемой {}", core.text(), *info.min_app_version)));
}

// Step 6.
Task<void> token_check(client::ApiClient& client, std::vector<CheckResult>& checks) {
  // Read before me(), because the "fixed" result below speaks of how the token stood before that
  // request.
  auto reading = client.token_expiry();
  const auto left = co_await std::move(reading);
  // An unknown expiry is treated like one that is close.
  const bool near_end = !left || *left < kNearExpiry;
  auto asking = client.me();
  auto me = co_await std::move(asking);
  if (!me) {
    const std::string text = me.error().human();
    // Both branches fail the check; the split is for the user, who has to sign in again only when
    // the sign-in itself is gone.
    if (me.error().signin_gone())
      checks.push_back(
          check_result("token", CheckStatus::fail, fmt::format("Нужен повторный вход: {}", text)));
    else
      checks.push_back(check_result("token", CheckStatus::fail,
                                    fmt::format("Не удалось проверить вход: {}", text)));
    co_return;
  }
  // Display name first, then login, then a general word, so the message has a subject even for a
  // bare profile.
  const std::string who = me->display_name ? *me->display_name
                          : me->login      ? *me->login
                                           : std::string("пользователь");
  // Reached only after me() succeeded. With 12 s left before it the result is "fixed" by
  // "refresh"; with 45 s left it is plain "ok".
  if (near_end)
    checks.push_back(check_result("token", CheckStatus::fixed,
                                  fmt::format("Токен истекал и обновлён; вход: {}", who),
                                  "refresh"));
  else
    checks.push_back(
        check_result("token", CheckStatus::ok, fmt::format("Вход действует: {}", who)));
}

// Step 7.
Task<std::optional<models::Policy>> policy_check(client::ApiClient& client,
                                                 std::vector<CheckResult>& checks) {
  auto fetching = client.policy();
  auto policy = co_await std::move(fetching);
  if (!policy) {
    checks.push_back(check_result("policy", CheckStatus::fail,
                                  fmt::format("Политика не получена: {}", policy.error().human())));
    co_return std::nullopt;
  }
  // Unlike in version_check, a minimum that cannot be parsed is passed over here without a
  // warning.
  const auto minimum =
      policy->min_app_version ? version::parse_semver(*policy->min_app_version) : std::nullopt;
  // Tested first, so a policy that asks for both a wipe and a newer version is reported as a wipe.
  if (policy->wipe == true)
    checks.push_back(check_result("policy", CheckStatus::fail,
                                  "Получена команда удалённого стирания устройства"));
  else if (minimum && *minimum > version::app_semver())
    checks.push_back(
        check_result("policy", CheckStatus::fail,
                     fmt::format("Политика требует версию не ниже {}, установлена {}",
                                 *policy->min_app_version, version::app_semver().text())));
  else
    checks.push_back(check_result("policy", CheckStatus::ok, "Политика получена"));
  // Returned even when the check failed over a wipe or a version: the report holds the policy
  // whenever it was fetched.
  co_return std::move(*policy);
}

Task<Result<models::Device>> fetch_device(client::ApiClient& client) {
  auto url = client.url({"devices", "self"});
  if (!url) co_return unexpected(std::move(url.error()));
  client::ApiRequest request;
  request.url = std::move(*url);
  // This request needs the sign-in, unlike the one for the server's description; check_server gets
  // here only when the client holds tokens.
  request.authorized = true;
  auto sending = client.execute(request);
  auto response = co_await std::move(sending);
  if (!response) co_return unexpected(std::move(response.error()));
  auto decoding = client::decode_device_body(*response);
  co_return co_await std::move(decoding);
}

// Step 8. `registered`: the sign-in the run began with named a device.
Task<void> device_check(client::ApiClient& client, bool registered,
                        std::vector<CheckResult>& checks) {
  // Without a registration there is no device record to ask for, so no request is sent.
  if (!registered) {
    checks.push_back(
        check_result("device", CheckStatus::warn, "Устройство ещё не зарегистрировано"));
    co_return;
  }
  auto fetching = fetch_device(client);
  auto device = co_await std::move(fetching);
  if (!device) {
    checks.push_back(check_result(
        "device", CheckStatus::fail,
        fmt::format("Сведения об устройстве не получены: {}", device.error().human())));
    co_return;
  }
  // A record without a status is treated as other, which passes like active. Only the states named
  // below fail.
  switch (device->status.value_or(models::DeviceStatus::other)) {
    case models::DeviceStatus::revoked:
      checks.push_back(
          check_result("device", CheckStatus::fail, "Доступ устройства отозван администратором"));
      co_return;
    case models::DeviceStatus::wipe_pending:
    case models::DeviceStatus::wiped:
      checks.push_back(
          check_result("device", CheckStatus::fail, "Для устройства назначено стирание"));
      co_return;
    case models::DeviceStatus::active:
    case models::DeviceStatus::other:
      break;
  }
  checks.push_back(check_result("device", CheckStatus::ok,
                                fmt::format("Устройство {}", device->registration.name)));
}

}  // namespace

// Results come in the order network, tls, server_info, clock, app_version, token, policy, device.
// When the server gives no description, a signed-in client gets nothing after the failed step, and
// one without tokens still gets the "token" warning.
Task<DoctorReport> check_server(std::shared_ptr<client::ApiClient> client,
                                std::optional<std::string> tenant, client::UtcClock now) {
  if (!now) now = utc_now;
  DoctorReport report;
  auto& checks = report.checks;

  auto reaching = network_check(*client, checks);
  // Stays empty when the network check fails, so both causes of an absent description are handled
  // by the same test further down.
  Fetched fetched;
  if (co_await std::move(reaching)) {
    auto fetching = server_info_check(*client, tenant, checks);
    fetched = co_await std::move(fetching);
    // The clock is read after the answer has arrived, which keeps the request's own duration small
    // in the comparison instead of adding the earlier lookup and connection time.
    clock_check(fetched, now(), checks);
    if (fetched.info) version_check(*fetched.info, checks);
  }

  // Asked even after a network failure, as a device without a sign-in is worth reporting whether
  // or not the server answers.
  auto holding = client->has_tokens();
  if (!co_await std::move(holding)) {
    checks.push_back(check_result("token", CheckStatus::warn, "Вход не выполнен"));
    report.server_info = std::move(fetched.info);
    co_return report;
  }
  // Without the server's description the rest could only repeat that it does not answer.
  if (!fetched.info) co_return report;
  report.server_info = std::move(fetched.info);
  // Taken before the sign-in check: a sign-in found gone there takes its device id with it, and
  // the device was registered all the same.
  auto naming = client->device_id();
  const bool registered = (co_await std::move(naming)).has_value();

  // These three run one after another, and a failure in one does not stop the next: each adds its
  // own result.
  auto signing = token_check(*client, checks);
  co_await std::move(signing);
  auto fetching_policy = policy_check(*client, checks);
  report.policy = co_await std::move(fetching_policy);
  auto registering = device_check(*client, registered, checks);
  co_await std::move(registering);
  co_return report;
}

}  // namespace sk::doctor
