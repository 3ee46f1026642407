#pragma once

// A whole local file read off the io thread: its digest, or its bytes as a request body.

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/async.h"
#include "base/body_source.h"
#include "base/error.h"
#include "base/files.h"

namespace sk::files {

// The SHA-256 of the file's whole content as lower-case hex, read on `blocking`.
Task<Result<std::string>> file_sha256(std::filesystem::path path,
                                      boost::asio::any_io_executor blocking);

// The same of the first `length` bytes of an open file, read through its descriptor.
Task<Result<std::string>> file_sha256(std::shared_ptr<const Fd> file, std::uint64_t length,
                                      boost::asio::any_io_executor blocking);

// A request body read from the open file, which the stream owns: 1 MiB at a time, each read handed
// out whole; a read error fails the request.
std::shared_ptr<BodySource> file_body_stream(Fd fd);

}  // namespace sk::files
