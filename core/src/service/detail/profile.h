#pragma once

// What sign-in completion and the upkeep share of the user's profile and photo.

#include <optional>

#include "base/error.h"
#include "models/profile.h"
#include "service/service.h"

namespace sk::service::detail {

// Replaces the runtime's user name (display name, else login, else none), then its profile; each
// under its own lock, never both at once.
void take_profile(StorageRuntime& runtime, const std::optional<models::Me>& profile);

// The warning for a photo that could not be brought up to date.
void log_photo_failure(const StorageRuntime& runtime, const Error& error);

}  // namespace sk::service::detail
