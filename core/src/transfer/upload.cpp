/*
 * Sends a local file to the server as an upload of checksummed blocks. send_source drives it: it
 * opens the file on the blocking pool, asks the server for an upload, then reads the file front to
 * back, hashing every block and handing those the server lacks to BlockTasks, which runs several
 * at once. Each block retries on its own; the first one that fails for good ends the upload and
 * cancels the rest. Only when all blocks are collected and the file proves unchanged is the upload
 * completed with the SHA-256 of the whole content.
 */
#include "transfer/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/utf8.h"
#include "client/api_request.h"
#include "client/record_body.h"

namespace sk::upload {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Bounds a single block request, not the block as a whole: each retry gets the full hour again.
constexpr std::chrono::seconds kBlockTimeout{3600};
constexpr std::chrono::seconds kCompleteTimeout{600};
// How long after the first completion request a 503 is still answered with another try. It is
// looked at only when an answer arrives, so a request under way may run past it, up to its own
// timeout.
constexpr std::chrono::seconds kCompleteDeadline{120};
// Both retry counts are per block and kept apart, so a block that used up its network retries can
// still wait out conflicts.
constexpr unsigned kNetworkRetries = 3;
constexpr unsigned kConflictRetries = 20;
// The years 0000 to 9999, what the date-time text can hold.
constexpr std::int64_t kFirstSecond = -62167219200;
constexpr std::int64_t kLastSecond = 253402300799;

// The running block tasks of one upload, each on a strand of the client's io executor. Finished
// results queue up for `next`; `abort` cancels whatever still runs.
class BlockTasks : public std::enable_shared_from_this<BlockTasks> {
 public:
  explicit BlockTasks(asio::any_io_executor io) : io_(std::move(io)) {}

  // Started and not yet collected by `next`.
  std::size_t pending() const {
    // A block that has finished but was not collected still counts. The sender's limit on parallel
    // blocks therefore frees a place only when it has taken a result, and no failure can be passed
    // over.
    std::lock_guard lock(mu_);
    return started_ - collected_;
  }

  // Begins a block at once on a strand of its own. The completion handler holds a shared pointer
  // to this object, so tasks that outlive the upload still have somewhere to report.
  void start(Task<Result<std::uint64_t>> block) {
    auto strand = asio::make_strand(io_);
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = started_++;
      // Registered before the spawn: finish looks the id up without checking for a miss, and abort
      // has to see every task that may be running.
      running_.emplace(id, Running{strand, signal});
    }
    // The signal lives until the task's completion has run: the coroutine's cancellation state
    // hangs on it while the task runs.
    asio::co_spawn(strand, std::move(block),
                   asio::bind_cancellation_slot(
                       signal->slot(), [self = shared_from_this(), id](
                                           std::exception_ptr e, Result<std::uint64_t> result) {
                         // An exception that leaves the coroutine becomes an ordinary failed
                         // result, so `next` has one kind of failure to pass on.
                         if (e) result = unexpected(Error::message(describe(e)));
                         self->finish(id, std::move(result));
                       }));
  }

  // The next result in the order the tasks finish.
  Task<Result<std::uint64_t>> next() {
    for (;;) {
      // The epoch is read before the queue is looked at. A task that finishes between the look and
      // the wait has then already moved the epoch on, and the wait does not sleep through it.
      const auto seen = finished_.epoch();
      std::optional<Result<std::uint64_t>> got;
      {
        std::lock_guard lock(mu_);
        if (!done_.empty()) {
          got.emplace(std::move(done_.front()));
          done_.pop_front();
          ++collected_;
        }
      }
      if (got) co_return std::move(*got);
      // Waking up proves nothing by itself, so the loop looks at the queue again. A wait that ends
      // without a notification is reported as a cancelled operation. Call this only while
      // pending() is above zero: otherwise no task is left to wake it.
      if (!co_await finished_.wait(seen))
        co_return unexpected(Error::io(std::make_error_code(std::errc::operation_canceled)));
    }
  }

  // Cancels every task still running; their results no longer matter.
  void abort() {
    std::lock_guard lock(mu_);
    for (auto& [id, task] : running_) {
      // A signal is only ever touched on its task's strand.
      asio::post(task.strand,
                 [signal = task.signal] { signal->emit(asio::cancellation_type::terminal); });
    }
  }

 private:
  struct Running {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };

  static std::string describe(std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return x.what();
    } catch (...) {
      return "unknown failure";
    }
  }

  // On the task's strand, once its coroutine is gone.
  void finish(std::uint64_t id, Result<std::uint64_t> result) {
    // Taken out of the map so that the signal outlives its entry and can be cleared after the lock
    // is released.
    std::shared_ptr<asio::cancellation_signal> signal;
    {
      std::lock_guard lock(mu_);
      const auto it = running_.find(id);
      signal = std::move(it->second.signal);
      running_.erase(it);
      // Leaves `running_` and enters `done_` under one lock, so abort never sees a task that has
      // already queued its result.
      done_.push_back(std::move(result));
    }
    // A late abort finds nothing to cancel.
    signal->slot().clear();
    // Comes after the result is queued, so a woken `next` finds it, and outside the lock, so
    // `next` need not wait for the mutex.
    finished_.notify();
  }

  asio::any_io_executor io_;
  // Guards the counters, the map and the queue, which the strands of the blocks and the collecting
  // coroutine all touch.
  mutable std::mutex mu_;
  // Also the id of the next task. It only grows, so ids are not reused, and it is never below
  // `collected_`.
  std::uint64_t started_ = 0;
  std::uint64_t collected_ = 0;
  std::map<std::uint64_t, Running> running_;
  std::deque<Result<std::uint64_t>> done_;
  Notifier finished_;
};

// Whatever ends `send_file` (failure, or the caller dropping it) stops the blocks still running.
struct AbortOnExit {
  std::shared_ptr<BlockTasks> tasks;
  // Runs on success too, where every block has been collected and there is nothing left to cancel.
  ~AbortOnExit() { tasks->abort(); }
};

// The file being sent, as it was when it was opened: every read goes through `file`, and what it
// was then must still hold when the upload completes.
struct Source {
  std::shared_ptr<const files::Fd> file;
  struct stat seen {};
  std::optional<Timestamp> modified_at;
  std::uint64_t size() const { return static_cast<std::uint64_t>(seen.st_size); }
};

// Two looks at one file agree only if device, inode, size and modification time, down to the
// nanosecond, all match. A rewrite that keeps the size is noticed by its new time, a replacement
// by its inode.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

Error changed_while_sending(const std::filesystem::path& path) {
  return files::io_error(fmt::format("файл {} изменился во время отправки", path.string()));
}

// Whether the file is still the one that was opened: the descriptor unchanged and ending where it
// did, and the path still naming it (an editor that saves by renaming a new file over the old one
// leaves the descriptor intact but the path elsewhere).
Result<Ok> check_unchanged(const Source& source, const std::filesystem::path& path) {
  struct stat now {};
  if (::fstat(source.file->get(), &now) != 0) return unexpected(files::errno_error(errno));
  if (!same_file(now, source.seen)) return unexpected(changed_while_sending(path));
  char beyond = 0;
  ssize_t n = -1;
  do {
    // Asks for the one byte just past the old end: for a file of 100 bytes, the byte at offset
    // 100. A result of 0 means the file still ends there, 1 means it has grown.
    n = ::pread(source.file->get(), &beyond, 1, static_cast<off_t>(source.size()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return unexpected(files::errno_error(errno));
  if (n > 0) return unexpected(changed_while_sending(path));
  // A path that can no longer be looked at, such as a deleted file, counts as changed too.
  if (::stat(path.c_str(), &now) != 0 || !same_file(now, source.seen))
    return unexpected(changed_while_sending(path));
  return Ok{};
}

// The file behind a descriptor, which must be a regular file.
Result<Source> source_of(std::shared_ptr<const files::Fd> file, const std::filesystem::path& path) {
  // The stat taken here is the reference for the whole upload: it sets the size announced to the
  // server, and check_unchanged compares against it.
  Source source;
  source.file = std::move(file);
  if (::fstat(source.file->get(), &source.seen) != 0) return unexpected(files::errno_error(errno));
  if (!S_ISREG(source.seen.st_mode))
    return unexpected(Error::message(fmt::format("{} — не файл", path.string())));
  const auto& mtime = source.seen.st_mtim;
  // A time outside the range is left out rather than failing the upload.
  if (mtime.tv_sec >= kFirstSecond && mtime.tv_sec <= kLastSecond)
    source.modified_at = Timestamp{mtime.tv_sec, static_cast<std::uint32_t>(mtime.tv_nsec)};
  return source;
}

// The path is looked at first, so that a folder or a pipe is never opened; then the descriptor
// must name what the path did. A link is not a file here and is never followed: a path that a
// caller checked cannot be swapped for a link to something it may not read.
Result<Source> open_source(const std::filesystem::path& path) {
  struct stat by_path {};
  if (::lstat(path.c_str(), &by_path) != 0) return unexpected(files::errno_error(errno));
  if (!S_ISREG(by_path.st_mode))
    return unexpected(Error::message(fmt::format("{} — не файл", path.string())));
  auto fd = files::open(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return unexpected(std::move(fd.error()));
  auto source = source_of(std::make_shared<const files::Fd>(std::move(*fd)), path);
  // Catches a file replaced or written to between the look at the path and the open. An error from
  // source_of itself passes through as it is.
  if (source && !same_file(source->seen, by_path)) return unexpected(changed_while_sending(path));
  return source;
}

std::optional<std::string> name_from(const std::filesystem::path& path) {
  const auto last = path.filename();
  // A path that ends in a slash has no last part, and the upload then starts without a name. Bytes
  // that are not valid UTF-8 are replaced rather than refused.
  if (last.empty()) return std::nullopt;
  return utf8::lossy(last.native());
}

// The answer steers the rest of the upload: its id, the block size, how many blocks may run at
// once, and the ranges the server already holds.
Task<Result<models::Upload>> start_upload(client::ApiClient& client, const models::UploadStart& s,
                                          const std::optional<std::string>& etag) {
  client::ApiRequest request;
  request.method = "POST";
  auto url = client.url({"uploads"});
  if (!url) co_return unexpected(std::move(url.error()));
  request.url = std::move(*url);
  request.body = models::upload_start_body(s);
  if (etag) request.headers.emplace_back("If-Match", *etag);
  request.authorized = true;
  auto response = co_await client.execute(request);
  if (!response) co_return unexpected(std::move(response.error()));
  co_return co_await client::read_record<models::Upload>(*response);
}

// One try. The block counts as delivered only when the acknowledgement itself could be read. The
// request is left as it was, so the caller can send it again.
Task<Result<Ok>> send_block_once(client::ApiClient& client, const client::ApiRequest& request) {
  auto response = co_await client.execute(request);
  if (!response) co_return unexpected(std::move(response.error()));
  auto ack = co_await client::read_record<models::BlockAck>(*response);
  if (!ack) co_return unexpected(std::move(ack.error()));
  co_return Ok{};
}

}  // namespace

// Everything is taken by value or shared ownership because the task may outlive the coroutine that
// started it. Success gives the block's length, which the sender adds to the bytes sent.
Task<Result<std::uint64_t>> send_block_with_retry(std::string upload_id,
                                                  std::shared_ptr<client::ApiClient> client,
                                                  std::shared_ptr<const std::string> bytes,
                                                  std::uint64_t offset,
                                                  std::shared_ptr<ratelimit::Clock> clock) {
  const std::uint64_t length = bytes->size();
  // The limiter is charged once per block, before the first try; retries are not charged again.
  if (const auto limits = client->limits()) co_await limits->up.wait(length);

  client::ApiRequest request;
  request.method = "PUT";
  const std::string at = std::to_string(offset);
  auto url = client->url({"uploads", client::id(upload_id), "blocks", client::id(at)});
  if (!url) co_return unexpected(std::move(url.error()));
  request.url = std::move(*url);
  // Computed before the bytes are moved into the body, and reused unchanged by every retry.
  request.headers.emplace_back(std::string(client::kCrc32Header),
                               crypto::crc32_hex(crypto::crc32(*bytes)));
  request.body = client::BytesBody(std::move(bytes));
  request.timeout = kBlockTimeout;
  request.authorized = true;

  unsigned network_retries = 0;
  unsigned conflict_retries = 0;
  bool resent = false;
  for (;;) {
    auto sent = co_await send_block_once(*client, request);
    if (sent) co_return length;
    const Error& error = sent.error();
    if (error.kind() == ErrorKind::network && network_retries < kNetworkRetries) {
      ++network_retries;
      log_warn(log::upload, fmt::format("повтор блока после сбоя сети offset={} attempt={} msg={}",
                                        offset, network_retries, error.display()));
      // Waits of 0.5, 1 and 1.5 seconds, so a block gives up at the fourth network failure after 3
      // seconds of pauses.
      const auto until = clock->now() + 500ms * network_retries;
      co_await clock->sleep_until(until);
    } else if (error.kind() == ErrorKind::server && error.status() == 409 &&
               conflict_retries < kConflictRetries) {
      const auto& received = error.detail().received;
      // A conflict may mean the block is already there. If the server lists the whole range as
      // received, say 8 to 12 for offset 8 and length 4, the block is done and counts as sent.
      if (received && models::is_held(*received, offset, offset + length)) co_return length;
      ++conflict_retries;
      // The pause grows by 250 ms each time, up to 5 seconds at the twentieth, which makes 52.5
      // seconds in all before a further conflict fails the block.
      const auto until = clock->now() + 250ms * conflict_retries;
      co_await clock->sleep_until(until);
    } else if (error.is_server_code("checksum_mismatch") && !resent) {
      // Damage on the way is worth one more try, made without a pause; a second mismatch fails the
      // block.
      resent = true;
    } else {
      co_return unexpected(std::move(sent.error()));
    }
  }
}

// Asks the server to assemble the file and waits while it answers 503. Any other failure, a
// network one included, goes back to the caller at once.
Task<Result<models::Node>> complete_with_retry(std::shared_ptr<client::ApiClient> client,
                                               std::string upload_id, std::string sha256,
                                               std::shared_ptr<ratelimit::Clock> clock) {
  const auto deadline = clock->now() + kCompleteDeadline;
  client::ApiRequest request;
  request.method = "POST";
  auto url = client->url({"uploads", client::id(upload_id), "complete"});
  if (!url) co_return unexpected(std::move(url.error()));
  request.url = std::move(*url);
  request.body = models::upload_complete_body(std::move(sha256));
  request.timeout = kCompleteTimeout;
  request.authorized = true;
  for (;;) {
    auto response = co_await client->execute(request);
    if (response) co_return co_await client::decode_node_body(*response);
    const Error& error = response.error();
    if (error.kind() != ErrorKind::server || error.status() != 503 || clock->now() >= deadline)
      co_return unexpected(std::move(response.error()));
    // The server's hint in seconds, kept between 1 and 30, with 5 when it gives none: a hint of 90
    // waits 30, a hint of 0 waits 1, so the loop never spins.
    std::uint64_t wait = std::min<std::uint64_t>(error.detail().retry_after_s.value_or(5), 30);
    if (wait == 0) wait = 1;
    log_info(log::upload, fmt::format("сервер ещё сохраняет файл, повтор через {} с upload_id={}",
                                      wait, upload_id));
    const auto until = clock->now() + std::chrono::seconds(wait);
    co_await clock->sleep_until(until);
  }
}

namespace {

// Sends the file `open` gives (on the blocking pool); `path` names it in texts and must still name
// it at the end.
Task<Result<UploadOutcome>> send_source(std::shared_ptr<client::ApiClient> client,
                                        std::function<Result<Source>()> open,
                                        std::filesystem::path path, std::string client_upload_key,
                                        UploadParams params,
                                        std::shared_ptr<ratelimit::Clock> clock) {
  const auto executors = client->executors();
  auto opening = run_blocking(executors.blocking, std::move(open));
  auto opened = co_await std::move(opening);
  if (!opened) co_return unexpected(std::move(opened.error()));
  const Source& source = *opened;
  const std::uint64_t size = source.size();

  models::UploadStart start;
  start.parent_id = params.parent_id;
  // A name from the caller wins over the one in the path.
  start.name = params.name ? params.name : name_from(path);
  start.node_id = params.node_id;
  start.size = size;
  start.modified_at = source.modified_at;
  start.client_upload_key = std::move(client_upload_key);
  start.on_conflict = params.on_conflict;
  auto upload = co_await start_upload(*client, start, params.etag);
  if (!upload) co_return unexpected(std::move(upload.error()));
  // A block is held in memory whole, so the server's choice of size is refused above the limit
  // instead of being cut down.
  if (upload->block_size > kMaxBlockSize)
    co_return unexpected(Error::contract(
        fmt::format("размер блока {} больше допустимого {}", upload->block_size, kMaxBlockSize)));
  // At least 1, or the loop below would never advance.
  const std::uint64_t block_size = std::max<std::uint64_t>(upload->block_size, 1);
  // At least 1 as well: with 0 the loop would wait for a result before any block was started.
  const std::size_t parallel = std::clamp<std::uint32_t>(upload->parallel, 1, kMaxParallel);
  const int fd = source.file->get();

  UploadOutcome outcome;
  outcome.upload_id = upload->upload_id;
  crypto::Sha256 sha;
  auto tasks = std::make_shared<BlockTasks>(executors.io);
  const AbortOnExit abort_on_exit{tasks};
  // The last block may be shorter: 10 MiB in blocks of 4 MiB go as 4, 4 and 2. An empty file sends
  // no blocks and goes straight to completion.
  for (std::uint64_t offset = 0; offset < size;) {
    const std::uint64_t length = std::min(block_size, size - offset);
    std::string buffer;
    // Works on this coroutine's own buffer and hash by reference. Each read is awaited before the
    // next begins, so the hash takes the bytes in file order even though the blocks may arrive in
    // any order.
    std::function<Result<Ok>()> job = [&]() -> Result<Ok> {
      buffer.assign(static_cast<std::size_t>(length), '\0');
      auto read = files::read_exact_at(fd, buffer, offset);
      if (!read) {
        // A file cut short meanwhile says so, rather than "unexpected end of file".
        if (auto same = check_unchanged(source, path); !same) return same;
        return read;
      }
      sha.update(buffer);
      return Ok{};
    };
    auto done = run_blocking(executors.blocking, std::move(job));
    if (auto read = co_await std::move(done); !read) co_return unexpected(std::move(read.error()));

    // Tested only after the read, because the digest covers the whole file, including blocks the
    // server kept from an earlier attempt. Skipped blocks count in `bytes_skipped`, not in
    // `blocks`.
    if (models::is_held(upload->received, offset, offset + length)) {
      outcome.bytes_skipped += length;
      offset += length;
      continue;
    }
    // The next block is already in memory while this waits, so with 4 in parallel up to 5 blocks
    // are held at once. A failed result returns from here, and AbortOnExit stops the others.
    while (tasks->pending() >= parallel) {
      auto finished = co_await tasks->next();
      if (!finished) co_return unexpected(std::move(finished.error()));
      outcome.bytes_sent += *finished;
    }
    // Moved, not copied; the task then shares ownership, and the next round begins with a fresh
    // buffer.
    auto bytes = std::make_shared<const std::string>(std::move(buffer));
    tasks->start(send_block_with_retry(upload->upload_id, client, std::move(bytes), offset, clock));
    ++outcome.blocks;
    offset += length;
  }
  // Collects the blocks still out, since completion must not be asked for before each has
  // succeeded. After this, bytes sent and bytes skipped add up to the file's size.
  while (tasks->pending() > 0) {
    auto finished = co_await tasks->next();
    if (!finished) co_return unexpected(std::move(finished.error()));
    outcome.bytes_sent += *finished;
  }

  // The last moment before the server stores what it was sent.
  std::function<Result<Ok>()> check = [&] { return check_unchanged(source, path); };
  auto checking = run_blocking(executors.blocking, std::move(check));
  auto unchanged = co_await std::move(checking);
  if (!unchanged) co_return unexpected(std::move(unchanged.error()));
  // Finished only now, when every block has gone through the hash.
  outcome.sha256 = sha.finish_hex();
  auto node = co_await complete_with_retry(client, upload->upload_id, outcome.sha256, clock);
  if (!node) co_return unexpected(std::move(node.error()));
  outcome.node = std::move(*node);
  co_return outcome;
}

}  // namespace

// Applies the same checks as send_file but keeps only the descriptor. The stat taken here is
// dropped; send_opened_file takes its own when it sends.
Result<std::shared_ptr<const files::Fd>> open_regular(const std::filesystem::path& path) {
  auto source = open_source(path);
  if (!source) return unexpected(std::move(source.error()));
  return std::move(source->file);
}

Task<Result<UploadOutcome>> send_file(std::shared_ptr<client::ApiClient> client,
                                      std::filesystem::path path, std::string client_upload_key,
                                      UploadParams params,
                                      std::shared_ptr<ratelimit::Clock> clock) {
  // Holds a copy of the path, because the original is moved into send_source below.
  std::function<Result<Source>()> open = [path] { return open_source(path); };
  return send_source(std::move(client), std::move(open), std::move(path),
                     std::move(client_upload_key), std::move(params), std::move(clock));
}

// For a descriptor the caller already holds: the path is not opened again, and the file only has
// to be a regular one. The path still gives the default name and must name this same file when the
// upload completes.
Task<Result<UploadOutcome>> send_opened_file(std::shared_ptr<client::ApiClient> client,
                                             std::shared_ptr<const files::Fd> file,
                                             std::filesystem::path path,
                                             std::string client_upload_key, UploadParams params,
                                             std::shared_ptr<ratelimit::Clock> clock) {
  std::function<Result<Source>()> open = [file = std::move(file), path] {
    return source_of(file, path);
  };
  return send_source(std::move(client), std::move(open), std::move(path),
                     std::move(client_upload_key), std::move(params), std::move(clock));
}

}  // namespace sk::upload
