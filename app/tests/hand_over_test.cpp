// A later start hands its arguments to the running application over the per-user socket: the
// socket's folder, the peer check, stale and live sockets, what a handed-over verb or link does,
// the desktop entry of the scheme, and the application itself as two processes.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include <cstring>
#include <future>

#include "base/socket_address.h"
#include "desktop_entry.h"
#include "hand_over.h"
#include "host_channels.h"
#include "instance.h"
#include "other_user.h"
#include "platform/app_links.h"
#include "platform_bridge.h"
#include "support/fake_core.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace {

using sk::service::test::as_other_user;

// A runtime folder of the test's own and the hand-over folder in it; at least `depth` characters
// deep when one is given.
struct Runtime {
  QTemporaryDir dir;
  QString folder;

  explicit Runtime(qsizetype depth = 0) {
    QString base = dir.path();
    while (base.size() < depth) base += QStringLiteral("/deeper-than-a-socket-address");
    QDir().mkpath(base);
    QFile::setPermissions(base, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    folder = runner::handOverFolder(base).value();
  }
  QString socket() const { return folder + QStringLiteral("/hand-over.sock"); }
};

// Runs the steps on a thread of their own while this thread's event loop serves the socket.
template <class Steps>
auto meanwhile(Steps steps) {
  auto running = std::async(std::launch::async, std::move(steps));
  if (!app::test::waitFor("the steps to end", [&] {
        return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      }))
    qFatal("the steps did not end");
  return running.get();
}

// A later start: true when it handed its arguments to the one running and ended.
bool laterStart(const QString& folder, const QStringList& arguments) {
  return meanwhile([=] {
    const auto claimed = runner::HandOver::claim(folder, arguments);
    return claimed && !claimed.value();
  });
}

// The running side as main wires it, with a recording interface on the window channel.
struct Running {
  app::HostBridge bridge;
  runner::ShellServices services{bridge};
  app::AppLinks links;
  QWidget window;
  std::unique_ptr<runner::HandOver> handOver;
  int commandCalls = 0;
  QList<QUrl> arrived;

  explicit Running(const QString& folder) {
    bridge.setHandler(QString::fromLatin1(app::kWindowChannel), "command",
                      [this](const app::HostArgs&, const app::HostBridge::Reply& reply) {
                        ++commandCalls;
                        reply(app::HostAnswer::of(QVariant()));
                      });
    QObject::connect(&links, &app::AppLinks::arrived,
                     [this](const QUrl& link) { arrived << link; });
    auto claimed = runner::HandOver::claim(folder, {});
    if (!claimed || !claimed.value()) qFatal("the first start does not listen");
    handOver = std::move(claimed.value());
    QObject::connect(
        handOver.get(), &runner::HandOver::received,
        [this](const QStringList& handed) { runner::receive(handed, services, links, window); });
  }
};

QString existingFile(const QTemporaryDir& dir, const QString& name) {
  QFile file(dir.filePath(name));
  if (!file.open(QIODevice::WriteOnly)) qFatal("no file");
  file.write("report");
  return file.fileName();
}

// The argument vector of an Exec value, as a desktop reads it: the string value's escapes first,
// then the words, with double quotes that keep blanks and a backslash before '"', '`', '$' and
// '\\' inside them; "%%" is a plain "%".
QStringList execArguments(const QString& value) {
  QString unescaped;
  for (qsizetype i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') ++i;
    unescaped += value[i];
  }
  QStringList words;
  QString word;
  bool quoted = false;
  bool any = false;
  for (qsizetype i = 0; i < unescaped.size(); ++i) {
    const QChar c = unescaped[i];
    if (quoted && c == '\\' && i + 1 < unescaped.size()) {
      word += unescaped[++i];
    } else if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any || !word.isEmpty()) words << word;
      word.clear();
      any = false;
    } else {
      word += c;
    }
  }
  if (any || !word.isEmpty()) words << word;
  for (QString& w : words)
    if (w != "%f") w.replace("%%", "%");
  return words;
}

// The Exec line of each "[Desktop Action …]" group of an entry, by the action's id.
QMap<QString, QStringList> desktopActions(const QString& entry) {
  QMap<QString, QStringList> actions;
  QString group;
  for (const QString& line : entry.split('\n')) {
    if (line.startsWith("[Desktop Action ") && line.endsWith(']'))
      group = line.mid(16, line.size() - 17);
    else if (line.startsWith('['))
      group.clear();
    else if (!group.isEmpty() && line.startsWith("Exec="))
      actions[group] = execArguments(line.mid(5));
  }
  return actions;
}

enum class Peer { NotConnected, Unanswered, Answered };

// Connects to the address, sends one message and waits for the other side. System calls only: it
// also runs in the child of a threaded process.
Peer sendOne(const sk::SocketAddress& address, const char* message) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, address.get(), address.size()) != 0) return Peer::NotConnected;
  ::send(fd, message, std::strlen(message), MSG_NOSIGNAL);
  char byte = 0;
  const bool answered = ::recv(fd, &byte, 1, 0) > 0;
  ::close(fd);
  return answered ? Peer::Answered : Peer::Unanswered;
}

// A start of the application itself, its standard output read line by line.
struct Start {
  QProcess process;
  QStringList lines;
  explicit Start(const QProcessEnvironment& environment, const QStringList& arguments) {
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
      while (process.canReadLine()) lines << QString::fromUtf8(process.readLine()).trimmed();
    });
    process.start(SK_SKERRY_BIN, arguments);
  }
  ~Start() {
    process.kill();
    process.waitForFinished(app::test::hangLimitMs());
  }
  bool says(const QString& line) {
    return app::test::waitFor(line, [&] { return lines.contains(line); });
  }
  int ended() {
    if (!app::test::waitFor("the end", [&] { return process.state() == QProcess::NotRunning; }))
      return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  }
  // What every user of the system reads as its command line.
  QByteArray commandLine() const {
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(process.processId()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
};

// Where the application runs: a home with a core answering, a runtime folder of its own, the
// offscreen platform.
struct Application {
  app::test::TempHome home;
  app::test::FakeCore core{app::Instance("default").socketPath()};
  Runtime runtime;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

  Application() {
    app::test::scriptEmptyCore(core);
    environment.insert("HOME", home.path());
    environment.insert("XDG_RUNTIME_DIR", runtime.dir.path());
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.remove("XDG_DATA_HOME");
  }
};

}  // namespace

class HandOverTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // The folder is made 0700; one that is not this user's own folder of mode 0700 is refused and
  // left as it was, a link never followed.
  void folderIsTheUsersOwn() {
    QTemporaryDir dir;
    const QString folder = dir.filePath("skerry");
    QCOMPARE(runner::handOverFolder(dir.path()).value(), folder);
    struct stat status {};
    QVERIFY(::lstat(QFile::encodeName(folder).constData(), &status) == 0);
    QCOMPARE(status.st_mode & 07777, 0700u);
    QVERIFY(runner::handOverFolder(dir.path()).ok());

    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
    QVERIFY(!runner::handOverFolder(dir.path()).ok());
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0700) == 0);

    QTemporaryDir linked;
    QVERIFY(QDir().mkdir(linked.filePath("target")));
    QVERIFY(::chmod(QFile::encodeName(linked.filePath("target")).constData(), 0700) == 0);
    QVERIFY(QFile::link(linked.filePath("target"), linked.filePath("skerry")));
    QVERIFY(!runner::handOverFolder(linked.path()).ok());

    QTemporaryDir file;
    existingFile(file, "skerry");
    QVERIFY(!runner::handOverFolder(file.path()).ok());

    QVERIFY(!runner::handOverFolder(QString()).ok());
    QVERIFY(!runner::handOverFolder(QStringLiteral("relative/run")).ok());

    if (::geteuid() == 0) {
      QTemporaryDir theirs;
      QVERIFY(QDir().mkdir(theirs.filePath("skerry")));
      const QByteArray name = QFile::encodeName(theirs.filePath("skerry"));
      QVERIFY(::chmod(name.constData(), 0700) == 0);
      QVERIFY(::chown(name.constData(), sk::service::test::kOtherUser,
                      sk::service::test::kOtherUser) == 0);
      QVERIFY(!runner::handOverFolder(theirs.path()).ok());
    }
  }

  // A later start with a verb and a file: the running one keeps it as the pending command, comes
  // to the front and tells the interface once; the start ends, having handed it over. A newer
  // command replaces one not yet taken.
  void laterStartHandsOverTheCommand_data() {
    QTest::addColumn<qsizetype>("depth");
    QTest::newRow("runtime folder") << qsizetype(0);
    // The socket's path longer than a socket address holds.
    QTest::newRow("deep runtime folder") << qsizetype(150);
  }
  void laterStartHandsOverTheCommand() {
    QFETCH(qsizetype, depth);
    Runtime runtime(depth);
    QTemporaryDir files;
    const QString report = existingFile(files, "Отчёт.docx");
    Running running(runtime.folder);
    struct stat status {};
    QVERIFY(::lstat(QFile::encodeName(runtime.socket()).constData(), &status) == 0);
    QVERIFY(S_ISSOCK(status.st_mode));
    QVERIFY(!running.window.isVisible());

    QVERIFY(laterStart(runtime.folder, {"--share", report}));
    QCOMPARE(running.services.take(), std::optional<QStringList>({"--share", report}));
    QCOMPARE(running.services.take(), std::nullopt);
    QVERIFY(running.window.isVisible());
    WAIT_FOR(running.commandCalls == 1);
    QVERIFY(running.arrived.isEmpty());

    // Two before the interface takes one: the second replaces the first.
    const QString notes = existingFile(files, "notes.txt");
    QVERIFY(laterStart(runtime.folder, {"--info", report}));
    QVERIFY(laterStart(runtime.folder, {"--link", notes}));
    QCOMPARE(running.services.take(), std::optional<QStringList>({"--link", notes}));
    QCOMPARE(running.services.take(), std::nullopt);
  }

  // Only an existing file's absolute path counts, the first such one; otherwise nothing happens:
  // no command, no call to the interface, the window stays where it is.
  void onlyAnExistingFileCounts_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("stored");  // the file name, or empty for nothing
    QTest::newRow("relative path") << QStringList{"--info", "a.txt"} << "";
    QTest::newRow("folder") << QStringList{"--info", "@"} << "";
    QTest::newRow("missing") << QStringList{"--info", "@missing.txt"} << "";
    QTest::newRow("no path") << QStringList{"--link"} << "";
    QTest::newRow("no verb") << QStringList{"@a.txt"} << "";
    QTest::newRow("first of three")
        << QStringList{"--link", "@a.txt", "@b.txt", "@c.txt"} << "a.txt";
    QTest::newRow("the first that is a file")
        << QStringList{"--colleague-link", "@missing.txt", "@", "@b.txt"} << "b.txt";
    QTest::newRow("not past the next option") << QStringList{"--info", "--x", "@a.txt"} << "";
    QTest::newRow("the first verb")
        << QStringList{"x", "--info", "@a.txt", "--share", "@b.txt"} << "a.txt";
  }
  void onlyAnExistingFileCounts() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, stored);
    QTemporaryDir files;
    existingFile(files, "a.txt");
    existingFile(files, "b.txt");
    existingFile(files, "c.txt");
    // "@" stands for the folder of the files.
    for (QString& argument : arguments)
      if (argument.startsWith('@')) argument = files.filePath(argument.mid(1));
    // A relative path that does name a file from here.
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(files.path()));

    app::HostBridge bridge;
    runner::ShellServices services(bridge);
    app::AppLinks links;
    QWidget window;
    runner::receive(arguments, services, links, window);
    QVERIFY(QDir::setCurrent(before));
    const auto taken = services.take();
    if (stored.isEmpty()) {
      QCOMPARE(taken, std::nullopt);
      QVERIFY(!window.isVisible());
    } else {
      QVERIFY(taken);
      QCOMPARE(taken->at(1), files.filePath(stored));
      QVERIFY(window.isVisible());
    }
  }

  // A link of the application's scheme goes to the links, the window in front; other links and
  // texts do not.
  void linksOfTheSchemeArrive() {
    Runtime runtime;
    Running running(runtime.folder);
    QVERIFY(laterStart(
        runtime.folder,
        {"https://pair/?server=x", "skerry://pair?server=https://a.example&login=anna", "pair"}));
    QCOMPARE(running.arrived,
             QList<QUrl>{QUrl("skerry://pair?server=https://a.example&login=anna")});
    QVERIFY(running.window.isVisible());
    QCOMPARE(running.services.take(), std::nullopt);
  }

  // A start of its own, with nothing to hand over, brings the running window back, also from
  // minimised; nothing else happens.
  void plainLaterStartRaisesTheWindow() {
    Runtime runtime;
    Running running(runtime.folder);
    QVERIFY(!running.window.isVisible());
    QVERIFY(laterStart(runtime.folder, {}));
    QVERIFY(running.window.isVisible());
    running.window.showMinimized();
    QVERIFY(running.window.isMinimized());
    QVERIFY(laterStart(runtime.folder, {}));
    QVERIFY(!running.window.isMinimized());
    QVERIFY(running.window.isVisible());
    QCOMPARE(running.services.take(), std::nullopt);
    QVERIFY(running.arrived.isEmpty());
    QCOMPARE(running.commandCalls, 0);
  }

  // The links of the scheme leave the process's arguments, their bytes overwritten where the
  // command line is read; a link that does not parse goes as well, and the rest keeps its order.
  void schemeArgumentsLeaveTheCommandLine() {
    const QList<QByteArray> given = {"/opt/Skerry/Skerry",
                                     "skerry://pair?server=https://a.example&code=K7Q2-93XZ",
                                     "--report-commands",
                                     "SKERRY://pair?code=UPPER1",
                                     "--info",
                                     "/home/anna/skerry.txt",
                                     " skerry:pair?code=with space"};
    // Laid out as the system lays out a process's arguments: one after the other.
    QByteArray area;
    for (const QByteArray& argument : given) area += argument + '\0';
    std::vector<char*> argv;
    for (qsizetype at = 0; at < area.size(); at = area.indexOf('\0', at) + 1)
      argv.push_back(area.data() + at);
    argv.push_back(nullptr);
    const qsizetype size = area.size();
    int argc = int(given.size());

    const QStringList taken = runner::takeSchemeArguments(argc, argv.data());
    QCOMPARE(taken, (QStringList{"skerry://pair?server=https://a.example&code=K7Q2-93XZ",
                                 "SKERRY://pair?code=UPPER1", " skerry:pair?code=with space"}));
    QCOMPARE(argc, 4);
    QStringList kept;
    for (int i = 0; i < argc; ++i) kept << QString::fromLocal8Bit(argv[std::size_t(i)]);
    QCOMPARE(kept, (QStringList{"/opt/Skerry/Skerry", "--report-commands", "--info",
                                "/home/anna/skerry.txt"}));
    QCOMPARE(argv[std::size_t(argc)], nullptr);
    QCOMPARE(area.size(), size);
    for (const char* secret : {"code", "K7Q2", "UPPER1", "pair"})
      QVERIFY2(!area.contains(secret), secret);

    int none = 1;
    char* alone[] = {area.data(), nullptr};
    QCOMPARE(runner::takeSchemeArguments(none, alone), QStringList{});
    QCOMPARE(none, 1);
  }

  // The window started by a pairing link, as the desktop starts it, keeps the link's code out of
  // its command line for its whole life, and still takes the link; so does a later start that
  // hands over one.
  void pairingCodeLeavesTheCommandLine() {
    Application application;
    QVERIFY(application.core.listen());
    const QString link = "skerry://pair?server=https://a.example&login=anna&code=K7Q2-93XZ";
    Start running(application.environment, {"--report-commands", link});
    QVERIFY(running.says("pair link " + link));
    const QByteArray line = running.commandLine();
    QVERIFY2(line.contains("--report-commands"), line.constData());
    QVERIFY2(!line.contains("K7Q2-93XZ") && !line.contains("skerry:"),
             QByteArray(line).replace('\0', ' ').constData());

    const QString later = "skerry://pair?server=https://b.example&login=boris&code=Q8W4-11AB";
    Start pair(application.environment, {later});
    QCOMPARE(pair.ended(), 0);
    QVERIFY(running.says("pair link " + later));
    QVERIFY(!running.commandLine().contains("Q8W4"));
  }

  // Only this user's processes are heard: another user's connection is closed unanswered, even
  // when the folder and the socket would let it in.
  void anotherUsersPeerIsRefused() {
    if (::geteuid() != 0) QSKIP("needs root to connect as another user");
    Runtime runtime;
    QTemporaryDir files;
    const QString report = existingFile(files, "a.txt");
    Running running(runtime.folder);
    QVERIFY(::chmod(QFile::encodeName(runtime.dir.path()).constData(), 0711) == 0);
    QVERIFY(::chmod(QFile::encodeName(runtime.folder).constData(), 0711) == 0);
    QVERIFY(::chmod(QFile::encodeName(runtime.socket()).constData(), 0666) == 0);
    const sk::SocketAddress address(QFile::encodeName(runtime.socket()).toStdString());
    const QByteArray message =
        QJsonDocument(QJsonArray{"--share", report}).toJson(QJsonDocument::Compact) + '\n';

    QVERIFY(meanwhile([&] {
      return as_other_user(
          {}, [&] { return sendOne(address, message.constData()) == Peer::Unanswered; });
    }));
    QCOMPARE(running.services.take(), std::nullopt);
    QCOMPARE(running.commandCalls, 0);

    // The user's own start is still heard.
    QVERIFY(laterStart(runtime.folder, {"--share", report}));
    QCOMPARE(running.services.take(), std::optional<QStringList>({"--share", report}));
  }

  // A socket left by an application that is gone is replaced; a live one is never taken over,
  // and the one that listens removes its socket when it stops.
  void staleSocketReplacedLiveOneKept() {
    Runtime runtime;
    {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      const sk::SocketAddress address(QFile::encodeName(runtime.socket()).toStdString());
      QVERIFY(::bind(fd, address.get(), address.size()) == 0);
      QVERIFY(::listen(fd, 1) == 0);
      ::close(fd);
    }
    QVERIFY(QFileInfo::exists(runtime.socket()));

    {
      Running running(runtime.folder);
      struct stat before {};
      QVERIFY(::lstat(QFile::encodeName(runtime.socket()).constData(), &before) == 0);
      QTemporaryDir files;
      const QString report = existingFile(files, "a.txt");
      for (int start = 0; start < 2; ++start) {
        QVERIFY(laterStart(runtime.folder, {"--info", report}));
        QVERIFY(running.services.take());
      }
      struct stat after {};
      QVERIFY(::lstat(QFile::encodeName(runtime.socket()).constData(), &after) == 0);
      QCOMPARE(after.st_ino, before.st_ino);
    }
    QVERIFY(!QFileInfo::exists(runtime.socket()));
  }

  // A message that is not a list of texts is refused unanswered and changes nothing.
  void malformedMessageIsRefused() {
    Runtime runtime;
    Running running(runtime.folder);
    const sk::SocketAddress address(QFile::encodeName(runtime.socket()).toStdString());
    for (const char* message : {"{\"a\":1}\n", "[1,2]\n", "not json\n"})
      QVERIFY2(meanwhile([&] { return sendOne(address, message); }) == Peer::Unanswered, message);
    QCOMPARE(running.services.take(), std::nullopt);
  }

  // The entry runs the executable with the link, quoted as desktop entries quote; a path it could
  // not hold is refused.
  void desktopEntryContent() {
    QCOMPARE(QString::fromUtf8(runner::desktopEntry("/opt/Skerry/bin/Skerry").value()),
             QStringLiteral("[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=Skerry\n"
                            "Exec=\"/opt/Skerry/bin/Skerry\" %u\n"
                            "Terminal=false\n"
                            "NoDisplay=true\n"
                            "MimeType=x-scheme-handler/skerry;\n"
                            "Actions=share;link;colleague-link;info;\n"
                            "\n"
                            "[Desktop Action share]\n"
                            "Name=Share\n"
                            "Name[ru]=Поделиться\n"
                            "Exec=\"/opt/Skerry/bin/Skerry\" --share %f\n"
                            "\n"
                            "[Desktop Action link]\n"
                            "Name=Copy public link\n"
                            "Name[ru]=Скопировать публичную ссылку\n"
                            "Exec=\"/opt/Skerry/bin/Skerry\" --link %f\n"
                            "\n"
                            "[Desktop Action colleague-link]\n"
                            "Name=Copy link for colleagues\n"
                            "Name[ru]=Скопировать ссылку для коллег\n"
                            "Exec=\"/opt/Skerry/bin/Skerry\" --colleague-link %f\n"
                            "\n"
                            "[Desktop Action info]\n"
                            "Name=Info\n"
                            "Name[ru]=Свойства\n"
                            "Exec=\"/opt/Skerry/bin/Skerry\" --info %f\n"));
    // KDE's menu: the same actions on every file, in a submenu of their own.
    const QString menu = QString::fromUtf8(runner::serviceMenu("/opt/Skerry/bin/Skerry").value());
    QVERIFY(
        menu.startsWith(QStringLiteral("[Desktop Entry]\n"
                                       "Type=Service\n"
                                       "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
                                       "MimeType=all/allfiles;application/octet-stream;\n"
                                       "X-KDE-Submenu=Skerry\n"
                                       "Actions=share;link;colleague-link;info;\n")));
    QVERIFY(menu.endsWith(QStringLiteral("Exec=\"/opt/Skerry/bin/Skerry\" --info %f\n")));
    QVERIFY(!runner::serviceMenu("/opt/Skerry\nExec=/bin/sh").ok());
    const QString exec =
        QString::fromUtf8(runner::desktopEntry("/home/a b/100% \"x\"/$y\\z/Skerry").value())
            .section('\n', 3, 3);
    QCOMPARE(exec, QStringLiteral(R"(Exec="/home/a b/100%% \\"x\\"/\\$y\\\\z/Skerry" %u)"));
    QVERIFY(!runner::desktopEntry("/opt/Skerry\nExec=/bin/sh").ok());
    QVERIFY(!runner::desktopEntry("Skerry").ok());
  }

  // Written into a folder made for it, and again only when it changes; a link planted at its name
  // is replaced by the entry, and the file the link pointed at keeps its bytes.
  void desktopEntryNeverWritesThroughALink() {
    QTemporaryDir home;
    const QString folder = home.filePath(".local/share/applications");
    QVERIFY(runner::writeDesktopEntry(folder, "/opt/Skerry").ok());
    const QString entry = folder + "/skerry.desktop";
    QVERIFY(QFileInfo(entry).isFile());
    const auto inode = [&] {
      struct stat status {};
      return ::lstat(QFile::encodeName(entry).constData(), &status) == 0 ? status.st_ino : 0;
    };
    const ino_t first = inode();
    QVERIFY(runner::writeDesktopEntry(folder, "/opt/Skerry").ok());
    QCOMPARE(inode(), first);
    QVERIFY(runner::writeDesktopEntry(folder, "/opt/Skerry2").ok());
    QVERIFY(inode() != first);

    const QString elsewhere = existingFile(home, "elsewhere");
    QVERIFY(QFile::remove(entry));
    QVERIFY(QFile::link(elsewhere, entry));
    QVERIFY(runner::writeDesktopEntry(folder, "/opt/Skerry").ok());
    QVERIFY(!QFileInfo(entry).isSymLink());
    QFile written(entry);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), runner::desktopEntry("/opt/Skerry").value());
    QFile untouched(elsewhere);
    QVERIFY(untouched.open(QIODevice::ReadOnly));
    QCOMPARE(untouched.readAll(), QByteArray("report"));

    // A link to a file that holds the very entry is no entry either.
    QVERIFY(QFile::copy(entry, home.filePath("copy")));
    QVERIFY(QFile::remove(entry));
    QVERIFY(QFile::link(home.filePath("copy"), entry));
    QVERIFY(runner::writeDesktopEntry(folder, "/opt/Skerry").ok());
    QVERIFY(!QFileInfo(entry).isSymLink());
  }

  // The application itself: the first start takes the command of its own arguments; a second
  // start hands its command and then a pair link to the first and ends; the first writes the
  // scheme's entry; once the first is killed, its socket is left, and the next start listens in
  // its place, with the command and the link of its own arguments.
  void applicationTakesLaterStarts() {
    Application application;
    QVERIFY(application.core.listen());
    const app::test::TempHome& home = application.home;
    const Runtime& runtime = application.runtime;
    const QProcessEnvironment& environment = application.environment;
    QTemporaryDir files;
    const QString first = existingFile(files, "first.txt");
    const QString second = existingFile(files, "second.txt");

    auto running =
        std::make_unique<Start>(environment, QStringList{"--report-commands", "--info", first});
    QVERIFY(running->says("command ShellVerb.info " + first));

    Start share(environment, {"--share", second});
    QCOMPARE(share.ended(), 0);
    QVERIFY(running->says("command ShellVerb.share " + second));

    const QString link = "skerry://pair?server=https://a.example&login=anna";
    Start pair(environment, {link});
    QCOMPARE(pair.ended(), 0);
    QVERIFY(running->says("pair link " + link));

    QFile entry(home.path() + "/.local/share/applications/skerry.desktop");
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QByteArray entryBytes = entry.readAll();
    QCOMPARE(entryBytes,
             runner::desktopEntry(QFileInfo(SK_SKERRY_BIN).canonicalFilePath()).value());
    const QString menuPath = home.path() + "/.local/share/kio/servicemenus/skerry.desktop";
    QFile menu(menuPath);
    QVERIFY(menu.open(QIODevice::ReadOnly));
    const QByteArray menuBytes = menu.readAll();
    QCOMPARE(menuBytes, runner::serviceMenu(QFileInfo(SK_SKERRY_BIN).canonicalFilePath()).value());
    QCOMPARE(QFileInfo(menuPath).permissions() & (QFile::ExeOwner | QFile::ExeOther),
             QFile::ExeOwner);

    // Each action of both files, run as a file manager runs it: the running window takes it. The
    // file's name has what quoting must carry through.
    const QString odd = existingFile(files, "a \"b\" $c 100%.txt");
    for (const QByteArray& written : {entryBytes, menuBytes}) {
      const QMap<QString, QStringList> actions = desktopActions(QString::fromUtf8(written));
      QCOMPARE(actions.keys(), (QStringList{"colleague-link", "info", "link", "share"}));
      for (auto action = actions.begin(); action != actions.end(); ++action) {
        QStringList argv = action.value();
        QVERIFY2(argv.size() == 3 && argv[2] == "%f", qPrintable(argv.join(' ')));
        QCOMPARE(argv[0], QFileInfo(SK_SKERRY_BIN).canonicalFilePath());
        argv[2] = odd;
        Start started(environment, argv.mid(1));
        QCOMPARE(started.ended(), 0);
        const QString verb = action.key() == "colleague-link" ? "colleague" : action.key();
        QVERIFY2(running->says("command ShellVerb." + verb + " " + odd), qPrintable(action.key()));
      }
    }

    running.reset();
    QVERIFY(QFileInfo::exists(runtime.socket()));
    const QString own = "skerry://pair?server=https://b.example&login=boris";
    Start next(environment, {"--report-commands", "--link", first, own});
    QVERIFY(next.says("command ShellVerb.link " + first));
    QVERIFY(next.says("pair link " + own));
  }
};

QTEST_MAIN(HandOverTest)
#include "hand_over_test.moc"
