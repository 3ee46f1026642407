#pragma once

// The one place where a core Error becomes a WebDAV error kind, and where drive failures are
// logged; and the refusals the drive builds in the server's own shape.

#include "base/error.h"
#include "webdav/dav/fs.h"

namespace sk::webdav::fs {

// Logs the failure and picks the kind: server errors by their status, network failures as
// general failure, a missing sign-in as forbidden.
dav::FsError map_err(Error error);

// 403 "read_only": writes and removals inside the search and versions folders.
Error read_only_error();
// 400 "not_a_folder": listing something that is not a folder.
Error not_a_folder_error();

}  // namespace sk::webdav::fs
