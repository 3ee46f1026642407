// Placeholder: the drive's operations are written on their own branch, which replaces this file.
// Until then every operation answers "not implemented", so that the drive's state links.

#include "webdav/fs/sk_fs.h"

namespace sk::webdav {

Task<dav::FsResult<std::unique_ptr<dav::DavFile>>> SkFs::open(std::string, dav::OpenOptions) {
  co_return unexpected(dav::FsError::NotImplemented);
}
Task<dav::FsResult<std::vector<SkEntry>>> SkFs::read_dir(std::string) {
  co_return unexpected(dav::FsError::NotImplemented);
}
Task<dav::FsResult<SkMeta>> SkFs::metadata(std::string) {
  co_return unexpected(dav::FsError::NotImplemented);
}
Task<dav::FsResult<Ok>> SkFs::create_dir(std::string) {
  co_return unexpected(dav::FsError::NotImplemented);
}
Task<dav::FsResult<Ok>> SkFs::remove(std::string) {
  co_return unexpected(dav::FsError::NotImplemented);
}
Task<dav::FsResult<Ok>> SkFs::rename(std::string, std::string) {
  co_return unexpected(dav::FsError::NotImplemented);
}
Task<dav::FsResult<Ok>> SkFs::copy(std::string, std::string) {
  co_return unexpected(dav::FsError::NotImplemented);
}
Task<dav::FsResult<dav::Quota>> SkFs::quota() {
  co_return unexpected(dav::FsError::NotImplemented);
}

}  // namespace sk::webdav
