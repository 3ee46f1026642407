/*
 * Collects a file written through the drive in a temporary file and uploads it at flush. A new
 * file that is still empty is not sent at once: flush leaves an empty placeholder in the shadow
 * store and starts a delayed task that uploads it if the placeholder is still there. Content
 * uploads and that task take turns through a mutex per path, registered in Inner, so the empty
 * version cannot land on top of the content. Each writer's temporary file is removed by its flush,
 * or by the destructor when flush never ran.
 */
#include "webdav/writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <functional>
#include <system_error>
#include <utility>

#include "base/crypto.h"
#include "base/log.h"
#include "cache/content_cache.h"
#include "client/api_client.h"
#include "client/ratelimit.h"
#include "transfer/upload.h"
#include "webdav/fs/errors.h"

namespace sk::webdav {
namespace {

// Log texts; {} takes the error, and the file's name is appended where they are logged.
constexpr char kEmptyParked[] = "пустой файл создан в памяти, ждём содержимое";
constexpr char kEmptySent[] = "пустой файл отправлен на сервер";
constexpr char kEmptyFailed[] = "пустой файл не удалось отправить: {}";
constexpr char kRefused[] = "запись через диск отклонена: {}";
constexpr char kWritten[] = "файл записан через диск";

// For clean-up paths with nobody to report to; a file that is already gone is fine.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

bool holds_placeholder(const std::optional<ShadowEntry>& entry) {
  // size() counts content on disk too, so a spilled file is not taken for a placeholder.
  return entry && !entry->is_dir && entry->size() == 0;
}

// The turn of the delayed empty upload of this path, shared by every writer of the path while
// the upload is pending.
std::shared_ptr<AsyncMutex> register_empty(Inner& fs, const std::string& key) {
  std::lock_guard lock(fs.empty_uploads_mu);
  // The map holds weak references only, so a turn dies with the last task or writer that uses it.
  // Clearing dead slots here keeps the map from growing with every path ever used.
  std::erase_if(fs.empty_uploads, [](const auto& item) { return item.second.expired(); });
  auto& slot = fs.empty_uploads[key];
  // Null for a new slot; a turn still alive is reused, so that two delayed tasks of one path
  // exclude each other.
  std::shared_ptr<AsyncMutex> turn = slot.lock();
  if (!turn) {
    turn = std::make_shared<AsyncMutex>();
    slot = turn;
  }
  return turn;
}

// Null when no delayed upload of this path is registered or its turn has died.
std::shared_ptr<AsyncMutex> pending_empty(Inner& fs, const std::string& key) {
  std::lock_guard lock(fs.empty_uploads_mu);
  const auto it = fs.empty_uploads.find(key);
  return it == fs.empty_uploads.end() ? nullptr : it->second.lock();
}

// The delayed task of an empty new file. It holds the path's turn from its look at the
// placeholder to the end of its upload, so a content upload of the same path either removed the
// placeholder before (nothing is sent) or waits and lands after the empty file.
Task<void> upload_when_still_empty(std::shared_ptr<Inner> fs, Segments segs, std::string parent_id,
                                   std::string name, std::shared_ptr<AsyncMutex> turn) {
  const auto clock = ratelimit::monotonic_clock();
  // Measured on a monotonic clock, so a change of the system time does not shift the delay.
  const auto until = clock->now() + fs->empty_upload_delay;
  co_await clock->sleep_until(until);
  auto waiting = turn->lock();
  const AsyncMutex::Guard guard = co_await std::move(waiting);
  // Checked only once the turn is held: a content upload that had it before has removed the
  // placeholder by now.
  if (!guard || !holds_placeholder(fs->shadow.get(segs))) co_return;
  auto sending = upload_empty(fs, segs, parent_id, name);
  Result<models::Node> sent = co_await std::move(sending);
  if (!sent) {
    log_warn(log::webdav_fs,
             fmt::format("{} name={}", fmt::format(kEmptyFailed, sent.error().human()), name));
    // The placeholder goes as well, or the drive would go on showing a file that the server does
    // not have.
    fs->shadow.remove(segs);
    co_return;
  }
  // Looked up again, because the entry may have been replaced while the upload ran; anything but
  // an empty file stays.
  if (holds_placeholder(fs->shadow.get(segs))) fs->shadow.remove(segs);
  invalidate_folder(*fs, parent_id);
  log_info(log::webdav_fs, fmt::format("{} name={}", kEmptySent, name));
}

}  // namespace

Writer::Writer(std::shared_ptr<Inner> fs, WriterTarget target, std::filesystem::path temp_path,
               files::Fd temp)
    : fs_(std::move(fs)),
      target_(std::move(target)),
      temp_path_(std::move(temp_path)),
      temp_(std::move(temp)) {}

Writer::~Writer() {
  // Without a flush the writer is abandoned: nothing is uploaded and the temporary file is
  // dropped. Once flush has begun, removing it is flush's job.
  if (finished_) return;
  temp_.reset();
  remove_quietly(temp_path_);
}

Task<dav::FsResult<SkMeta>> Writer::metadata() {
  SkMeta meta;
  meta.len = written_;
  meta.modified = utc_now();
  co_return meta;
}

Task<dav::FsResult<Ok>> Writer::write_bytes(std::string bytes) {
  // Empty once flush has taken the descriptor, so a late write fails and cannot change the file
  // being uploaded.
  if (!temp_) co_return unexpected(dav::FsError::general_failure);
  const int fd = temp_->get();
  std::function<Result<Ok>()> job = [fd, &bytes] { return files::write_all(fd, bytes); };
  Result<Ok> wrote = co_await run_blocking(fs_->api->executors().blocking, std::move(job));
  if (!wrote) co_return unexpected(fs::map_err(std::move(wrote.error())));
  written_ += bytes.size();
  co_return Ok{};
}

// A writer takes content only; reading back through it is refused.
Task<dav::FsResult<std::string>> Writer::read_bytes(std::size_t) {
  co_return unexpected(dav::FsError::forbidden);
}

Task<dav::FsResult<std::uint64_t>> Writer::seek(dav::SeekFrom from, std::int64_t offset) {
  if (!temp_) co_return unexpected(dav::FsError::general_failure);
  int whence = SEEK_SET;
  if (from == dav::SeekFrom::end) whence = SEEK_END;
  if (from == dav::SeekFrom::current) whence = SEEK_CUR;
  // The descriptor keeps the position. A place past the end is accepted, one before the start
  // makes lseek fail.
  const off_t at = ::lseek(temp_->get(), static_cast<off_t>(offset), whence);
  if (at < 0) co_return unexpected(fs::map_err(files::errno_error(errno)));
  co_return static_cast<std::uint64_t>(at);
}

Task<dav::FsResult<Ok>> Writer::flush() {
  if (finished_) co_return Ok{};
  // Set before the first wait, so a flush that comes during or after this one does not upload
  // again.
  finished_ = true;
  files::Fd temp = std::move(*temp_);
  temp_.reset();
  const auto blocking = fs_->api->executors().blocking;
  // An existing file saved with no content does not qualify: it is uploaded at once, like any
  // other content.
  const bool empty_new = written_ == 0 && !target_.existing;

  // An empty new file is not sent yet: its temporary file goes with the close.
  std::function<Result<Ok>()> close_job = [&temp, path = temp_path_, empty_new]() -> Result<Ok> {
    Result<Ok> closed = Ok{};
    // Synced first, so that a write error the system had held back shows up here, before the
    // upload.
    if (::fsync(temp.get()) != 0) {
      closed = unexpected(files::errno_error(errno));
    } else {
      closed = temp.close();
    }
    // Nothing can be uploaded from a file that did not close cleanly.
    if (!closed || empty_new) remove_quietly(path);
    return closed;
  };
  Result<Ok> closed = co_await run_blocking(blocking, std::move(close_job));
  if (!closed) {
    fs_->shadow.remove(target_.segs);
    co_return unexpected(fs::map_err(std::move(closed.error())));
  }

  if (empty_new) {
    // Stored before the task is spawned, since the task sends nothing if it finds no placeholder.
    fs_->shadow.put_file(target_.segs, std::string());
    log_info(log::webdav_fs, fmt::format("{} name={}", kEmptyParked, target_.name));
    // The task owns the turn from here on, which is what lets a later writer find it through
    // pending_empty.
    std::shared_ptr<AsyncMutex> turn = register_empty(*fs_, shadow::key_of(target_.segs));
    auto delayed = upload_when_still_empty(fs_, target_.segs, target_.parent_id, target_.name,
                                           std::move(turn));
    // Detached: flush succeeds without waiting, so a failure of the empty upload reaches the log
    // but not the caller.
    boost::asio::co_spawn(fs_->api->executors().io, std::move(delayed), boost::asio::detached);
    co_return Ok{};
  }

  upload::UploadParams params;
  if (target_.existing) {
    params.node_id = target_.existing->id;
  } else {
    params.parent_id = target_.parent_id;
    params.name = target_.name;
    // The delayed empty upload may have created the same name already; the content then becomes a
    // new version of it.
    params.on_conflict = models::OnConflict::new_version;
  }
  // An empty upload of this path under way lands first; this one waits for it.
  AsyncMutex::Guard guard;
  if (std::shared_ptr<AsyncMutex> turn = pending_empty(*fs_, shadow::key_of(target_.segs))) {
    auto waiting = turn->lock();
    guard = co_await std::move(waiting);
  }
  auto sending = upload::send_file(fs_->api, temp_path_, crypto::uuid_v4(), std::move(params));
  Result<upload::UploadOutcome> sent = co_await std::move(sending);
  std::function<void()> remove_job = [path = temp_path_] { remove_quietly(path); };
  // Done before the result is looked at, so the temporary file goes on success and failure alike.
  co_await run_blocking(blocking, std::move(remove_job));

  if (!sent) {
    log_warn(log::webdav_fs,
             fmt::format("{} name={}", fmt::format(kRefused, sent.error().human()), target_.name));
    // This also calls off a delayed empty upload that has not started: after a refused write no
    // empty file should appear in its place.
    fs_->shadow.remove(target_.segs);
    co_return unexpected(fs::map_err(std::move(sent.error())));
  }
  fs_->shadow.remove(target_.segs);
  invalidate_folder(*fs_, target_.parent_id);
  if (fs_->cache) {
    // The upload may have given an existing node new content, which makes any copy cached under
    // its id out of date.
    auto dropping = fs_->cache->remove_node(sent->node.id);
    co_await std::move(dropping);
  }
  log_info(log::webdav_fs, fmt::format("{} name={} bytes={}", kWritten, target_.name, written_));
  co_return Ok{};
}

// The upload reads from a path, so an empty file is created for it and removed afterwards.
Task<Result<models::Node>> upload_empty(std::shared_ptr<Inner> fs, Segments, std::string parent_id,
                                        std::string name) {
  const auto path = fs->tmp_dir / ("empty-" + crypto::uuid_v4());
  std::function<Result<Ok>()> make_job = [dir = fs->tmp_dir, path]() -> Result<Ok> {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return unexpected(Error::io(ec));
    // O_EXCL refuses a file that already exists, so what is sent is certain to be new and empty.
    Result<files::Fd> made = files::open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!made) return unexpected(std::move(made.error()));
    return made->close();
  };
  const auto blocking = fs->api->executors().blocking;
  Result<Ok> made = co_await run_blocking(blocking, std::move(make_job));
  if (!made) {
    remove_quietly(path);
    co_return unexpected(std::move(made.error()));
  }

  upload::UploadParams params;
  params.parent_id = std::move(parent_id);
  params.name = std::move(name);
  params.on_conflict = models::OnConflict::new_version;
  auto sending = upload::send_file(fs->api, path, crypto::uuid_v4(), std::move(params));
  Result<upload::UploadOutcome> sent = co_await std::move(sending);
  std::function<void()> remove_job = [path] { remove_quietly(path); };
  co_await run_blocking(blocking, std::move(remove_job));
  if (!sent) co_return unexpected(std::move(sent.error()));
  co_return std::move(sent->node);
}

}  // namespace sk::webdav
