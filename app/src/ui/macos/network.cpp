#include "ui/macos/network.h"

namespace app {

bool isUntrusted(const Failure& failure) {
  return failure.isIpc() && failure.code == QStringLiteral("tls_untrusted");
}

QString fingerprintLines(const QString& fingerprint) {
  return fingerprint;
}

void setCertificatePicker(FilePicker) {}

void macConfirmCertificate(QWidget*, const QString&, std::function<void(bool)> done) {
  done(false);
}

NetworkSettings::NetworkSettings(AppState& state, QObject* parent)
    : QObject(parent), state_(state) {}

qint64 NetworkSettings::upKbs() const {
  return 0;
}
qint64 NetworkSettings::downKbs() const {
  return 0;
}
QList<QJsonObject> NetworkSettings::certificates() const {
  return {};
}
bool NetworkSettings::hasPassword() const {
  return false;
}

void NetworkSettings::load(std::function<void()> done) {
  loaded_ = true;
  if (done) done();
}
void NetworkSettings::setSpeed(std::optional<qint64>, std::optional<qint64>,
                               std::function<void(bool)> done) {
  if (done) done(false);
}
void NetworkSettings::setMode(const QString& mode, const QString&, std::function<void(bool)> done) {
  mode_ = mode;
  if (done) done(false);
}
void NetworkSettings::saveProxy(const QString&, std::function<void(bool)> done) {
  if (done) done(false);
}
void NetworkSettings::removeCa(const QString&, std::function<void(bool)> done) {
  if (done) done(false);
}
void NetworkSettings::addCertificate(QWidget*, Confirm, const QString&,
                                     std::function<void(bool)> done) {
  done(false);
}

MacNetworkGroups::MacNetworkGroups(AppState&, QWidget* parent) : QWidget(parent) {}

void macAddCertificate(QWidget*, AppState&, std::function<void(bool)> done) {
  done(false);
}

}  // namespace app
