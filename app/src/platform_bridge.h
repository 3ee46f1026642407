#pragma once

// The interface's side of the named channels to the desktop host. HostBridge carries method calls
// in process: the host registers handlers, the interface invokes methods; a method without a
// handler is answered "not implemented". PlatformBridge is the interface's set of operations on
// it.

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

#include "result.h"

namespace app {

inline constexpr const char* kCoreChannel = "ru.orlenta.skerry/core";
inline constexpr const char* kWindowChannel = "ru.orlenta.skerry/window";
inline constexpr const char* kBackgroundChannel = "ru.orlenta.skerry/background";

// Arguments of a method call in the order sent.
using HostArgs = QList<QPair<QString, QVariant>>;

struct HostAnswer {
  enum class Kind { NotImplemented, Value, Error };
  Kind kind = Kind::NotImplemented;
  QVariant value;  // Value: the answer, invalid for "nothing"
  QString code;    // Error: the host's code, message and details
  QString message;
  QVariant details;

  static HostAnswer of(QVariant value) { return {Kind::Value, std::move(value), {}, {}, {}}; }
  static HostAnswer error(QString code, QString message, QVariant details = {}) {
    return {Kind::Error, {}, std::move(code), std::move(message), std::move(details)};
  }
  // The failure of an error answer: its message, or its code when it has none.
  Failure failure() const;
};

class HostBridge : public QObject {
  Q_OBJECT
 public:
  using Reply = std::function<void(HostAnswer)>;
  // Answers one call, now or later, exactly once.
  using Handler = std::function<void(const HostArgs& args, Reply reply)>;

  using QObject::QObject;

  // An empty handler removes the method.
  void setHandler(const QString& channel, const QString& method, Handler handler);
  // Delivers the answer on the event loop after invoke returns, while context lives.
  void invoke(const QString& channel, const QString& method, const HostArgs& args, QObject* context,
              std::function<void(HostAnswer)> done);

 private:
  QHash<QString, Handler> handlers_;
};

class PlatformBridge {
 public:
  explicit PlatformBridge(HostBridge& host) : host_(host) {}

  // The folder where the system kept unsent files of a removed domain (only when loggedIn is false
  // and the host answers a non-empty text).
  void fileProviderRegister(const QString& instance, bool loggedIn, const QString& title,
                            QObject* context,
                            std::function<void(Result<std::optional<QString>>)> done);
  void fileProviderSignal(const QString& instance, QObject* context,
                          std::function<void(Result<Done>)> done);
  // Host errors give none.
  void fileProviderEnabled(const QString& instance, QObject* context,
                           std::function<void(std::optional<bool>)> done);
  void fileProviderPath(const QString& instance, QObject* context,
                        std::function<void(std::optional<QString>)> done);
  void openFileProviderSettings(QObject* context, std::function<void(Result<Done>)> done);
  // No path restores the host's default icon.
  void appIcon(const std::optional<QString>& path, QObject* context,
               std::function<void(Result<Done>)> done);
  void quickLookMac(const QString& path, QObject* context, std::function<void(Result<Done>)> done);
  // Whether the host's preview is on screen; false from a host without the method or on its error.
  void quickLookShown(QObject* context, std::function<void(bool)> done);
  // False when the host could not open the file (no application for it, or no host).
  void openFileMac(const QString& path, QObject* context, std::function<void(Result<bool>)> done);
  // The in-process core's data root and master key; a host without the method, or one answering
  // nothing, fails.
  void dataRoot(QObject* context, std::function<void(Result<QString>)> done);
  void masterKey(QObject* context, std::function<void(Result<QString>)> done);

 private:
  void call(const char* channel, const char* method, const HostArgs& args, QObject* context,
            std::function<void(HostAnswer)> done);
  void text(const char* method, const char* nothing, QObject* context,
            std::function<void(Result<QString>)> done);

  HostBridge& host_;
};

// Whether the address is an http or https address with a host: the only addresses the window
// hands to the browser, so outside data cannot make it open a local file or a program's scheme.
bool isWebAddress(const QString& address);
// Opens such an address in the user's browser; any other address is refused (false).
bool openWebAddress(const QString& address);

// Shows a folder in the file manager: with pointAt, the folder that holds the path (the file or
// folder to point at), otherwise the path itself.
void showFolder(const QString& path, bool pointAt);

// The opener's message for a file the host could not open.
QString openerFailure(const QString& path);

}  // namespace app
