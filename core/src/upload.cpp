/*
 * Sends a local file to the server in blocks, then asks it to complete the upload with the SHA-256
 * of the whole file. `send_file` drives this: it examines the file, registers the upload, reads
 * and hashes the blocks in file order on the blocking executor, and hands those the server lacks
 * to `BlockTasks`, which runs several at once on the io executor. Each task is one
 * `send_block_with_retry`, whose result comes back through `next`. Completion is requested only
 * after every started block has been collected without a failure; leaving earlier cancels the
 * tasks still running.
 */
#include "upload.h"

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
#include <map>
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

constexpr std::size_t kReadSize = 1u << 20;
constexpr std::chrono::seconds kBlockTimeout{3600};
constexpr std::chrono::seconds kCompleteTimeout{600};
constexpr std::chrono::seconds kCompleteDeadline{120};
// Retries come on top of the first attempt: a block that meets only network failures is sent four
// times in all.
constexpr unsigned kNetworkRetries = 3;
constexpr unsigned kConflictRetries = 20;
// The years 0000 to 9999, what the date-time text can hold.
constexpr std::int64_t kFirstSecond = -62167219200;
constexpr std::int64_t kLastSecond = 253402300799;

// The file's body stream: one read of up to 1 MiB per chunk, handed to the HTTP layer in the
// pieces it asks for.
class FileStream final : public transport::BodySource {
 public:
  explicit FileStream(files::Fd fd) : fd_(std::move(fd)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    // Refills only when the chunk is used up, so small requests share one system call: with 16 KiB
    // buffers, a full chunk serves 64 calls.
    if (taken_ == chunk_.size()) {
      chunk_.assign(kReadSize, '\0');
      taken_ = 0;
      ssize_t n = -1;
      do {
        n = ::read(fd_.get(), chunk_.data(), chunk_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        const int code = errno;
        // With the chunk empty and `taken_` at 0, a later call reads the file again instead of
        // handing out the filler zeroes.
        chunk_.clear();
        return unexpected(files::errno_error(code));
      }
      chunk_.resize(static_cast<std::size_t>(n));
      if (n == 0) return std::size_t{0};
    }
    const std::size_t n = std::min(buffer.size(), chunk_.size() - taken_);
    std::copy_n(chunk_.data() + taken_, n, buffer.data());
    taken_ += n;
    return n;
  }

 private:
  files::Fd fd_;
  std::string chunk_;
  std::size_t taken_ = 0;
};

// The running block tasks of one upload, each on a strand of the client's io executor. Finished
// results queue up for `next`; `abort` cancels whatever still runs.
class BlockTasks : public std::enable_shared_from_this<BlockTasks> {
 public:
  explicit BlockTasks(asio::any_io_executor io) : io_(std::move(io)) {}

  // Started and not yet collected by `next`.
  std::size_t pending() const {
    std::lock_guard lock(mu_);
    // Finished results still waiting in `done_` count too, so a caller that collects until this is
    // zero has seen every result, failures included.
    return started_ - collected_;
  }

  void start(Task<Result<std::uint64_t>> block) {
    // One strand per task: blocks run side by side, while a task and the handler that cancels it
    // never run at the same time.
    auto strand = asio::make_strand(io_);
    auto signal = std::make_shared<asio::cancellation_signal>();
    std::uint64_t id = 0;
    {
      // The entry must be there before the spawn, because the task may finish on another thread at
      // once and `finish` looks its id up without a check.
      std::lock_guard lock(mu_);
      id = started_++;
      running_.emplace(id, Running{strand, signal});
    }
    // The signal lives until the task's completion has run: the coroutine's cancellation state
    // hangs on it while the task runs.
    asio::co_spawn(strand, std::move(block),
                   asio::bind_cancellation_slot(
                       signal->slot(), [self = shared_from_this(), id](
                                           std::exception_ptr e, Result<std::uint64_t> result) {
                         // An exception that escapes the coroutine becomes an ordinary failed
                         // result, so `next` still delivers it and `pending` still comes down.
                         if (e) result = unexpected(Error::message(describe(e)));
                         self->finish(id, std::move(result));
                       }));
  }

  // The next result in the order the tasks finish.
  Task<Result<std::uint64_t>> next() {
    for (;;) {
      // The epoch is taken before the queue is looked at, so a task that finishes between the look
      // and the wait is not missed.
      const auto seen = finished_.epoch();
      std::optional<Result<std::uint64_t>> got;
      {
        // The lock ends with this block: a mutex must not be held across `co_await`, after which
        // the coroutine may go on in another thread.
        std::lock_guard lock(mu_);
        if (!done_.empty()) {
          got.emplace(std::move(done_.front()));
          done_.pop_front();
          ++collected_;
        }
      }
      if (got) co_return std::move(*got);
      if (!co_await finished_.wait(seen))
        co_return unexpected(Error::io(std::make_error_code(std::errc::operation_canceled)));
    }
  }

  // Cancels every task still running; their results no longer matter.
  void abort() {
    // This only posts the cancellations, so tasks may still be winding down after it returns. Each
    // handler shares ownership of its signal, as `finish` may erase the entry first.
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
    std::shared_ptr<asio::cancellation_signal> signal;
    {
      std::lock_guard lock(mu_);
      const auto it = running_.find(id);
      // Moved out before the erase, so that the signal outlives its map entry until its slot has
      // been cleared below.
      signal = std::move(it->second.signal);
      running_.erase(it);
      done_.push_back(std::move(result));
    }
    // A late abort finds nothing to cancel.
    signal->slot().clear();
    finished_.notify();
  }

  asio::any_io_executor io_;
  mutable std::mutex mu_;
  std::uint64_t started_ = 0;
  std::uint64_t collected_ = 0;
  std::map<std::uint64_t, Running> running_;
  std::deque<Result<std::uint64_t>> done_;
  Notifier finished_;
};

// Whatever ends `send_file` (failure, or the caller dropping it) stops the blocks still running.
struct AbortOnExit {
  std::shared_ptr<BlockTasks> tasks;
  // After a successful run each task has already left `running_`, so this does nothing.
  ~AbortOnExit() { tasks->abort(); }
};

struct FileFacts {
  std::uint64_t size = 0;
  std::optional<Timestamp> modified_at;
};

Task<Result<FileFacts>> examine(const std::filesystem::path& path, asio::any_io_executor blocking) {
  struct stat st {};
  int error = 0;
  std::function<void()> job = [&] {
    // errno belongs to the thread that called stat, so it is copied inside the job, before the
    // coroutine goes on in its own thread.
    if (::stat(path.c_str(), &st) != 0) error = errno;
  };
  auto done = run_blocking(std::move(blocking), std::move(job));
  co_await std::move(done);
  if (error != 0) co_return unexpected(files::errno_error(error));
  if (!S_ISREG(st.st_mode))
    co_return unexpected(Error::message(fmt::format("{} — не файл", path.string())));
  FileFacts facts;
  facts.size = static_cast<std::uint64_t>(st.st_size);
  // A modification time outside the range is left out; the upload goes on without it.
  if (st.st_mtim.tv_sec >= kFirstSecond && st.st_mtim.tv_sec <= kLastSecond)
    facts.modified_at =
        Timestamp{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  co_return facts;
}

std::optional<std::string> name_from(const std::filesystem::path& path) {
  const auto last = path.filename();
  // A path that ends in a slash, such as "a/b/", has an empty last component and so gives no name.
  if (last.empty()) return std::nullopt;
  return utf8::lossy(last.native());
}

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

// A block counts as sent only once its acknowledgement has been read; a failure while reading it
// reaches the retry loop like a failed request.
Task<Result<Ok>> send_block_once(client::ApiClient& client, const client::ApiRequest& request) {
  auto response = co_await client.execute(request);
  if (!response) co_return unexpected(std::move(response.error()));
  auto ack = co_await client::read_record<models::BlockAck>(*response);
  if (!ack) co_return unexpected(std::move(ack.error()));
  co_return Ok{};
}

}  // namespace

// The stream takes over the descriptor and reads on from its current position, so it can be read
// through only once.
std::shared_ptr<transport::BodySource> file_body_stream(files::Fd fd) {
  return std::make_shared<FileStream>(std::move(fd));
}

// Hashes piece by piece on the blocking executor, which keeps disk reads and hashing off the
// network threads.
Task<Result<std::string>> file_sha256(std::filesystem::path path, asio::any_io_executor blocking) {
  std::function<Result<std::string>()> job = [&]() -> Result<std::string> {
    crypto::Sha256 sha;
    auto read = files::read_pieces(path, kReadSize, [&](std::string_view p) { sha.update(p); });
    if (!read) return unexpected(std::move(read.error()));
    return sha.finish_hex();
  };
  co_return co_await run_blocking(std::move(blocking), std::move(job));
}

Task<Result<std::uint64_t>> send_block_with_retry(std::string upload_id,
                                                  std::shared_ptr<client::ApiClient> client,
                                                  std::shared_ptr<const std::string> bytes,
                                                  std::uint64_t offset,
                                                  std::shared_ptr<ratelimit::Clock> clock) {
  // Taken now, because `bytes` is moved into the request body below; the checksum is computed
  // before that move for the same reason.
  const std::uint64_t length = bytes->size();
  // The wait covers the block once, before the first attempt; the loop below does not repeat it.
  if (const auto limits = client->limits()) co_await limits->up.wait(length);

  client::ApiRequest request;
  request.method = "PUT";
  const std::string at = std::to_string(offset);
  auto url = client->url({"uploads", client::id(upload_id), "blocks", client::id(at)});
  if (!url) co_return unexpected(std::move(url.error()));
  request.url = std::move(*url);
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
      log_warn(fmt::format("повтор блока после сбоя сети offset={} attempt={} msg={}", offset,
                           network_retries, error.display()));
      // The pause grows with each failure: 0.5 s, 1 s, then 1.5 s.
      const auto until = clock->now() + 500ms * network_retries;
      co_await clock->sleep_until(until);
    } else if (error.kind() == ErrorKind::server && error.status() == 409 &&
               conflict_retries < kConflictRetries) {
      const auto& received = error.detail().received;
      // An earlier attempt may have arrived although its answer was lost. If the server already
      // holds the whole range, the block is done and counts as sent.
      if (received && models::is_held(*received, offset, offset + length)) co_return length;
      ++conflict_retries;
      // Pauses grow from 0.25 s to 5 s, so 20 conflicts add up to 52.5 s of waiting before the
      // block fails.
      const auto until = clock->now() + 250ms * conflict_retries;
      co_await clock->sleep_until(until);
    } else if (error.is_server_code("checksum_mismatch") && !resent) {
      // The same bytes go out once more without a pause; a second mismatch ends the block with
      // that error.
      resent = true;
    } else {
      co_return unexpected(std::move(sent.error()));
    }
  }
}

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
    // Only a 503 is asked again; any other failure, a network one included, ends the upload. The
    // deadline is checked before the pause, so a last attempt may start after it: a 503 at 119 s
    // with a 30 s pause leads to one at 149 s.
    if (error.kind() != ErrorKind::server || error.status() != 503 || clock->now() >= deadline)
      co_return unexpected(std::move(response.error()));
    // The server's hint in seconds, kept between 1 and 30: none gives 5, 90 gives 30, and 0 gives
    // 1, so the loop never spins.
    std::uint64_t wait = std::min<std::uint64_t>(error.detail().retry_after_s.value_or(5), 30);
    if (wait == 0) wait = 1;
    log_info(
        fmt::format("сервер ещё сохраняет файл, повтор через {} с upload_id={}", wait, upload_id));
    const auto until = clock->now() + std::chrono::seconds(wait);
    co_await clock->sleep_until(until);
  }
}

Task<Result<UploadOutcome>> send_file(std::shared_ptr<client::ApiClient> client,
                                      std::filesystem::path path, std::string client_upload_key,
                                      UploadParams params,
                                      std::shared_ptr<ratelimit::Clock> clock) {
  const auto executors = client->executors();
  auto facts = co_await examine(path, executors.blocking);
  if (!facts) co_return unexpected(std::move(facts.error()));
  const std::uint64_t size = facts->size;

  models::UploadStart start;
  start.parent_id = params.parent_id;
  start.name = params.name ? params.name : name_from(path);
  start.node_id = params.node_id;
  start.size = size;
  start.modified_at = facts->modified_at;
  start.client_upload_key = std::move(client_upload_key);
  start.on_conflict = params.on_conflict;
  auto upload = co_await start_upload(*client, start, params.etag);
  if (!upload) co_return unexpected(std::move(upload.error()));
  // The server chooses the block size, and each block is held in memory whole, so the size is
  // bounded before anything is allocated.
  if (upload->block_size > kMaxBlockSize)
    co_return unexpected(Error::contract(
        fmt::format("размер блока {} больше допустимого {}", upload->block_size, kMaxBlockSize)));
  // A block size of 0 would give blocks of length 0, and the offset would never advance.
  const std::uint64_t block_size = std::max<std::uint64_t>(upload->block_size, 1);
  // With 0 the loop below would wait for a result when no task has been started.
  const std::size_t parallel = std::clamp<std::uint32_t>(upload->parallel, 1, kMaxParallel);

  std::function<Result<files::Fd>()> open = [&] { return files::open(path, O_RDONLY); };
  auto opened = co_await run_blocking(executors.blocking, std::move(open));
  if (!opened) co_return unexpected(std::move(opened.error()));
  // Borrowed: `opened` keeps the descriptor open until this coroutine ends.
  const int fd = opened->get();

  UploadOutcome outcome;
  outcome.upload_id = upload->upload_id;
  crypto::Sha256 sha;
  auto tasks = std::make_shared<BlockTasks>(executors.io);
  const AbortOnExit abort_on_exit{tasks};
  // A file of 10 MiB in blocks of 4 MiB gives lengths of 4, 4 and 2 MiB. An empty file skips both
  // loops and is completed with the hash of no bytes.
  for (std::uint64_t offset = 0; offset < size;) {
    const std::uint64_t length = std::min(block_size, size - offset);
    std::string buffer;
    std::function<Result<Ok>()> job = [&] {
      buffer.assign(static_cast<std::size_t>(length), '\0');
      auto read = files::read_exact(fd, buffer);
      // Hashed before the check for held blocks, because the digest covers the whole file, skipped
      // blocks included. Each job is awaited before the next starts, so the hash sees the blocks
      // in file order.
      if (read) sha.update(buffer);
      return read;
    };
    auto done = run_blocking(executors.blocking, std::move(job));
    if (auto read = co_await std::move(done); !read) co_return unexpected(std::move(read.error()));

    if (models::is_held(upload->received, offset, offset + length)) {
      outcome.bytes_skipped += length;
      offset += length;
      continue;
    }
    // Room is made before the block starts: with 4 allowed, the fifth waits until one result is
    // collected. Results come in any order, which is fine as only their sum is kept.
    while (tasks->pending() >= parallel) {
      auto finished = co_await tasks->next();
      // The first failed block ends the upload, and `abort_on_exit` then cancels the others.
      if (!finished) co_return unexpected(std::move(finished.error()));
      outcome.bytes_sent += *finished;
    }
    auto bytes = std::make_shared<const std::string>(std::move(buffer));
    // The task gets its own copy of the id and shares the rest, since after an abort it may
    // briefly outlive this coroutine.
    tasks->start(send_block_with_retry(upload->upload_id, client, std::move(bytes), offset, clock));
    ++outcome.blocks;
    offset += length;
  }
  // The blocks still in flight must all succeed before completion is requested.
  while (tasks->pending() > 0) {
    auto finished = co_await tasks->next();
    if (!finished) co_return unexpected(std::move(finished.error()));
    outcome.bytes_sent += *finished;
  }

  outcome.sha256 = sha.finish_hex();
  auto node = co_await complete_with_retry(client, upload->upload_id, outcome.sha256, clock);
  if (!node) co_return unexpected(std::move(node.error()));
  outcome.node = std::move(*node);
  co_return outcome;
}

}  // namespace sk::upload
