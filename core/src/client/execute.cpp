// Request execution: preparation with the token and the device header, the statuses that succeed,
// the refresh before expiry and after a 401, and the decoding of answers.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/file_stream.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "client/api_client.h"
#include "client/api_request.h"
#include "models/error_body.h"
#include "models/node.h"
#include "models/page.h"
#include "models/request_body.h"
#include "transport/http_client.h"

namespace sk::client {

namespace {

// Whether the URL is on the origin, as the client writes it ("scheme://host[:port]", nothing
// else before the path). Other spellings of the same origin are refused, which is safe.
bool under_origin(std::string_view url, std::string_view origin) {
  // A matching prefix is not enough: an origin ending in "host" is also the start of addresses
  // going on with "host.other" or "host:8443". The next character must therefore end the origin,
  // or the address must end there.
  if (!url.starts_with(origin)) return false;
  url.remove_prefix(origin.size());
  return url.empty() || url.front() == '/' || url.front() == '?' || url.front() == '#';
}

bool accepted(int status, bool redirects) {
  // 304 succeeds because a download sent with If-None-Match expects it as the news that its copy
  // is current. Redirects pass only for requests that follow them.
  return (status >= 200 && status <= 299) || status == 304 ||
         (redirects && (status == 302 || status == 303 || status == 307));
}

void put_header(std::vector<transport::Header>& headers, std::string_view name, std::string value) {
  // Every earlier header of that name goes first, so the request carries one value and not the
  // caller's beside this one.
  std::erase_if(headers, [&](const transport::Header& h) {
    return transport::same_header_name(h.name, name);
  });
  headers.push_back({std::string(name), std::move(value)});
}

bool has_header(const std::vector<transport::Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (transport::same_header_name(h.name, name)) return true;
  return false;
}

struct OpenedFile {
  std::shared_ptr<BodySource> source;
  std::uint64_t size = 0;
};

// The file its caller opened, read from its start through that descriptor (a resend starts it
// again). On the blocking pool: a file on a slow disk must not hold up the network.
Task<Result<OpenedFile>> open_body(std::shared_ptr<const files::Fd> file,
                                   boost::asio::any_io_executor pool) {
  std::function<Result<OpenedFile>()> job = [file]() -> Result<OpenedFile> {
    // A missing or closed descriptor is reported as EBADF here, before the pointer is dereferenced
    // for fcntl.
    if (!file || !*file) return unexpected(files::errno_error(EBADF));
    // The stream owns and closes this duplicate, so the caller's descriptor stays open for a
    // resend. Both share one file offset, so the seek below moves the caller's position as well.
    files::Fd fd(::fcntl(file->get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return unexpected(files::errno_error(errno));
    struct stat st {};
    // The size is taken anew at each preparation, so a resend announces the length the file has
    // then. A descriptor that cannot seek, such as a pipe, fails here.
    if (::fstat(fd.get(), &st) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0)
      return unexpected(files::errno_error(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    return OpenedFile{files::file_body_stream(std::move(fd)), size};
  };
  // The job holds its own share of the file, which keeps the descriptor open until the pool has
  // run it.
  co_return co_await run_blocking(std::move(pool), std::move(job));
}

template <class T, class K = json::Kind<T>>
Result<T> decode_strict(const std::string& text) {
  // K selects the reading rules and defaults to the type's own; a text that breaks them becomes a
  // contract error, so callers need not know JSON errors.
  auto value = json::from_json<T, K>(text);
  if (!value) return unexpected(Error::contract(value.error().text()));
  return std::move(*value);
}

// A node as a sync cycle reads it: the fields it compares, by the same rules as the whole record.
struct SyncNodeKind {
  static const json::RecordDesc& desc() {
    using models::Node;
    // Fields of Node that are not listed are not filled, so code given such a node must not rely
    // on them. A field the sync comparison starts to use has to be added here too.
    static const json::RecordDesc d{"Node",
                                    {
                                        json::required<&Node::id>("id"),
                                        json::required<&Node::type>("type"),
                                        json::required<&Node::name>("name"),
                                        json::optional<&Node::parent_id>("parent_id"),
                                        json::required<&Node::etag>("etag"),
                                        json::defaulted<&Node::size>("size"),
                                        json::defaulted<&Node::modified_at>("modified_at"),
                                        json::defaulted<&Node::version_id>("version_id"),
                                        json::defaulted<&Node::sha256>("sha256"),
                                        json::required<&Node::can>("can"),
                                        json::defaulted<&Node::shortcut>("shortcut"),
                                    }};
    return d;
  }
  static bool read(json::Reader& r, models::Node& out) {
    return json::read_record(r, desc(), &out);
  }
  static void write(json::Writer& w, const models::Node& v) { json::write_record(w, desc(), &v); }
};

struct SyncPageKind {
  using P = models::Page<models::Node>;
  static const json::RecordDesc& desc() {
    // The same page type as the full reading, with only the rules for its items exchanged; that
    // lets decode_page return one type for both.
    static const json::RecordDesc d{
        "Page",
        {json::defaulted<&P::items, json::ListKind<models::Node, SyncNodeKind>>("items"),
         json::defaulted<&P::next_cursor>("next_cursor")}};
    return d;
  }
  static bool read(json::Reader& r, P& out) { return json::read_record(r, desc(), &out); }
  static void write(json::Writer& w, const P& v) { json::write_record(w, desc(), &v); }
};

// The request of the send-and-decode family: no time limit of its own, redirects not accepted.
ApiRequest plain_request(std::string method, std::string url, std::optional<models::Body> body,
                         std::vector<std::pair<std::string, std::string>> headers,
                         bool authorized) {
  ApiRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  // Without a body the variant keeps its empty state, for which prepare adds neither a body nor a
  // Content-Type.
  if (body) request.body = std::move(*body);
  request.headers = std::move(headers);
  request.authorized = authorized;
  return request;
}

}  // namespace

// Returned when the wait for the slot's lock ends without the lock. Its kind is io, which keeps it
// apart from a network failure and from a missing sign-in.
Error ApiClient::cancelled() {
  return Error::io(std::make_error_code(std::errc::operation_canceled));
}

// The whole body is read under the response's own read_limit, so a caller that wants a tighter
// bound must lower it before this call.
Task<Result<std::string>> response_text(transport::HttpResponse& response) {
  auto bytes = co_await response.read_all();
  if (!bytes) co_return unexpected(std::move(bytes.error()));
  // Well-formed answers, nearly all of them, are kept as they came rather than copied.
  if (utf8::valid(*bytes)) co_return std::move(*bytes);
  // Only ill-formed text is repaired, so a stray byte does not by itself make the answer
  // unreadable.
  co_return utf8::lossy(*bytes);
}

Task<Error> decode_error_body(transport::HttpResponse& response) {
  // A body that cannot be read counts as empty; one longer than an error's may be is refused.
  response.read_limit = std::min(response.read_limit, kErrorBodyLimit);
  // The bound above only ever shrinks: a page request's 64 MiB becomes 64 KiB here, while a
  // smaller limit stays as it was.
  auto read = co_await response_text(response);
  const auto status = static_cast<std::uint16_t>(response.status);
  // A contract failure, such as a body past the bound, is passed on with the status. Other read
  // failures continue with an empty text and are judged by the status below.
  if (!read && read.error().kind() == ErrorKind::contract)
    co_return std::move(read.error()).with_status(status);
  const std::string text = read ? std::move(*read) : std::string();
  // The server's own error record is tried first, for 5xx too, so its code wins over the general
  // cases below. For example, a 502 with an HTML page becomes a network error, while a 404 with
  // one becomes a contract error quoting its beginning.
  if (auto body = json::from_json<models::ErrorBody>(text))
    co_return Error::server(std::move(body->error), status);
  // The status stays with the error, so that callers can still tell, say, a 416 without a body.
  if (status >= 500 && status <= 599)
    co_return Error::network(fmt::format("сервер временно недоступен (HTTP {})", status))
        .with_status(status);
  co_return Error::contract(
      fmt::format("HTTP {}, тело не по контракту: {}", status, utf8::prefix(text, 200)))
      .with_status(status);
}

Task<Result<nlohmann::json>> response_value(transport::HttpResponse& response) {
  auto text = co_await response_text(response);
  if (!text) co_return unexpected(std::move(text.error()));
  // Any JSON value will do, but text that does not parse is a contract error; send_for_value is
  // the one that tolerates it.
  auto value = json::parse_any(*text);
  if (!value) co_return unexpected(Error::contract(value.error().text()));
  co_return std::move(*value);
}

Task<Result<models::Node>> decode_node_body(transport::HttpResponse& response) {
  auto text = co_await response_text(response);
  if (!text) co_return unexpected(std::move(text.error()));
  co_return decode_strict<models::Node>(*text);
}

Task<Result<models::SentNode>> decode_sent_node_body(transport::HttpResponse& response) {
  auto text = co_await response_text(response);
  if (!text) co_return unexpected(std::move(text.error()));
  // The record is read by its own rules first, so a body it refuses is refused here too.
  auto node = decode_strict<models::Node>(*text);
  if (!node) co_return unexpected(std::move(node.error()));
  // The same text is parsed a second time, so that the caller gets the JSON as the server sent it
  // beside the typed record.
  auto sent = json::parse_any(*text);
  if (!sent) co_return unexpected(Error::contract(sent.error().text()));
  co_return models::SentNode{std::move(*node), std::move(*sent)};
}

Task<Result<transport::HttpRequest>> ApiClient::authorize(const ApiRequest& request) {
  // The null pointer says that the token's time is not wanted. Nothing is refreshed on this path:
  // the request gets the token the slot holds now.
  co_return co_await prepare(request, nullptr);
}

Task<Result<transport::HttpRequest>> ApiClient::prepare(const ApiRequest& request,
                                                        std::optional<Timestamp>* used) {
  transport::HttpRequest out;
  out.method = request.method;
  out.url = request.url;
  out.timeout = request.timeout.value_or(kDefaultTimeout);
  out.long_poll = request.long_poll;
  // Left alone when absent, so that the transport's own default bound remains.
  if (request.answer_limit) out.answer_limit = *request.answer_limit;
  for (const auto& [name, value] : request.headers) out.headers.push_back({name, value});
  if (request.authorized) {
    // The token goes to the server's own origin only, never to an address that a caller took
    // from somewhere else.
    if (!under_origin(request.url, base_origin_))
      co_return unexpected(Error::message(fmt::format(
          "адрес {} не на сервере {}: токен туда не отправляется", request.url, base_origin_)));
    // Held to the end of this block, so the token, the device id and the time reported through
    // used belong to the same sign-in. It is released before the body's file is opened, which may
    // be slow.
    auto guard = co_await slot_lock_.read();
    if (!guard) co_return unexpected(cancelled());
    if (!slot_) co_return unexpected(Error::not_signed_in("добавьте хранилище и войдите"));
    std::string bearer = "Bearer " + slot_->set.access_token;
    // Checked before the header is added, so a token with characters a header cannot carry fails
    // here with a clear message and nothing is sent.
    if (!transport::header_value_ok(bearer))
      co_return unexpected(Error::message("токен содержит недопустимые символы"));
    out.headers.push_back({"Authorization", std::move(bearer), true});
    if (slot_->device_id) out.headers.push_back({std::string(kDeviceHeader), *slot_->device_id});
    // Tells execute which token this request carries, so that after a 401 it can name the refused
    // one to refresh_since.
    if (used) *used = slot_->obtained_at;
  }
  if (const auto* json = std::get_if<nlohmann::json>(&request.body)) {
    out.body = json::dump(*json);
    // A caller's own Content-Type is kept for JSON, which has several media types; the two binary
    // bodies below replace it.
    if (!has_header(out.headers, "Content-Type"))
      out.headers.push_back({"Content-Type", "application/json"});
  } else if (const auto* bytes = std::get_if<BytesBody>(&request.body)) {
    out.body = bytes->bytes;
    put_header(out.headers, "Content-Type", "application/octet-stream");
  } else if (const auto* file = std::get_if<FileBody>(&request.body)) {
    // A stream is used up by sending, so each preparation opens a new one from the file's start.
    auto opened = co_await open_body(file->file, executors_.blocking);
    if (!opened) co_return unexpected(std::move(opened.error()));
    out.body = std::move(opened->source);
    out.body_length = opened->size;  // the transport's Content-Length
    put_header(out.headers, "Content-Type", "application/octet-stream");
  }
  co_return out;
}

Task<Result<transport::HttpResponse>> ApiClient::send(transport::HttpRequest request) {
  // Taken anew for every send; the exchange keeps the transport it started on.
  const auto transport = tr();
  // The outcome also updates reach_. A failure that is not of the network kind says nothing about
  // the server and leaves the last known state.
  auto response = co_await transport->execute(std::move(request));
  // Any answer, whatever its status, shows the server there; only a connection failure is not.
  if (response)
    reach_ = Reach::answered;
  else if (response.error().kind() == ErrorKind::network)
    reach_ = response.error().untrusted_certificate() ? Reach::untrusted : Reach::unreachable;
  co_return response;
}

Task<Result<transport::HttpResponse>> ApiClient::execute(const ApiRequest& request) {
  if (request.authorized) {
    std::optional<Timestamp> judged;
    // Only copies leave the inner block below, so the lock is already released when the refresh is
    // awaited.
    std::chrono::nanoseconds left{};
    {
      auto guard = co_await slot_lock_.read();
      if (!guard) co_return unexpected(cancelled());
      if (slot_) {
        judged = slot_->obtained_at;
        left = remaining_life(*slot_, now());
      }
    }
    if (!judged) co_return unexpected(Error::not_signed_in("добавьте хранилище и войдите"));
    if (needs_refresh(left)) {
      // The time of the token judged above goes along, so a token that another request has renewed
      // meanwhile can be told from the old one.
      auto refreshed = co_await refresh_since(judged);
      if (!refreshed) co_return unexpected(std::move(refreshed.error()));
    }
  }
  // At most two sends: the second after the refresh that a 401 asked for. Both answers are judged
  // by the same rule, the request's own redirect setting included.
  for (bool resend = false;; resend = true) {
    std::optional<Timestamp> used;
    // Prepared inside the loop because the second pass needs the new token and a fresh body
    // stream.
    auto prepared = co_await prepare(request, &used);
    if (!prepared) co_return unexpected(std::move(prepared.error()));
    auto response = co_await send(std::move(*prepared));
    // A transport failure ends the call; no second send is made for it here.
    if (!response) co_return response;
    if (accepted(response->status, request.accept_redirects)) co_return response;
    Error error = co_await decode_error_body(*response);
    // On the first pass only a 401 to an authorized request goes further. On the second, every
    // refusal reaches the sign-in check below.
    if (!resend && (!request.authorized || response->status != 401))
      co_return unexpected(std::move(error));
    // Only these two codes are answered with a new token; a 401 with another code, or without a
    // readable error record, goes on to the check below. Traced: 401 token_expired, refresh, then
    // 200 returns the second answer, while a second 401 skips this branch and ends as an error.
    if (!resend &&
        (error.is_server_code("unauthorized") || error.is_server_code("token_expired"))) {
      auto refreshed = co_await refresh_since(used);
      if (!refreshed) co_return unexpected(std::move(refreshed.error()));
      continue;
    }
    // The server no longer knows this sign-in, so its stored tokens are dropped before the error
    // is returned. If that fails, the caller gets the failure to clear instead of the server's
    // error.
    if (error.signin_gone()) {
      auto cleared = co_await clear_tokens();
      if (!cleared) co_return unexpected(std::move(cleared.error()));
    }
    co_return unexpected(std::move(error));
  }
}

Task<Result<nlohmann::json>> ApiClient::get_value(std::string url, bool authorized) {
  auto request = plain_request("GET", std::move(url), std::nullopt, {}, authorized);
  auto response = co_await execute(request);
  if (!response) co_return unexpected(std::move(response.error()));
  co_return co_await response_value(*response);
}

Task<Result<models::Page<models::Node>>> ApiClient::get_page(std::string url, bool authorized,
                                                             NodeFields fields) {
  // Fetching and decoding are separate steps, so a caller can also take the raw text from
  // get_page_text and give it to decode_page later.
  auto fetching = get_page_text(std::move(url), authorized);
  auto text = co_await std::move(fetching);
  if (!text) co_return unexpected(std::move(text.error()));
  co_return decode_page(*text, fields);
}

Task<Result<std::string>> ApiClient::get_page_text(std::string url, bool authorized) {
  auto request = plain_request("GET", std::move(url), std::nullopt, {}, authorized);
  // Set before execute, because prepare copies the limit into the transport's request; a listing
  // may take up to 64 MiB.
  request.answer_limit = kPageLimit;
  auto response = co_await execute(request);
  if (!response) co_return unexpected(std::move(response.error()));
  co_return co_await response_text(*response);
}

Result<models::Page<models::Node>> ApiClient::decode_page(const std::string& text,
                                                          NodeFields fields) {
  // The choice of fields changes only how the text is read, not what is asked of the server.
  if (fields == NodeFields::sync)
    return decode_strict<models::Page<models::Node>, SyncPageKind>(text);
  return decode_strict<models::Page<models::Node>>(text);
}

Task<Result<nlohmann::json>> ApiClient::send_with_body(
    std::string method, std::string url, models::Body body,
    std::vector<std::pair<std::string, std::string>> headers, bool authorized) {
  auto request = plain_request(std::move(method), std::move(url), std::move(body),
                               std::move(headers), authorized);
  auto response = co_await execute(request);
  if (!response) co_return unexpected(std::move(response.error()));
  // The answer must be JSON here: an empty body after a successful status is still an error for
  // the caller.
  co_return co_await response_value(*response);
}

Task<Result<nlohmann::json>> ApiClient::send_for_value(std::string method, std::string url,
                                                       std::optional<models::Body> body) {
  // There is no parameter for authorization: requests sent this way always carry the token.
  auto request = plain_request(std::move(method), std::move(url), std::move(body), {}, true);
  auto response = co_await execute(request);
  if (!response) co_return unexpected(std::move(response.error()));
  // An empty, unreadable or non-JSON answer is no failure of the request; one past its bound is.
  auto text = co_await response_text(*response);
  if (!text && text.error().kind() == ErrorKind::contract)
    co_return unexpected(std::move(text.error()));
  if (!text) co_return nlohmann::json();
  auto value = json::parse_any(*text);
  // Null therefore stands both for an answer that did not parse and for a literal null, and
  // callers cannot tell them apart.
  co_return value ? std::move(*value) : nlohmann::json();
}

Task<Result<Ok>> ApiClient::send_for_unit(std::string method, std::string url,
                                          std::optional<models::Body> body, bool authorized) {
  auto request = plain_request(std::move(method), std::move(url), std::move(body), {}, authorized);
  auto response = co_await execute(request);
  // The status has decided everything by now, so the body is left unread and a malformed one
  // cannot turn success into failure.
  if (!response) co_return unexpected(std::move(response.error()));
  co_return Ok{};
}

Task<Result<models::Node>> ApiClient::send_placement(
    std::string method, std::string url, models::Body body,
    std::vector<std::pair<std::string, std::string>> headers, bool authorized) {
  auto request = plain_request(std::move(method), std::move(url), std::move(body),
                               std::move(headers), authorized);
  auto response = co_await execute(request);
  if (!response) co_return unexpected(std::move(response.error()));
  // A successful status with a body that is no valid node gives a contract error, although the
  // server has already accepted the request; such an error does not prove that nothing changed.
  co_return co_await decode_node_body(*response);
}

}  // namespace sk::client
