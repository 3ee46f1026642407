#pragma once

// The network part of the settings: proxy, organisation certificates and transfer speed, and the
// certificate trust flow the storage page runs when a server's certificate is not trusted.

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

#include "json_text.h"
#include "result.h"

namespace app {

class AppState;
class L;
class MacButton;
class MacGroup;
class MacLabel;
class MacPopup;
class MacRow;
class MacTextField;

// A failure of the core saying the server's certificate is not trusted on this device.
bool isUntrusted(const Failure& failure);
// The ":"-separated groups of a fingerprint in lines of 8 groups; a text without ":" unchanged.
QString fingerprintLines(const QString& fingerprint);

// Lets the user choose files and hands back their paths (none when cancelled): the platform's open
// panel, which tests replace.
using FilePicker =
    std::function<void(QWidget* context, std::function<void(const QStringList& paths)> done)>;
// The picker the certificate flow uses; an empty one restores the open panel.
void setCertificatePicker(FilePicker picker);

// The trust alert showing the fingerprint; true only when the user pressed "Trust".
void macConfirmCertificate(QWidget* context, const L& l, const QString& fingerprint,
                           std::function<void(bool trusted)> done);

// The model of the network groups: the core's network settings and the state the groups show.
class NetworkSettings : public QObject {
  Q_OBJECT
 public:
  // Asks the user to trust a fingerprint; answers yes or no.
  using Confirm =
      std::function<void(const QString& fingerprint, std::function<void(bool yes)> answer)>;

  explicit NetworkSettings(AppState& state, QObject* parent = nullptr);

  const QJsonObject& network() const { return network_; }
  const QString& mode() const { return mode_; }
  const QString& address() const { return address_; }
  const QString& login() const { return login_; }
  const QString& password() const { return password_; }
  void setAddress(const QString& text) { address_ = text; }
  void setLogin(const QString& text) { login_ = text; }
  void setPassword(const QString& text) { password_ = text; }
  bool busy() const { return busy_; }
  bool loaded() const { return loaded_; }
  const std::optional<QString>& error() const { return error_; }
  const std::optional<QString>& doneText() const { return doneText_; }

  qint64 upKbs() const;
  qint64 downKbs() const;
  QList<QJsonObject> certificates() const;
  bool hasPassword() const;

  // Reads "network_settings"; loaded afterwards, also on a failure (which becomes the error).
  void load(std::function<void()> done = {});
  // "speed_set" with the given values, the current ones for those not given.
  void setSpeed(std::optional<qint64> down, std::optional<qint64> up,
                std::function<void(bool ok)> done = {});
  // Shows the mode at once; any mode but "manual" is saved right away.
  void setMode(const QString& mode, const QString& doneText,
               std::function<void(bool ok)> done = {});
  void saveProxy(const QString& doneText, std::function<void(bool ok)> done = {});
  void removeCa(const QString& fingerprint, std::function<void(bool ok)> done = {});
  // Picks a file, asks the core for its fingerprint without adding it, asks confirm, and only on a
  // yes adds it; answers whether it was added.
  void addCertificate(QWidget* context, Confirm confirm, const QString& doneText,
                      std::function<void(bool added)> done);

 Q_SIGNALS:
  void changed();

 private:
  using Action = std::function<void(std::function<void(Result<Done>)> finish)>;
  // Busy while the action runs; its failure becomes the error, its success the done text.
  void run(const Action& action, const std::optional<QString>& doneText,
           std::function<void(bool ok)> done);
  // Sends a command that answers the network settings and makes them current.
  Action send(const QString& command, const Params& params);
  void take(const QJsonObject& network);
  void afterDryRun(const QString& encoded, const QString& fingerprint, const Confirm& confirm,
                   const QString& doneText, const std::function<void(bool)>& done);

  AppState& state_;
  QJsonObject network_;
  QString mode_ = QStringLiteral("system");
  QString address_;
  QString login_;
  QString password_;
  bool busy_ = false;
  bool loaded_ = false;
  std::optional<QString> error_;
  std::optional<QString> doneText_;
};

// The groups "Proxy", "Organisation certificates" and "Transfer speed" of the settings page.
class MacNetworkGroups : public QWidget {
  Q_OBJECT
 public:
  explicit MacNetworkGroups(AppState& state, QWidget* parent = nullptr);
  NetworkSettings& model() { return *model_; }

 private:
  // Sets every text and value in place; widgets are made only for new certificates.
  void render();
  void renderCertificates(const L& l);

  AppState& state_;
  NetworkSettings* model_;
  QWidget* errorLine_;
  MacLabel* error_;
  MacGroup* proxy_;
  MacRow* proxyRow_;
  MacPopup* mode_;
  QWidget* form_;
  MacTextField* address_;
  MacTextField* login_;
  MacTextField* password_;
  MacLabel* done_;
  MacButton* save_;
  MacGroup* ca_;
  MacRow* noCa_;
  MacRow* addCa_;
  // The certificate rows by fingerprint, in list order.
  QList<QPair<QString, MacRow*>> caRows_;
  MacGroup* speed_;
  MacRow* downRow_;
  MacRow* upRow_;
  MacPopup* down_;
  MacPopup* up_;
};

// The certificate flow of a model of its own, for the storage page; an error is shown in an alert.
void macAddCertificate(QWidget* context, AppState& state, std::function<void(bool added)> done);

}  // namespace app
