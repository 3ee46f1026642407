// Small pictures the interface shows (organisation icon, employee photo): conditional GET on an
// address the server gave, bounded in size, accepted only as PNG, JPEG or WebP.

#include <fmt/format.h>

#include "client/api_client.h"
#include "client/api_request.h"
#include "models/server_info.h"

namespace sk::client {

namespace {

bool starts_with_bytes(std::string_view bytes, std::size_t at, std::string_view expected) {
  return bytes.size() >= at + expected.size() && bytes.substr(at, expected.size()) == expected;
}

// The picture's kind by its first bytes alone; what the answer claims as its type is not trusted.
bool is_picture(std::string_view b) {
  using namespace std::string_view_literals;
  return starts_with_bytes(b, 0, "\x89PNG\r\n\x1a\n"sv) ||
         starts_with_bytes(b, 0, "\xff\xd8\xff"sv) ||
         (b.size() >= 12 && starts_with_bytes(b, 0, "RIFF") && starts_with_bytes(b, 8, "WEBP"));
}

Error too_large(std::string_view label, std::uint64_t limit) {
  return Error::contract(fmt::format("{} больше {} байт", label, limit));
}

}  // namespace

Task<Result<ImageDownload>> ApiClient::download_image(std::string url, std::string label,
                                                      std::optional<std::string> etag,
                                                      std::uint64_t limit, bool authorised) {
  auto parsed = parse_url(url);
  if (!parsed) co_return unexpected(Error::invalid_address(std::move(parsed.error())));
  if (auto checked = transport::check_server_url(parsed->scheme, parsed->host); !checked)
    co_return unexpected(std::move(checked.error()));
  // The account's token goes to its own server only.
  if (authorised && (parsed->scheme != server_.scheme || parsed->host != server_.host ||
                     parsed->port != server_.port))
    co_return unexpected(
        Error::message(fmt::format("адрес {} не на сервере {}", label, models::kServerProduct)));

  ApiRequest request;
  request.url = std::move(url);
  request.authorized = authorised;
  request.answer_limit = static_cast<std::size_t>(limit);
  if (etag) request.headers.emplace_back("if-none-match", std::move(*etag));
  auto response = co_await execute(request);
  if (!response) co_return unexpected(std::move(response.error()));
  if (response->status == 304) co_return NotModified{};
  if (const auto length = announced_length(*response); length && *length > limit)
    co_return unexpected(too_large(label, limit));

  FetchedImage image;
  image.etag = visible_header(*response, "etag");
  auto bytes = co_await response->read_all();
  if (!bytes)
    co_return unexpected(bytes.error().kind() == ErrorKind::contract ? too_large(label, limit)
                                                                     : std::move(bytes.error()));
  image.bytes = std::move(*bytes);
  if (!is_picture(image.bytes))
    co_return unexpected(Error::contract(fmt::format("{}: не PNG, не JPEG и не WebP", label)));
  co_return image;
}

}  // namespace sk::client
