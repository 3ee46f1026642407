// The desktop application's answers on the window and core channels, called through the bridge as
// the interface calls them, and its main window with the interface inside.

#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include "host_channels.h"
#include "main_window.h"
#include "servers.h"
#include "state.h"
#include "support/fake_core.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "ui/app_root.h"

using app::HostAnswer;
using app::HostArgs;
using Kind = app::HostAnswer::Kind;

namespace {

// The system's domains as a test plays them: each call recorded as "method identifier|name" (and
// the logged-in flag), answered with the values set.
class RecordingDomains final : public runner::FileProviderDomains {
 public:
  void registerDomain(const runner::FileProviderDomain& domain, bool loggedIn,
                      std::function<void(std::optional<QString>)> done) override {
    record("register " + QString(loggedIn ? "in" : "out"), domain);
    done(loggedIn ? addError : keptFolder);
  }
  void signal(const runner::FileProviderDomain& domain, std::function<void()> done) override {
    record("signal", domain);
    done();
  }
  void enabled(const runner::FileProviderDomain& domain,
               std::function<void(std::optional<bool>)> done) override {
    record("enabled", domain);
    done(userEnabled);
  }
  bool openSettings() override {
    calls << "settings";
    return settingsOpen;
  }
  void path(const runner::FileProviderDomain& domain,
            std::function<void(std::optional<QString>)> done) override {
    record("path", domain);
    done(rootFolder);
  }

  std::optional<QString> addError, keptFolder, rootFolder;
  std::optional<bool> userEnabled;
  bool settingsOpen = false;
  QStringList calls;

 private:
  void record(const QString& method, const runner::FileProviderDomain& domain) {
    calls << method + " " + domain.identifier + "|" + domain.displayName;
  }
};

class RecordingDesktop final : public runner::Desktop {
 public:
  bool open(const QUrl& file) override {
    opened << file;
    return opens;
  }
  void preview(const QUrl& file) override { previewed << file; }

  bool opens = true;
  QList<QUrl> opened, previewed;
};

// The host's channels with recording stand-ins for the system.
struct Fixture {
  app::HostBridge bridge;
  runner::ShellServices services{bridge};
  RecordingDomains domains;
  RecordingDesktop desktop;
  runner::HostChannels channels{bridge, services, domains, desktop};

  HostAnswer call(const char* channel, const QString& method, const HostArgs& args = {}) {
    QObject context;
    return app::test::awaited<HostAnswer>([&](auto deliver) {
      bridge.invoke(QString::fromLatin1(channel), method, args, &context, deliver);
    });
  }
  HostAnswer window(const QString& method, const HostArgs& args = {}) {
    return call(app::kWindowChannel, method, args);
  }
  HostAnswer core(const QString& method, const HostArgs& args = {}) {
    return call(app::kCoreChannel, method, args);
  }
};

// "nil", "false", "text:…", "list:a|b" or "not implemented": what came back, for comparing.
QString described(const HostAnswer& answer) {
  if (answer.kind == Kind::NotImplemented) return "not implemented";
  if (answer.kind == Kind::Error) return "error";
  const QVariant& value = answer.value;
  if (!value.isValid()) return "nil";
  if (value.typeId() == QMetaType::Bool) return value.toBool() ? "true" : "false";
  if (value.typeId() == QMetaType::QString) return "text:" + value.toString();
  if (value.typeId() == QMetaType::QVariantList) return "list:" + value.toStringList().join("|");
  return "other";
}

QImage iconNow() {
  return QGuiApplication::windowIcon()
      .pixmap(1024, 1024)
      .toImage()
      .convertToFormat(QImage::Format_ARGB32);
}

}  // namespace

class HostTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // The icon is the image inset by 100 on each side of the 1024 canvas with rounded corners; an
  // empty path, a file that is no image or a path of another type brings the first icon back.
  void appIcon() {
    QTemporaryDir dir;
    QImage square(300, 300, QImage::Format_ARGB32);
    square.fill(Qt::red);
    QVERIFY(square.save(dir.filePath("logo.png")));
    QFile notImage(dir.filePath("notes.png"));
    QVERIFY(notImage.open(QIODevice::WriteOnly));
    notImage.write("not an image");
    notImage.close();

    Fixture f;
    const qint64 first = QGuiApplication::windowIcon().cacheKey();
    QCOMPARE(described(f.window("appIcon", {{"path", dir.filePath("logo.png")}})),
             QStringLiteral("true"));
    const QImage icon = iconNow();
    QCOMPARE(icon.size(), QSize(1024, 1024));
    const QRgb red = qRgb(255, 0, 0);
    for (const QPoint inside :
         {QPoint(512, 512), QPoint(101, 512), QPoint(512, 922), QPoint(160, 160), QPoint(863, 863)})
      QCOMPARE(icon.pixel(inside), red);
    // Outside the square, and in its corners cut off by the radius of 185.4.
    for (const QPoint outside : {QPoint(98, 512), QPoint(512, 926), QPoint(0, 0), QPoint(104, 104),
                                 QPoint(919, 919), QPoint(140, 104)})
      QCOMPARE(qAlpha(icon.pixel(outside)), 0);

    for (const HostArgs& args : QList<HostArgs>{{{"path", ""}},
                                                {{"path", dir.filePath("notes.png")}},
                                                {{"path", dir.filePath("missing.png")}},
                                                {{"path", QStringList{dir.filePath("logo.png")}}},
                                                {}}) {
      QCOMPARE(described(f.window("appIcon", {{"path", dir.filePath("logo.png")}})),
               QStringLiteral("true"));
      QVERIFY(QGuiApplication::windowIcon().cacheKey() != first);
      QCOMPARE(described(f.window("appIcon", args)), QStringLiteral("false"));
      QCOMPARE(QGuiApplication::windowIcon().cacheKey(), first);
    }
  }

  // Preview and opening take a text path only; opening answers what the desktop answered.
  void previewAndOpen() {
    Fixture f;
    const QString file = "/tmp/План.pdf";
    QCOMPARE(described(f.window("quickLook", {{"path", file}})), QStringLiteral("true"));
    QCOMPARE(described(f.window("quickLook")), QStringLiteral("false"));
    QCOMPARE(described(f.window("quickLook", {{"path", 7}})), QStringLiteral("false"));
    QCOMPARE(f.desktop.previewed, QList<QUrl>{QUrl::fromLocalFile(file)});

    QCOMPARE(described(f.window("openFile", {{"path", file}})), QStringLiteral("true"));
    f.desktop.opens = false;
    QCOMPARE(described(f.window("openFile", {{"path", file}})), QStringLiteral("false"));
    QCOMPARE(described(f.window("openFile", {{"file", file}})), QStringLiteral("false"));
    QCOMPARE(f.desktop.opened, (QList<QUrl>{QUrl::fromLocalFile(file), QUrl::fromLocalFile(file)}));
  }

  // A stored Services command tells the interface, which takes it once.
  void takeCommandOnce() {
    Fixture f;
    QList<QVariant> told;
    f.bridge.setHandler(app::kWindowChannel, "command",
                        [&](const HostArgs& args, app::HostBridge::Reply reply) {
                          told << QVariant::fromValue(args.size());
                          reply(HostAnswer::of({}));
                        });
    QCOMPARE(described(f.window("takeCommand")), QStringLiteral("nil"));
    f.services.store("--info", "/home/anna/Отчёт.docx");
    QCOMPARE(told, QList<QVariant>{QVariant::fromValue(qsizetype(0))});
    QCOMPARE(described(f.window("takeCommand", {{"path", "ignored"}})),
             QStringLiteral("list:--info|/home/anna/Отчёт.docx"));
    QCOMPARE(described(f.window("takeCommand")), QStringLiteral("nil"));
  }

  // Each core-channel method on the domain its arguments name, with the replies the system gave;
  // a key of another type counts as absent.
  void coreChannel_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<HostArgs>("args");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("reply");
    const QString s2 = "ru.orlenta.skerry.s2|Орлента";
    const QString fallback = "ru.orlenta.skerry.default|Skerry";
    QTest::newRow("register in") << "fileProviderRegister"
                                 << HostArgs{{"logged_in", true},
                                             {"title", "Орлента"},
                                             {"instance", "s2"}}
                                 << "register in " + s2 << "text:нет места";
    QTest::newRow("register out") << "fileProviderRegister"
                                  << HostArgs{{"logged_in", false},
                                              {"title", "Орлента"},
                                              {"instance", "s2"}}
                                  << "register out " + s2 << "text:/home/anna/Не отправлено";
    QTest::newRow("logged_in as text")
        << "fileProviderRegister"
        << HostArgs{{"logged_in", "true"}, {"instance", "s2"}, {"title", "Орлента"}}
        << "register out " + s2 << "text:/home/anna/Не отправлено";
    QTest::newRow("no arguments") << "fileProviderRegister" << HostArgs{}
                                  << "register out " + fallback << "text:/home/anna/Не отправлено";
    QTest::newRow("instance as number")
        << "fileProviderSignal" << HostArgs{{"instance", 2}, {"title", QVariant()}}
        << "signal " + fallback << "nil";
    QTest::newRow("enabled") << "fileProviderEnabled" << HostArgs{{"instance", "s2"}}
                             << "enabled ru.orlenta.skerry.s2|Skerry"
                             << "true";
    QTest::newRow("path") << "fileProviderPath" << HostArgs{{"instance", "s/2"}}
                          << "path ru.orlenta.skerry.s/2|Skerry"
                          << "text:/home/anna/Skerry";
    QTest::newRow("settings") << "openFileProviderSettings" << HostArgs{} << "settings"
                              << "true";
  }
  void coreChannel() {
    QFETCH(QString, method);
    QFETCH(HostArgs, args);
    QFETCH(QString, call);
    QFETCH(QString, reply);
    Fixture f;
    f.domains.addError = "нет места";
    f.domains.keptFolder = "/home/anna/Не отправлено";
    f.domains.rootFolder = "/home/anna/Skerry";
    f.domains.userEnabled = true;
    f.domains.settingsOpen = true;
    QCOMPARE(described(f.core(method, args)), reply);
    QCOMPARE(f.domains.calls, QStringList{call});
  }

  // Names the host does not answer, on either channel, get the not-implemented answer.
  void unknownNames() {
    Fixture f;
    for (const char* name : {"masterKey", "dataRoot", "appIcon", "fileproviderregister", ""})
      QCOMPARE(described(f.core(name)), QStringLiteral("not implemented"));
    for (const char* name : {"command", "trayQuit", "fileProviderPath", "OpenFile"})
      QCOMPARE(described(f.window(name)), QStringLiteral("not implemented"));
    QVERIFY(f.domains.calls.isEmpty());
    QVERIFY(f.desktop.opened.isEmpty());
  }

  // The interface's own bridge against the host with no File Provider framework: nothing is
  // registered, enabled or found, and no call fails.
  void interfaceWithoutFileProvider() {
    app::HostBridge bridge;
    runner::ShellServices services(bridge);
    runner::NoFileProvider none;
    RecordingDesktop desktop;
    runner::HostChannels channels(bridge, services, none, desktop);
    app::PlatformBridge platform(bridge);
    QObject context;
    using Folder = app::Result<std::optional<QString>>;
    for (bool loggedIn : {true, false}) {
      const Folder folder = app::test::awaited<Folder>([&](auto deliver) {
        platform.fileProviderRegister("default", loggedIn, "Skerry", &context, deliver);
      });
      QVERIFY(folder.ok() && !folder->has_value());
    }
    QCOMPARE(app::test::awaited<std::optional<bool>>(
                 [&](auto deliver) { platform.fileProviderEnabled("default", &context, deliver); }),
             std::optional<bool>());
    QCOMPARE(app::test::awaited<std::optional<QString>>(
                 [&](auto deliver) { platform.fileProviderPath("default", &context, deliver); }),
             std::optional<QString>());
    QVERIFY(app::test::await<app::Result<app::Done>>([&](auto deliver) {
              platform.openFileProviderSettings(&context, deliver);
            })->ok());
    QVERIFY(app::test::await<app::Result<app::Done>>([&](auto deliver) {
              platform.fileProviderSignal("default", &context, deliver);
            })->ok());
    const auto opened = app::test::awaited<app::Result<bool>>(
        [&](auto deliver) { platform.openFileMac("/tmp/a.txt", &context, deliver); });
    QVERIFY(opened.ok() && *opened);
  }

  // The application's window: the interface's root view inside, at least 880 × 560, with the
  // host's channels answering on the bridge the interface uses.
  void mainWindowShowsTheInterface() {
    app::test::TempHome home;
    app::test::FakeCore core(app::Instance("default").socketPath());
    QVERIFY(core.listen());
    core.script("ping", {app::test::Answer::ok(QJsonObject{{"pong", true}})});
    core.script(
        "status",
        {app::test::Answer::ok(QJsonObject{{"version", "0.1.95"}, {"storages", QJsonArray{}}})});
    auto started = runner::Host::start({});
    QVERIFY2(started.ok(), qPrintable(started.failure().text));
    runner::Host& host = *started.value();
    runner::MainWindow& window = host.window();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.windowTitle(), QStringLiteral("Skerry"));
    QCOMPARE(window.minimumSize(), QSize(880, 560));
    auto* root = qobject_cast<app::SkerryApp*>(window.centralWidget());
    QVERIFY(root);
    QVERIFY(root->isVisible());
    QCOMPARE(root->servers().active(), QStringLiteral("default"));
    QVERIFY(root->shell() && root->shell()->isVisible());
    QVERIFY(app::test::until([&] { return root->servers().state()->status().has_value(); }));

    QObject context;
    const auto answer = app::test::awaited<HostAnswer>([&](auto deliver) {
      host.bridge().invoke(app::kWindowChannel, "takeCommand", {}, &context, deliver);
    });
    QCOMPARE(described(answer), QStringLiteral("nil"));
  }
};

QTEST_MAIN(HostTest)
#include "host_test.moc"
