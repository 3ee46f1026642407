// libcurl's multi interface on the io executor. Every call into one multi handle runs on that
// client's strand: the socket callback turns curl's interest into readiness waits on the sockets,
// the timer callback into one steady_timer, and each wake-up into curl_multi_socket_action. The
// awaiting side gets its results posted to its own executor, never inline.

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "transport/http_client.h"

namespace sk::transport {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Idle connections kept for later requests: more than the interface sends at once.
constexpr long kept_connections = 16;

Error cancelled() {
  return transport_failure("запрос прерван");
}

bool connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// OpenSSL words these as "unable to get local issuer certificate" and the like; the reload and the
// error conversion look for "unknown issuer".
bool issuer_unknown(CURL* easy) {
  for (const CURLINFO info : {CURLINFO_SSL_VERIFYRESULT, CURLINFO_PROXY_SSL_VERIFYRESULT}) {
    long result = X509_V_OK;
    if (curl_easy_getinfo(easy, info, &result) != CURLE_OK) continue;
    switch (result) {
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        return true;
      default:
        break;
    }
  }
  return false;
}

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using TrustStore = std::unique_ptr<X509_STORE, StoreFree>;

// The certificates of the PEM text; none when it holds none or a piece that does not read, as
// curl itself would judge the text.
TrustStore parse_trust(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return nullptr;
  std::unique_ptr<STACK_OF(X509_INFO), void (*)(STACK_OF(X509_INFO)*)> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr),
      [](STACK_OF(X509_INFO) * s) { sk_X509_INFO_pop_free(s, X509_INFO_free); });
  TrustStore store(X509_STORE_new());
  if (!infos || !store) return nullptr;
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509* cert = sk_X509_INFO_value(infos.get(), i)->x509;
    if (!cert) continue;
    if (X509_STORE_add_cert(store.get(), cert) != 1) return nullptr;
    ++added;
  }
  return added > 0 ? std::move(store) : nullptr;
}

// A completion waiting on the strand: keeps its executor busy, and is resumed there, never inline.
// The handler sits in an optional because moving onto an any_completion_handler recurses in
// Boost 1.81; only its move constructor is used.
template <class T>
class Waiter {
 public:
  Waiter() = default;
  template <class Handler>
  requires(!std::is_same_v<std::decay_t<Handler>, Waiter>) explicit Waiter(Handler&& handler)
      : executor_(asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked)) {
    handler_.emplace(std::forward<Handler>(handler));
  }
  Waiter(Waiter&& other) noexcept { *this = std::move(other); }
  Waiter& operator=(Waiter&& other) noexcept {
    if (this == &other) return *this;
    handler_.reset();
    if (other.handler_) handler_.emplace(std::move(*other.handler_));
    other.handler_.reset();
    executor_ = std::exchange(other.executor_, {});
    return *this;
  }

  explicit operator bool() const { return handler_.has_value(); }

  // Runs `f` when the waiting side is cancelled. The slot is the type-erased handler's own: it
  // takes the waiting side's slot over when made.
  template <class F>
  void on_cancel(F f) {
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) slot.assign(std::move(f));
  }

  void complete(T value) {
    if (!handler_) return;
    asio::any_completion_handler<void(T)> handler(std::move(*handler_));
    handler_.reset();
    asio::get_associated_cancellation_slot(handler).clear();
    asio::post(std::exchange(executor_, {}),
               [handler = std::move(handler), value = std::move(value)]() mutable {
                 std::move(handler)(std::move(value));
               });
  }

 private:
  asio::any_io_executor executor_;
  std::optional<asio::any_completion_handler<void(T)>> handler_;
};

// The answer's head, with what had come of the body by the end of the round of reading that
// brought it: a small answer comes whole, and its reader needs no further trip to the strand.
struct Head {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  bool finished = false;  // the body ends after `body`, with `failure` when it failed
  std::optional<Error> failure;
};

struct Socket {
  Socket(const Strand& strand, curl_socket_t fd) : descriptor(strand), fd(fd) {}
  asio::posix::stream_descriptor descriptor;  // borrows curl's descriptor; released, never closed
  curl_socket_t fd;
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool gone = false;
};

class Transfer;

}  // namespace

class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  CurlMulti(ClientOptions options, const asio::any_io_executor& io);
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // On the strand.
  void add(const std::shared_ptr<Transfer>& transfer, Waiter<Result<Head>> head);
  void remove(Transfer& transfer);
  void head_came(std::shared_ptr<Transfer> transfer) { heads_due_.push_back(std::move(transfer)); }
  // When the io context goes away: drop every wait and transfer while its services still exist.
  void shutdown();

  // curl's close of a socket, set on every transfer of this multi.
  static int on_close(void* user, curl_socket_t fd);
  // The trust of a new connection's TLS context, set on every transfer of this multi.
  static CURLcode on_tls_context(CURL* easy, void* ssl_ctx, void* user);

  const ClientOptions options;
  const Strand strand;

 private:
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void* socket_data);
  static int on_timer(CURLM* multi, long timeout_ms, void* user);
  void arm(const std::shared_ptr<Socket>& socket);
  void ready(const std::shared_ptr<Socket>& socket, int select, int direction);
  void act(curl_socket_t fd, int select);
  void forget(curl_socket_t fd);
  void wait_until(std::chrono::steady_clock::time_point when);
  void timer_due();

  // Made before CurlService is first used, so that the reactor shuts down after that service.
  std::optional<asio::steady_timer> timer_;
  // curl's one timeout. curl moves it later at almost every call; the wait out for it is only ever
  // moved earlier, and a wait that wakes before the deadline waits again: each move of the timer
  // would cost a system call and a cancelled wait.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<std::chrono::steady_clock::time_point> waiting_until_;
  bool adding_ = false;  // inside curl_multi_add_handle
  // options.ca_blob parsed at the first connection, none when it does not read. curl would parse
  // the blob again for every connection it opens, which for the system roots takes tens of
  // milliseconds on the strand: a burst of new connections would queue behind it.
  std::optional<TrustStore> trust_;
  CURLM* handle_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
  // Transfers whose head came in this round of curl's work: delivered once the round is over.
  std::vector<std::shared_ptr<Transfer>> heads_due_;
  bool shut_ = false;
};

namespace {

// Ends the clients of an io context before the context's own services go.
class CurlService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit CurlService(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<CurlMulti>& multi) {
    std::lock_guard lock(mutex_);
    std::erase_if(multis_, [](const auto& m) { return m.expired(); });
    multis_.push_back(multi);
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<CurlMulti>> live;
    {
      std::lock_guard lock(mutex_);
      for (const auto& m : multis_)
        if (auto s = m.lock()) live.push_back(std::move(s));
      multis_.clear();
    }
    for (const auto& m : live) m->shutdown();
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<CurlMulti>> multis_;
};

// Sets options one after another; the first refusal stays in `rc`.
struct Setter {
  template <class V>
  void operator()(CURLoption option, V value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  }
  CURL* easy;
  CURLcode rc = CURLE_OK;
};

Result<Ok> apply_client_options(CURL* easy, const ClientOptions& o) {
  Setter set{easy};
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  set(CURLOPT_USERAGENT, o.user_agent.c_str());
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Probes on a quiet connection, so that a peer gone without a word (a dropped NAT entry, a
  // sleeping laptop's network) shows as a failure on pooled and long-poll connections too.
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, 60L);
  set(CURLOPT_TCP_KEEPINTVL, 15L);
  // No trust of curl's own: the client's, for the server and an https proxy alike, comes with
  // each TLS context (on_tls_context); nothing is read from disk later.
  set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  if (set.rc != CURLE_OK) return unexpected(transport_failure(curl_easy_strerror(set.rc)));
  std::visit(Overloaded{
                 [&](const ProxyNone&) {
                   set(CURLOPT_PROXY, "");
                   set(CURLOPT_NOPROXY, "*");
                 },
                 [&](const ProxySystem&) {},
                 [&](const ProxyManual& m) {
                   set(CURLOPT_PROXY, m.url.c_str());
                   if (m.credentials) {
                     set(CURLOPT_PROXYUSERNAME, m.credentials->first.c_str());
                     set(CURLOPT_PROXYPASSWORD, m.credentials->second.c_str());
                   }
                 },
             },
             o.proxy);
  if (set.rc != CURLE_OK)
    return unexpected(Error::message(fmt::format("прокси: {}", curl_easy_strerror(set.rc))));
  return Ok{};
}

// One request and its answer. Lives in the multi while curl works on it; its state is touched on
// the strand only.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<CurlMulti> multi, HttpRequest request)
      : multi(std::move(multi)), request_(std::move(request)) {}
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Result<Ok> prepare();

  // On the strand. `at_least`: the least a piece holds, unless the transfer is over or held back.
  void read(Waiter<Result<std::string>> waiter, std::size_t at_least);
  void finish(CURLcode code);
  void abort();
  void drop_waiters() {
    head_waiter = {};
    body_waiter_ = {};
  }

  // On the strand: the head that came, with the body so far, to its waiter.
  void deliver_head();

  const std::shared_ptr<CurlMulti> multi;
  CURL* easy = nullptr;
  bool in_multi = false;
  bool finished = false;
  std::optional<Error> failure;
  Waiter<Result<Head>> head_waiter;

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_read(char* data, std::size_t size, std::size_t count, void* user);
  void header_line(std::string_view line);
  std::size_t body_bytes(const char* data, std::size_t size);
  void deliver();
  void deliver_soon();
  Error converted(CURLcode code) const;

  HttpRequest request_;  // keeps the body's bytes alive while curl sends them
  curl_slist* header_list_ = nullptr;
  char errors_[CURL_ERROR_SIZE] = {};
  std::optional<Error> source_error_;
  std::vector<Header> headers_;
  bool head_done_ = false;
  bool head_due_ = false;  // came, and waits for the end of the round
  int status_ = 0;
  std::string buffer_;           // body bytes not yet taken by the reader
  std::uint64_t body_left_ = 0;  // of the announced length, what has not come yet
  bool paused_ = false;
  bool delivery_due_ = false;
  Waiter<Result<std::string>> body_waiter_;
  std::size_t wanted_ = 0;  // the least the reader takes
};

bool has_header(const HttpRequest& request, std::string_view name) {
  return std::ranges::any_of(request.headers,
                             [&](const Header& h) { return same_header_name(h.name, name); });
}

Result<Ok> Transfer::prepare() {
  easy = curl_easy_init();
  if (!easy) return unexpected(transport_failure("curl_easy_init"));
  if (auto applied = apply_client_options(easy, multi->options); !applied) return applied;

  Setter set{easy};
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  set(CURLOPT_ERRORBUFFER, errors_);
  set(CURLOPT_URL, request_.url.c_str());
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::on_close);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(multi.get()));
  set(CURLOPT_SSL_CTX_FUNCTION, &CurlMulti::on_tls_context);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(multi.get()));
  if (const auto limit = request_.timeout ? request_.timeout : multi->options.timeout)
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
  // Nothing received or sent for the stall limit: the transfer is given up rather than held for
  // its whole limit (a day for content). A transfer paused for its lagging reader is not judged,
  // and a long poll's silence is expected (its own limit is short).
  if (!request_.long_poll) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(multi->options.stall_limit.count()));
  }

  const bool has_body = !std::holds_alternative<std::monostate>(request_.body);
  if (!has_body && request_.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (!has_body && request_.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (!has_body && request_.method != "POST") {
    set(CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  } else {
    set(CURLOPT_POST, 1L);
    if (std::holds_alternative<std::shared_ptr<BodySource>>(request_.body)) {
      set(CURLOPT_READFUNCTION, &Transfer::on_read);
      set(CURLOPT_READDATA, static_cast<void*>(this));
      // Without a length the body goes out chunked.
      set(CURLOPT_POSTFIELDSIZE_LARGE,
          request_.body_length ? static_cast<curl_off_t>(*request_.body_length) : curl_off_t{-1});
    } else {
      const std::string* bytes = std::get_if<std::string>(&request_.body);
      if (const auto* shared = std::get_if<std::shared_ptr<const std::string>>(&request_.body))
        bytes = shared->get();
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes ? bytes->size() : 0));
      set(CURLOPT_POSTFIELDS, bytes ? bytes->data() : "");
    }
    if (request_.method != "POST") set(CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  }

  for (const auto& h : request_.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  header_list_ = curl_slist_append(header_list_, "Expect:");
  // curl would label a posted body, or a POST without one, as a form otherwise.
  if ((has_body || request_.method == "POST") && !has_header(request_, "Content-Type"))
    header_list_ = curl_slist_append(header_list_, "Content-Type:");
  set(CURLOPT_HTTPHEADER, header_list_);
  if (set.rc != CURLE_OK) return unexpected(transport_failure(curl_easy_strerror(set.rc)));
  return Ok{};
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->header_line(std::string_view(data, size * count));
  return size * count;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  return static_cast<Transfer*>(user)->body_bytes(data, size * count);
}

std::size_t Transfer::on_read(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  auto& source = std::get<std::shared_ptr<BodySource>>(t.request_.body);
  auto got = source->read(std::span<char>(data, size * count));
  if (!got) {
    t.source_error_ = std::move(got).error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void Transfer::header_line(std::string_view line) {
  if (head_done_) return;  // trailers
  if (line.starts_with("HTTP/")) {
    headers_.clear();
    return;
  }
  if (trim_ows(line).empty()) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return;  // an interim answer; the real one follows
    head_done_ = true;
    head_due_ = true;
    status_ = static_cast<int>(code);
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0)
      body_left_ = static_cast<std::uint64_t>(length);
    multi->head_came(shared_from_this());
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // folded continuation
    if (!headers_.empty()) headers_.back().value += " " + std::string(trim_ows(line));
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  headers_.push_back(
      {std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
}

std::size_t Transfer::body_bytes(const char* data, std::size_t size) {
  // A lagging reader holds the transfer back: curl keeps this piece and offers it again later.
  if (!buffer_.empty() && buffer_.size() + size > body_buffer_limit) {
    paused_ = true;
    // Nothing more comes in until the reader takes what is held, however much it waits for.
    if (body_waiter_) deliver_soon();
    return CURL_WRITEFUNC_PAUSE;
  }
  // A small answer gets room for what its head announced at its first bytes, so that it is not
  // copied again each time the buffer grows. A large one is taken piece by piece anyway.
  if (buffer_.empty() && body_left_ > size && body_left_ <= body_buffer_limit)
    buffer_.reserve(static_cast<std::size_t>(body_left_));
  body_left_ -= std::min<std::uint64_t>(body_left_, size);
  buffer_.append(data, size);
  // A waiting reader gets the bytes once curl has finished this round of reading, all at once
  // rather than one TLS record at a time.
  if (body_waiter_ && buffer_.size() >= wanted_) deliver_soon();
  return size;
}

void Transfer::deliver_soon() {
  if (delivery_due_) return;
  delivery_due_ = true;
  asio::post(multi->strand, [self = shared_from_this()] { self->deliver(); });
}

void Transfer::deliver_head() {
  if (!head_due_) return;
  head_due_ = false;
  Head head{status_, std::move(headers_), std::exchange(buffer_, {}), finished, failure};
  if (paused_) {
    paused_ = false;
    curl_easy_pause(easy, CURLPAUSE_CONT);  // may hand the kept piece to body_bytes at once
  }
  head_waiter.complete(std::move(head));
}

void Transfer::deliver() {
  delivery_due_ = false;
  if (body_waiter_ && !buffer_.empty()) read(std::move(body_waiter_), wanted_);
}

void Transfer::read(Waiter<Result<std::string>> waiter, std::size_t at_least) {
  wanted_ = at_least;
  if (!buffer_.empty() && (buffer_.size() >= at_least || paused_ || finished)) {
    std::string piece = std::exchange(buffer_, {});
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);  // may hand the kept piece to body_bytes at once
    }
    waiter.complete(std::move(piece));
  } else if (finished) {
    waiter.complete(failure ? Result<std::string>(unexpected(*failure)) : std::string());
  } else {
    body_waiter_ = std::move(waiter);
  }
}

Error Transfer::converted(CURLcode code) const {
  TransportFailure f;
  f.text = curl_easy_strerror(code);
  if (errors_[0] != '\0') f.causes.emplace_back(errors_);
  if (code == CURLE_PEER_FAILED_VERIFICATION && issuer_unknown(easy))
    f.causes.emplace_back("unknown issuer");
  f.timed_out = code == CURLE_OPERATION_TIMEDOUT;
  f.connect_failed = connect_failure(code);
  return Error::from_transport(f);
}

void Transfer::finish(CURLcode code) {
  finished = true;
  if (code != CURLE_OK) failure = source_error_ ? *source_error_ : converted(code);
  // A head that came goes with the end of its round, the end of the body with it.
  if (head_waiter && !head_due_)
    head_waiter.complete(unexpected(failure.value_or(converted(CURLE_GOT_NOTHING))));
  // Bytes still waiting for their delivery go first; the end comes with the next read.
  if (body_waiter_ && !buffer_.empty())
    body_waiter_.complete(std::exchange(buffer_, {}));
  else if (body_waiter_)
    body_waiter_.complete(failure ? Result<std::string>(unexpected(*failure)) : std::string());
}

void Transfer::abort() {
  if (finished) return;
  finished = true;
  failure = cancelled();
  if (in_multi) multi->remove(*this);
  head_waiter.complete(unexpected(*failure));
  body_waiter_.complete(unexpected(*failure));
}

// A waiting coroutine that is cancelled abandons its transfer.
template <class T, class Handler>
Waiter<T> abandon_on_cancel(Handler handler, const std::shared_ptr<Transfer>& transfer) {
  Waiter<T> waiter(std::move(handler));
  waiter.on_cancel([weak = std::weak_ptr<Transfer>(transfer)](asio::cancellation_type) {
    if (auto t = weak.lock()) asio::post(t->multi->strand, [t] { t->abort(); });
  });
  return waiter;
}

Task<Result<Head>> start(std::shared_ptr<Transfer> transfer) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Head>)>(
      [transfer](auto handler) {
        // Runs at once when the strand is free: the request goes out without a wait in the queue.
        asio::dispatch(transfer->multi->strand,
                       [transfer, waiter = abandon_on_cancel<Result<Head>>(std::move(handler),
                                                                           transfer)]() mutable {
                         transfer->multi->add(transfer, std::move(waiter));
                       });
      },
      asio::use_awaitable);
}

class CurlBody final : public BodyReader {
 public:
  explicit CurlBody(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

  // What came of the body with the head, read before anything is asked of the transfer.
  void begin_with(Head& head) {
    first_ = std::move(head.body);
    finished_ = head.finished;
    failure_ = std::move(head.failure);
  }
  ~CurlBody() override {
    const Strand strand = transfer_->multi->strand;
    asio::post(strand, [t = std::move(transfer_)] { t->abort(); });
  }
  CurlBody(const CurlBody&) = delete;
  CurlBody& operator=(const CurlBody&) = delete;

  Task<Result<std::string>> next() override {
    if (!first_.empty()) co_return std::exchange(first_, {});
    if (finished_) {
      if (failure_) co_return unexpected(*failure_);
      co_return std::string();
    }
    auto reading = read();
    co_return co_await std::move(reading);
  }

  void gather(std::size_t bytes) override { gather_ = std::min(bytes, body_buffer_limit / 4); }

 private:
  // The next piece from the transfer, on its strand.
  Task<Result<std::string>> read() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<std::string>)>(
        [t = transfer_, at_least = gather_](auto handler) {
          asio::dispatch(t->multi->strand, [t, at_least,
                                            waiter = abandon_on_cancel<Result<std::string>>(
                                                std::move(handler), t)]() mutable {
            t->read(std::move(waiter), at_least);
          });
        },
        asio::use_awaitable);
  }

  std::shared_ptr<Transfer> transfer_;
  std::string first_;
  bool finished_ = false;
  std::optional<Error> failure_;
  std::size_t gather_ = 0;
};

Task<Result<HttpResponse>> send_on(std::shared_ptr<CurlMulti> multi, HttpRequest request) {
  for (const auto& h : request.headers)
    if (!header_value_ok(h.value))
      co_return unexpected(transport_failure(
          fmt::format("значение заголовка {} содержит управляющий символ", h.name)));
  const std::size_t answer_limit = request.answer_limit;
  auto transfer = std::make_shared<Transfer>(std::move(multi), std::move(request));
  if (auto prepared = transfer->prepare(); !prepared) co_return unexpected(prepared.error());
  // Made first so that leaving early, by failure or cancellation, abandons the transfer.
  auto body = std::make_unique<CurlBody>(transfer);
  auto head = co_await start(transfer);
  if (!head) co_return unexpected(std::move(head).error());
  body->begin_with(*head);
  HttpResponse response;
  response.status = head->status;
  response.headers = std::move(head->headers);
  response.body = std::move(body);
  response.read_limit = answer_limit;
  co_return response;
}

}  // namespace

CurlMulti::CurlMulti(ClientOptions o, const asio::any_io_executor& io)
    : options(std::move(o)),
      strand(asio::make_strand(io)),
      timer_(std::in_place, strand),
      handle_(curl_multi_init()) {
  curl_multi_setopt(handle_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
  curl_multi_setopt(handle_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl_multi_setopt(handle_, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
  curl_multi_setopt(handle_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  // By default curl keeps four idle connections for each transfer still running, so the end of
  // every burst of more than four closes the surplus, and the next burst opens them anew.
  curl_multi_setopt(handle_, CURLMOPT_MAXCONNECTS, kept_connections);
}

CurlMulti::~CurlMulti() {
  shut_ = true;
  // Out of the reactor before curl closes the descriptors, so that no reused number is touched.
  for (auto& [fd, socket] : sockets_) {
    socket->gone = true;
    socket->descriptor.release();
  }
  curl_multi_cleanup(handle_);
}

void CurlMulti::shutdown() {
  shut_ = true;
  std::vector<std::shared_ptr<Transfer>> transfers;
  for (auto& [raw, transfer] : active_) {
    curl_multi_remove_handle(handle_, transfer->easy);
    transfer->in_multi = false;
    transfer->finished = true;
    transfers.push_back(transfer);
  }
  active_.clear();
  heads_due_.clear();
  for (auto& [fd, socket] : sockets_) {
    socket->gone = true;
    socket->descriptor.release();
  }
  sockets_.clear();
  timer_.reset();
  // Destroys the suspended coroutines that waited here; they may hold the last references.
  for (auto& t : transfers) t->drop_waiters();
}

void CurlMulti::add(const std::shared_ptr<Transfer>& transfer, Waiter<Result<Head>> head) {
  if (transfer->finished) {  // abandoned before it started
    head.complete(unexpected(transfer->failure.value_or(cancelled())));
    return;
  }
  transfer->head_waiter = std::move(head);
  adding_ = true;
  const CURLMcode rc = curl_multi_add_handle(handle_, transfer->easy);
  adding_ = false;
  if (rc != CURLM_OK) {
    transfer->finished = true;
    transfer->failure = transport_failure(curl_multi_strerror(rc));
    transfer->head_waiter.complete(unexpected(*transfer->failure));
    return;
  }
  transfer->in_multi = true;
  active_.emplace(transfer.get(), transfer);
  // curl wants a new transfer started at once: here, rather than after a trip through the queue.
  timer_due();
}

void CurlMulti::remove(Transfer& transfer) {
  curl_multi_remove_handle(handle_, transfer.easy);
  transfer.in_multi = false;
  active_.erase(&transfer);
}

int CurlMulti::on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto& m = *static_cast<CurlMulti*>(user);
  if (m.shut_) return 0;
  if (what == CURL_POLL_REMOVE) {
    // A kept-alive connection serves the next transfer on the same socket: it stays with the
    // reactor, unwatched, until curl closes it.
    if (const auto it = m.sockets_.find(fd); it != m.sockets_.end()) it->second->want = 0;
    return 0;
  }
  auto& socket = m.sockets_[fd];
  if (!socket) {
    socket = std::make_shared<Socket>(m.strand, fd);
    boost::system::error_code ec;
    socket->descriptor.assign(fd, ec);
    if (ec) {
      m.sockets_.erase(fd);
      return -1;
    }
  }
  socket->want = what;
  m.arm(socket);
  return 0;
}

int CurlMulti::on_close(void* user, curl_socket_t fd) {
  auto& m = *static_cast<CurlMulti*>(user);
  // Out of the reactor first: the number may come back for another socket at once.
  if (!m.shut_) m.forget(fd);
  return ::close(fd);
}

CURLcode CurlMulti::on_tls_context(CURL*, void* ssl_ctx, void* user) {
  auto& m = *static_cast<CurlMulti*>(user);
  if (!m.trust_) m.trust_ = parse_trust(m.options.ca_blob);
  X509_STORE* trust = m.trust_->get();
  if (!trust) return CURLE_SSL_CACERT_BADFILE;
  if (X509_STORE_up_ref(trust) != 1) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), trust);
  return CURLE_OK;
}

int CurlMulti::on_timer(CURLM*, long timeout_ms, void* user) {
  auto& m = *static_cast<CurlMulti*>(user);
  if (m.shut_ || !m.timer_) return 0;
  if (timeout_ms < 0) {
    m.deadline_.reset();  // a wait still out finds nothing due
    return 0;
  }
  const auto now = std::chrono::steady_clock::now();
  m.deadline_ = now + std::chrono::milliseconds(timeout_ms);
  // curl must not be called back from inside its own call.
  if (timeout_ms == 0 && m.adding_) return 0;  // add() calls curl as soon as it returns
  if (timeout_ms == 0)
    asio::post(m.strand, [weak = m.weak_from_this()] {
      if (auto self = weak.lock(); self && !self->shut_) self->timer_due();
    });
  else if (!m.waiting_until_ || *m.deadline_ < *m.waiting_until_)
    m.wait_until(*m.deadline_);
  return 0;
}

void CurlMulti::wait_until(std::chrono::steady_clock::time_point when) {
  waiting_until_ = when;
  timer_->expires_at(when);
  timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;  // moved earlier: the newer wait goes on
    auto self = weak.lock();
    if (!self || self->shut_) return;
    self->waiting_until_.reset();
    if (self->deadline_ && std::chrono::steady_clock::now() < *self->deadline_)
      self->wait_until(*self->deadline_);
    else
      self->timer_due();
  });
}

void CurlMulti::timer_due() {
  if (!deadline_ || std::chrono::steady_clock::now() < *deadline_) return;
  deadline_.reset();
  act(CURL_SOCKET_TIMEOUT, 0);
}

void CurlMulti::arm(const std::shared_ptr<Socket>& socket) {
  using W = asio::posix::stream_descriptor;
  if ((socket->want & CURL_POLL_IN) && !socket->reading) {
    socket->reading = true;
    socket->descriptor.async_wait(
        W::wait_read, [weak = weak_from_this(), socket](boost::system::error_code ec) {
          socket->reading = false;
          if (auto self = weak.lock())
            self->ready(socket, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN, CURL_POLL_IN);
        });
  }
  if ((socket->want & CURL_POLL_OUT) && !socket->writing) {
    socket->writing = true;
    socket->descriptor.async_wait(
        W::wait_write, [weak = weak_from_this(), socket](boost::system::error_code ec) {
          socket->writing = false;
          if (auto self = weak.lock())
            self->ready(socket, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT, CURL_POLL_OUT);
        });
  }
}

void CurlMulti::ready(const std::shared_ptr<Socket>& socket, int select, int direction) {
  if (socket->gone || shut_ || !(socket->want & direction)) return;
  act(socket->fd, select);
  if (!socket->gone) arm(socket);
}

void CurlMulti::act(curl_socket_t fd, int select) {
  int running = 0;
  curl_multi_socket_action(handle_, fd, select, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(handle_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    void* raw = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
    const CURLcode code = msg->data.result;
    const auto it = active_.find(static_cast<Transfer*>(raw));
    if (it == active_.end()) continue;
    const auto transfer = it->second;  // the message dies with the removal
    remove(*transfer);
    transfer->finish(code);
  }
  for (const auto& transfer : std::exchange(heads_due_, {})) transfer->deliver_head();
}

void CurlMulti::forget(curl_socket_t fd) {
  const auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  it->second->gone = true;
  it->second->descriptor.release();
  sockets_.erase(it);
}

Result<HttpClient> HttpClient::build(ClientOptions options, asio::any_io_executor io) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return unexpected(transport_failure("curl_global_init"));

  if (const auto* manual = std::get_if<ProxyManual>(&options.proxy)) {
    CURLU* url = curl_url();
    const CURLUcode rc =
        curl_url_set(url, CURLUPART_URL, manual->url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    curl_url_cleanup(url);
    if (rc != CURLUE_OK)
      return unexpected(Error::message(fmt::format("прокси: {}", curl_url_strerror(rc))));
  }
  // Every option once now, so that a refusal shows at the build and not at the first request.
  CURL* probe = curl_easy_init();
  if (!probe) return unexpected(transport_failure("curl_easy_init"));
  auto applied = apply_client_options(probe, options);
  curl_easy_cleanup(probe);
  if (!applied) return unexpected(applied.error());

  auto multi = std::make_shared<CurlMulti>(std::move(options), io);
  asio::use_service<CurlService>(asio::query(io, asio::execution::context)).add(multi);
  return HttpClient(std::move(multi));
}

Task<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  return send_on(multi_, std::move(request));
}

bool header_value_ok(std::string_view value) {
  for (const unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace sk::transport
