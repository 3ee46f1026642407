#pragma once

// A plain WebDAV client over libcurl for the drive's tests: whole-file GETs whose bodies are
// hashed as they arrive, and a load of many such clients at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sk::webdav::test {

struct DavLogin {
  std::string url;  // the drive's URL, ending in "/"
  std::string user;
  std::string password;
  bool digest = true;  // else Basic
};

struct Fetched {
  long status = 0;  // 0 when the transfer itself failed
  std::uint64_t bytes = 0;
  std::string sha256;         // of the body
  std::string error;          // curl's text when the transfer failed
  std::string last_modified;  // the header's value, when there was one
};

// GET (or HEAD) of the path below the drive's URL (segments already percent-encoded).
Fetched fetch(const DavLogin& login, const std::string& path, bool head = false);

struct LoadFile {
  std::string path;
  std::string sha256;
};

struct LoadOutcome {
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;                  // of the bodies received
  std::uint64_t failed = 0;                 // transfer failures and statuses other than 200
  std::uint64_t wrong_bodies = 0;           // 200 with other bytes than the file's
  std::vector<std::string> first_failures;  // a few, for the test's message
};

// `clients` threads, each with its own connection, fetching the files in turn (each client
// starting at another file) until `duration` has passed.
LoadOutcome run_load(const DavLogin& login, const std::vector<LoadFile>& files, int clients,
                     std::chrono::seconds duration);

// Resident memory of this process in bytes.
std::uint64_t resident_bytes();

}  // namespace sk::webdav::test
