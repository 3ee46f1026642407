#include "webdav/dav/fs.h"

namespace sk::webdav::dav {

std::uint16_t status_of(FsError error) {
  switch (error) {
    case FsError::NotImplemented:
      return 501;
    case FsError::GeneralFailure:
      return 500;
    case FsError::Exists:
      return 405;
    case FsError::NotFound:
      return 404;
    case FsError::Forbidden:
      return 403;
    case FsError::InsufficientStorage:
      return 507;
    case FsError::LoopDetected:
      return 508;
    case FsError::PathTooLong:
      return 414;
    case FsError::TooLarge:
      return 413;
    case FsError::IsRemote:
      return 502;
  }
  return 500;
}

}  // namespace sk::webdav::dav
