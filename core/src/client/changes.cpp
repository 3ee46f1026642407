// The change feed: one page after the caller's cursor, which the server may hold open for the
// wait asked for.

#include <algorithm>
#include <string>

#include "client/api_client.h"
#include "client/api_request.h"
#include "client/query_value.h"
#include "client/record_body.h"
#include "models/change.h"

namespace sk::client {

namespace {

constexpr std::uint64_t kMaxWaitSeconds = 60;
// What the answer may take beyond the server's wait before the client gives up.
constexpr std::chrono::seconds kBeyondWait{30};

}  // namespace

ApiRequest ApiClient::changes_request(const std::optional<std::string>& cursor,
                                      std::uint64_t wait_seconds,
                                      std::optional<std::uint32_t> limit) const {
  const std::uint64_t wait = std::min(wait_seconds, kMaxWaitSeconds);
  const std::string wait_text = std::to_string(wait);
  const std::optional<std::string> limit_text =
      limit ? std::optional<std::string>(std::to_string(*limit)) : std::nullopt;
  ApiRequest request;
  request.url =
      with_query(url({"changes"}).value(),
                 {{"cursor", query_value(cursor)},
                  {"wait", wait > 0 ? std::optional<std::string_view>(wait_text) : std::nullopt},
                  {"limit", query_value(limit_text)}});
  request.timeout = std::chrono::seconds(wait) + kBeyondWait;
  request.long_poll = wait > 0;
  request.authorized = true;
  request.answer_limit = kPageLimit;
  return request;
}

Task<Result<models::ChangesPage>> ApiClient::changes(std::optional<std::string> cursor,
                                                     std::uint64_t wait_seconds,
                                                     std::optional<std::uint32_t> limit) {
  const ApiRequest request = changes_request(cursor, wait_seconds, limit);
  auto response = co_await execute(request);
  if (!response) co_return unexpected(std::move(response.error()));
  co_return co_await read_record<models::ChangesPage>(*response);
}

}  // namespace sk::client
