#pragma once

// Answers read whole as one record, strictly: any reading failure is a contract error.

#include <utility>

#include "base/json_record.h"
#include "client/api_client.h"
#include "client/api_request.h"

namespace sk::client {

template <class T>
Task<Result<T>> read_record(transport::HttpResponse& response) {
  auto text = co_await response_text(response);
  if (!text) co_return unexpected(std::move(text.error()));
  auto value = json::from_json<T>(*text);
  if (!value) co_return unexpected(Error::contract(value.error().text()));
  co_return std::move(*value);
}

// GET of one record, its answer bounded by `limit` (the transport's bound when none).
template <class T>
Task<Result<T>> get_record(ApiClient& client, std::string url, bool authorized,
                           std::optional<std::size_t> limit = std::nullopt) {
  ApiRequest request;
  request.url = std::move(url);
  request.authorized = authorized;
  request.answer_limit = limit;
  auto response = co_await client.execute(request);
  if (!response) co_return unexpected(std::move(response.error()));
  co_return co_await read_record<T>(*response);
}

}  // namespace sk::client
