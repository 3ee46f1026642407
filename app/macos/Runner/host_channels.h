#pragma once

// The host's answers to the interface's calls on the window channel (application icon, preview
// and whether it is shown, opening a file, the pending Services command) and on the core channel
// (the instance's File Provider domain). A method the host does not answer has no handler on the
// bridge, which the interface receives as "not implemented".

#include <QIcon>
#include <QImage>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

#include "file_provider.h"
#include "platform_bridge.h"

namespace runner {

// The desktop's services that the window channel reaches.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Opens the file with the user's default application; done with whether it opened.
  virtual void open(const QUrl& file, std::function<void(bool opened)> done) = 0;
  // Shows the file in the desktop's preview.
  virtual void preview(const QUrl& file) = 0;
  // Whether the preview is on screen, so that it may follow the selection.
  virtual bool previewShown() const = 0;
};

// The desktop of this system: a file opens in its default application through the opener
// program (xdg-open), whose exit says whether it did; a preview on the shared preview panel.
class SystemDesktop final : public Desktop {
 public:
  explicit SystemDesktop(QString opener = QStringLiteral("xdg-open"))
      : opener_(std::move(opener)) {}
  void open(const QUrl& file, std::function<void(bool opened)> done) override;
  void preview(const QUrl& file) override;
  bool previewShown() const override;

 private:
  QString opener_;
};

// The Services command waiting for the interface to take it: the verb and the file path.
class ShellServices : public QObject {
  Q_OBJECT
 public:
  explicit ShellServices(app::HostBridge& bridge, QObject* parent = nullptr)
      : QObject(parent), bridge_(bridge) {}

  // Keeps the command and tells the interface on the window channel, without waiting.
  void store(const QString& verb, const QString& path);
  // The pending command, which is then gone.
  std::optional<QStringList> take();

 private:
  app::HostBridge& bridge_;
  std::optional<QStringList> pending_;
};

// The application icon drawn from an image: the image scaled into the square (100, 100, 824, 824)
// of a transparent 1024 × 1024 canvas, clipped to corners of radius 185.4.
QImage appIconImage(const QImage& source);

class HostChannels : public QObject {
  Q_OBJECT
 public:
  // Installs the handlers of both channels on the bridge until destroyed.
  HostChannels(app::HostBridge& bridge, ShellServices& services, FileProviderDomains& fileProvider,
               Desktop& desktop, QObject* parent = nullptr);
  ~HostChannels() override;

 private:
  using Reply = app::HostBridge::Reply;
  void appIcon(const app::HostArgs& args, const Reply& reply);
  void quickLook(const app::HostArgs& args, const Reply& reply);
  void quickLookShown(const app::HostArgs& args, const Reply& reply);
  void takeCommand(const app::HostArgs& args, const Reply& reply);
  void openFile(const app::HostArgs& args, const Reply& reply);
  void fileProviderRegister(const FileProviderDomain& domain, const app::HostArgs& args,
                            const Reply& reply);
  void fileProviderSignal(const FileProviderDomain& domain, const app::HostArgs& args,
                          const Reply& reply);
  void fileProviderEnabled(const FileProviderDomain& domain, const app::HostArgs& args,
                           const Reply& reply);
  void openFileProviderSettings(const FileProviderDomain& domain, const app::HostArgs& args,
                                const Reply& reply);
  void fileProviderPath(const FileProviderDomain& domain, const app::HostArgs& args,
                        const Reply& reply);

  app::HostBridge& bridge_;
  ShellServices& services_;
  FileProviderDomains& fileProvider_;
  Desktop& desktop_;
  // The icon the application started with, which an icon without an image brings back.
  QIcon defaultIcon_;
};

}  // namespace runner
