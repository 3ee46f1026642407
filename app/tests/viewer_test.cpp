// The viewer of fetched files: images on the image page, decoded no larger than the view and
// within the reader's limit; other files handed to the desktop through the host, its refusal
// said; copies written as new files.

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

#include <sys/stat.h>

#include "files/viewer.h"
#include "support/file_info_view.h"
#include "support/screenshot.h"
#include "support/state_fixture.h"
#include "support/wait.h"

using namespace app;
using app::test::click;

namespace {

// A picture with something to see: a gradient and a disc.
QImage picture(QSize size) {
  QImage image(size, QImage::Format_RGB32);
  QPainter painter(&image);
  QLinearGradient gradient(0, 0, size.width(), size.height());
  gradient.setColorAt(0, QColor(0x2E86DE));
  gradient.setColorAt(1, QColor(0x10AC84));
  painter.fillRect(image.rect(), gradient);
  painter.setBrush(QColor(0xFECA57));
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(QRectF(image.rect())
                          .adjusted(size.width() / 3.0, size.height() / 4.0, -size.width() / 3.0,
                                    -size.height() / 4.0));
  return image;
}

// A window with a page navigator, for the pages the viewer pushes.
struct Host {
  Host() : l(makeLEn()) {
    root = new QWidget;
    navigator = new AdaptiveNavigator(root);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(navigator);
    window.resize(480, 520);
    window.show();
  }
  LFn lang() {
    return [this]() -> const L& { return *l; };
  }
  std::optional<QString> said() const {
    const auto alerts = MacAlert::openAlerts(&window);
    if (alerts.isEmpty()) return std::nullopt;
    return alerts.last()->message();
  }

  test::StateFixture f;
  std::unique_ptr<L> l;
  test::RecordingTarget target;
  QWidget window;
  QWidget* root;
  AdaptiveNavigator* navigator;
  QTemporaryDir dir;
};

}  // namespace

class ViewerTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { setMacAnimations(false); }
  void cleanup() {
    setMacAppearance(std::nullopt);
    setMacAnimations(true);
  }

  // A file without an image name goes to the host; its answer decides what is said.
  void documentOpenedByTheHost_data() {
    QTest::addColumn<bool>("ru");
    QTest::addColumn<int>("answer");  // 0: true, 1: false, 2: an error, 3: no such method
    QTest::addColumn<QString>("said");
    QTest::newRow("opened") << false << 0 << "";
    QTest::newRow("refused") << false << 1
                             << "Could not open the file: there are some errors when open %1";
    QTest::newRow("refused, ru") << true << 1
                                 << "Не удалось открыть файл: there are some errors when open %1";
    QTest::newRow("host error") << false << 2 << "Could not open the file: нет приложения";
    QTest::newRow("no host") << false << 3
                             << "Could not open the file: there are some errors when open %1";
  }
  void documentOpenedByTheHost() {
    QFETCH(bool, ru);
    QFETCH(int, answer);
    QFETCH(QString, said);
    Host h;
    if (ru) h.l = makeLRu();
    if (answer == 0) h.f.host.answer(kWindowChannel, "openFile", HostAnswer::of(true));
    if (answer == 1) h.f.host.answer(kWindowChannel, "openFile", HostAnswer::of(false));
    if (answer == 2)
      h.f.host.answer(kWindowChannel, "openFile", HostAnswer::error("ENOAPP", "нет приложения"));
    const QString path = h.dir.path() + "/Договор.pdf";
    bool done = false;
    previewFile(
        h.root, *h.f.state, path, "Договор.pdf", [&] { done = true; }, &h.target, h.lang());
    if (said.isEmpty()) {
      WAIT_FOR(done);
      QCOMPARE(h.f.host.described(), QStringList{"openFile:path=" + path});
      QVERIFY(!h.said());
      return;
    }
    WAIT_FOR(h.said());
    QCOMPARE(*h.said(), said.replace("%1", path));
    QVERIFY(!done);
    click(h.window.findChild<QAbstractButton*>("say-ok"));
    WAIT_FOR(done);
    QCOMPARE(h.navigator->depth(), 1);
  }

  // An image name opens the image page even for a file that is missing or no image: the
  // broken-image mark stands in, and the share action still sends the file's bytes.
  void imageNameOnTheImagePage() {
    Host h;
    const QString path = h.dir.path() + "/Офис.png";
    bool closed = false;
    previewFile(
        h.root, *h.f.state, path, "Офис.png", [&] { closed = true; }, &h.target, h.lang());
    QCOMPARE(h.navigator->depth(), 2);
    auto* page = qobject_cast<ImageViewerPage*>(h.navigator->top());
    QVERIFY(page);
    WAIT_FOR(page->view()->answered());
    QCOMPARE(page->findChild<MacLabel*>("image-title")->text(), QString("Офис.png"));
    QVERIFY(!page->view()->decoded());
    QVERIFY(h.f.host.calls.isEmpty());
    QVERIFY(!closed);
    click(page->findChild<QAbstractButton*>("image-back"));
    WAIT_FOR(closed);

    QFile text(h.dir.path() + "/Схема.jpg");
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("no picture here");
    text.close();
    previewFile(h.root, *h.f.state, text.fileName(), "Схема.jpg", {}, &h.target, h.lang());
    page = qobject_cast<ImageViewerPage*>(h.navigator->top());
    QVERIFY(page);
    WAIT_FOR(page->view()->answered());
    QVERIFY(!page->view()->decoded());
    h.target.answer = h.dir.path() + "/копия.jpg";
    click(page->findChild<QAbstractButton*>("image-share"));
    WAIT_FOR(QFile::exists(*h.target.answer));
    QCOMPARE(h.target.asked, QStringList{"Схема.jpg"});
    QFile copy(*h.target.answer);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), QByteArray("no picture here"));
  }

  // The picture is decoded off the interface's thread, no larger than the view, again when the
  // view grows; a small one at its own size.
  void decodedWithinTheView() {
    Host h;
    const QString big = h.dir.path() + "/big.png";
    QVERIFY(picture({2400, 1200}).save(big));
    ImageView view(big);
    view.resize(400, 300);
    view.show();
    // Not on the interface's thread: shown at once, the picture follows.
    QVERIFY(!view.decoded());
    WAIT_FOR(view.decoded());
    const qreal ratio = view.devicePixelRatioF();
    QVERIFY(view.image().width() <= qCeil(400 * ratio));
    QVERIFY(view.image().height() <= qCeil(300 * ratio));
    QCOMPARE(view.image().width(), qRound(400 * ratio));
    QCOMPARE(view.image().height(), qRound(200 * ratio));
    // A larger view reads it again, larger.
    view.resize(800, 600);
    WAIT_COMPARE(view.image().width(), qRound(800 * ratio));

    const QString small = h.dir.path() + "/small.png";
    QVERIFY(picture({50, 40}).save(small));
    ImageView smallView(small);
    smallView.resize(400, 300);
    smallView.show();
    WAIT_FOR(smallView.decoded());
    QCOMPARE(smallView.image().size(), QSize(50, 40));
  }

  // Zoom stays between the fitted size and eight times it.
  void zoomBounds() {
    Host h;
    const QString path = h.dir.path() + "/p.png";
    QVERIFY(picture({800, 600}).save(path));
    ImageView view(path);
    view.resize(400, 300);
    view.show();
    WAIT_FOR(view.decoded());
    view.zoomAt(0.5, {200, 150});
    QCOMPARE(view.zoom(), 1.0);
    for (int i = 0; i < 10; ++i) view.zoomAt(2, {10, 10});
    QCOMPARE(view.zoom(), 8.0);
  }

  // A copy is a new file: one already at the name is replaced whole (a new file, not written
  // through); a folder that is missing or a source that is gone fail with the path.
  void copiesAreNewFiles() {
    Host h;
    const QString source = h.dir.path() + "/source.txt";
    QFile in(source);
    QVERIFY(in.open(QIODevice::WriteOnly));
    in.write("fresh bytes");
    in.close();
    const QString target = h.dir.path() + "/target.txt";
    QFile old(target);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old bytes that are longer");
    old.close();
    struct stat before {};
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &before), 0);
    QObject context;
    auto copied = [&](const QString& from, const QString& to) {
      return test::awaited<Result<Done>>(
          [&](auto done) { copyToNewFile(from, to, &context, done); });
    };
    QVERIFY(copied(source, target).ok());
    QFile result(target);
    QVERIFY(result.open(QIODevice::ReadOnly));
    QCOMPARE(result.readAll(), QByteArray("fresh bytes"));
    struct stat after {};
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &after), 0);
    QVERIFY(after.st_ino != before.st_ino);

    const Result<Done> noFolder = copied(source, h.dir.path() + "/missing/x.txt");
    QVERIFY(!noFolder.ok());
    QVERIFY(noFolder.failure().text.contains(h.dir.path() + "/missing/x.txt"));
    const Result<Done> noSource = copied(h.dir.path() + "/gone.txt", h.dir.path() + "/y.txt");
    QVERIFY(!noSource.ok());
    QVERIFY(!QFile::exists(h.dir.path() + "/y.txt"));
  }

  // A cancelled question writes nothing and is no failure.
  void cancelledCopy() {
    Host h;
    const auto result = test::awaited<Result<Done>>(
        [&](auto done) { shareFile(h.root, h.dir.path() + "/any.txt", &h.target, done); });
    QVERIFY(result.ok());
    QCOMPARE(h.target.asked, QStringList{"any.txt"});
  }

  // The desktop's question is the save dialog: the name it is given gets the copy.
  void saveDialogWritesTheCopy() {
    Host h;
    const QString source = h.dir.path() + "/Отчёт.docx";
    QFile in(source);
    QVERIFY(in.open(QIODevice::WriteOnly));
    in.write("report bytes");
    in.close();
    std::optional<Result<Done>> result;
    shareFile(h.root, source, nullptr, [&](Result<Done> r) { result = r; });
    // The one shown: a closed dialog may linger until its deletion.
    const auto shown = [&]() -> QFileDialog* {
      for (auto* dialog : h.window.findChildren<QFileDialog*>("save-copy-dialog"))
        if (dialog->isVisible()) return dialog;
      return nullptr;
    };
    QFileDialog* dialog = nullptr;
    WAIT_FOR((dialog = shown()) != nullptr);
    QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
    const QString target = h.dir.path() + "/Копия отчёта.docx";
    dialog->selectFile(target);
    static_cast<QDialog*>(dialog)->accept();
    WAIT_FOR(result.has_value());
    QVERIFY(result->ok());
    QFile copy(target);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), QByteArray("report bytes"));

    // Cancelled: done, and nothing written.
    result.reset();
    shareFile(h.root, source, nullptr, [&](Result<Done> r) { result = r; });
    WAIT_FOR((dialog = shown()) != nullptr);
    dialog->reject();
    WAIT_FOR(result.has_value());
    QVERIFY(result->ok());
    QCOMPARE(QDir(h.dir.path()).entryList(QDir::Files).size(), 2);
  }

  // The image page with a picture and with the broken mark, in both languages and looks.
  void screenshots() {
    test::forEachLook([](const L& l) {
      Host h;
      h.l = l.isRu() ? makeLRu() : makeLEn();
      const QString path = h.dir.path() + "/Офис.png";
      QVERIFY(picture({1600, 1000}).save(path));
      previewFile(h.root, *h.f.state, path, "Офис.png", {}, &h.target, h.lang());
      auto* page = qobject_cast<ImageViewerPage*>(h.navigator->top());
      WAIT_FOR(page && page->view()->decoded());
      test::saveScreenshot(&h.window, "image-page");
      click(page->findChild<QAbstractButton*>("image-back"));
      previewFile(h.root, *h.f.state, h.dir.path() + "/нет.png", "Снимок экрана.png", {}, &h.target,
                  h.lang());
      WAIT_FOR(h.navigator->depth() == 2);
      page = qobject_cast<ImageViewerPage*>(h.navigator->top());
      WAIT_FOR(page && page->view()->answered());
      test::saveScreenshot(&h.window, "image-page-broken");
    });
  }
};

QTEST_MAIN(ViewerTest)
#include "viewer_test.moc"
