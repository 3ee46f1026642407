#pragma once

// What the sign-in flows share once the server has answered.

#include <memory>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/error.h"
#include "models/profile.h"
#include "service/service.h"

namespace sk::service::detail {

// The storage a sign-in is for (the first one without a key) and the name this device gives
// itself in sign-in requests.
struct SignInTarget {
  std::shared_ptr<StorageRuntime> runtime;
  std::string device_name;
};
Task<Result<SignInTarget>> sign_in_target(Service& service, std::optional<std::string> key);

// After the storage's client took a token set: sign-in completion, then the signed-in user. The
// storage stays signed in when asking for the user fails.
Task<Result<models::Me>> complete_sign_in(Service& service, std::shared_ptr<StorageRuntime> runtime,
                                          std::string method);

// A background sign-in of the storage `key` becomes the one the service reports: a new flow state,
// pending, in the `pending_login` slot.
Task<Result<std::shared_ptr<LoginFlowState>>> begin_flow(Service& service, std::string key);
// The background sign-in's end: signed in as the user named, or failed with the error's text.
Task<void> settle_flow(LoginFlowState& flow, const Result<std::string>& outcome);

}  // namespace sk::service::detail
