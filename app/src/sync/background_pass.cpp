#include "sync/background_pass.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

#include "clock.h"
#include "file_io.h"
#include "json_text.h"
#include "servers.h"
#include "sync/network.h"
#include "sync/photo_library.h"
#include "sync/photo_upload.h"

namespace app {

QByteArray BackgroundReport::toJson() const {
  OrderedJson out;
  out.set(QStringLiteral("at"), isoUtc(at))
      .set(QStringLiteral("kind"), kind)
      .set(QStringLiteral("pairs"), pairs)
      .set(QStringLiteral("photos"), photos)
      .set(QStringLiteral("errors"), QJsonArray::fromStringList(errors))
      .set(QStringLiteral("skipped"), skipped ? QJsonValue(*skipped) : QJsonValue(QJsonValue::Null))
      .set(QStringLiteral("stopped"), stopped);
  return out.bytes();
}

namespace {

constexpr const char* kReportName = "background_last.json";
// A pair whose folder is gone (an unplugged disk, a moved folder) is reported, never retargeted;
// a folder at its place in the current documents folder is named so the user can choose it.
constexpr const char* kFolderMissing = ": локальная папка не найдена: ";
constexpr const char* kFolderInDocuments = "; такая же папка есть в документах: ";

// The folder at the same place under the current documents folder as the pair's folder under a
// "Documents" folder, when one exists there and is another folder; else empty.
QString sameInDocuments(const QString& local) {
  const QString marker = QStringLiteral("/Documents/");
  const qsizetype at = local.indexOf(marker);
  if (at < 0) return {};
  const QString candidate = offlineRoot() + QLatin1Char('/') + local.mid(at + marker.size());
  return candidate != local && QFileInfo(candidate).isDir() ? candidate : QString();
}

QString labelOf(const QJsonObject& pair) {
  const QJsonValue title = pair.value(QStringLiteral("remote_title"));
  if (title.isString() && !title.toString().isEmpty()) return title.toString();
  return textForm(pair.value(QStringLiteral("id")));
}

class Pass final : public QObject, public BackgroundPass {
 public:
  Pass(QString name, CommandChannel& channel, QString kind, BackgroundEnv env)
      : name_(std::move(name)), channel_(channel), env_(std::move(env)) {
    report_.kind = std::move(kind);
  }

  void run(std::function<void(Result<BackgroundReport>)> done) override {
    done_ = std::move(done);
    deadline_ =
        env_.clock.epochMs() +
        (report_.kind == QStringLiteral("refresh") ? kRefreshBudgetMs : kProcessingBudgetMs);
    channel_.call(QStringLiteral("status"), {}, this, [this](Reply status) {
      if (!status) return deliver(status.failure());
      if (status->value(QStringLiteral("wiped")) == QJsonValue(true))
        return finish(QStringLiteral("wiped"));
      bool signedIn = false;
      for (const QJsonValue& storage : status->value(QStringLiteral("storages")).toArray())
        signedIn =
            signedIn || storage.toObject().value(QStringLiteral("logged_in")) == QJsonValue(true);
      if (!signedIn) return finish(QStringLiteral("not_logged_in"));
      QList<QJsonObject> pairs;
      for (const QJsonValue& pair : status->value(QStringLiteral("pairs")).toArray()) {
        if (!pair.isObject()) continue;
        const QString local = textForm(pair.toObject().value(QStringLiteral("local_path")));
        if (QFileInfo(local).isDir())
          pairs << pair.toObject();
        else
          report_.errors << missing(pair.toObject(), local);
      }
      const bool metered = currentMetered(env_.connectivity);
      channel_.call(QStringLiteral("network_set"), {{QStringLiteral("metered"), metered}}, this,
                    [this, pairs](const Reply&) { syncPairs(pairs); });
    });
  }

  void stop() override {
    stopped_ = true;
    if (uploader_) uploader_->stop();
  }

 private:
  bool pastDeadline() const { return env_.clock.epochMs() > deadline_; }

  static QString missing(const QJsonObject& pair, const QString& local) {
    QString text = labelOf(pair) + QString::fromUtf8(kFolderMissing) + local;
    if (const QString candidate = sameInDocuments(local); !candidate.isEmpty())
      text += QString::fromUtf8(kFolderInDocuments) + candidate;
    return text;
  }

  void syncPairs(QList<QJsonObject> pairs) {
    if (pairs.isEmpty() || stopped_ || pastDeadline()) return photos();
    const QJsonObject pair = pairs.takeFirst();
    const Params params{{QStringLiteral("id"), pair.value(QStringLiteral("id"))},
                        {QStringLiteral("wait"), true},
                        {QStringLiteral("respect_network"), true}};
    channel_.call(
        QStringLiteral("pair_sync"), params, this,
        [this, label = labelOf(pair), pairs](Reply cycle) {
          const QString prefix = label + QStringLiteral(": ");
          if (!cycle) {
            report_.errors << prefix + cycle.failure().text;
          } else if (cycle->value(QStringLiteral("waiting_wifi")) != QJsonValue(true)) {
            for (const QJsonValue& error : cycle->value(QStringLiteral("errors")).toArray())
              report_.errors << prefix + textForm(error);
            const QJsonValue stopped = cycle->value(QStringLiteral("stopped"));
            if (!stopped.isNull() && !stopped.isUndefined())
              report_.errors << prefix + textForm(stopped);
            ++report_.pairs;
          }
          syncPairs(pairs);
        });
  }

  void photos() {
    if (stopped_ || pastDeadline()) return finish(std::nullopt);
    uploader_ = std::make_unique<PhotoUploader>(
        channel_, name_,
        PhotoUploader::Parts{env_.photos, env_.connectivity, env_.clock, env_.folder,
                             env_.tempFolder});
    uploader_->setDeadline(deadline_);
    uploader_->load();
    if (!uploader_->enabled()) return finish(std::nullopt);
    uploader_->run([this](const Result<Done>& ran) {
      if (!ran) {
        report_.errors << ran.failure().text;
      } else {
        report_.photos = uploader_->uploadedThisRun();
        if (uploader_->phase() == PhotoUploadPhase::Error && uploader_->error())
          report_.errors << *uploader_->error();
      }
      finish(std::nullopt);
    });
  }

  void finish(std::optional<QString> skipped) {
    report_.at = env_.clock.epochMs();
    report_.skipped = std::move(skipped);
    report_.stopped = stopped_;
    if (QDir().mkpath(env_.folder))
      (void)writeFileAtomically(env_.folder + QLatin1Char('/') +
                                    instanceFileName(QString::fromLatin1(kReportName), name_),
                                report_.toJson());
    QString line = QStringLiteral("Skerry фон (") + report_.kind + QStringLiteral("): папок ") +
                   QString::number(report_.pairs) + QStringLiteral(", фото ") +
                   QString::number(report_.photos) + QStringLiteral(", ошибок ") +
                   QString::number(report_.errors.size());
    if (report_.skipped) line += QStringLiteral(", пропуск: ") + *report_.skipped;
    if (report_.stopped) line += QStringLiteral(", остановлен системой");
    env_.console(line);
    deliver(report_);
  }

  // The entry drops this pass when it has the answer, so the answer goes from the event loop,
  // not from inside a reply of the channel or the uploader, nor from an event of this object.
  void deliver(Result<BackgroundReport> result) {
    QTimer::singleShot(0, [pass = QPointer<Pass>(this), result = std::move(result)] {
      if (!pass) return;
      // A copy: answering drops the pass, and with it its member.
      const auto done = pass->done_;
      done(result);
    });
  }

  QString name_;
  CommandChannel& channel_;
  BackgroundEnv env_;
  std::function<void(Result<BackgroundReport>)> done_;
  BackgroundReport report_;
  qint64 deadline_ = 0;
  bool stopped_ = false;
  std::unique_ptr<PhotoUploader> uploader_;
};

// The pass of the running system with the pictures folder of the home it runs in. That library
// makes no temporary copies, so the pass has no temporary folder: nothing the uploader sent is ever
// removed, even when the pictures folder lies inside the system's temporary folder.
class SystemPass final : public BackgroundPass {
 public:
  SystemPass(const QString& name, CommandChannel& channel, const QString& kind, QString folder,
             Console console)
      : pictures_(picturesLocation(), systemClock()),
        pass_(name, channel, kind,
              {systemClock(), systemConnectivity(), pictures_, std::move(folder), QString(),
               std::move(console)}) {}
  void run(std::function<void(Result<BackgroundReport>)> done) override {
    pass_.run(std::move(done));
  }
  void stop() override { pass_.stop(); }

 private:
  PicturesFolder pictures_;
  Pass pass_;
};

// A pass that cannot run on this system: it fails as a pass whose core cannot start does.
class FailedPass final : public BackgroundPass {
 public:
  explicit FailedPass(Failure failure) : failure_(std::move(failure)) {}
  void run(std::function<void(Result<BackgroundReport>)> done) override { done(failure_); }
  void stop() override {}

 private:
  Failure failure_;
};

}  // namespace

QString offlineRoot() {
  return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

std::unique_ptr<BackgroundPass> makeBackgroundPass(const QString& name, CommandChannel& channel,
                                                   const QString& kind, BackgroundEnv env) {
  return std::make_unique<Pass>(name, channel, kind, std::move(env));
}

std::function<std::unique_ptr<BackgroundPass>(const QString&, CommandChannel&, const QString&)>
backgroundPassFactory(Console console) {
  return [console](const QString& name, CommandChannel& channel,
                   const QString& kind) -> std::unique_ptr<BackgroundPass> {
    const auto folder = supportFolder();
    if (!folder) return std::make_unique<FailedPass>(folder.failure());
    return std::make_unique<SystemPass>(name, channel, kind, *folder, console);
  };
}

}  // namespace app
