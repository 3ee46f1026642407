#pragma once

// Keeps the installed application current: automatic checks 20 s after start and every six hours,
// manual checks, and the download of a verified package through the core.

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include "clock.h"
#include "ipc.h"
#include "result.h"

namespace app {

// What the updater needs of the window's state: the core's last status, the clock, and the core's
// calls (call() refreshes the status once a change is made; ipc() asks without it).
class UpdateHost {
 public:
  virtual const std::optional<QJsonObject>& status() const = 0;
  virtual Clock& clock() = 0;
  virtual IpcClient& ipc() = 0;
  virtual void call(const QString& command, const Params& params, QObject* context,
                    ReplyFn done) = 0;

 protected:
  ~UpdateHost() = default;
};

enum class UpdatePhase { Idle, Checking, Available, Downloading, Installing, UpToDate, Failed };

// The catalogue address the interface shows when the status names none: the core's own default.
QString builtInCatalogue();

// The catalogue address of the unattended self-test from $SK_UPDATE_SELFTEST. Only a build made
// with SK_UPDATE_SELFTEST reads it; any other build ignores the variable, so it cannot change the
// stored catalogue address.
std::optional<QString> updateSelftestUrl();

// Installs a verified package file. The swap of the application bundle exists only on macOS; here
// it fails.
Result<Done> installPackage(const QString& path);

class Updater : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kFirstCheckMs = 20 * 1000;
  static constexpr qint64 kPeriodMs = 21600LL * 1000;

  Updater(UpdateHost& state, std::optional<QString> selftestUrl);

  UpdatePhase phase() const { return phase_; }
  const std::optional<QString>& version() const { return version_; }
  const std::optional<QString>& error() const { return error_; }
  bool disposed() const { return disposed_; }
  // False only when the status's "update" says "enabled": false.
  bool enabled() const;
  QString url() const;

  void startAuto();
  void check(bool manual, std::function<void()> done = {});
  void install(std::function<void()> done = {});
  void setEnabled(bool enabled, QObject* context, std::function<void(Result<Done>)> done);
  void dispose();

 Q_SIGNALS:
  void changed();

 private:
  void set(UpdatePhase phase, std::optional<QString> error = std::nullopt);
  void selftest(const QString& url);

  UpdateHost& state_;
  std::optional<QString> selftestUrl_;
  UpdatePhase phase_ = UpdatePhase::Idle;
  std::optional<QString> version_;
  std::optional<QString> error_;
  std::unique_ptr<ClockTimer> first_;
  std::unique_ptr<ClockTimer> timer_;
  bool disposed_ = false;
};

}  // namespace app
