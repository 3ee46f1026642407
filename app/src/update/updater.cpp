/*
 * Drives the update phases: a check leads to Available, UpToDate, Idle or Failed, and an install
 * passes through Downloading and Installing. The core does the checking and downloading over IPC,
 * while the catalogue address and the on/off switch are read from the host's last status. Every
 * phase change goes through set(), which also replaces the error and notifies until dispose() is
 * called. Replies are bound to this object as their context.
 */
#include "update/updater.h"

#include "diagnostics/update_catalogue.h"
#include "json_text.h"

namespace app {

QString builtInCatalogue() {
  return QString::fromUtf8(sk::update::kDefaultCatalogue.data(),
                           qsizetype(sk::update::kDefaultCatalogue.size()));
}

std::optional<QString> updateSelftestUrl() {
#ifdef SK_UPDATE_SELFTEST
  const QString url = qEnvironmentVariable("SK_UPDATE_SELFTEST");
  if (!url.isEmpty()) return url;
#endif
  return std::nullopt;
}

Result<Done> installPackage(const QString& path) {
  return Failure::of(Failure::Kind::Other,
                     QStringLiteral("установка обновления есть только на macOS: пакет ") + path);
}

Updater::Updater(UpdateHost& state, std::optional<QString> selftestUrl)
    : state_(state), selftestUrl_(std::move(selftestUrl)) {}

// On by default: no status, no "update" object or a value that isn't a boolean all count as
// enabled.
bool Updater::enabled() const {
  if (!state_.status()) return true;
  const QJsonObject update = state_.status()->value(QStringLiteral("update")).toObject();
  const QJsonValue on = update.value(QStringLiteral("enabled"));
  return !(on.isBool() && !on.toBool());
}

// An absent or null "url" falls back to the built-in catalogue; any other value is shown in its
// text form.
QString Updater::url() const {
  if (state_.status()) {
    const QJsonValue url =
        state_.status()->value(QStringLiteral("update")).toObject().value(QStringLiteral("url"));
    if (!url.isUndefined() && !url.isNull()) return textForm(url);
  }
  return builtInCatalogue();
}

// Leaving out the error clears the previous one, so an old failure text doesn't outlive the next
// phase.
void Updater::set(UpdatePhase phase, std::optional<QString> error) {
  phase_ = phase;
  error_ = std::move(error);
  if (!disposed_) Q_EMIT changed();
}

void Updater::startAuto() {
  timer_.reset();
  // The self-test takes the place of the timers: with its address set, no periodic check is
  // scheduled.
  if (selftestUrl_) {
    selftest(*selftestUrl_);
    return;
  }
  // Two timers, since the first check comes early: one shot after 20 s, then a repeating one at 6
  // h, 12 h and so on from the start.
  first_ = state_.clock().schedule(kFirstCheckMs, false, [this] { check(false); });
  timer_ = state_.clock().schedule(kPeriodMs, true, [this] { check(false); });
}

void Updater::selftest(const QString& url) {
  state_.call(QStringLiteral("set_update"),
              {{QStringLiteral("url"), url}, {QStringLiteral("enabled"), true}}, this,
              [this](const Reply& set) {
                // If the address can't be stored, the self-test ends here without a check.
                if (!set) return;
                check(true, [this] {
                  if (phase_ == UpdatePhase::Available) install();
                });
              });
}

// A check is skipped while a download or installation runs, so that it can't overwrite their
// phase. An automatic one is also skipped when updates are off. done runs in these cases too,
// before check returns.
void Updater::check(bool manual, std::function<void()> done) {
  if (phase_ == UpdatePhase::Downloading || phase_ == UpdatePhase::Installing ||
      (!manual && !enabled())) {
    if (done) done();
    return;
  }
  set(UpdatePhase::Checking);
  state_.ipc().call(
      QStringLiteral("update_check"), {}, this,
      [this, manual, done = std::move(done)](const Reply& reply) {
        // A failed automatic check goes back to Idle rather than Failed, but its text is still
        // kept in error().
        if (!reply) {
          set(manual ? UpdatePhase::Failed : UpdatePhase::Idle, reply.failure().text);
        } else if (const QJsonValue available = reply->value(QStringLiteral("available"));
                   available.isBool() && available.toBool()) {
          version_ = textForm(reply->value(QStringLiteral("version")));
          set(UpdatePhase::Available);
        } else {
          version_.reset();
          set(manual ? UpdatePhase::UpToDate : UpdatePhase::Idle);
        }
        if (done) done();
      });
}

void Updater::install(std::function<void()> done) {
  set(UpdatePhase::Downloading);
  state_.ipc().call(QStringLiteral("update_download"), {}, this,
                    [this, done = std::move(done)](const Reply& reply) {
                      if (!reply) {
                        set(UpdatePhase::Failed, reply.failure().text);
                      } else {
                        const QString path = textForm(reply->value(QStringLiteral("path")));
                        // The version of the downloaded package replaces the one the check found.
                        version_ = textForm(reply->value(QStringLiteral("version")));
                        set(UpdatePhase::Installing);
                        const auto installed = installPackage(path);
                        if (installed)
                          set(UpdatePhase::Available);
                        else
                          set(UpdatePhase::Failed, installed.failure().text);
                      }
                      if (done) done();
                    });
}

void Updater::setEnabled(bool enabled, QObject* context, std::function<void(Result<Done>)> done) {
  state_.call(QStringLiteral("set_update"), {{QStringLiteral("enabled"), enabled}}, context,
              [this, enabled, done = std::move(done)](const Reply& reply) {
                if (!reply) return done(reply.failure());
                // Switching on checks at once as an automatic check, so a failure stays quiet;
                // switching off starts nothing.
                if (enabled) check(false);
                if (!disposed_) Q_EMIT changed();
                done(Done{});
              });
}

void Updater::dispose() {
  // From here on set() still records phases but no longer emits changed().
  disposed_ = true;
  timer_.reset();
}

}  // namespace app
