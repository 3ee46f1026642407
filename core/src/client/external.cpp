// External storages the server fronts for the user: listings and changes handed through as JSON,
// and the two transfers between a connection and a local file. A connection id is one path
// segment; a path inside the connection travels only in the query or the body.
//
// A download lands in a temporary file of its own, made exclusively beside the destination, so two
// downloads to one place never write into one file; the destination is replaced by one rename, and
// only with a complete body. An upload reads the descriptor its caller opened.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/pool_writer.h"
#include "client/api_client.h"
#include "client/api_request.h"
#include "models/request_body.h"

namespace sk::client {

namespace {

namespace fs = std::filesystem;

// A whole file can take long; the 60 seconds of other requests would cut it off.
constexpr std::chrono::hours kTransferTimeout{24};
constexpr std::size_t kWriteBuffer = 1u << 20;
// What of the destination's name the temporary name keeps, so that it stays within NAME_MAX.
constexpr std::size_t kNameKept = 200;
constexpr std::string_view kCutShort = "получено {} байт из {}";

// The temporary file and the folder it lies in, held open; touched only by jobs on the pool, one
// at a time.
struct Landing {
  files::Fd folder;
  files::Fd file;
  std::string temp_name;
  std::string final_name;
  bool placed = false;
};

// The destination's folder opened, and a file of a name nobody else has made in it. O_EXCL never
// opens what is there already, a link included.
Result<Ok> make_temp(Landing& landing, const fs::path& dest) {
  const fs::path name = dest.filename();
  if (name.empty() || name == "." || name == "..") return unexpected(files::errno_error(EISDIR));
  const fs::path folder = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  auto opened = files::open(folder, O_RDONLY | O_DIRECTORY);
  if (!opened) return unexpected(std::move(opened.error()));
  landing.folder = std::move(*opened);
  landing.final_name = name.native();
  const std::string kept = landing.final_name.substr(0, kNameKept);
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Named only once made here, so that a failure never removes a file of someone else.
    std::string temp = fmt::format("{}.{}.part", kept, crypto::hex(crypto::random_bytes(8)));
    const int fd = ::openat(landing.folder.get(), temp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      landing.file = files::Fd(fd);
      landing.temp_name = std::move(temp);
      return Ok{};
    }
    if (errno != EEXIST) return unexpected(files::errno_error(errno));
  }
  return unexpected(files::errno_error(EEXIST));
}

// The complete file onto the destination's name: its bytes on stable storage first, the folder's
// entry after the rename. A link at the destination is replaced, never written through.
Result<Ok> place(Landing& landing) {
  if (::fsync(landing.file.get()) != 0) return unexpected(files::errno_error(errno));
  if (auto closed = landing.file.close(); !closed) return closed;
  if (::renameat(landing.folder.get(), landing.temp_name.c_str(), landing.folder.get(),
                 landing.final_name.c_str()) != 0)
    return unexpected(files::errno_error(errno));
  landing.placed = true;
  if (::fsync(landing.folder.get()) != 0) return unexpected(files::errno_error(errno));
  return Ok{};
}

// Nobody else ever opens this name, so an unfinished file is of no use to anyone.
void drop(Landing& landing) {
  if (landing.placed || !landing.folder || landing.temp_name.empty()) return;
  landing.file = files::Fd();
  ::unlinkat(landing.folder.get(), landing.temp_name.c_str(), 0);
}

Task<Result<Ok>> on_pool(boost::asio::any_io_executor pool, std::shared_ptr<Landing> landing,
                         std::function<Result<Ok>(Landing&)> step) {
  std::function<Result<Ok>()> job = [landing, step = std::move(step)] { return step(*landing); };
  co_return co_await run_blocking(std::move(pool), std::move(job));
}

// Drops the temporary file of a download that did not finish; failures to drop are ignored.
Task<void> discard(boost::asio::any_io_executor pool, std::shared_ptr<Landing> landing) {
  std::function<void()> job = [landing] { drop(*landing); };
  co_await run_blocking(std::move(pool), std::move(job));
}

}  // namespace

Task<Result<nlohmann::json>> ApiClient::external_sources() {
  std::string url = this->url({"external"}).value();
  co_return co_await get_value(std::move(url), true);
}

Task<Result<nlohmann::json>> ApiClient::external_items(std::string conn, std::string path) {
  auto url = this->url({"external", id(conn), "items"});
  if (!url) co_return unexpected(std::move(url.error()));
  std::string listed = with_query(std::move(*url), {{"path", path}});
  co_return co_await get_value(std::move(listed), true);
}

Task<Result<nlohmann::json>> ApiClient::external_create_folder(std::string conn, std::string path) {
  auto url = this->url({"external", id(conn), "folders"});
  if (!url) co_return unexpected(std::move(url.error()));
  models::Body body{{"path", std::move(path)}};
  co_return co_await send_for_value("POST", std::move(*url), std::move(body));
}

Task<Result<nlohmann::json>> ApiClient::external_rename(std::string conn, std::string from,
                                                        std::string to) {
  auto url = this->url({"external", id(conn), "rename"});
  if (!url) co_return unexpected(std::move(url.error()));
  models::Body body{{"from", std::move(from)}, {"to", std::move(to)}};
  co_return co_await send_for_value("POST", std::move(*url), std::move(body));
}

Task<Result<Ok>> ApiClient::external_delete(std::string conn, std::string path, bool recursive) {
  auto url = this->url({"external", id(conn), "items"});
  if (!url) co_return unexpected(std::move(url.error()));
  const std::optional<std::string_view> deep =
      recursive ? std::optional<std::string_view>("true") : std::nullopt;
  std::string target = with_query(std::move(*url), {{"path", path}, {"recursive", deep}});
  co_return co_await send_for_unit("DELETE", std::move(target), std::nullopt, true);
}

Task<Result<nlohmann::json>> ApiClient::external_copy_to_drive(std::string conn, std::string path) {
  auto url = this->url({"external", id(conn), "copy-to-drive"});
  if (!url) co_return unexpected(std::move(url.error()));
  models::Body body{{"path", std::move(path)}};
  co_return co_await send_for_value("POST", std::move(*url), std::move(body));
}

Task<Result<std::uint64_t>> ApiClient::external_download(std::string conn, std::string path,
                                                         std::filesystem::path dest) {
  auto url = this->url({"external", id(conn), "content"});
  if (!url) co_return unexpected(std::move(url.error()));
  ApiRequest request;
  request.url = with_query(std::move(*url), {{"path", path}});
  request.timeout = kTransferTimeout;
  request.authorized = true;
  auto response = co_await execute(request);
  if (!response) co_return unexpected(std::move(response.error()));
  const auto expected = announced_length(*response);

  const auto pool = executors_.blocking;
  auto landing = std::make_shared<Landing>();
  auto making = on_pool(pool, landing, [dest](Landing& l) { return make_temp(l, dest); });
  if (auto made = co_await std::move(making); !made) {
    auto dropping = discard(pool, landing);
    co_await std::move(dropping);
    co_return unexpected(std::move(made.error()));
  }

  std::uint64_t received = 0;
  Result<Ok> outcome = Ok{};
  {
    PoolWriter writer(
        pool,
        [landing](std::string_view bytes) { return files::write_all(landing->file.get(), bytes); },
        kWriteBuffer);
    auto body = std::move(response->body);
    // Fewer, larger pieces: the batches go to the pool whole either way.
    if (body) body->gather(kWriteBuffer);
    while (outcome && body) {
      auto reading = body->next();
      auto piece = co_await std::move(reading);
      if (!piece) {
        outcome = unexpected(std::move(piece.error()));
        break;
      }
      if (piece->empty()) break;
      received += piece->size();
      auto adding = writer.write(*piece);
      outcome = co_await std::move(adding);
    }
    // The writes in flight end before the file is judged or dropped.
    auto flushing = writer.flush();
    auto flushed = co_await std::move(flushing);
    if (outcome && !flushed) outcome = std::move(flushed);
  }
  if (outcome && expected && received != *expected)
    outcome = unexpected(Error::network(fmt::format(kCutShort, received, *expected)));
  if (outcome) {
    auto placing = on_pool(pool, landing, place);
    outcome = co_await std::move(placing);
  }
  if (!outcome) {
    auto dropping = discard(pool, landing);
    co_await std::move(dropping);
    co_return unexpected(std::move(outcome.error()));
  }
  co_return received;
}

Task<Result<nlohmann::json>> ApiClient::external_upload(std::string conn, std::string path,
                                                        std::shared_ptr<const files::Fd> file) {
  auto url = this->url({"external", id(conn), "content"});
  if (!url) co_return unexpected(std::move(url.error()));
  ApiRequest request;
  request.method = "PUT";
  request.url = with_query(std::move(*url), {{"path", path}});
  request.body = FileBody{std::move(file)};
  request.timeout = kTransferTimeout;
  request.authorized = true;
  auto response = co_await execute(request);
  if (!response) co_return unexpected(std::move(response.error()));
  auto value = co_await response_value(*response);
  co_return value ? std::move(*value) : nlohmann::json();
}

}  // namespace sk::client
