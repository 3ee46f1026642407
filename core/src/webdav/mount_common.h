#pragma once

// What both mounters of the drive (the system's and GVfs) say and check alike.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sk::webdav::mount_common {

inline constexpr std::string_view kBadCredentials =
    "учётные данные диска содержат недопустимые символы";
inline constexpr std::string_view kMountTimedOut = "монтирование не завершилось за 60 секунд";
inline constexpr std::string_view kMountFailed = "не удалось смонтировать диск (код {}): {}";
inline constexpr std::string_view kUnmountFailed = "не удалось отмонтировать {}: {}";

// Checks of the mounts after the mounter has ended: the system may show the volume a moment
// later.
inline constexpr int kTableChecks = 50;

// The user name and the password hold only characters that every mounter carries as they are.
Result<Ok> check_credentials(std::string_view user, std::string_view password);

std::string_view trim(std::string_view s);
// Lines as the tools end them: "\n", a "\r" before it dropped.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace sk::webdav::mount_common
