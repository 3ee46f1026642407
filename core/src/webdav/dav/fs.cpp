/*
 * Gives each kind of file-system error the HTTP status that the WebDAV layer answers with.
 */
#include "webdav/dav/fs.h"

namespace sk::webdav::dav {

std::uint16_t status_of(FsError error) {
  switch (error) {
    case FsError::not_implemented:
      return 501;
    case FsError::general_failure:
      return 500;
    case FsError::exists:
      return 405;
    case FsError::not_found:
      return 404;
    case FsError::forbidden:
      return 403;
    case FsError::insufficient_storage:
      return 507;
    case FsError::loop_detected:
      return 508;
    case FsError::path_too_long:
      return 414;
    case FsError::too_large:
      return 413;
    case FsError::is_remote:
      return 502;
  }
  // Reached only by a value outside the enumerators; without a default case, compilers can warn
  // about a forgotten kind.
  return 500;
}

}  // namespace sk::webdav::dav
