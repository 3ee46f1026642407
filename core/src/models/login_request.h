#pragma once

// Pending sign-ins of the same account elsewhere, waiting for this device to approve or deny them.

#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "models/answer.h"

namespace sk::models {

// The times are passed on exactly as the server wrote them.
struct LoginRequest {
  std::string id;
  std::string code;
  std::string created_at;
  std::string expires_at;
  std::optional<std::string> ip;
  std::optional<std::string> user_agent;

  friend bool operator==(const LoginRequest&, const LoginRequest&) = default;
};

struct LoginRequests {
  std::vector<LoginRequest> items;

  friend bool operator==(const LoginRequests&, const LoginRequests&) = default;
};

}  // namespace sk::models

namespace sk::json {

template <>
struct RecordTraits<models::LoginRequest> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::LoginRequests> {
  static const RecordDesc& desc();
};

}  // namespace sk::json

namespace sk::ipc_json {

Answer login_request(std::vector<models::LoginRequest> requests);
// The login-requests command: {"items": [...], "supported": ...}; a server without the listing
// gives no items and false.
Answer login_requests(std::vector<models::LoginRequest> requests, bool supported);

}  // namespace sk::ipc_json
