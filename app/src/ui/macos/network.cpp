#include "ui/macos/network.h"

#include <QFile>
#include <QFileDialog>
#include <QPointer>

#include <cmath>

#include "state.h"

namespace app {

namespace {

FilePicker& pickerOverride() {
  static FilePicker picker;
  return picker;
}

// The open panel: any type, several files.
void openPanel(QWidget* context, std::function<void(const QStringList&)> done) {
  auto* dialog = new QFileDialog(context);
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QFileDialog::filesSelected, dialog,
                   [done](const QStringList& paths) { done(paths); });
  QObject::connect(dialog, &QFileDialog::rejected, dialog, [done] { done({}); });
  dialog->open();
}

// A member as text; missing or null is the fallback.
QString textOr(const QJsonValue& value, const QString& fallback) {
  return value.isUndefined() || value.isNull() ? fallback : textForm(value);
}

qint64 wholeKbs(const QJsonValue& value) {
  return value.isDouble() ? static_cast<qint64>(std::trunc(value.toDouble())) : 0;
}

}  // namespace

bool isUntrusted(const Failure& failure) {
  return failure.isIpc() && failure.code == QStringLiteral("tls_untrusted");
}

QString fingerprintLines(const QString& fingerprint) {
  if (!fingerprint.contains(QLatin1Char(':'))) return fingerprint;
  const QStringList groups = fingerprint.split(QLatin1Char(':'));
  QStringList lines;
  for (qsizetype i = 0; i < groups.size(); i += 8) lines << groups.mid(i, 8).join(QLatin1Char(':'));
  return lines.join(QLatin1Char('\n'));
}

void setCertificatePicker(FilePicker picker) {
  pickerOverride() = std::move(picker);
}

void macConfirmCertificate(QWidget*, const QString&, std::function<void(bool)> done) {
  done(false);
}

NetworkSettings::NetworkSettings(AppState& state, QObject* parent)
    : QObject(parent), state_(state) {}

qint64 NetworkSettings::upKbs() const {
  return wholeKbs(network_.value(QStringLiteral("speed_up_kbs")));
}

qint64 NetworkSettings::downKbs() const {
  return wholeKbs(network_.value(QStringLiteral("speed_down_kbs")));
}

QList<QJsonObject> NetworkSettings::certificates() const {
  QList<QJsonObject> out;
  for (const QJsonValue& item : network_.value(QStringLiteral("ca")).toArray())
    if (item.isObject()) out << item.toObject();
  return out;
}

bool NetworkSettings::hasPassword() const {
  const QJsonValue value = network_.value(QStringLiteral("proxy_has_password"));
  return value.isBool() && value.toBool();
}

void NetworkSettings::take(const QJsonObject& network) {
  network_ = network;
  mode_ = textOr(network.value(QStringLiteral("proxy_mode")), QStringLiteral("system"));
  address_ = textOr(network.value(QStringLiteral("proxy_url")), {});
  login_ = textOr(network.value(QStringLiteral("proxy_user")), {});
}

void NetworkSettings::run(const Action& action, const std::optional<QString>& doneText,
                          std::function<void(bool)> done) {
  busy_ = true;
  error_.reset();
  doneText_.reset();
  Q_EMIT changed();
  action([this, doneText, done = std::move(done)](const Result<Done>& result) {
    if (result)
      doneText_ = doneText;
    else
      error_ = result.failure().text;
    busy_ = false;
    Q_EMIT changed();
    if (done) done(result.ok());
  });
}

NetworkSettings::Action NetworkSettings::send(const QString& command, const Params& params) {
  return [this, command, params](std::function<void(Result<Done>)> finish) {
    state_.call(command, params, this, [this, finish](const Reply& reply) {
      if (!reply) return finish(reply.failure());
      take(*reply);
      finish(Done{});
    });
  };
}

void NetworkSettings::load(std::function<void()> done) {
  state_.ipc().call(QStringLiteral("network_settings"), {}, this,
                    [this, done = std::move(done)](const Reply& reply) {
                      if (reply)
                        take(*reply);
                      else
                        error_ = reply.failure().text;
                      loaded_ = true;
                      Q_EMIT changed();
                      if (done) done();
                    });
}

void NetworkSettings::setSpeed(std::optional<qint64> down, std::optional<qint64> up,
                               std::function<void(bool)> done) {
  const Params params{{QStringLiteral("down_kbs"), down.value_or(downKbs())},
                      {QStringLiteral("up_kbs"), up.value_or(upKbs())}};
  run(send(QStringLiteral("speed_set"), params), std::nullopt, std::move(done));
}

void NetworkSettings::setMode(const QString& mode, const QString& doneText,
                              std::function<void(bool)> done) {
  mode_ = mode;
  Q_EMIT changed();
  if (mode != QStringLiteral("manual"))
    saveProxy(doneText, std::move(done));
  else if (done)
    done(true);
}

void NetworkSettings::saveProxy(const QString& doneText, std::function<void(bool)> done) {
  Params params{{QStringLiteral("mode"), mode_}};
  if (mode_ == QStringLiteral("manual")) {
    params.append({QStringLiteral("url"), address_.trimmed()});
    params.append({QStringLiteral("user"), login_.trimmed()});
    if (!password_.isEmpty()) params.append({QStringLiteral("password"), password_});
  } else {
    params.append({QStringLiteral("url"), QString()});
  }
  const Action sent = send(QStringLiteral("proxy_set"), params);
  // The password is dropped from memory once the core has it; a refusal keeps it for a retry.
  run(
      [this, sent](std::function<void(Result<Done>)> finish) {
        sent([this, finish](const Result<Done>& result) {
          if (result) password_.clear();
          finish(result);
        });
      },
      doneText, std::move(done));
}

void NetworkSettings::removeCa(const QString& fingerprint, std::function<void(bool)> done) {
  run(send(QStringLiteral("ca_remove"), {{QStringLiteral("fingerprint"), fingerprint}}),
      std::nullopt, std::move(done));
}

void NetworkSettings::addCertificate(QWidget* context, Confirm confirm, const QString& doneText,
                                     std::function<void(bool)> done) {
  const FilePicker& pick = pickerOverride() ? pickerOverride() : FilePicker(openPanel);
  QPointer<NetworkSettings> self(this);
  pick(context, [self, confirm = std::move(confirm), doneText,
                 done = std::move(done)](const QStringList& paths) {
    if (!self) return;
    if (paths.isEmpty() || paths.first().isEmpty()) return done(false);
    QFile file(paths.first());
    if (!file.open(QIODevice::ReadOnly)) {
      // Shown like a refusal of the core: the caller has nothing else to show it with.
      self->error_ = QStringLiteral("Файл сертификата не прочитан: ") + file.errorString();
      Q_EMIT self->changed();
      return done(false);
    }
    const QString encoded = QString::fromLatin1(file.readAll().toBase64());
    auto fingerprint = std::make_shared<QString>();
    const Action dryRun = [self, encoded, fingerprint](std::function<void(Result<Done>)> finish) {
      const Params params{{QStringLiteral("der_base64"), encoded},
                          {QStringLiteral("dry_run"), true}};
      self->state_.ipc().call(
          QStringLiteral("ca_add"), params, self, [fingerprint, finish](const Reply& reply) {
            if (!reply) return finish(reply.failure());
            const QJsonValue value = reply->value(QStringLiteral("fingerprint"));
            // Nothing to compare with the IT department's fingerprint: never offered for trust.
            if (!value.isString() || value.toString().isEmpty())
              return finish(
                  Failure::of(Failure::Kind::Decode,
                              QStringLiteral("служба Skerry не дала отпечаток сертификата")));
            *fingerprint = value.toString();
            finish(Done{});
          });
    };
    self->run(dryRun, std::nullopt, [self, encoded, fingerprint, confirm, doneText, done](bool ok) {
      if (!self) return;
      if (!ok) return done(false);
      self->afterDryRun(encoded, *fingerprint, confirm, doneText, done);
    });
  });
}

void NetworkSettings::afterDryRun(const QString& encoded, const QString& fingerprint,
                                  const Confirm& confirm, const QString& doneText,
                                  const std::function<void(bool)>& done) {
  QPointer<NetworkSettings> self(this);
  confirm(fingerprint, [self, encoded, doneText, done](bool yes) {
    if (!self) return;
    if (!yes) return done(false);
    self->run(
        [self, encoded](std::function<void(Result<Done>)> finish) {
          self->state_.call(QStringLiteral("ca_add"), {{QStringLiteral("der_base64"), encoded}},
                            self, [self, finish](const Reply& reply) {
                              if (!reply) return finish(reply.failure());
                              self->take(reply->value(QStringLiteral("network")).toObject());
                              finish(Done{});
                            });
        },
        doneText, done);
  });
}

MacNetworkGroups::MacNetworkGroups(AppState&, QWidget* parent) : QWidget(parent) {}

void macAddCertificate(QWidget*, AppState&, std::function<void(bool)> done) {
  done(false);
}

}  // namespace app
