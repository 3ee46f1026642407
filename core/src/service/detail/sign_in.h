#pragma once

// What the sign-in flows share once the server has answered.

#include <memory>
#include <string>

#include "base/async.h"
#include "error.h"
#include "models/profile.h"
#include "service/service.h"

namespace sk::service::detail {

// The name this device gives itself in sign-in requests.
Task<Result<std::string>> device_name(Service& service);

// After the storage's client took a token set: sign-in completion, then the signed-in user. The
// storage stays signed in when asking for the user fails.
Task<Result<models::Me>> complete_sign_in(Service& service, std::shared_ptr<StorageRuntime> runtime,
                                          std::string method);

}  // namespace sk::service::detail
