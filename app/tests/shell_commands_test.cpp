// The pending shell command: read from texts, taken from the process arguments at start and from
// the host's window channel whenever the host says it holds one.

#include <QtTest>

#include <optional>

#include "platform_bridge.h"
#include "support/wait.h"
#include "ui/shell_commands.h"

using app::HostAnswer;
using app::ShellCommand;
using app::ShellCommands;

namespace {

// The host's side of "takeCommand": its answers in turn, nothing once they are used up.
struct Host {
  app::HostBridge bridge;
  QList<HostAnswer> answers;
  int asked = 0;

  Host() {
    bridge.setHandler(QString::fromLatin1(app::kWindowChannel), "takeCommand",
                      [this](const app::HostArgs&, const app::HostBridge::Reply& reply) {
                        ++asked;
                        reply(answers.isEmpty() ? HostAnswer::of(QVariant()) : answers.takeFirst());
                      });
  }
  // What the host does after it stored a command, or when it hands one over with the call.
  HostAnswer command(const app::HostArgs& args = {}, const char* method = "command") {
    QObject context;
    return app::test::awaited<HostAnswer>([&](auto deliver) {
      bridge.invoke(QString::fromLatin1(app::kWindowChannel), method, args, &context, deliver);
    });
  }
};

QString textOf(const std::optional<ShellCommand>& command) {
  return command ? command->text() : QStringLiteral("none");
}

}  // namespace

class ShellCommandsTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void parse_data() {
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("command");
    QTest::newRow("share") << QStringList{"--share", "/a"} << "ShellVerb.share /a";
    QTest::newRow("link") << QStringList{"--link", "/a"} << "ShellVerb.link /a";
    QTest::newRow("colleague") << QStringList{"--colleague-link", "/a"} << "ShellVerb.colleague /a";
    QTest::newRow("info") << QStringList{"--info", "/a"} << "ShellVerb.info /a";
    QTest::newRow("verb last") << QStringList{"x", "--info"} << "none";
    QTest::newRow("empty path") << QStringList{"--info", ""} << "none";
    QTest::newRow("past an empty path")
        << QStringList{"--info", "", "--link", "/b"} << "ShellVerb.link /b";
    QTest::newRow("the earlier pair")
        << QStringList{"x", "--link", "/a", "--share", "/b"} << "ShellVerb.link /a";
    QTest::newRow("another option") << QStringList{"--open", "/a"} << "none";
    QTest::newRow("nothing") << QStringList{} << "none";
  }
  void parse() {
    QFETCH(QStringList, texts);
    QFETCH(QString, command);
    QCOMPARE(textOf(ShellCommand::parse(texts)), command);
  }

  // The arguments' command first; the host is asked at once and again on every "command", and
  // what it hands over replaces the pending command; a host with nothing or a failing one leaves
  // the pending command as it is.
  void listenTakesTheArgumentsThenTheHost() {
    Host host;
    ShellCommands commands;
    int changes = 0;
    connect(&commands, &ShellCommands::pendingChanged, [&] { ++changes; });
    commands.listen(host.bridge, {"--info", "/home/a/one.txt"});
    QCOMPARE(textOf(commands.pending()), QStringLiteral("ShellVerb.info /home/a/one.txt"));
    WAIT_FOR(host.asked == 1);
    QCOMPARE(changes, 1);

    host.answers = {HostAnswer::of(QVariantList{"--share", "/home/a/two.txt"})};
    host.command();
    WAIT_FOR(changes == 2);
    QCOMPARE(textOf(commands.pending()), QStringLiteral("ShellVerb.share /home/a/two.txt"));

    // The last one a command again, so that the wait has an end that shows the others changed
    // nothing.
    host.answers = {HostAnswer::error("broken", "the host failed"),
                    HostAnswer{},
                    HostAnswer::of("--link"),
                    HostAnswer::of(QVariantList{"--link"}),
                    HostAnswer::of(QVariant()),
                    HostAnswer::of(QVariantList{"--info", "/c"})};
    for (int i = 0; i < 6; ++i) host.command();
    WAIT_FOR(changes == 3);
    QCOMPARE(host.asked, 8);
    QCOMPARE(textOf(commands.pending()), QStringLiteral("ShellVerb.info /c"));
  }

  // A "command" call with a list is that command, without asking the host; a later one replaces
  // it. "trayQuit" is answered and changes nothing.
  void commandCallWithAList() {
    Host host;
    ShellCommands commands;
    commands.listen(host.bridge, {});
    WAIT_FOR(host.asked == 1);
    QVERIFY(!commands.pending());

    QCOMPARE(host.command({{"args", QVariantList{"--link", "/home/a/one.txt"}}}).kind,
             HostAnswer::Kind::Value);
    QCOMPARE(textOf(commands.pending()), QStringLiteral("ShellVerb.link /home/a/one.txt"));
    host.command({{"args", QVariantList{"--colleague-link", "/home/a/two.txt", "--info", "/x"}}});
    QCOMPARE(textOf(commands.pending()), QStringLiteral("ShellVerb.colleague /home/a/two.txt"));
    // Not a command: the pending one stays.
    host.command({{"args", QVariantList{"--info"}}});
    QCOMPARE(textOf(commands.pending()), QStringLiteral("ShellVerb.colleague /home/a/two.txt"));

    QCOMPARE(host.command({}, "trayQuit").kind, HostAnswer::Kind::Value);
    QCOMPARE(textOf(commands.pending()), QStringLiteral("ShellVerb.colleague /home/a/two.txt"));
    QCOMPARE(host.asked, 1);
  }
};

QTEST_MAIN(ShellCommandsTest)
#include "shell_commands_test.moc"
