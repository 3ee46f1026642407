/*
 * Fetches files over libcurl, reducing each body to a SHA-256 and a length as it arrives, so that
 * large files can be compared without being held in memory. A single fetch sets up a curl handle
 * for one request. The load run gives each thread one handle for all its requests, which lets curl
 * reuse the connection, and merges the threads' private tallies under a mutex. Separately, the
 * process's resident memory is read from /proc.
 */
#include "webdav/support/dav_client.h"

#include <curl/curl.h>

#include <strings.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/crypto.h"

namespace sk::webdav::test {

namespace {

struct Sink {
  crypto::Sha256 hash;
  std::uint64_t bytes = 0;
};

// curl calls this for each piece of the body. Returning any other number than it was given would
// make curl abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  sink->hash.update(std::string_view(data, size * count));
  sink->bytes += size * count;
  return size * count;
}

// Runs once per header line, for every answer in an exchange, so the last one carrying the field
// wins. The line has no terminating zero, hence the length check before the bounded, case-blind
// comparison.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  const std::string_view line(data, size * count);
  constexpr std::string_view name = "last-modified:";
  if (line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
    std::string_view value = line.substr(name.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    *static_cast<std::string*>(user) = value;
  }
  return size * count;
}

// Owns one curl handle, freed in the destructor; a copy would free it twice.
struct Handle {
  explicit Handle(const DavLogin& login) : curl(curl_easy_init()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, login.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, login.password.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, login.digest ? CURLAUTH_DIGEST : CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    // Keeps curl from using signals, which are process-wide and unsuited to the load's many
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  }
  ~Handle() { curl_easy_cleanup(curl); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  Fetched get(const std::string& url, bool head = false) {
    Sink sink;
    Fetched out;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The sink and the result are locals, so curl's pointers to them must be set again for every
    // request.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_NOBODY, head ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.last_modified);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
      // A failed transfer keeps status 0 and reports neither bytes nor hash, even if part of the
      // body came.
      out.error = curl_easy_strerror(rc);
      return out;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    out.bytes = sink.bytes;
    out.sha256 = sink.hash.finish_hex();
    return out;
  }

  CURL* curl;
};

}  // namespace

Fetched fetch(const DavLogin& login, const std::string& path, bool head) {
  Handle handle(login);
  return handle.get(login.url + path, head);
}

LoadOutcome run_load(const DavLogin& login, const std::vector<LoadFile>& files, int clients,
                     std::chrono::seconds duration) {
  LoadOutcome outcome;
  std::mutex mu;
  const auto deadline = std::chrono::steady_clock::now() + duration;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    // `c` is copied because the loop goes on changing it; the references stay valid because the
    // threads are joined before the function returns.
    threads.emplace_back([&, c] {
      Handle handle(login);
      LoadOutcome mine;
      // With three files, client 1 fetches 1, 2, 0, 1 and so on, so `files` must not be empty. The
      // deadline is checked only between requests, and a transfer under way is finished.
      for (std::size_t i = c; std::chrono::steady_clock::now() < deadline; ++i) {
        const LoadFile& file = files[i % files.size()];
        const Fetched got = handle.get(login.url + file.path);
        ++mine.requests;
        mine.bytes += got.bytes;
        std::string failure;
        if (got.status != 200) {
          ++mine.failed;
          failure = file.path + ": " + (got.status ? std::to_string(got.status) : got.error);
        } else if (got.sha256 != file.sha256) {
          ++mine.wrong_bodies;
          failure = file.path + ": other bytes (" + std::to_string(got.bytes) + ")";
        }
        if (!failure.empty() && mine.first_failures.size() < 5) {
          mine.first_failures.push_back(std::move(failure));
        }
      }
      // Taken once per client, after its last request, so the counting doesn't slow the load.
      std::lock_guard lock(mu);
      outcome.requests += mine.requests;
      outcome.bytes += mine.bytes;
      outcome.failed += mine.failed;
      outcome.wrong_bodies += mine.wrong_bodies;
      for (auto& f : mine.first_failures) {
        if (outcome.first_failures.size() < 10) outcome.first_failures.push_back(std::move(f));
      }
    });
  }
  for (auto& t : threads) t.join();
  return outcome;
}

// The kernel gives VmRSS in units of 1024 bytes: 2048 there becomes 2097152. Returns 0 when the
// file or the field can't be found.
std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmRSS:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

}  // namespace sk::webdav::test
