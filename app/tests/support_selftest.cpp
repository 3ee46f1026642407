// The test helpers themselves: a wait that runs out, and a screenshot with a clipped or overlapping
// text, fail the test they are in. The cases named "…Fails" are meant to fail; ctest passes the
// program only when each of them did and the others passed.

#include <QVBoxLayout>
#include <QtTest>

#include "support/screenshot.h"
#include "support/state_fixture.h"
#include "support/wait.h"
#include "ui/macos/widgets.h"

using app::test::Answer;
using app::test::StateFixture;

class SupportSelfTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void init() { app::test::hangLimitMs() = 300; }

  void startThatDoesNotEndFails() {
    StateFixture f;
    f.core.script("ping", {Answer::hold()});
    f.start();
  }
  void settleThatDoesNotEndFails() {
    StateFixture f;
    f.core.script("ping", {Answer::hold()});
    f.settle();
  }
  void refreshThatDoesNotEndFails() {
    StateFixture f;
    f.core.script("status", {Answer::hold()});
    f.refresh();
  }

  void waitForThatRunsOutFails() { WAIT_FOR(false); }
  void waitCompareThatRunsOutFails() { WAIT_COMPARE(1, 2); }
  // The message says what the test saw; ctest looks for it in the failure.
  void waitForWithMessageThatRunsOutFails() {
    WAIT_FOR2(false, QStringLiteral("the core said no"));
  }

  // Two labels placed over each other.
  void screenshotWithOverlappingTextsFails() {
    QWidget window;
    window.resize(300, 100);
    auto* first = new app::MacLabel(QStringLiteral("Signed in"), app::MacTextStyle::Body, &window);
    auto* second =
        new app::MacLabel(QStringLiteral("Not signed in"), app::MacTextStyle::Body, &window);
    first->setGeometry(10, 10, 200, 20);
    second->setGeometry(40, 12, 200, 20);
    QFile::remove(app::test::saveScreenshot(&window, QStringLiteral("selftest-overlap")));
  }
  // A label that runs out of the box that holds it.
  void screenshotWithClippedTextFails() {
    QWidget window;
    window.resize(300, 100);
    auto* box = new QWidget(&window);
    box->setGeometry(10, 10, 80, 30);
    auto* label =
        new app::MacLabel(QStringLiteral("Synchronised 10:05"), app::MacTextStyle::Body, box);
    label->setGeometry(20, 5, 150, 20);
    QFile::remove(app::test::saveScreenshot(&window, QStringLiteral("selftest-clipped")));
  }
  // The same texts, one under the other inside their box: a clean picture, written by this run.
  void screenshotOfALaidOutView() {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new app::MacLabel(QStringLiteral("Signed in")));
    layout->addWidget(new app::MacLabel(QStringLiteral("Synchronised 10:05")));
    const QString path = app::test::saveScreenshot(&window, QStringLiteral("selftest-clean"));
    QVERIFY(!path.isEmpty());
    QVERIFY(QFileInfo(path).lastModified() >= started_);
    QFile::remove(path);
  }

 private:
  QDateTime started_ = QDateTime::currentDateTime().addSecs(-1);
};

QTEST_MAIN(SupportSelfTest)
#include "support_selftest.moc"
