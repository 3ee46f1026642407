/*
 * Looks up an answer's headers, gathers its body piece by piece within the read limit, and builds
 * the errors for transport failures and overlong answers.
 */
#include "transport/http_client.h"

#include <fmt/format.h>

#include "base/ascii.h"

namespace sk::transport {

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (same_header_name(h.name, name)) return h.value;
  return std::nullopt;
}

Error transport_failure(std::string text) {
  TransportFailure failure;
  failure.text = std::move(text);
  return Error::from_transport(failure);
}

bool same_header_name(std::string_view a, std::string_view b) {
  return ascii::eq_ignore_case(a, b);
}

Error answer_too_long(std::size_t limit) {
  return Error::contract(fmt::format("ответ больше предела {} Б", limit));
}

Task<Result<std::string>> HttpResponse::read_all() {
  std::string all;
  for (;;) {
    auto piece = co_await body->next();
    if (!piece) co_return piece;
    if (piece->empty()) co_return all;
    // `all` never exceeds `read_limit`, so the subtraction cannot wrap, whatever size the piece
    // has. With a limit of 10 and 7 bytes held, a piece of 3 fits and one of 4 fails.
    if (piece->size() > read_limit - all.size()) {
      body.reset();
      co_return unexpected(answer_too_long(read_limit));
    }
    // A body that comes in one piece, as most answers do, is kept as it came.
    if (all.empty())
      all = std::move(*piece);
    else
      all += *piece;
  }
}

}  // namespace sk::transport
