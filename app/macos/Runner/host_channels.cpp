/*
 * Answers the interface's calls on the bridge's window and core channels by turning loosely typed
 * arguments into calls on the desktop, the pending command and the File Provider domains. Method
 * names and member functions are paired by tables when HostChannels is built, and the bridge then
 * drives everything. Handlers answer through the reply they are given, either at once or from a
 * callback when the work ends. A Services command starts from the host instead: it is kept here,
 * the interface is notified, and the interface fetches it with a call of its own.
 */
#include "host_channels.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProcess>

#include "quick_look.h"

namespace runner {

namespace {

using app::HostAnswer;
using app::HostArgs;

// Paired by position with the member table in the constructor: a name added, removed or moved here
// needs the same change there, or calls reach the wrong handler.
const char* const kWindowMethods[] = {"appIcon", "quickLook", "quickLookShown", "takeCommand",
                                      "openFile"};
// Matched by position too, with the core table in the constructor.
const char* const kCoreMethods[] = {"fileProviderRegister", "fileProviderSignal",
                                    "fileProviderEnabled", "openFileProviderSettings",
                                    "fileProviderPath"};

// A key counts only with a value of the expected type; any other value is as if it were absent.
std::optional<QVariant> argument(const HostArgs& args, const char* key, QMetaType::Type type) {
  for (const auto& [name, value] : args)
    if (name == QLatin1String(key)) {
      // The type must match exactly and nothing is converted, so the number 1 under a key read as
      // a Bool counts as absent.
      if (value.typeId() != type) return std::nullopt;
      return value;
    }
  return std::nullopt;
}

std::optional<QString> text(const HostArgs& args, const char* key) {
  const auto value = argument(args, key, QMetaType::QString);
  if (!value) return std::nullopt;
  return value->toString();
}

std::optional<bool> flag(const HostArgs& args, const char* key) {
  const auto value = argument(args, key, QMetaType::Bool);
  if (!value) return std::nullopt;
  return value->toBool();
}

// An instance "work" gives the identifier "ru.orlenta.skerry.work"; without a text under the key
// it is "ru.orlenta.skerry.default". The identifier depends on the instance alone, not on the
// title.
FileProviderDomain domainOf(const HostArgs& args) {
  return {QStringLiteral("ru.orlenta.skerry.") +
              text(args, "instance").value_or(QStringLiteral("default")),
          text(args, "title").value_or(QStringLiteral("Skerry"))};
}

QVariant nil() {
  return {};
}

// Keeps an answer of false apart from no answer: an optional holding false becomes a false
// QVariant, an empty one an invalid QVariant.
template <class T>
QVariant valueOr(const std::optional<T>& value) {
  return value ? QVariant(*value) : nil();
}

}  // namespace

// The process has no parent and deletes itself in whichever handler ends the call. Qt emits no
// finished signal for a program that failed to start, so done runs from one handler or the other,
// not both.
void SystemDesktop::open(const QUrl& file, std::function<void(bool opened)> done) {
  // Waited for, not started and forgotten: a type nothing opens makes the opener fail, and the
  // window says so.
  auto* opener = new QProcess;
  opener->setProgram(opener_);
  // Passed as one argument without a shell, so spaces and quotes in the path need no escaping.
  opener->setArguments({file.toLocalFile()});
  opener->setProcessChannelMode(QProcess::ForwardedChannels);
  QObject::connect(opener, &QProcess::finished, opener,
                   [opener, done](int code, QProcess::ExitStatus status) {
                     opener->deleteLater();
                     // The exit code means something only after a normal exit; a crashed opener
                     // counts as not opened.
                     done(status == QProcess::NormalExit && code == 0);
                   });
  QObject::connect(opener, &QProcess::errorOccurred, opener,
                   [opener, done](QProcess::ProcessError error) {
                     // Other errors, such as a crash, are left to the finished handler; answering
                     // here as well would call done twice.
                     if (error != QProcess::FailedToStart) return;
                     opener->deleteLater();
                     done(false);
                   });
  // Started last, since a failure to start may be reported before start returns.
  opener->start();
}

void SystemDesktop::preview(const QUrl& file) {
  QuickLookSource::shared().show(file);
}

bool SystemDesktop::previewShown() const {
  return QuickLookPanel::isShown();
}

void ShellServices::store(const QString& verb, const QString& path) {
  // Set before the notification, so a take prompted by it finds the command. A command not yet
  // taken is replaced: one is kept, not a queue.
  pending_ = QStringList{verb, path};
  bridge_.invoke(QString::fromLatin1(app::kWindowChannel), QStringLiteral("command"), {}, this,
                 [](const HostAnswer&) {});
}

std::optional<QStringList> ShellServices::take() {
  // The exchange empties the slot as it reads it, so a second take without a new store gives
  // nothing.
  return std::exchange(pending_, std::nullopt);
}

QImage appIconImage(const QImage& source) {
  QImage canvas(1024, 1024, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  QPainter painter(&canvas);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // Leaves a margin of 100 on each side (100 + 824 + 100 = 1024). A source that is not square is
  // stretched to fit.
  const QRectF square(100, 100, 824, 824);
  QPainterPath clip;
  clip.addRoundedRect(square, 185.4, 185.4);
  painter.setClipPath(clip);
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.setOpacity(1.0);
  painter.drawImage(square, source);
  return canvas;
}

// The current window icon is captured here, so the application's own icon must be set before this
// object is built.
HostChannels::HostChannels(app::HostBridge& bridge, ShellServices& services,
                           FileProviderDomains& fileProvider, Desktop& desktop, QObject* parent)
    : QObject(parent),
      bridge_(bridge),
      services_(services),
      fileProvider_(fileProvider),
      desktop_(desktop),
      defaultIcon_(QGuiApplication::windowIcon()) {
  using WindowMethod = void (HostChannels::*)(const HostArgs&, const Reply&);
  // Same order as kWindowMethods, since the loop below pairs them by index.
  const WindowMethod window[] = {&HostChannels::appIcon, &HostChannels::quickLook,
                                 &HostChannels::quickLookShown, &HostChannels::takeCommand,
                                 &HostChannels::openFile};
  for (std::size_t i = 0; i < std::size(kWindowMethods); ++i)
    bridge_.setHandler(QString::fromLatin1(app::kWindowChannel),
                       QString::fromLatin1(kWindowMethods[i]),
                       [this, method = window[i]](const HostArgs& args, Reply reply) {
                         (this->*method)(args, reply);
                       });

  using CoreMethod =
      void (HostChannels::*)(const FileProviderDomain&, const HostArgs&, const Reply&);
  const CoreMethod core[] = {&HostChannels::fileProviderRegister, &HostChannels::fileProviderSignal,
                             &HostChannels::fileProviderEnabled,
                             &HostChannels::openFileProviderSettings,
                             &HostChannels::fileProviderPath};
  for (std::size_t i = 0; i < std::size(kCoreMethods); ++i)
    bridge_.setHandler(QString::fromLatin1(app::kCoreChannel), QString::fromLatin1(kCoreMethods[i]),
                       [this, method = core[i]](const HostArgs& args, Reply reply) {
                         // Every call has its domain, whether the method uses it or not.
                         (this->*method)(domainOf(args), args, reply);
                       });
}

// The installed handlers hold this pointer, so they are replaced with empty ones before the object
// goes. The bridge must therefore still exist here.
HostChannels::~HostChannels() {
  for (const char* method : kWindowMethods)
    bridge_.setHandler(QString::fromLatin1(app::kWindowChannel), QString::fromLatin1(method), {});
  for (const char* method : kCoreMethods)
    bridge_.setHandler(QString::fromLatin1(app::kCoreChannel), QString::fromLatin1(method), {});
}

// A missing path and a file that does not load as an image end alike: the starting icon returns
// and the answer is false.
void HostChannels::appIcon(const HostArgs& args, const Reply& reply) {
  const QString path = text(args, "path").value_or(QString());
  const QImage image = path.isEmpty() ? QImage() : QImage(path);
  if (image.isNull()) {
    QGuiApplication::setWindowIcon(defaultIcon_);
    return reply(HostAnswer::of(false));
  }
  QGuiApplication::setWindowIcon(QIcon(QPixmap::fromImage(appIconImage(image))));
  reply(HostAnswer::of(true));
}

void HostChannels::quickLook(const HostArgs& args, const Reply& reply) {
  const auto path = text(args, "path");
  if (path) desktop_.preview(QUrl::fromLocalFile(*path));
  // True says that a path was given, not that the preview managed to show the file.
  reply(HostAnswer::of(path.has_value()));
}

void HostChannels::quickLookShown(const HostArgs&, const Reply& reply) {
  reply(HostAnswer::of(desktop_.previewShown()));
}

// Fetching also clears the command; the answer is a list of the verb and then the path, or an
// empty value when nothing waits.
void HostChannels::takeCommand(const HostArgs&, const Reply& reply) {
  const auto command = services_.take();
  if (!command) return reply(HostAnswer::of(nil()));
  QVariantList list;
  for (const QString& item : *command) list << item;
  reply(HostAnswer::of(list));
}

void HostChannels::openFile(const HostArgs& args, const Reply& reply) {
  const auto path = text(args, "path");
  if (!path) return reply(HostAnswer::of(false));
  desktop_.open(QUrl::fromLocalFile(*path),
                [reply](bool opened) { reply(HostAnswer::of(opened)); });
}

void HostChannels::fileProviderRegister(const FileProviderDomain& domain, const HostArgs& args,
                                        const Reply& reply) {
  // Anything but a true Bool removes the domain: the text "true" too.
  const bool loggedIn = flag(args, "logged_in").value_or(false);
  fileProvider_.registerDomain(domain, loggedIn, [reply](const std::optional<QString>& answer) {
    reply(HostAnswer::of(valueOr(answer)));
  });
}

void HostChannels::fileProviderSignal(const FileProviderDomain& domain, const HostArgs&,
                                      const Reply& reply) {
  fileProvider_.signal(domain, [reply] { reply(HostAnswer::of(nil())); });
}

void HostChannels::fileProviderEnabled(const FileProviderDomain& domain, const HostArgs&,
                                       const Reply& reply) {
  // Three outcomes reach the interface: true, false, or an empty value when the state is not
  // known.
  fileProvider_.enabled(domain, [reply](const std::optional<bool>& answer) {
    reply(HostAnswer::of(valueOr(answer)));
  });
}

void HostChannels::openFileProviderSettings(const FileProviderDomain&, const HostArgs&,
                                            const Reply& reply) {
  reply(HostAnswer::of(fileProvider_.openSettings()));
}

void HostChannels::fileProviderPath(const FileProviderDomain& domain, const HostArgs&,
                                    const Reply& reply) {
  fileProvider_.path(domain, [reply](const std::optional<QString>& answer) {
    reply(HostAnswer::of(valueOr(answer)));
  });
}

}  // namespace runner
