/*
 * Runs an upload pass as a chain of callbacks: the lock file is taken, the network and the library
 * access are checked, the target folder is found or created, and then items are sent one at a
 * time, each reply starting the next. Progress is saved after each accepted item, so a pass cut
 * short goes on from the settings file. A pass ends by calling its continuation, which either
 * repeats the pass or drops the lock and answers the waiters. Calls to run() while a pass is going
 * join it instead of starting a second one.
 */
#include "sync/photo_upload.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <cerrno>
#include <cmath>
#include <filesystem>

#include "clock.h"
#include "display.h"
#include "file_io.h"
#include "json_text.h"
#include "servers.h"
#include "sync/network.h"

namespace app {

namespace {

constexpr const char* kSettingsName = "photo_upload.json";
constexpr const char* kLockName = "photo_upload.lock";

// Splits milliseconds into whole seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns.
timespec timespecOf(qint64 epochMs) {
  return {time_t(epochMs / 1000), long(epochMs % 1000) * 1000000};
}

// Holds an exclusive flock on the lock's folder: the one place where a lock is judged stale and
// removed, so that two takers never both remove and recreate it.
class FolderGuard {
 public:
  FolderGuard(const QString& folder, bool wait)
      : fd_(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    int rc;
    // A signal can interrupt flock, and only then is it tried again. With LOCK_NB a folder locked
    // elsewhere ends the loop at once and leaves held_ false.
    do rc = ::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    held_ = rc == 0;
  }
  ~FolderGuard() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

QJsonValue timeValue(const std::optional<qint64>& epochMs) {
  return epochMs ? QJsonValue(isoUtc(*epochMs)) : QJsonValue(QJsonValue::Null);
}

QJsonValue textValue(const std::optional<QString>& text) {
  return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

QString twoDigits(int value) {
  return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

}  // namespace

QString isoUtc(qint64 epochMs) {
  return QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC).toString(Qt::ISODateWithMs);
}

bool insideFolder(const QString& path, const QString& folder) {
  std::error_code error;
  const auto file = std::filesystem::canonical(QFile::encodeName(path).toStdString(), error);
  if (error) return false;
  const auto root = std::filesystem::canonical(QFile::encodeName(folder).toStdString(), error);
  if (error) return false;
  auto at = file.begin();
  for (auto part = root.begin(); part != root.end(); ++part, ++at)
    if (at == file.end() || *at != *part) return false;
  // All of the folder's components have matched here. Asking for one more keeps the folder from
  // counting as inside itself: "/tmp/a" is inside "/tmp", "/tmp" is not.
  return at != file.end();
}

PassLock::PassLock(QString file, Clock& clock, std::function<void()> judged)
    : file_(std::move(file)), clock_(clock), judged_(std::move(judged)) {}

PassLock::~PassLock() {
  release();
}

Result<bool> PassLock::acquire() {
  const QString folder = QFileInfo(file_).absolutePath();
  if (!QDir().mkpath(folder))
    return Failure::of(Failure::Kind::Other, folder + QStringLiteral(": папка не создаётся"));
  const QByteArray path = QFile::encodeName(file_);
  // The first round may clear a stale lock away, or find it already gone, and the second then
  // tries to create the file again. A taker that loses that race too reports false instead of
  // going on trying.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Kept open while held: the file's inode then cannot be reused by a taker's new lock file.
      fd_ = fd;
      held_ = true;
      // Stamps the new file from clock_ at once, so that its age is measured on the same clock the
      // staleness check below reads.
      beat();
      heartbeat_ = clock_.schedule(kHeartbeatMs, true, [this] { beat(); });
      return true;
    }
    // Another taker judging the lock right now is alive; it wins or finds a live holder.
    const FolderGuard guard(folder, false);
    if (!guard.held()) return false;
    struct stat found {};
    if (::stat(path.constData(), &found) == 0) {
      const qint64 modified = qint64(found.st_mtim.tv_sec) * 1000 + found.st_mtim.tv_nsec / 1000000;
      // A lock last stamped 119 s ago turns the taker away, one stamped 120 s ago is stale. With a
      // beat every 30 s, a live holder has to miss several in a row to get there.
      if (clock_.epochMs() - modified < kStaleMs) return false;
      if (judged_) judged_();
      ::unlink(path.constData());
    }
  }
  return false;
}

void PassLock::beat() {
  // The times are set through the open descriptor, not the path, so a holder that was taken over
  // touches its own removed file and never refreshes the new holder's lock.
  const timespec now = timespecOf(clock_.epochMs());
  const timespec times[2] = {now, now};
  ::futimens(fd_, times);
}

bool PassLock::held() const {
  if (!held_) return false;
  struct stat found {
  }, mine{};
  // Compares the file now at the path with the one behind the open descriptor. A path that no
  // longer exists also counts as not held.
  return ::stat(QFile::encodeName(file_).constData(), &found) == 0 && ::fstat(fd_, &mine) == 0 &&
         found.st_dev == mine.st_dev && found.st_ino == mine.st_ino;
}

void PassLock::release() {
  // The heartbeat goes first because it writes through fd_, which is closed below.
  heartbeat_.reset();
  if (!held_) return;
  {
    // A holder that was taken over for silence leaves the new holder's file alone.
    const FolderGuard guard(QFileInfo(file_).absolutePath(), true);
    // The check and the removal have to be one step under the guard: otherwise a taker could
    // replace a stale file between them, and its new lock would be the one removed.
    if (held()) ::unlink(QFile::encodeName(file_).constData());
  }
  // Lowered only after held() has been asked, since held() answers false without looking once this
  // flag is down.
  held_ = false;
  ::close(fd_);
  fd_ = -1;
}

PhotoUploader::PhotoUploader(CommandChannel& channel, QString instance, Parts parts,
                             QObject* parent)
    : QObject(parent),
      channel_(channel),
      instance_(std::move(instance)),
      parts_(std::move(parts)) {}

PhotoUploader::~PhotoUploader() = default;

QString PhotoUploader::settingsFile() const {
  return parts_.folder + QLatin1Char('/') +
         instanceFileName(QString::fromLatin1(kSettingsName), instance_);
}

QString PhotoUploader::lockFile() const {
  return parts_.folder + QLatin1Char('/') +
         instanceFileName(QString::fromLatin1(kLockName), instance_);
}

// Each value falls back by itself, so a partly damaged file still gives a usable state; a missing
// or unparsable file leaves the members as they were. It runs again at the start of each pass, on
// top of the values already in memory.
void PhotoUploader::read() {
  QFile file(settingsFile());
  if (!file.exists() || !file.open(QIODevice::ReadOnly)) return;
  const auto parsed = parseObject(file.readAll());
  if (!parsed) return;
  const QJsonObject& m = *parsed;
  // Uploading and videos need a literal true, while the Wi-Fi restriction is lifted only by a
  // literal false. A missing or mistyped value therefore means no upload, no videos and Wi-Fi
  // only.
  enabled_ = m.value(QStringLiteral("enabled")) == QJsonValue(true);
  wifiOnly_ = m.value(QStringLiteral("wifi_only")) != QJsonValue(false);
  videos_ = m.value(QStringLiteral("videos")) == QJsonValue(true);
  const auto text = [&](const char* key) -> std::optional<QString> {
    const QJsonValue value = m.value(QLatin1String(key));
    if (!value.isString()) return std::nullopt;
    return value.toString();
  };
  folderId_ = text("folder_id");
  folderTitle_ = text("folder_title");
  since_ = epochMs(serverTime(m.value(QStringLiteral("since"))));
  startedAt_ = epochMs(serverTime(m.value(QStringLiteral("started_at"))));
  if (!startedAt_) startedAt_ = since_;
  // sent_ keeps the order for the file and sentSet_ answers the lookups, so both have to grow
  // together. Ids already known from an earlier read, or repeated in the file, are passed over.
  for (const QJsonValue& id : m.value(QStringLiteral("sent")).toArray()) {
    const QString item = textForm(id);
    if (sentSet_.contains(item)) continue;
    sentSet_.insert(item);
    sent_ << item;
  }
  // A count no whole number holds (a damaged file) starts again from 0: converting it is undefined.
  const double total = m.value(QStringLiteral("uploaded_total")).toDouble();
  uploadedTotal_ = std::abs(total) < 9e18 ? qint64(total) : 0;
  lastRun_ = epochMs(serverTime(m.value(QStringLiteral("last_run"))));
}

// The file is written whole from the members, so a setting added to read() has to be added here as
// well, or the next save drops it.
Result<Done> PhotoUploader::save() {
  OrderedJson out;
  out.set(QStringLiteral("enabled"), enabled_)
      .set(QStringLiteral("wifi_only"), wifiOnly_)
      .set(QStringLiteral("videos"), videos_)
      .set(QStringLiteral("folder_id"), textValue(folderId_))
      .set(QStringLiteral("folder_title"), textValue(folderTitle_))
      .set(QStringLiteral("since"), timeValue(since_))
      .set(QStringLiteral("started_at"), timeValue(startedAt_))
      .set(QStringLiteral("sent"), QJsonArray::fromStringList(sent_))
      .set(QStringLiteral("uploaded_total"), uploadedTotal_)
      .set(QStringLiteral("last_run"), timeValue(lastRun_));
  if (!QDir().mkpath(parts_.folder))
    return Failure::of(Failure::Kind::Other,
                       parts_.folder + QStringLiteral(": папка не создаётся"));
  return writeFileAtomically(settingsFile(), out.bytes());
}

void PhotoUploader::load() {
  if (!loaded_) {
    read();
    loaded_ = true;
  }
  phase_ = enabled_ ? PhotoUploadPhase::Idle : PhotoUploadPhase::Off;
  Q_EMIT changed();
}

void PhotoUploader::run(std::function<void(Result<Done>)> done) {
  load();
  if (!enabled_) return done(Done{});
  // Queued before the running check, so a call made during a pass is answered when the whole loop
  // ends. Through again_ it also asks for one more pass, which picks up items that appeared after
  // the current listing; three such calls during one pass still cause a single extra one.
  waiters_ << std::move(done);
  if (running_) {
    again_ = true;
    return;
  }
  running_ = true;
  loop();
}

void PhotoUploader::loop() {
  lock_ = std::make_unique<PassLock>(lockFile(), parts_.clock);
  const auto taken = lock_->acquire();
  // A lock held elsewhere is not a failure: the run ends as done without a pass. Only an error
  // from acquire() itself reaches the waiters as one.
  if (!taken || !*taken) {
    lock_.reset();
    return finish(taken ? Result<Done>(Done{}) : Result<Done>(taken.failure()));
  }
  repeat();
}

void PhotoUploader::repeat() {
  // Cleared before the pass starts, so that a request arriving while it runs is still seen at its
  // end.
  again_ = false;
  // Read again now that the lock is held: another process may have sent items or switched
  // uploading off since the first read.
  read();
  if (!enabled_) return leave();
  pass([this] {
    // A further pass needs a request and a lock that is still ours; without the lock check it
    // would run beside the pass that took over.
    if (!again_ || !enabled_ || stopRequested_ || pastDeadline() || !lock_->held()) return leave();
    repeat();
  });
}

void PhotoUploader::leave() {
  // The lock goes before the waiters are told, so that a run() started from one of them can take
  // it again.
  lock_.reset();
  current_.reset();
  Q_EMIT changed();
  finish(Done{});
}

void PhotoUploader::finish(const Result<Done>& result) {
  // Lowering the flag and moving the list out come before the calls: a waiter that calls run()
  // again then starts a new loop, and its callback does not land in the list being walked.
  running_ = false;
  const auto waiters = std::exchange(waiters_, {});
  // A waiter may drop this uploader: nothing of it is touched after.
  for (const auto& waiter : waiters) waiter(result);
}

bool PhotoUploader::pastDeadline() const {
  return deadline_ && parts_.clock.epochMs() > *deadline_;
}

void PhotoUploader::setPhase(PhotoUploadPhase phase) {
  phase_ = phase;
  Q_EMIT changed();
}

void PhotoUploader::pass(Then then) {
  if (wifiOnly_ && !onWifi(parts_.connectivity)) {
    setPhase(PhotoUploadPhase::WaitingWifi);
    return then();
  }
  if (!parts_.source.hasAccess()) {
    setPhase(PhotoUploadPhase::NoAccess);
    return then();
  }
  error_.reset();
  setPhase(PhotoUploadPhase::Running);
  folder([this, then = std::move(then)](Result<QString> target) {
    if (!target) return fail(target.failure().text, then);
    // With no start point recorded the listing begins at the present moment, so the pictures
    // already in the library are not uploaded.
    const qint64 from = since_.value_or(parts_.clock.epochMs());
    QList<PhotoItem> items;
    // The listing includes its start time, so items already sent can come back. If two photos were
    // created in second 10 and one was sent, since_ is 10000, both are listed and only the other
    // one stays.
    for (PhotoItem& item : parts_.source.since(from, videos_))
      if (!sentSet_.contains(item.id)) items << std::move(item);
    pending_ = int(items.size());
    Q_EMIT changed();
    next(*target, std::move(items), then);
  });
}

// The continuation still runs after a failure, so that the lock is released and the waiters are
// answered. They get a plain success; the cause is found in error_ and the phase.
void PhotoUploader::fail(const QString& text, const Then& then) {
  error_ = text;
  setPhase(PhotoUploadPhase::Error);
  then();
}

// Sends the first item and goes on with the rest from its reply, so one upload is in flight at a
// time. The oldest-first order matters: since_ moves to the time of each item sent, and an older
// one left behind would fall out of later listings.
void PhotoUploader::next(const QString& folder, QList<PhotoItem> items, Then then) {
  if (items.isEmpty()) return endPass(then);
  // A stop or the deadline ends the pass where it is, in the running phase; so does a lock taken
  // over by another pass, which goes on from the progress recorded.
  if (!enabled_ || stopRequested_ || pastDeadline() || !lock_->held()) return then();
  if (wifiOnly_ && !onWifi(parts_.connectivity)) {
    setPhase(PhotoUploadPhase::WaitingWifi);
    return then();
  }
  const PhotoItem item = items.takeFirst();
  const auto file = parts_.source.fileOf(item);
  if (!file) {
    // Later items wait for the next pass, so that "since" never skips this one.
    error_ =
        QStringLiteral("Снимок «") + item.title + QStringLiteral("» пока недоступен на телефоне");
    return endPass(then);
  }
  current_ = item.title;
  Q_EMIT changed();
  const Params params{{QStringLiteral("path"), *file},
                      {QStringLiteral("parent_id"), folder},
                      {QStringLiteral("name"), serverName(item)}};
  channel_.call(
      QStringLiteral("upload_file"), params, this,
      [this, folder, item, path = *file, items = std::move(items), then](Reply reply) mutable {
        // A failed upload leaves since_ and the sent ids untouched, so the next pass tries this
        // item again.
        if (!reply) return fail(reply.failure().text, then);
        if (!sentSet_.contains(item.id)) {
          sentSet_.insert(item.id);
          sent_ << item.id;
        }
        ++uploadedTotal_;
        ++uploadedThisRun_;
        --pending_;
        // Seconds become milliseconds again: createdAt 1700000000 gives 1700000000000. The save
        // that follows comes before the next upload starts, so an interruption there does not lose
        // the record of this item.
        since_ = item.createdAt * 1000;
        const auto saved = save();
        if (!saved) return fail(saved.failure().text, then);
        Q_EMIT changed();
        // A temporary copy the library exported; nothing outside the temporary folder is removed.
        if (!parts_.tempFolder.isEmpty() && insideFolder(path, parts_.tempFolder))
          QFile::remove(path);
        next(folder, std::move(items), std::move(then));
      });
}

void PhotoUploader::endPass(const Then& then) {
  lastRun_ = parts_.clock.epochMs();
  // Set directly and not through setPhase(), so that changed() waits for the save; when the save
  // fails, listeners are told of the error phase and not of an idle one.
  phase_ = PhotoUploadPhase::Idle;
  const auto saved = save();
  if (!saved) return fail(saved.failure().text, then);
  Q_EMIT changed();
  then();
}

// An id found once is kept in the settings and used without asking the server. Otherwise the
// personal drive's root is looked up, then a folder with the wanted title inside it, and the
// folder is created if there is none.
void PhotoUploader::folder(std::function<void(Result<QString>)> done) {
  if (folderId_) return done(*folderId_);
  channel_.call(QStringLiteral("list_remote"), {}, this, [this, done](Reply reply) {
    if (!reply) return done(reply.failure());
    for (const QJsonValue& root : reply->value(QStringLiteral("value")).toArray()) {
      const QJsonObject object = root.toObject();
      if (object.value(QStringLiteral("kind")) == QJsonValue(QStringLiteral("personal")))
        return withFolder(textForm(object.value(QStringLiteral("root_id"))), done);
    }
    done(Failure::of(Failure::Kind::Other, QString::fromUtf8(kNoPersonalDrive)));
  });
}

void PhotoUploader::withFolder(const QString& root, std::function<void(Result<QString>)> done) {
  if (!folderTitle_)
    return done(Failure::of(Failure::Kind::Other, QString::fromUtf8(kNoFolderTitle)));
  const QString name = *folderTitle_;
  channel_.call(
      QStringLiteral("list_children"), {{QStringLiteral("folder_id"), root}}, this,
      [this, root, name, done](Reply reply) {
        if (!reply) return done(reply.failure());
        for (const QJsonValue& child : reply->value(QStringLiteral("value")).toArray()) {
          const QJsonObject node = child.toObject();
          // The name has to match exactly, case included, and the first such folder is taken. A
          // child of another type with the same name is passed over.
          if (node.value(QStringLiteral("type")) == QJsonValue(QStringLiteral("folder")) &&
              node.value(QStringLiteral("name")) == QJsonValue(name))
            return useFolder(node.value(QStringLiteral("id")), done);
        }
        channel_.call(QStringLiteral("create_folder"),
                      {{QStringLiteral("parent_id"), root}, {QStringLiteral("name"), name}}, this,
                      [this, done](Reply made) {
                        if (!made) return done(made.failure());
                        useFolder(made->value(QStringLiteral("id")), done);
                      });
      });
}

void PhotoUploader::useFolder(const QJsonValue& id,
                              const std::function<void(Result<QString>)>& done) {
  // Saved before the id is handed on, so that later passes can skip the lookup.
  folderId_ = textForm(id);
  const auto saved = save();
  if (!saved) return done(saved.failure());
  done(*folderId_);
}

// Two-digit parts make the names sort by time, and dots stand in for colons, which some file
// systems refuse in names. A video without a title created at 14:07:09 on 3 May 2024 becomes
// "2024-05-03 14.07.09 video.mov".
QString PhotoUploader::serverName(const PhotoItem& item) {
  const QDateTime at = QDateTime::fromSecsSinceEpoch(item.createdAt).toLocalTime();
  const QDate day = at.date();
  const QTime time = at.time();
  const QString title = !item.title.isEmpty() ? item.title
                                              : (item.isVideo ? QStringLiteral("video.mov")
                                                              : QStringLiteral("photo.jpg"));
  return QString::number(day.year()) + QLatin1Char('-') + twoDigits(day.month()) +
         QLatin1Char('-') + twoDigits(day.day()) + QLatin1Char(' ') + twoDigits(time.hour()) +
         QLatin1Char('.') + twoDigits(time.minute()) + QLatin1Char('.') + twoDigits(time.second()) +
         QLatin1Char(' ') + title;
}

}  // namespace app
