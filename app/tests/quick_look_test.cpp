// The preview panel of the desktop host: each kind of file as the panel shows it, PDF pages drawn
// by the page helper within their bounds (and the card when the helper fails), names shown as
// they are, one shared panel that keeps its place for the next file, the keys that close it and
// its Open button.

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPdfWriter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>

#include <chrono>

#include "quick_look.h"
#include "support/screenshot.h"
#include "support/views.h"
#include "support/wait.h"

using runner::PdfPageRenderer;
using runner::PreviewKind;
using runner::QuickLookPanel;
using runner::QuickLookSource;

// A window the panel floats above: a button and a text field that may take the keyboard, and the
// keys its focused widget got.
class Owner : public QWidget {
 public:
  Owner() {
    resize(700, 500);
    button->setObjectName("owner-button");
    button->setFocusPolicy(Qt::StrongFocus);
    button->move(10, 10);
    field->move(10, 60);
    button->installEventFilter(this);
  }
  QPushButton* button = new QPushButton("Button", this);
  QLineEdit* field = new QLineEdit(this);
  QList<int> buttonKeys;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) buttonKeys << static_cast<QKeyEvent*>(event)->key();
    return false;
  }
};

class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public Q_SLOTS:
  void open(const QUrl& url) { opened << url; }
};

class QuickLookTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  const app::L* language_ = nullptr;

  QString write(const QString& name, const QByteArray& bytes) {
    QFile file(dir_.filePath(name));
    if (!file.open(QIODevice::WriteOnly)) qFatal("no file");
    file.write(bytes);
    return file.fileName();
  }
  QString picture(const QString& name, QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(0x2f, 0x6f, 0xed));
    QPainter painter(&image);
    painter.fillRect(QRect(QPoint(), size / 2), QColor(0xff, 0x95, 0x00));
    painter.end();
    const QString path = dir_.filePath(name);
    if (!image.save(path)) qFatal("no picture");
    return path;
  }
  QString pdf(const QString& name, int pages) {
    const QString path = dir_.filePath(name);
    QPdfWriter writer(path);
    QPainter painter(&writer);
    QFont font = painter.font();
    font.setPointSize(40);
    painter.setFont(font);
    for (int i = 1; i <= pages; ++i) {
      if (i > 1) writer.newPage();
      painter.drawText(QRect(0, 0, writer.width(), writer.height() / 3), Qt::AlignCenter,
                       QStringLiteral("Страница %1").arg(i));
    }
    return path;
  }

  // A PDF of a few hundred bytes whose pages are strips of the width (points) and 14400 points
  // tall: drawn at the panel's width with the height following, each would take gigabytes.
  static QByteArray tallPdf(int pages, const QByteArray& width) {
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    const auto object = [&](const QByteArray& body) {
      offsets << pdf.size();
      pdf += QByteArray::number(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    QByteArray kids;
    for (int i = 0; i < pages; ++i) kids += QByteArray::number(3 + i) + " 0 R ";
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>");
    for (int i = 0; i < pages; ++i)
      object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + width + " 14400] >>");
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const qsizetype offset : offsets)
      pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(offsets.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
  }

  // The most memory this process has held so far, from the kernel.
  static qint64 peakBytes() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) qFatal("no /proc/self/status");
    for (const QByteArray& line : status.readAll().split('\n'))
      if (line.startsWith("VmHWM:"))
        return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    qFatal("no VmHWM");
  }

  // Shows the file as "quickLook" does and waits for its preview on the panel.
  QuickLookPanel* look(const QString& path,
                       PdfPageRenderer pdf = PdfPageRenderer(QStringLiteral(SK_PDF_HELPER_FILE))) {
    QuickLookPanel* panel = QuickLookPanel::shared();
    panel->setPdfRenderer(std::move(pdf));
    panel->setLanguage([this]() -> const app::L& {
      return language_ ? *language_ : app::windowL(QStringLiteral("en"));
    });
    QSignalSpy shown(panel, &QuickLookPanel::shown);
    QuickLookSource::shared().show(QUrl::fromLocalFile(path));
    if (!app::test::waitFor("the panel's preview", [&] { return !shown.isEmpty(); }))
      return nullptr;
    return panel;
  }

 private Q_SLOTS:
  void initTestCase() { QVERIFY(dir_.isValid()); }

  // Each kind as the panel shows it, in every look.
  void eachKind_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("key");
    QTest::newRow("image") << picture("Фото.png", {2400, 1600}) << int(PreviewKind::Image)
                           << "quick-look-image";
    QTest::newRow("text") << write("Заметки.txt", "Первая строка\nВторая строка\n")
                          << int(PreviewKind::Text) << "quick-look-text";
    QTest::newRow("pdf") << pdf("Отчёт.pdf", 2) << int(PreviewKind::Pdf) << "quick-look-pdf";
    QTest::newRow("other") << write("Архив.bin", QByteArray("\x00\x01\x02\xff", 4))
                           << int(PreviewKind::Other) << "quick-look-other";
  }
  void eachKind() {
    QFETCH(QString, file);
    QFETCH(int, kind);
    QFETCH(QString, key);
    app::test::forEachLook([&](const app::L& l) {
      language_ = &l;
      QuickLookPanel* panel = look(file);
      QVERIFY(panel);
      QVERIFY(panel->isVisible());
      QCOMPARE(int(panel->preview()->kind), kind);
      QVERIFY2(panel->findChild<QWidget*>(key), qPrintable(key));
      QVERIFY(!app::test::saveScreenshot(panel, "quick-look-" + QString(QTest::currentDataTag()))
                   .isEmpty());
    });
    language_ = nullptr;
    const auto& preview = *QuickLookPanel::shared()->preview();
    switch (PreviewKind(kind)) {
      case PreviewKind::Image:
        // Decoded at the panel's size, not at the picture's.
        QVERIFY(preview.image.width() <= 640 * QuickLookPanel::shared()->devicePixelRatioF());
        QVERIFY(qAbs(preview.image.width() * 2 - preview.image.height() * 3) <= 3);
        break;
      case PreviewKind::Text:
        QCOMPARE(
            QuickLookPanel::shared()->findChild<QPlainTextEdit*>("quick-look-text")->toPlainText(),
            QStringLiteral("Первая строка\nВторая строка\n"));
        break;
      case PreviewKind::Pdf:
        QCOMPARE(preview.pageCount, 2);
        QCOMPARE(preview.pages.size(), std::size_t(2));
        QVERIFY(QuickLookPanel::shared()->findChild<QLabel*>("quick-look-page-2"));
        break;
      case PreviewKind::Other:
        QCOMPARE(QuickLookPanel::shared()->findChild<QLabel*>("quick-look-name")->text(),
                 QStringLiteral("Архив.bin"));
        // The last look was Russian.
        QVERIFY(QuickLookPanel::shared()
                    ->findChild<QLabel*>("quick-look-about")
                    ->text()
                    .startsWith(QStringLiteral("4 Б")));
        break;
    }
  }

  // A file that is not what its name says, or is no longer there, is shown as any other file.
  void unreadableFiles() {
    QuickLookPanel* panel = look(write("broken.png", "not a picture"));
    QVERIFY(panel);
    QCOMPARE(panel->preview()->kind, PreviewKind::Other);
    panel = look(write("broken.pdf", "%PDF-1.4 not really"));
    QVERIFY(panel);
    QCOMPARE(panel->preview()->kind, PreviewKind::Other);
    panel = look(dir_.filePath("gone.txt"));
    QVERIFY(panel);
    QCOMPARE(panel->preview()->size, -1);
  }

  // A PDF of a few hundred bytes asking for pages of gigabytes: the pages come back scaled into
  // their bounds, keeping their shape, or, when a page would be thinner than a pixel there, the
  // file's card; the window's memory stays small and the PDF engine never comes into it.
  void tallPagesStayBounded_data() {
    QTest::addColumn<QByteArray>("width");
    QTest::addColumn<int>("kind");
    QTest::newRow("strip") << QByteArray("11") << int(PreviewKind::Pdf);
    QTest::newRow("thread") << QByteArray("0.001") << int(PreviewKind::Other);
  }
  void tallPagesStayBounded() {
    QFETCH(QByteArray, width);
    QFETCH(int, kind);
    const QString path = write("Полосы " + QString::fromLatin1(width) + ".pdf", tallPdf(5, width));
    QVERIFY(QFileInfo(path).size() < 1024);
    QuickLookPanel* panel = look(path);
    QVERIFY(panel);
    const runner::Preview& preview = *panel->preview();
    QCOMPARE(int(preview.kind), kind);
    QCOMPARE(preview.pages.size(), std::size_t(kind == int(PreviewKind::Pdf) ? 5 : 0));
    QVERIFY(panel->findChild<QWidget*>(kind == int(PreviewKind::Pdf) ? "quick-look-page-5"
                                                                     : "quick-look-other"));
    qint64 bytes = 0;
    for (const QImage& page : preview.pages) {
      bytes += page.sizeInBytes();
      QVERIFY2(page.height() <= 16384 && qint64(page.width()) * page.height() <= 3 << 20,
               qPrintable(QStringLiteral("%1 x %2").arg(page.width()).arg(page.height())));
      QVERIFY(qAbs(page.width() * 14400.0 / 11 - page.height()) <= 14400.0 / 11);
    }
    QVERIFY(bytes <= 64 << 20);
    QFile maps(QStringLiteral("/proc/self/maps"));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    QVERIFY(!maps.readAll().contains("libQt6Pdf"));
    QVERIFY2(peakBytes() < qint64(512) << 20,
             qPrintable(QString::number(peakBytes() >> 20) + " MiB"));
  }

  // A helper that dies, never ends or writes anything outside the bounds leaves the file's card,
  // and none of what it wrote in the window.
  void failingHelper_data() {
    QTest::addColumn<QByteArray>("behaviour");
    QTest::newRow("crash") << QByteArray("crash");
    QTest::newRow("hang") << QByteArray("hang");
    QTest::newRow("nothing") << QByteArray("nothing");
    QTest::newRow("flood after the pages") << QByteArray("flood");
    QTest::newRow("page past the bounds") << QByteArray("huge");
    QTest::newRow("fewer pages than announced") << QByteArray("fewer");
    QTest::newRow("a page cut short") << QByteArray("short");
  }
  void failingHelper() {
    QFETCH(QByteArray, behaviour);
    const QString path = write(QString::fromLatin1(behaviour) + ".pdf", behaviour);
    using namespace std::chrono_literals;
    QuickLookPanel* panel =
        look(path, PdfPageRenderer(QStringLiteral(SK_PDF_DOUBLE_FILE), {.time = 3s}));
    QVERIFY(panel);
    QCOMPARE(panel->preview()->kind, PreviewKind::Other);
    QVERIFY(panel->preview()->pages.empty());
    QVERIFY(panel->findChild<QWidget*>("quick-look-other"));
    QVERIFY2(peakBytes() < qint64(512) << 20,
             qPrintable(QString::number(peakBytes() >> 20) + " MiB"));
  }

  // The helper runs inside its address-space limit from its first instruction: with room too
  // small for its own libraries, an ordinary PDF leaves the card.
  void helperKeepsItsAddressSpaceLimit() {
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the address-space limit is not set under AddressSanitizer");
#endif
    const QString path = pdf("Лимит.pdf", 1);
    QCOMPARE(look(path)->preview()->kind, PreviewKind::Pdf);
    QuickLookPanel* panel =
        look(path, PdfPageRenderer(QStringLiteral(SK_PDF_HELPER_FILE), {.addressSpace = 16 << 20}));
    QVERIFY(panel);
    QCOMPARE(panel->preview()->kind, PreviewKind::Other);
    QVERIFY(panel->preview()->pages.empty());
  }

  // A name is shown as it is, never as markup: taken for rich text, the first would show a big
  // green "checked: safe" and hide the real extension, the second a label 20000 pixels wide.
  void namesAsPlainText_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("font") << QStringLiteral(
        "<font color=green size=7>Проверено: безопасно<font size=1 color=white>.bin");
    QTest::newRow("image") << QStringLiteral("<img src=x width=20000>");
  }
  void namesAsPlainText() {
    QFETCH(QString, name);
    QuickLookPanel* panel = look(write(name, QByteArray("\x00\x01", 2)));
    QVERIFY(panel);
    QCOMPARE(panel->findChild<QLabel*>("quick-look-name")->text(), name);
    for (const QLabel* label : panel->findChildren<QLabel*>())
      if (label->text().contains(QLatin1Char('<')))
        QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->objectName()));
    QVERIFY(panel->findChild<QLabel*>("quick-look-name")->sizeHint().width() < 2000);
    QVERIFY(!app::test::saveScreenshot(panel, "quick-look-name-" + QString(QTest::currentDataTag()))
                 .isEmpty());
  }

  // One panel: a shown one keeps its place and shows the next file; Space and Escape, sent to the
  // widget with the keyboard, close it; closing keeps the file for the source. (Each key on a
  // panel of its own: the offscreen platform makes no window active again once it was hidden.)
  void sharedPanelAndKeys() {
    for (const auto key : {Qt::Key_Space, Qt::Key_Escape}) {
      delete QuickLookPanel::shared();
      QuickLookPanel* panel = look(write("first.txt", "first"));
      QVERIFY(panel);
      WAIT_FOR(panel->isActiveWindow());
      panel->move(123, 77);
      const QPoint place = panel->pos();
      QCOMPARE(look(write("second.txt", "second")), panel);
      QCOMPARE(panel->pos(), place);
      QCOMPARE(panel->preview()->name, QStringLiteral("second.txt"));

      QWidget* focused = QApplication::focusWidget();
      QCOMPARE(focused, panel);
      QTest::keyClick(focused, key);
      QVERIFY(!panel->isVisible());
      QCOMPARE(QuickLookSource::shared().url, QUrl::fromLocalFile(dir_.filePath("second.txt")));
    }
  }

  // Over its owner the panel is a tool window whose transient parent is the owner's window, which
  // the desktop keeps it above and which alone keeps the application alive. Space and Escape
  // close it from the owner's focused widget too, unless a text field there has the keyboard;
  // arrows on the panel move the owner's selection.
  void floatsOverItsOwner() {
    delete QuickLookPanel::shared();
    Owner owner;
    QuickLookPanel::setOwner(&owner);
    owner.show();
    WAIT_FOR(app::test::exposed(&owner));
    const QString file = write("owned.txt", "owned");
    QuickLookPanel* panel = look(file);
    QVERIFY(panel);
    QCOMPARE(panel->windowType(), Qt::Tool);
    QCOMPARE(panel->parentWidget(), &owner);
    QVERIFY(panel->windowHandle());
    QCOMPARE(panel->windowHandle()->transientParent(), owner.windowHandle());
    QVERIFY(QuickLookPanel::isShown());

    // On the panel, an arrow goes to the owner's focused widget.
    owner.button->setFocus();
    QCOMPARE(owner.focusWidget(), owner.button);
    WAIT_FOR(QApplication::focusWidget() == panel);
    QTest::keyClick(panel, Qt::Key_Down);
    QCOMPARE(owner.buttonKeys, QList<int>{Qt::Key_Down});
    QVERIFY(panel->isVisible());

    struct Case {
      QWidget* focus;
      Qt::Key key;
      bool closes;
    };
    const Case cases[] = {{owner.button, Qt::Key_Space, true},
                          {owner.button, Qt::Key_Escape, true},
                          {owner.field, Qt::Key_Space, false},
                          {owner.field, Qt::Key_Escape, false}};
    for (const Case& c : cases) {
      if (!panel->isVisible()) QCOMPARE(look(file), panel);
      QVERIFY(panel->isVisible());
      owner.buttonKeys.clear();
      owner.field->clear();
      c.focus->setFocus();
      QCOMPARE(owner.focusWidget(), c.focus);
      QTest::keyClick(owner.focusWidget(), c.key);
      QCOMPARE(panel->isVisible(), !c.closes);
      QCOMPARE(QuickLookPanel::isShown(), !c.closes);
      // Taken by the panel, the key reaches nothing of the owner; a text field keeps its own.
      if (c.closes) QCOMPARE(owner.buttonKeys, QList<int>{});
      QCOMPARE(owner.field->text(),
               c.focus == owner.field && c.key == Qt::Key_Space ? QStringLiteral(" ") : QString());
    }
    // Closed, the panel takes no key of the owner.
    panel->hide();
    owner.button->setFocus();
    QCOMPARE(owner.focusWidget(), owner.button);
    QTest::keyClick(owner.focusWidget(), Qt::Key_Escape);
    QCOMPARE(owner.buttonKeys, QList<int>{Qt::Key_Escape});
    QuickLookPanel::setOwner(nullptr);
    delete QuickLookPanel::shared();
  }

  // Reopened, the panel lands wholly within the room of its screen, wherever it was left; a panel
  // on screen keeps its place.
  void reopensOnScreen_data() {
    QTest::addColumn<QPoint>("left");
    QTest::addColumn<bool>("kept");
    QTest::newRow("on screen") << QPoint(20, 30) << true;
    QTest::newRow("past the right and bottom") << QPoint(5000, 4000) << false;
    QTest::newRow("partly past the bottom right") << QPoint(500, 400) << false;
    QTest::newRow("past the top left") << QPoint(-300, -200) << false;
  }
  void reopensOnScreen() {
    QFETCH(QPoint, left);
    QFETCH(bool, kept);
    delete QuickLookPanel::shared();
    QuickLookPanel* panel = look(write("placed.txt", "placed"));
    QVERIFY(panel);
    const QRect room = panel->screen()->availableGeometry();
    QVERIFY(room.width() >= panel->width() && room.height() >= panel->height());
    panel->hide();
    panel->move(left);
    QCOMPARE(look(write("placed.txt", "placed")), panel);
    QVERIFY(panel->isVisible());
    QVERIFY2(room.contains(panel->frameGeometry()),
             qPrintable(QStringLiteral("%1,%2 %3x%4")
                            .arg(panel->x())
                            .arg(panel->y())
                            .arg(panel->frameGeometry().width())
                            .arg(panel->frameGeometry().height())));
    if (kept) QCOMPARE(panel->pos(), left);
  }

  // Open hands the file to the desktop's opener.
  void openButton() {
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");
    const QString file = write("data.bin", QByteArray(10, '\0'));
    QuickLookPanel* panel = look(file);
    QVERIFY(panel);
    auto* open = panel->findChild<QPushButton*>("quick-look-open");
    QVERIFY(open);
    QCOMPARE(open->text(), QStringLiteral("Open"));
    QTest::mouseClick(open, Qt::LeftButton);
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QCOMPARE(recorder.opened, QList<QUrl>{QUrl::fromLocalFile(file)});
  }

  void cleanupTestCase() {
    delete QuickLookPanel::shared();
  }
};

QTEST_MAIN(QuickLookTest)
#include "quick_look_test.moc"
