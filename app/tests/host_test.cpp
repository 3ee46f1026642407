// The desktop application's answers on the window and core channels, called through the bridge as
// the interface calls them, and its main window with the interface inside.

#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <QWindow>
#include <QtTest>

#include <filesystem>
#include <functional>
#include <mutex>

#include "file_provider_stand_in.h"
#include "fp_manager.h"
#include "fp_system.h"
#include "host_channels.h"
#include "main_window.h"
#include "quick_look.h"
#include "servers.h"
#include "state.h"
#include "support/fake_core.h"
#include "support/screenshot.h"
#include "support/temp_home.h"
#include "support/views.h"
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
  void open(const QUrl& file, std::function<void(bool)> done) override {
    opened << file;
    done(opens);
  }
  void preview(const QUrl& file) override { previewed << file; }
  bool previewShown() const override { return shown; }

  bool opens = true;
  bool shown = false;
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

// The system log's lines while it lives.
class SystemLog {
 public:
  SystemLog() {
    fp::setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_ << QString::fromUtf8(line.data(), qsizetype(line.size()));
    });
  }
  ~SystemLog() { fp::setLogSink({}); }
  QStringList lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  QStringList lines_;
};

// The host's channels over the stand-in's registry in a folder of the test's own, with the
// system's view of the same registry and the driver's end of its signals.
struct StandInHost {
  QTemporaryDir dir;
  std::filesystem::path registry = [this] {
    const std::filesystem::path folder = dir.path().toStdString() + "/FileProvider";
    std::filesystem::create_directory(folder);
    return folder;
  }();
  SystemLog log;
  runner::StandInFileProvider domains{registry};
  fp::FileProviderManager system{registry};
  fp::SignalListener signals{system.driverSocket()};
  app::HostBridge bridge;
  runner::ShellServices services{bridge};
  RecordingDesktop desktop;
  runner::HostChannels channels{bridge, services, domains, desktop};

  HostAnswer core(const QString& method, const HostArgs& args = {}) {
    QObject context;
    return app::test::awaited<HostAnswer>(
        [&](auto deliver) { bridge.invoke(app::kCoreChannel, method, args, &context, deliver); });
  }
  std::vector<fp::Domain> registered() const { return system.domains().value.value(); }
  QString folderOf(const std::string& identifier) const {
    return QString::fromStdString((system.domainFolder(identifier) / "files").native());
  }
  // The next signal, sent before the answer of the call that made it.
  void expectSignal(const std::string& identifier, const fp::ItemIdentifier& container) {
    const auto got = signals.wait(app::test::kHangLimit);
    QVERIFY(got);
    QCOMPARE(got->domain, identifier);
    QCOMPARE(got->container, container);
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
    // Whether the preview is on screen, so that the interface's selection may lead it.
    QCOMPARE(described(f.window("quickLookShown")), QStringLiteral("false"));
    f.desktop.shown = true;
    QCOMPARE(described(f.window("quickLookShown", {{"path", file}})), QStringLiteral("true"));

    QCOMPARE(described(f.window("openFile", {{"path", file}})), QStringLiteral("true"));
    f.desktop.opens = false;
    QCOMPARE(described(f.window("openFile", {{"path", file}})), QStringLiteral("false"));
    QCOMPARE(described(f.window("openFile", {{"file", file}})), QStringLiteral("false"));
    QCOMPARE(f.desktop.opened, (QList<QUrl>{QUrl::fromLocalFile(file), QUrl::fromLocalFile(file)}));
  }

  // The system's opener is waited for: its failure (a type nothing opens) answers false, and
  // the file is its one argument. Real programs stand in for xdg-open.
  void systemOpenerAnswersItsExit_data() {
    QTest::addColumn<QString>("opener");
    QTest::addColumn<QString>("answer");
    QTest::newRow("opens") << "/bin/true"
                           << "true";
    QTest::newRow("nothing opens it") << "/bin/false"
                                      << "false";
    QTest::newRow("no opener") << "/nonexistent/xdg-open"
                               << "false";
  }
  void systemOpenerAnswersItsExit() {
    QFETCH(QString, opener);
    QFETCH(QString, answer);
    app::HostBridge bridge;
    runner::ShellServices services{bridge};
    RecordingDomains domains;
    runner::SystemDesktop desktop(opener);
    runner::HostChannels channels{bridge, services, domains, desktop};
    QObject context;
    const HostAnswer opened = app::test::awaited<HostAnswer>([&](auto deliver) {
      bridge.invoke(QString::fromLatin1(app::kWindowChannel), "openFile",
                    {{"path", "/tmp/Отчёт 2024.docx"}}, &context, deliver);
    });
    QCOMPARE(described(opened), answer);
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

  // The channel tables over the stand-in's registry: a domain added under its title, found
  // enabled as the user set it and at its folder, told of changes and removed, handing back what
  // it kept; a second instance is a domain of its own.
  void standInDomains() {
    StandInHost f;
    const HostArgs s2{{"instance", "s2"}, {"title", "Орлента"}};
    const auto in = [](HostArgs args) {
      return args << qMakePair(QString("logged_in"), QVariant(true));
    };
    const auto out = [](HostArgs args) {
      return args << qMakePair(QString("logged_in"), QVariant(false));
    };
    // Not registered: no manager, so nothing is signalled and no folder is known.
    QCOMPARE(described(f.core("fileProviderSignal", s2)), QStringLiteral("nil"));
    QCOMPARE(described(f.core("fileProviderPath", s2)), QStringLiteral("nil"));
    QCOMPARE(described(f.core("fileProviderEnabled", s2)), QStringLiteral("nil"));
    QVERIFY(!f.signals.wait(std::chrono::milliseconds(0)));

    QCOMPARE(described(f.core("fileProviderRegister", in(s2))), QStringLiteral("nil"));
    QCOMPARE(f.registered(), (std::vector<fp::Domain>{{"ru.orlenta.skerry.s2", "Орлента", true}}));
    f.expectSignal("ru.orlenta.skerry.s2", fp::kRootContainer);
    QCOMPARE(described(f.core("fileProviderRegister", in({}))), QStringLiteral("nil"));
    f.expectSignal("ru.orlenta.skerry.default", fp::kRootContainer);
    QCOMPARE(f.registered(),
             (std::vector<fp::Domain>{{"ru.orlenta.skerry.s2", "Орлента", true},
                                      {"ru.orlenta.skerry.default", "Skerry", true}}));

    QCOMPARE(described(f.core("fileProviderEnabled", s2)), QStringLiteral("true"));
    QVERIFY(!f.system.setUserEnabled("ru.orlenta.skerry.s2", false));
    QCOMPARE(described(f.core("fileProviderEnabled", s2)), QStringLiteral("false"));
    QCOMPARE(described(f.core("fileProviderEnabled")), QStringLiteral("true"));

    const QString folder = f.folderOf("ru.orlenta.skerry.s2");
    QCOMPARE(described(f.core("fileProviderPath", s2)), "text:" + folder);
    QCOMPARE(described(f.core("fileProviderSignal", s2)), QStringLiteral("nil"));
    f.expectSignal("ru.orlenta.skerry.s2", fp::kWorkingSet);
    QVERIFY(!f.signals.wait(std::chrono::milliseconds(0)));

    // A file not yet uploaded comes back in the folder the system kept it in.
    QFile unsent(folder + "/черновик.txt");
    QVERIFY(unsent.open(QIODevice::WriteOnly));
    unsent.write("draft");
    unsent.close();
    const QString kept = described(f.core("fileProviderRegister", out(s2)));
    QVERIFY2(kept.startsWith("text:"), qPrintable(kept));
    QVERIFY(QFile::exists(kept.mid(5) + "/черновик.txt"));
    QCOMPARE(f.registered(),
             (std::vector<fp::Domain>{{"ru.orlenta.skerry.default", "Skerry", true}}));
    QCOMPARE(described(f.core("fileProviderPath", s2)), QStringLiteral("nil"));
    QCOMPARE(described(f.core("fileProviderRegister", out({}))), QStringLiteral("nil"));
    QCOMPARE(f.registered(), std::vector<fp::Domain>{});
    QCOMPARE(f.log.lines(), QStringList{});
  }

  // The framework's failures become log lines and answers: adding answers its error and still
  // lists the root of a domain that is there; removing answers nothing kept.
  void standInFailures() {
    StandInHost f;
    const HostArgs s2{{"instance", "s2"}, {"title", "Орлента"}};
    QCOMPARE(described(f.core("fileProviderRegister", s2 + HostArgs{{"logged_in", true}})),
             QStringLiteral("nil"));
    f.expectSignal("ru.orlenta.skerry.s2", fp::kRootContainer);
    // The registry cannot be rewritten while its part file's name is taken.
    const QString part = QString::fromStdString((f.registry / "domains.json.part").native());
    QVERIFY(QDir().mkdir(part));

    QCOMPARE(described(f.core("fileProviderRegister",
                              {{"instance", "s2"}, {"title", "Новое"}, {"logged_in", true}})),
             QStringLiteral("text:File exists"));
    f.expectSignal("ru.orlenta.skerry.s2", fp::kRootContainer);
    QCOMPARE(described(f.core("fileProviderRegister", s2 + HostArgs{{"logged_in", false}})),
             QStringLiteral("nil"));
    QCOMPARE(f.registered(), (std::vector<fp::Domain>{{"ru.orlenta.skerry.s2", "Орлента", true}}));
    QVERIFY(QDir().rmdir(part));
    QCOMPARE(described(f.core("fileProviderRegister", s2)), QStringLiteral("nil"));
    QCOMPARE(described(f.core("fileProviderRegister", s2)), QStringLiteral("nil"));
    QCOMPARE(f.registered(), std::vector<fp::Domain>{});
    QCOMPARE(f.log.lines(),
             (QStringList{"File Provider: домен не добавлен: File exists",
                          "File Provider: домен не снят: File exists",
                          "File Provider: домен не снят: домен не зарегистрирован"}));
  }

  // An instance the extension would take for "default" gets no domain: the host refuses it with a
  // text and a log line. A dot inside the name is no such instance.
  void refusedInstances_data() {
    QTest::addColumn<QString>("instance");
    QTest::addColumn<bool>("refused");
    QTest::newRow("slash") << "s/2" << true;
    QTest::newRow("path") << "../default" << true;
    QTest::newRow("leading dot") << ".hidden" << true;
    QTest::newRow("empty") << "" << true;
    QTest::newRow("dot inside") << "s.2" << false;
  }
  void refusedInstances() {
    QFETCH(QString, instance);
    QFETCH(bool, refused);
    StandInHost f;
    const QString answer =
        described(f.core("fileProviderRegister",
                         {{"instance", instance}, {"title", "Skerry"}, {"logged_in", true}}));
    const QString refusal =
        "имя экземпляра «" + instance + "» недопустимо для домена File Provider";
    if (refused) {
      QCOMPARE(answer, "text:" + refusal);
      QCOMPARE(f.registered(), std::vector<fp::Domain>{});
      QCOMPARE(f.log.lines(), QStringList{"File Provider: домен не добавлен: " + refusal});
      QVERIFY(!f.signals.wait(std::chrono::milliseconds(0)));
    } else {
      QCOMPARE(answer, QStringLiteral("nil"));
      QCOMPARE(f.registered(),
               (std::vector<fp::Domain>{
                   {"ru.orlenta.skerry." + instance.toStdString(), "Skerry", true}}));
    }
  }

  // The stand-in answers each call once, on the thread that made it, though the registry's work
  // runs on the system's queue.
  void standInAnswersOnTheMainThread() {
    StandInHost f;
    const runner::FileProviderDomain domain{"ru.orlenta.skerry.t", "T"};
    const runner::FileProviderDomain refused{"ru.orlenta.skerry.a/b", "T"};
    QMap<QString, int> answers;
    QStringList offThread;
    const auto answered = [&](const QString& call) {
      ++answers[call];
      if (QThread::currentThread() != qApp->thread()) offThread << call;
    };
    auto& d = f.domains;
    d.registerDomain(domain, true, [&](auto) {
      answered("add");
      // Asked once the domain is there, so that each finds a manager.
      d.signal(domain, [&] { answered("signal"); });
      d.path(domain, [&](auto) { answered("path"); });
      d.enabled(domain, [&](auto) {
        answered("enabled");
        d.registerDomain(domain, false, [&](auto) { answered("remove"); });
      });
    });
    d.registerDomain(refused, true, [&](auto) { answered("refused"); });
    d.signal(refused, [&] { answered("no manager"); });
    WAIT_FOR(answers.size() == 7);
    // A call made now is taken from the queue after all of theirs: by its answer, a second answer
    // of theirs would have come.
    bool last = false;
    d.enabled(domain, [&](auto) { last = true; });
    WAIT_FOR(last);
    for (int count : answers) QCOMPARE(count, 1);
    QCOMPARE(offThread, QStringList{});
  }

  // The application's window: the interface's root view inside, at least 880 × 560, with the
  // host's channels answering on the bridge the interface uses. Its launch makes the shared
  // container, private to the user.
  void mainWindowShowsTheInterface() {
    app::test::TempHome home;
    app::test::FakeCore core(app::Instance("default").socketPath());
    QVERIFY(core.listen());
    app::test::scriptEmptyCore(core);
    auto started = runner::Host::start({});
    QVERIFY2(started.ok(), qPrintable(started.failure().text));
    runner::Host& host = *started.value();
    struct stat container {};
    QCOMPARE(
        ::stat(qPrintable(home.path() + "/Library/Group Containers/M4QZT7XW2P.ru.orlenta.skerry"),
               &container),
        0);
    QVERIFY(S_ISDIR(container.st_mode));
    QCOMPARE(container.st_mode & 07777, 0700u);
    runner::MainWindow& window = host.window();
    window.show();
    WAIT_FOR(app::test::exposed(&window));
    QCOMPARE(window.windowTitle(), QStringLiteral("Skerry"));
    QCOMPARE(window.minimumSize(), QSize(880, 560));
    auto* root = qobject_cast<app::SkerryApp*>(window.centralWidget());
    QVERIFY(root);
    QVERIFY(root->isVisible());
    QCOMPARE(root->servers().active(), QStringLiteral("default"));
    QVERIFY(root->shell() && root->shell()->isVisible());
    WAIT_FOR(root->servers().state()->status().has_value());

    QObject context;
    const auto answer = app::test::awaited<HostAnswer>([&](auto deliver) {
      host.bridge().invoke(app::kWindowChannel, "takeCommand", {}, &context, deliver);
    });
    QCOMPARE(described(answer), QStringLiteral("nil"));
  }

  // A start shows the window with the core's first status, not before it; a core that keeps the
  // status back does not keep the window hidden beyond the limit, which shows it still starting.
  void windowShowsWithTheFirstStatus_data() {
    QTest::addColumn<bool>("answered");
    QTest::newRow("status answered") << true;
    QTest::newRow("status held past the limit") << false;
  }
  void windowShowsWithTheFirstStatus() {
    QFETCH(bool, answered);
    app::test::TempHome home;
    app::test::FakeCore core(app::Instance("default").socketPath());
    QVERIFY(core.listen());
    core.script("ping", {app::test::Answer::ok(QJsonObject{{"pong", true}})});
    // The launcher's version check is answered; the state's first refresh waits for the test.
    core.script("status", {app::test::Answer::ok(QJsonObject{{"version", "0.1.95"}}),
                           app::test::Answer::hold()});
    auto started = runner::Host::start({});
    QVERIFY2(started.ok(), qPrintable(started.failure().text));
    runner::MainWindow& window = started.value()->window();
    const app::AppState* state = window.root().servers().state();
    QVERIFY(state);
    bool statusWhenShown = false;
    struct ShowSpy : QObject {
      std::function<void()> shown;
      bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show) shown();
        return false;
      }
    } spy;
    spy.shown = [&] { statusWhenShown = state->status().has_value(); };
    window.installEventFilter(&spy);
    runner::showWhenStarted(window, answered ? 60 * 1000 : 100);
    WAIT_FOR(core.held() == 1);
    if (answered) {
      QCoreApplication::processEvents();
      QVERIFY(!window.isVisible());
      QVERIFY(core.answerHeld("status", app::test::Answer::ok(QJsonObject{
                                            {"version", "0.1.95"}, {"storages", QJsonArray{}}})));
    }
    WAIT_FOR(window.isVisible());
    QCOMPARE(statusWhenShown, answered);
    QCOMPARE(state->starting(), false);
  }

  // The preview floats over the main window, as a tool window of it: the interface asks whether
  // it is on screen, Space from the window closes it, reopened it lands on screen. It does not
  // keep the application alive: with the preview still open, closing the main window ends the
  // application, and so it does when the preview is then closed by its key.
  void previewFloatsOverTheWindow() {
    app::test::TempHome home;
    app::test::FakeCore core(app::Instance("default").socketPath());
    QVERIFY(core.listen());
    app::test::scriptEmptyCore(core);
    QTemporaryDir dir;
    QFile file(dir.filePath("Заметки.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("notes");
    file.close();
    auto started = runner::Host::start({});
    QVERIFY2(started.ok(), qPrintable(started.failure().text));
    runner::Host& host = *started.value();
    runner::MainWindow& window = host.window();
    window.show();
    WAIT_FOR(app::test::exposed(&window));

    runner::QuickLookPanel* panel = runner::QuickLookPanel::shared();
    QSignalSpy shown(panel, &runner::QuickLookPanel::shown);
    const auto ask = [&](const char* method, const HostArgs& args = {}) {
      QObject context;
      return described(app::test::awaited<HostAnswer>([&](auto deliver) {
        host.bridge().invoke(app::kWindowChannel, method, args, &context, deliver);
      }));
    };
    QCOMPARE(ask("quickLookShown"), QStringLiteral("false"));
    QCOMPARE(ask("quickLook", {{"path", file.fileName()}}), QStringLiteral("true"));
    // It may have come while the answer was awaited.
    WAIT_FOR(!shown.isEmpty());
    QVERIFY(panel->isVisible());
    QCOMPARE(ask("quickLookShown"), QStringLiteral("true"));

    // Space from the main window closes it; the interface learns it is gone; reopened, it lands
    // on screen.
    // As the desktop delivers it: to the focused widget of the active main window, or to the
    // window itself when none of its widgets has the focus.
    QApplication::setActiveWindow(&window);
    WAIT_FOR(QApplication::activeWindow() == &window);
    QWidget* focused = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
    QCOMPARE(focused->window(), &window);
    QTest::keyClick(focused, Qt::Key_Space);
    QVERIFY(!panel->isVisible());
    QCOMPARE(ask("quickLookShown"), QStringLiteral("false"));
    panel->move(-500, 3000);
    QCOMPARE(ask("quickLook", {{"path", file.fileName()}}), QStringLiteral("true"));
    QVERIFY(panel->isVisible());
    QVERIFY(panel->screen()->availableGeometry().contains(panel->frameGeometry()));
    QCOMPARE(panel->windowType(), Qt::Tool);
    QCOMPARE(panel->parentWidget(), &window);
    QCOMPARE(panel->windowHandle()->transientParent(), window.windowHandle());
    QVERIFY(!app::test::saveScreenshotOver(&window, panel, "host-preview-over-window").isEmpty());

    // As the user does: the main window closed first, then the preview by its key.
    QTimer::singleShot(0, &window, [&] {
      QVERIFY(window.close());
      QVERIFY(panel->isVisible());
      // The main window gone, the desktop makes the preview the active window.
      QApplication::setActiveWindow(panel);
      WAIT_FOR(QApplication::activeWindow() == panel);
      QWidget* focused = QApplication::focusWidget() ? QApplication::focusWidget() : panel;
      QCOMPARE(focused->window(), panel);
      QTest::keyClick(focused, Qt::Key_Escape);
    });
    // Only a hang ends it otherwise.
    QTimer hang;
    hang.setSingleShot(true);
    connect(&hang, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
    hang.start(app::test::hangLimitMs());
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(!window.isVisible());
  }
};

QTEST_MAIN(HostTest)
#include "host_test.moc"
