// File content from the server: the request with its range, version and entity tag, the one
// redirect the server may send (same origin, without the token), and the answer's content headers.

#include <fmt/format.h>

#include <charconv>

#include "client/api_client.h"
#include "client/api_request.h"

namespace sk::client {

namespace {

// A whole file can take long; the 60 seconds of other requests would cut it off.
constexpr std::chrono::hours kContentTimeout{24};

ApiRequest content_request(std::string url, const DownloadOptions& options) {
  ApiRequest request;
  request.url = std::move(url);
  request.timeout = kContentTimeout;
  if (options.range) {
    const auto& r = *options.range;
    request.headers.emplace_back("Range", r.end ? fmt::format("bytes={}-{}", r.start, *r.end)
                                                : fmt::format("bytes={}-", r.start));
  }
  if (options.range && options.if_range)
    request.headers.emplace_back("If-Range", *options.if_range);
  if (options.if_none_match) request.headers.emplace_back("If-None-Match", *options.if_none_match);
  return request;
}

bool is_redirect(int status) {
  return status == 302 || status == 303 || status == 307;
}

ContentResponse content_of(transport::HttpResponse response) {
  ContentResponse out;
  out.status = static_cast<std::uint16_t>(response.status);
  out.content_length = announced_length(response);
  out.etag = visible_header(response, "ETag");
  out.sha256 = visible_header(response, kSha256Header);
  out.crc32 = visible_header(response, kCrc32Header);
  // The marker counts by its presence: a label outside visible ASCII still means that these are
  // not the stored bytes.
  out.transformed = visible_header(response, kTransformedHeader);
  if (!out.transformed && response.header(kTransformedHeader)) out.transformed.emplace();
  out.content_range = visible_header(response, "Content-Range");
  out.accept_ranges = visible_header(response, "Accept-Ranges") == "bytes";
  if (response.status != 304) out.body = std::move(response.body);
  return out;
}

}  // namespace

std::optional<std::string> visible_header(const transport::HttpResponse& response,
                                          std::string_view name) {
  const auto value = response.header(name);
  if (!value) return std::nullopt;
  for (const unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return std::string(*value);
}

std::optional<std::uint64_t> announced_length(const transport::HttpResponse& response) {
  const auto value = response.header("Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

Task<Result<std::string>> ByteStream::next() {
  if (!body_) co_return std::string();
  auto piece = co_await body_->next();
  // After the end (or a failure) the transfer is over; later calls see the end.
  if (!piece || piece->empty()) body_.reset();
  co_return piece;
}

ByteStream ContentResponse::bytes_stream() && {
  return ByteStream(std::move(body));
}

Task<Result<std::string>> ContentResponse::read_all(std::size_t limit) && {
  if (!body) co_return std::string();
  transport::HttpResponse whole;
  whole.body = std::move(body);
  whole.read_limit = limit;
  co_return co_await whole.read_all();
}

Task<Result<ContentResponse>> ApiClient::download_content(std::string node_id,
                                                          DownloadOptions options) {
  auto url = this->url({"files", id(node_id), "content"});
  if (!url) co_return unexpected(std::move(url.error()));
  auto request =
      content_request(with_query(std::move(*url), {{"version_id", options.version_id}}), options);
  request.authorized = true;
  request.accept_redirects = true;
  auto response = co_await execute(request);
  if (!response) co_return unexpected(std::move(response.error()));
  if (!is_redirect(response->status)) co_return content_of(std::move(*response));

  const auto location = visible_header(*response, "Location");
  if (!location) co_return unexpected(Error::contract("переадресация без Location"));
  // Read against the client's base, not the request's address.
  auto target = resolve_url(base_url_, *location);
  if (!target)
    co_return unexpected(Error::contract(fmt::format("переадресация: {}", target.error())));
  if (target->origin() != server_.origin())
    co_return unexpected(Error::contract(fmt::format(
        "сервер переадресовал скачивание на другой адрес ({}), переход запрещён", target->host)));

  // The token stays at home: the followed address gets none, and no further redirect.
  std::string followed_url = target->with_path(target->path);
  if (target->query) followed_url += '?' + *target->query;
  auto followed = content_request(std::move(followed_url), options);
  auto final_answer = co_await execute(followed);
  if (!final_answer) co_return unexpected(std::move(final_answer.error()));
  co_return content_of(std::move(*final_answer));
}

}  // namespace sk::client
