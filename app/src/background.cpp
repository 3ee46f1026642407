/*
 * Runs the background passes one instance after another and tells the host how they went. A run is
 * a heap object that drives itself through callbacks: next() takes a name, runs its pass, delivers
 * notifications, syncs the offline favorites and comes back to next(), until the names run out or
 * the host says stop. Then finish() reports, and the run goes away once the host has answered.
 */
#include "background.h"

#include <QObject>

#include "notify/os_notifications.h"
#include "servers.h"
#include "sync/background_pass.h"

namespace app {

namespace {

// The state of one run; it deletes itself after "done" is answered.
class Run : public QObject {
 public:
  Run(HostBridge& host, PlatformBridge platform, QString kind, QStringList names,
      BackgroundParts parts, std::function<void(Result<Done>)> done)
      : host_(host),
        platform_(platform),
        kind_(std::move(kind)),
        names_(std::move(names)),
        parts_(std::move(parts)),
        done_(std::move(done)) {
    // The handler captures this run, so finish() clears it before the run is deleted.
    host_.setHandler(QString::fromLatin1(kBackgroundChannel), QStringLiteral("stop"),
                     [this](const HostArgs&, HostBridge::Reply reply) {
                       // The flag ends the chain at the following next(); a pass already at work
                       // is asked to stop as well.
                       stopped_ = true;
                       if (pass_) pass_->stop();
                       reply(HostAnswer::of(QVariant()));
                     });
  }

  void next() {
    // An empty registry also ends here: the host still gets its report, with ok true.
    if (stopped_ || names_.isEmpty()) return finish();
    const QString name = names_.takeFirst();
    auto channel =
        std::make_unique<FfiChannel>(name, platform_, parts_.library, parts_.masterKeyRetryMs);
    // The previous pass stays current until this one replaces it, so a late "stop" reaches it;
    // it goes before the channel it used.
    pass_ = parts_.makePass(name, *channel, kind_);
    channel_ = std::move(channel);
    pass_->run([this, name](Result<BackgroundReport> report) {
      if (!report) {
        parts_.console(QStringLiteral("Skerry фон (") + name + QStringLiteral("): ") +
                       report.failure().text);
        // A failed pass spoils the overall result but not the chain: the remaining instances still
        // get their turn.
        ok_ = false;
        return next();
      }
      if (!report->errors.isEmpty()) ok_ = false;
      if (report->skipped) return next();
      parts_.deliverNotifications(*channel_, name, [this] {
        channel_->call(QStringLiteral("offline_favorites_sync"), {}, this, [this](const Reply& r) {
          // A failure here is only logged; ok_ keeps its value.
          if (!r) parts_.console(QStringLiteral("Skerry фон, избранное: ") + r.failure().text);
          next();
        });
      });
    });
  }

 private:
  void finish() {
    host_.invoke(QString::fromLatin1(kBackgroundChannel), QStringLiteral("done"),
                 {{QStringLiteral("ok"), ok_}}, this, [this](const HostAnswer& answer) {
                   host_.setHandler(QString::fromLatin1(kBackgroundChannel), QStringLiteral("stop"),
                                    {});
                   done_(answer.kind == HostAnswer::Kind::Error ? Result<Done>(answer.failure())
                                                                : Result<Done>(Done{}));
                   deleteLater();
                 });
  }

  HostBridge& host_;
  PlatformBridge platform_;
  QString kind_;
  QStringList names_;
  BackgroundParts parts_;
  std::function<void(Result<Done>)> done_;
  std::unique_ptr<FfiChannel> channel_;
  std::unique_ptr<BackgroundPass> pass_;
  bool stopped_ = false;
  bool ok_ = true;
};

}  // namespace

void backgroundMain(const QStringList& args, HostBridge& host, const QString& registryFile,
                    BackgroundParts parts, std::function<void(Result<Done>)> done) {
  const QString kind = args.isEmpty() ? QStringLiteral("refresh") : args.first();
  // Reads parts.console, so it has to come before parts is moved into the run.
  const QStringList names = backgroundInstances(registryFile, parts.console);
  auto* run = new Run(host, PlatformBridge(host), kind, names, std::move(parts), std::move(done));
  run->next();
}

void backgroundMain(const QStringList& args, HostBridge& host,
                    std::function<void(Result<Done>)> done) {
  const auto registry = Servers::defaultRegistry();
  // Without a registry no run is made: the host receives no "done" and the caller gets the failure
  // directly.
  if (!registry) {
    done(registry.failure());
    return;
  }
  BackgroundParts parts;
  parts.makePass = backgroundPassFactory(parts.console);
  parts.deliverNotifications = backgroundNotificationDelivery();
  backgroundMain(args, host, *registry, std::move(parts), std::move(done));
}

}  // namespace app
