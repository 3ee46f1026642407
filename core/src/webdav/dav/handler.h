#pragma once

// The WebDAV protocol layer: RFC 4918 classes 1 and 2 over a DavFileSystem. Locks are granted to
// everyone and kept by no one, and no dead properties are stored; the file system decides
// everything else.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "webdav/dav/fs.h"
#include "webdav/dav/http.h"

namespace sk::webdav::dav {

// A decoded path beginning with "/" as it appears in the answers' hrefs: each segment
// percent-encoded as strict URL parsers accept it.
std::string encode_href_path(std::string_view path);
// The text with its percent-escapes decoded; none when an escape is malformed or gives a NUL.
std::optional<std::string> percent_decode(std::string_view text);

class DavHandler {
 public:
  // `prefix` ("/Skerry", or empty for none) is stripped from request paths before they reach
  // `fs`, and put before every path in the answers.
  DavHandler(std::shared_ptr<DavFileSystem> fs, std::string prefix);

  // Safe to call from any number of connections at once; holds no state between requests.
  Task<http::Response> handle(http::Request request) const;

 private:
  std::shared_ptr<DavFileSystem> fs_;
  std::string prefix_;  // decoded, without a trailing "/"
};

}  // namespace sk::webdav::dav
