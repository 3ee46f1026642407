/*
 * Narrows core errors to the few kinds a WebDAV answer can carry. Server refusals are logged at
 * info level, network and other failures as warnings, before their detail is dropped. The refusals
 * built here have the shape of a server error, so map_err puts them through the same status table:
 * 403 comes out as forbidden, 400 as general failure.
 */
#include "webdav/fs/errors.h"

#include <fmt/format.h>

#include "base/log.h"

namespace sk::webdav::fs {

namespace {

constexpr std::string_view kServerRefused = "сервер отказал: {} code={} status={}";
constexpr std::string_view kNetwork = "сеть: {}";
constexpr std::string_view kFileSystem = "ошибка файловой системы: {}";

constexpr std::string_view kReadOnlyTemplate = "{} — только для чтения";
constexpr std::string_view kVirtualFolders = "Папка поиска и версий";
constexpr std::string_view kNotAFolder = "Это файл, а не папка";

// Several statuses share a kind: after this step a 409 and a 412 can be told apart only by the log
// line map_err wrote.
dav::FsError by_status(std::uint16_t status) {
  switch (status) {
    case 401:
    case 403:
      return dav::FsError::forbidden;
    case 404:
      return dav::FsError::not_found;
    case 409:
    case 412:
      return dav::FsError::exists;
    case 413:
      return dav::FsError::too_large;
    case 507:
      return dav::FsError::insufficient_storage;
    default:
      return dav::FsError::general_failure;
  }
}

Error refusal(std::uint16_t status, std::string code, std::string message) {
  ErrorDetail detail;
  detail.code = std::move(code);
  detail.message = std::move(message);
  return Error::server(std::move(detail), status);
}

}  // namespace

dav::FsError map_err(Error error) {
  switch (error.kind()) {
    case ErrorKind::server:
      log_info(log::webdav_fs, fmt::format(kServerRefused, error.detail().message,
                                           error.detail().code, error.status()));
      return by_status(error.status());
    case ErrorKind::network:
      log_warn(log::webdav_fs, fmt::format(kNetwork, error.text()));
      return dav::FsError::general_failure;
    // The one kind that is not logged.
    case ErrorKind::not_signed_in:
      return dav::FsError::forbidden;
    default:
      log_warn(log::webdav_fs, fmt::format(kFileSystem, error.display()));
      return dav::FsError::general_failure;
  }
}

Error read_only_error() {
  return refusal(403, "read_only", fmt::format(kReadOnlyTemplate, kVirtualFolders));
}

Error not_a_folder_error() {
  return refusal(400, "not_a_folder", std::string(kNotAFolder));
}

}  // namespace sk::webdav::fs
