/*
 * Carries the interface's requests to the host and turns the answers into typed results. An
 * operation of PlatformBridge packs its arguments and goes through call to HostBridge::invoke,
 * which finds the handler by channel and method; a small callback then maps the kind of answer to
 * what the caller expects. Callbacks run from the event loop and only while their context lives,
 * so a caller may be destroyed with a request pending. A handler has to be registered before the
 * call, since a request without one is not held back for it. The free functions at the end hand
 * web addresses and folders to the desktop.
 */
#include "platform_bridge.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QUrl>

namespace app {

namespace {

// The newline keeps the names apart: without it "ab" with "c" and "a" with "bc" would share one
// key.
QString key(const QString& channel, const QString& method) {
  return channel + QLatin1Char('\n') + method;
}

// Done for the operations that give nothing back: only a host error fails them.
std::function<void(HostAnswer)> nothing(std::function<void(Result<Done>)> done) {
  // A missing method also ends as Done here, so these operations succeed on a host that does not
  // know them.
  return [done = std::move(done)](const HostAnswer& answer) {
    if (answer.kind == HostAnswer::Kind::Error) return done(answer.failure());
    done(Done{});
  };
}

}  // namespace

Failure HostAnswer::failure() const {
  Failure out = Failure::of(Failure::Kind::Host, message.isEmpty() ? code : message);
  // The code is kept beside the text, so it is not lost when the message supplies the wording.
  out.code = code;
  return out;
}

void HostBridge::setHandler(const QString& channel, const QString& method, Handler handler) {
  // A second handler for the same pair replaces the first.
  if (handler)
    handlers_.insert(key(channel, method), std::move(handler));
  else
    handlers_.remove(key(channel, method));
}

void HostBridge::invoke(const QString& channel, const QString& method, const HostArgs& args,
                        QObject* context, std::function<void(HostAnswer)> done) {
  // The context must not be null: the guard would be empty from the start and done would never
  // run.
  QPointer<QObject> guard(context);
  // Shared by all copies of the reply, which a handler is free to make; a flag captured by value
  // would let each copy answer once.
  auto answered = std::make_shared<bool>(false);
  Reply reply = [guard, answered, done = std::move(done)](HostAnswer answer) {
    if (*answered) return;
    *answered = true;
    // Asynchronous like a message to the host, whenever the handler answers.
    QTimer::singleShot(0, guard.data(), [guard, done, answer = std::move(answer)] {
      // If the context was gone before the handler answered, the timer was given no object to
      // watch and fires all the same; this test then stops the call.
      if (guard) done(answer);
    });
  };
  const auto found = handlers_.constFind(key(channel, method));
  // A default answer is NotImplemented. It goes through reply too, so done is not run inside
  // invoke even here.
  if (found == handlers_.constEnd()) return reply(HostAnswer{});
  // Copied out of the table, so a handler that removes or replaces itself while running does not
  // destroy the function being executed.
  const Handler handler = *found;
  handler(args, std::move(reply));
}

void PlatformBridge::call(const char* channel, const char* method, const HostArgs& args,
                          QObject* context, std::function<void(HostAnswer)> done) {
  host_.invoke(QString::fromLatin1(channel), QString::fromLatin1(method), args, context,
               std::move(done));
}

void PlatformBridge::fileProviderRegister(
    const QString& instance, bool loggedIn, const QString& title, QObject* context,
    std::function<void(Result<std::optional<QString>>)> done) {
  call(kCoreChannel, "fileProviderRegister",
       {{QStringLiteral("logged_in"), loggedIn},
        {QStringLiteral("title"), title},
        {QStringLiteral("instance"), instance}},
       context, [loggedIn, done = std::move(done)](const HostAnswer& answer) {
         if (answer.kind == HostAnswer::Kind::Error) return done(answer.failure());
         // Only a non-empty text counts as a folder; another type, an empty text or a missing
         // method gives an empty optional, still as a success.
         const bool folder = answer.kind == HostAnswer::Kind::Value &&
                             answer.value.typeId() == QMetaType::QString &&
                             !answer.value.toString().isEmpty();
         if (loggedIn || !folder) return done(std::optional<QString>());
         done(std::optional<QString>(answer.value.toString()));
       });
}

void PlatformBridge::fileProviderSignal(const QString& instance, QObject* context,
                                        std::function<void(Result<Done>)> done) {
  call(kCoreChannel, "fileProviderSignal", {{QStringLiteral("instance"), instance}}, context,
       nothing(std::move(done)));
}

void PlatformBridge::fileProviderEnabled(const QString& instance, QObject* context,
                                         std::function<void(std::optional<bool>)> done) {
  call(kCoreChannel, "fileProviderEnabled", {{QStringLiteral("instance"), instance}}, context,
       [done = std::move(done)](const HostAnswer& answer) {
         // The type is tested, not converted, so a number or a text gives none instead of passing
         // for true or false.
         if (answer.kind == HostAnswer::Kind::Value && answer.value.typeId() == QMetaType::Bool)
           return done(answer.value.toBool());
         done(std::nullopt);
       });
}

void PlatformBridge::fileProviderPath(const QString& instance, QObject* context,
                                      std::function<void(std::optional<QString>)> done) {
  call(kCoreChannel, "fileProviderPath", {{QStringLiteral("instance"), instance}}, context,
       [done = std::move(done)](const HostAnswer& answer) {
         // An empty text counts as an answer here and is passed on, unlike in
         // fileProviderRegister.
         if (answer.kind == HostAnswer::Kind::Value && answer.value.typeId() == QMetaType::QString)
           return done(answer.value.toString());
         done(std::nullopt);
       });
}

void PlatformBridge::openFileProviderSettings(QObject* context,
                                              std::function<void(Result<Done>)> done) {
  call(kCoreChannel, "openFileProviderSettings", {}, context, nothing(std::move(done)));
}

void PlatformBridge::appIcon(const std::optional<QString>& path, QObject* context,
                             std::function<void(Result<Done>)> done) {
  // No path travels as an empty text, so the host sees no difference between an empty path and
  // none.
  call(kWindowChannel, "appIcon", {{QStringLiteral("path"), path.value_or(QString())}}, context,
       nothing(std::move(done)));
}

void PlatformBridge::quickLookMac(const QString& path, QObject* context,
                                  std::function<void(Result<Done>)> done) {
  call(kWindowChannel, "quickLook", {{QStringLiteral("path"), path}}, context,
       nothing(std::move(done)));
}

void PlatformBridge::quickLookShown(QObject* context, std::function<void(bool)> done) {
  call(kWindowChannel, "quickLookShown", {}, context,
       [done = std::move(done)](const HostAnswer& answer) {
         // Converted, not tested by type: a number 1 counts as shown, and a value of "nothing" as
         // not shown.
         done(answer.kind == HostAnswer::Kind::Value && answer.value.toBool());
       });
}

void PlatformBridge::openFileMac(const QString& path, QObject* context,
                                 std::function<void(Result<bool>)> done) {
  call(kWindowChannel, "openFile", {{QStringLiteral("path"), path}}, context,
       [done = std::move(done)](const HostAnswer& answer) {
         // An error stays a failure with its text, while a missing method becomes a successful
         // false.
         if (answer.kind == HostAnswer::Kind::Error) return done(answer.failure());
         done(answer.kind == HostAnswer::Kind::Value && answer.value.toBool());
       });
}

// Both pointers are kept until the answer comes, after this has returned, so they must stay valid
// that long; the callers pass string literals.
void PlatformBridge::text(const char* method, const char* nothingText, QObject* context,
                          std::function<void(Result<QString>)> done) {
  call(kCoreChannel, method, {}, context,
       [method, nothingText, done = std::move(done)](const HostAnswer& answer) {
         switch (answer.kind) {
           case HostAnswer::Kind::NotImplemented:
             return done(Failure::of(
                 Failure::Kind::Host,
                 QStringLiteral("метод %1 канала %2 не реализован")
                     .arg(QString::fromLatin1(method), QString::fromLatin1(kCoreChannel))));
           case HostAnswer::Kind::Error:
             return done(answer.failure());
           case HostAnswer::Kind::Value:
             // Text that is merely empty passes this test and is delivered as a result.
             if (!answer.value.isValid() || answer.value.isNull())
               return done(Failure::of(Failure::Kind::Host, QString::fromUtf8(nothingText)));
             return done(answer.value.toString());
         }
       });
}

void PlatformBridge::dataRoot(QObject* context, std::function<void(Result<QString>)> done) {
  text("dataRoot", "платформа не отдала каталог данных", context, std::move(done));
}

void PlatformBridge::masterKey(QObject* context, std::function<void(Result<QString>)> done) {
  text("masterKey", "платформа не отдала мастер-ключ", context, std::move(done));
}

bool isWebAddress(const QString& address) {
  // Strict parsing rejects a malformed address, such as one with a stray percent sign, where the
  // default mode would repair it.
  const QUrl url(address, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  return url.isValid() && !url.host().isEmpty() &&
         (scheme == QStringLiteral("http") || scheme == QStringLiteral("https"));
}

bool openWebAddress(const QString& address) {
  if (!isWebAddress(address)) return false;
  // Parsed in the same mode as the check, so both see the same address. The true below says that
  // the address was accepted, not that a browser opened it.
  QDesktopServices::openUrl(QUrl(address, QUrl::StrictMode));
  return true;
}

void showFolder(const QString& path, bool pointAt) {
  // With pointAt, "/a/b.txt" opens "/a"; the file itself is not selected there.
  const QString folder = pointAt ? QFileInfo(path).absolutePath() : path;
  QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

QString openerFailure(const QString& path) {
  return QStringLiteral("there are some errors when open ") + path;
}

}  // namespace app
