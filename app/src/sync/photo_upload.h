#pragma once

// Photo upload: new items of the photo library go to a folder of the user's personal drive, named
// after their creation time. Settings and progress live in a per-instance file; a lock file keeps
// one uploading pass per instance across processes.

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "ipc.h"
#include "result.h"
#include "sync/photo_library.h"

namespace app {

class Clock;
class ClockTimer;
class Connectivity;

// A time as the background's files record it: UTC, ISO 8601 with milliseconds and "Z".
QString isoUtc(qint64 epochMs);

// Whether path lies inside folder: both resolved (links followed), then compared component by
// component, so "/tmp2/x" is not inside "/tmp". A path that does not exist is inside nothing.
bool insideFolder(const QString& path, const QString& folder);

// The lock of one uploading pass: a file created exclusively, whose modification time the holder
// sets from the clock every 30 s (and on taking it). A file older than 120 s is a dead holder's and
// is taken over.
class PassLock {
 public:
  static constexpr qint64 kStaleMs = 120 * 1000;
  static constexpr qint64 kHeartbeatMs = 30 * 1000;

  // judged runs when a lock has been found stale, before it is removed; tests bring a second
  // taker in there.
  PassLock(QString file, Clock& clock, std::function<void()> judged = {});
  ~PassLock();
  PassLock(const PassLock&) = delete;
  PassLock& operator=(const PassLock&) = delete;

  // True when taken; fails only when the lock's folder cannot be made.
  Result<bool> acquire();
  // Stops the heartbeat and removes the lock file when it is still the one this lock made.
  void release();
  // Whether the lock file is still the one this lock made: a holder whose heartbeat looked dead
  // (a suspend, a clock set forward) may have been taken over while it worked.
  bool held() const;

 private:
  void beat();

  QString file_;
  Clock& clock_;
  std::function<void()> judged_;
  std::unique_ptr<ClockTimer> heartbeat_;
  bool held_ = false;
  int fd_ = -1;
};

enum class PhotoUploadPhase { Off, Idle, Running, WaitingWifi, NoAccess, Error };

class PhotoUploader : public QObject {
  Q_OBJECT
 public:
  struct Parts {
    PhotoSource& source;
    Connectivity& connectivity;
    Clock& clock;
    QString folder;      // where the per-instance files live
    QString tempFolder;  // where the library's temporary copies lie; empty when it makes none
  };

  // Texts of the uploader's own failures.
  static constexpr const char* kNoPersonalDrive = "Нет «Моего диска»";
  static constexpr const char* kNoFolderTitle = "Не задано имя папки для фото";

  PhotoUploader(CommandChannel& channel, QString instance, Parts parts, QObject* parent = nullptr);
  ~PhotoUploader() override;

  QString settingsFile() const;
  QString lockFile() const;

  PhotoUploadPhase phase() const { return phase_; }
  bool enabled() const { return enabled_; }
  int uploadedThisRun() const { return uploadedThisRun_; }
  int pending() const { return pending_; }
  const std::optional<QString>& current() const { return current_; }
  const std::optional<QString>& error() const { return error_; }
  const std::optional<qint64>& since() const { return since_; }
  const QStringList& sent() const { return sent_; }
  const std::optional<QString>& folderId() const { return folderId_; }

  // Reads the settings (once per object); the phase becomes idle when enabled, else off.
  void load();
  // Runs the upload loop when enabled; done when it ends. Fails only when the lock cannot be
  // made; a failed pass ends in the error phase instead.
  void run(std::function<void(Result<Done>)> done);
  // The loop ends before its next item.
  void stop() { stopRequested_ = true; }
  // No item is started after this wall time (milliseconds since the epoch).
  void setDeadline(qint64 epochMs) { deadline_ = epochMs; }

  // "2024-05-03 14.07.09 IMG_0042.HEIC": the creation time in local time and the title.
  static QString serverName(const PhotoItem& item);

 Q_SIGNALS:
  void changed();

 private:
  using Then = std::function<void()>;
  void read();
  Result<Done> save();
  void loop();
  void repeat();
  void leave();
  void finish(const Result<Done>& result);
  void pass(Then then);
  void fail(const QString& text, const Then& then);
  void folder(std::function<void(Result<QString>)> done);
  void withFolder(const QString& root, std::function<void(Result<QString>)> done);
  void useFolder(const QJsonValue& id, const std::function<void(Result<QString>)>& done);
  void next(const QString& folder, QList<PhotoItem> items, Then then);
  void endPass(const Then& then);
  bool pastDeadline() const;
  void setPhase(PhotoUploadPhase phase);

  CommandChannel& channel_;
  QString instance_;
  Parts parts_;

  bool enabled_ = false;
  bool wifiOnly_ = true;
  bool videos_ = false;
  std::optional<QString> folderId_;
  std::optional<QString> folderTitle_;
  std::optional<qint64> since_;
  std::optional<qint64> startedAt_;
  QStringList sent_;
  QSet<QString> sentSet_;
  qint64 uploadedTotal_ = 0;
  std::optional<qint64> lastRun_;

  PhotoUploadPhase phase_ = PhotoUploadPhase::Off;
  int uploadedThisRun_ = 0;
  int pending_ = 0;
  std::optional<QString> current_;
  std::optional<QString> error_;
  bool running_ = false;
  bool again_ = false;
  bool loaded_ = false;
  std::optional<qint64> deadline_;
  bool stopRequested_ = false;
  std::unique_ptr<PassLock> lock_;
  QList<std::function<void(Result<Done>)>> waiters_;
};

}  // namespace app
