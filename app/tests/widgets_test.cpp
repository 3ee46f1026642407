// The desktop component set: what a click, a key and a setter do, the metrics pages rely on, and a
// gallery of every component in both languages and appearances.

#include <QApplication>
#include <QJsonObject>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

#include "support/screenshot.h"
#include "support/views.h"
#include "support/wait.h"
#include "ui/macos/widgets.h"

using namespace app;
using app::test::focusField;
using app::test::pressKey;
using app::test::typeKeys;

namespace {

// A window of the size the main window opens with, holding one component at the top.
struct Window {
  // Holds by value the window that owns everything passed to add(): the layout reparents each
  // widget to it, so tests create components with a bare new and the window deletes them when it
  // goes out of scope.
  QWidget window;
  QVBoxLayout* layout;
  Window() {
    window.resize(720, 520);
    layout = new QVBoxLayout(&window);
    // Without an alignment the layout would stretch a lone component over the window. Aligned to
    // the top left it keeps its own size, which the checks of exact sizes need, such as 38 by 22
    // for a switch.
    layout->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  }
  // Adds the widget, shows the window and runs the pending events, so that the widget has its
  // final geometry on return. Without that step a position taken from its rectangle, as middle()
  // does, could come from a size the layout has not set yet. It returns the same pointer with its
  // own type, so creation and insertion fit in one expression.
  template <class W>
  W* add(W* widget) {
    layout->addWidget(widget);
    window.show();
    QApplication::processEvents();
    return widget;
  }
};

// The point is in the widget's own coordinates, which is what the QTest mouse functions expect; it
// must be computed from the same widget that is then clicked.
QPoint middle(QWidget* widget) {
  return widget->rect().center();
}

}  // namespace

class WidgetsTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Qt Test runs this before every test function and every data row. With animations off a sheet
  // stands at its final place as soon as it is shown, so tests can compare geometry without
  // waiting; a test of the animation turns them on itself.
  void init() { setMacAnimations(false); }
  // Runs after each test, a failed one included. Both settings are global and would otherwise
  // leak: a test that stopped in the dark appearance would change the colours the next one sees.
  void cleanup() {
    setMacAppearance(std::nullopt);
    setMacAnimations(true);
  }

  // The enum travels through the table as an int, a type QFETCH can read without registration, and
  // is cast back where the button is made.
  void buttonMetricsBySize_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("height");
    QTest::newRow("small") << int(MacButtonSize::Small) << 22;
    QTest::newRow("regular") << int(MacButtonSize::Regular) << 28;
    QTest::newRow("large") << int(MacButtonSize::Large) << 32;
  }
  // Reads the size hint of a button that is never shown: the height depends on the size class
  // alone, with no layout involved.
  void buttonMetricsBySize() {
    QFETCH(int, size);
    QFETCH(int, height);
    MacButton button(QStringLiteral("Sign in"), MacButtonKind::Primary, MacButtonSize(size), [] {});
    QCOMPARE(button.sizeHint().height(), height);
  }

  // A button of a glyph alone is as wide as the glyph and its padding, the glyph in its middle.
  void glyphOnlyButtonCentresItsGlyph() {
    setMacAppearance(MacAppearance::Light);
    MacButton button({}, MacButtonKind::Primary, MacButtonSize::Regular, [] {});
    button.setGlyph(MacGlyph::Document);
    // The glyph is 14 wide with 14 of padding on either side, 42 in all. With an empty text
    // nothing else may add to the width, not even a gap between glyph and text.
    QCOMPARE(button.sizeHint().width(), 14 + 2 * 14);
    button.resize(button.sizeHint());
    const QImage image = button.grab().toImage();
    // The glyph is white on the accent fill.
    int left = image.width(), right = -1;
    // Finds the first and last column holding a nearly white pixel. The start values are chosen so
    // that an image without any leaves right at -1, below left, and the check after the loop fails
    // instead of measuring nothing.
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (QColor(image.pixel(x, y)).lightness() > 240) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
    QVERIFY(right >= left);
    // The left margin is left and the right one is width - 1 - right; their difference is left +
    // right + 1 - width. In a 42 wide image a glyph over columns 14 to 27 gives 14 + 27 + 1 - 42 =
    // 0. A difference of 2 means one pixel off the middle and still passes.
    QVERIFY2(
        std::abs((left + right + 1) - image.width()) <= 2,
        qPrintable(QString("glyph from %1 to %2 of %3").arg(left).arg(right).arg(image.width())));
  }

  // Glyphs made of overlapping parts or with holes: each part is filled where parts overlap, and
  // each hole and gap stays clear (points on the 24-unit grid, drawn at twice that size).
  void glyphPartsAndHoles_data() {
    // Each row names points that must be inked and points that must stay empty. When a glyph's
    // artwork changes, its points have to be chosen again, well inside a part or a hole, since a
    // point on an edge would land between the two alpha limits.
    QTest::addColumn<int>("glyph");
    QTest::addColumn<QList<QPointF>>("filled");
    QTest::addColumn<QList<QPointF>>("clear");
    QTest::newRow("gear") << int(MacGlyph::Gear)
                          << QList<QPointF>{{12, 7},    {12, 5.8}, {12, 2.6},
                                            {21.4, 12}, {5, 12},   {8.5, 15.5}}
                          << QList<QPointF>{{12, 12}, {13.5, 12}, {12, 10.5}, {15.4, 3.8}};
    // The clear point (12, 18) lies between two filled ones at the same height, (7.5, 18) and
    // (16.5, 18): a house filled as one solid shape fails here.
    QTest::newRow("house") << int(MacGlyph::House)
                           << QList<QPointF>{{7.5, 18}, {16.5, 18}, {12, 12.5}}
                           << QList<QPointF>{{12, 18}, {12, 20.5}};
    QTest::newRow("cloud") << int(MacGlyph::Cloud)
                           << QList<QPointF>{{9, 13}, {14.5, 10.5}, {18.5, 14.5}, {12, 16}}
                           << QList<QPointF>{{2, 2}, {4.5, 8}};
    QTest::newRow("person") << int(MacGlyph::Person) << QList<QPointF>{{12, 7.5}, {12, 18}, {6, 20}}
                            << QList<QPointF>{{12, 12.8}, {4, 8}};
  }
  void glyphPartsAndHoles() {
    QFETCH(int, glyph);
    QFETCH(QList<QPointF>, filled);
    QFETCH(QList<QPointF>, clear);
    // The image starts fully transparent, so the alpha of a pixel tells how much of it the glyph
    // covered, whatever the colour.
    QImage image(48, 48, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintMacGlyph(painter, MacGlyph(glyph), QRectF(0, 0, 48, 48), Qt::black);
    painter.end();
    // Maps a point of the 24-unit grid to the 48 pixel image and rounds it: (21.4, 12) becomes
    // (42.8, 24) and reads pixel (43, 24).
    const auto alpha = [&](const QPointF& at) { return qAlpha(image.pixel((at * 2).toPoint())); };
    // Filled means an alpha above 200 and clear one below 40, not 255 and 0, which leaves room for
    // antialiasing near an edge. A value between the two satisfies neither.
    for (const QPointF& at : filled)
      QVERIFY2(alpha(at) > 200,
               qPrintable(QString("(%1, %2) is not filled").arg(at.x()).arg(at.y())));
    for (const QPointF& at : clear)
      QVERIFY2(alpha(at) < 40,
               qPrintable(QString("(%1, %2) is not clear").arg(at.x()).arg(at.y())));
  }

  // Every glyph has a drawing that leaves a mark; None leaves none.
  void everyGlyphDraws() {
    // Walks the enum by number from 0 up to the count, None included, so a glyph added to the enum
    // is covered without touching this test, and fails here until it has a drawing.
    for (std::size_t g = 0; g < kMacGlyphCount; ++g) {
      QImage image(48, 48, QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::transparent);
      QPainter painter(&image);
      paintMacGlyph(painter, MacGlyph(g), QRectF(0, 0, 48, 48), Qt::black);
      painter.end();
      // Counts pixels with any ink at all. More than 20 of the 48 × 48 = 2304 are asked for, so a
      // stray dot does not pass as a drawing.
      int marked = 0;
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) marked += qAlpha(image.pixel(x, y)) > 0;
      if (MacGlyph(g) == MacGlyph::None)
        QCOMPARE(marked, 0);
      else
        QVERIFY2(marked > 20, qPrintable(QString("glyph %1 draws %2 pixels").arg(g).arg(marked)));
    }
  }

  // One counter follows the button through its states: enabled it runs the action, disabled it
  // does not, and enabled without an action it is inactive too. The count has to stay at 1 after
  // the first click.
  void buttonRunsItsActionOnlyWhenActive() {
    Window w;
    int runs = 0;
    auto* button = w.add(new MacButton(QStringLiteral("Save"), MacButtonKind::Primary,
                                       MacButtonSize::Regular, [&] { ++runs; }));
    QTest::mouseClick(button, Qt::LeftButton, {}, middle(button));
    QCOMPARE(runs, 1);

    button->setEnabled(false);
    QTest::mouseClick(button, Qt::LeftButton, {}, middle(button));
    QCOMPARE(runs, 1);

    button->setEnabled(true);
    // An empty action makes the button inactive although it is enabled; active() needs both. Pages
    // can therefore switch a button off by withholding its action.
    button->setAction({});
    QVERIFY(!button->active());
    QTest::mouseClick(button, Qt::LeftButton, {}, middle(button));
    QCOMPARE(runs, 1);

    // A press that ends outside the button is no click.
    button->setAction([&] { ++runs; });
    // The action was set again just before, so the button is active and the count can stay at 1
    // only because the release at (-20, -20) falls outside.
    QTest::mousePress(button, Qt::LeftButton, {}, middle(button));
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(-20, -20));
    QCOMPARE(runs, 1);
  }

  // Compares the fill at rest, while pressed and while pressed without an action. The last must
  // equal the plain accent: an inactive button gives no sign of being pressed.
  void pressedPrimaryDarkensTheAccentBy18Percent() {
    Window w;
    auto* button = w.add(new MacButton(QStringLiteral("Save"), MacButtonKind::Primary,
                                       MacButtonSize::Regular, [] {}));
    const QColor accent = QColor::fromRgba(kMacDefaultAccent);
    QCOMPARE(button->currentFill(), accent);
    QTest::mousePress(button, Qt::LeftButton, {}, middle(button));
    // Compared as 8-bit channels: QColor's own comparison also looks at the colour model and at
    // 16-bit channels, where two equal-looking mixes may differ by rounding.
    QCOMPARE(button->currentFill().rgb(), macMix(accent, Qt::black, 0.18).rgb());
    QTest::mouseRelease(button, Qt::LeftButton, {}, middle(button));
    button->setAction({});
    QTest::mousePress(button, Qt::LeftButton, {}, middle(button));
    QCOMPARE(button->currentFill(), accent);
  }

  void hoverTintsOnlyAnActiveButton() {
    Window w;
    auto* button = w.add(new MacButton(QStringLiteral("Open"), MacButtonKind::Secondary,
                                       MacButtonSize::Regular, [] {}));
    const QColor rest = button->currentFill();
    // The enter event is sent by hand, so the test does not depend on where the real pointer is.
    // No leave event follows, and the button stays hovered for the rest of the test.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(button, &enter);
    QCOMPARE(button->currentFill().rgb(), macMix(rest, Qt::black, 0.07).rgb());
    // Still hovered, the button must follow the new appearance: the tint turns from 7% black over
    // the light fill into 7% white over the dark one.
    setMacAppearance(MacAppearance::Dark);
    const QColor darkRest = MacColors::of(button).controlFill();
    QCOMPARE(button->currentFill().rgb(), macMix(darkRest, Qt::white, 0.07).rgb());
    // Disabling removes the tint although the pointer has not left, so the fill is worked out from
    // the current state and not kept from the enter event.
    button->setEnabled(false);
    QCOMPARE(button->currentFill(), darkRest);
  }

  // A render that changed nothing (the pages call every setter again on each status) creates no
  // widget and paints nothing.
  void settersWithTheSameValuesCreateAndPaintNothing() {
    Window w;
    auto* group = w.add(new MacGroup(QStringLiteral("Network")));
    auto* row = new MacRow(QStringLiteral("Proxy"));
    auto* popup = new MacPopup(
        {{QStringLiteral("a"), QStringLiteral("A")}, {QStringLiteral("b"), QStringLiteral("B")}},
        QStringLiteral("b"), [](const QVariant&) {});
    auto* segments = new MacSegmented({{QStringLiteral("x"), QStringLiteral("X")}},
                                      QStringLiteral("x"), [](const QString&) {});
    auto* button = new MacButton(QStringLiteral("Save"), MacButtonKind::Primary,
                                 MacButtonSize::Regular, [] {});
    auto* toggle = new MacSwitch(true, [](bool) {});
    auto* pill = new MacStatusPill(QStringLiteral("OK"), QColor::fromRgba(kMacGreen));
    row->setTrailing(popup);
    row->setLeading(segments);
    auto* second = new MacRow(QStringLiteral("Mount"));
    auto* trailing = new QWidget;
    auto* trailingLayout = new QHBoxLayout(trailing);
    trailingLayout->addWidget(button);
    trailingLayout->addWidget(toggle);
    trailingLayout->addWidget(pill);
    second->setTrailing(trailing);
    group->addRow(row);
    group->addRow(second);
    // Repeats the values the components were built with, as a page does on each status. The
    // actions are new function objects on each call and cannot be compared with the old ones, so
    // the setters must take them without painting for that reason alone.
    auto render = [&] {
      group->setHeader(QStringLiteral("Network"));
      group->setFooter({});
      row->setTitle(QStringLiteral("Proxy"));
      row->setSubtitle({});
      row->setTrailing(popup);
      row->setLeading(segments);
      row->setOnTap([] {});
      row->setTitleColorRole([](const MacColors& c) { return c.accent; });
      popup->setItems(
          {{QStringLiteral("a"), QStringLiteral("A")}, {QStringLiteral("b"), QStringLiteral("B")}});
      popup->setValue(QStringLiteral("b"));
      popup->setAction([](const QVariant&) {});
      segments->setSegments({{QStringLiteral("x"), QStringLiteral("X")}});
      segments->setValue(QStringLiteral("x"));
      button->setText(QStringLiteral("Save"));
      button->setAction([] {});
      toggle->setValue(true);
      toggle->setAction([](bool) {});
      pill->setText(QStringLiteral("OK"));
      pill->setColor(QColor::fromRgba(kMacGreen));
    };
    // The first render also sets what the constructors did not, the tap action and the title's
    // colour role, and may well create or paint something. It therefore runs before the counting
    // starts.
    render();
    test::PaintCounter counter(&w.window);
    counter.settle();
    // Counts all descendants, layouts and other helper objects included and not only widgets, so a
    // setter that rebuilds its insides and leaves the old parts behind is noticed as well.
    const auto before = w.window.findChildren<QObject*>().size();
    // Events are processed after each render, because widgets paint and lay out from the event
    // loop; without that a needless update would stay pending and go uncounted.
    for (int i = 0; i < 3; ++i) {
      render();
      QApplication::processEvents();
    }
    QCOMPARE(w.window.findChildren<QObject*>().size(), before);
    QCOMPARE(counter.paints(), 0);
    QCOMPARE(popup->shownLabel(), QStringLiteral("B"));
    // A change paints again.
    pill->setText(QStringLiteral("Paused"));
    QApplication::processEvents();
    // The counterpart of the zero above: it shows that the counter does see a paint when a value
    // really changes.
    QVERIFY(counter.paints() > 0);
  }

  // The accent is set on a container and looked up from the widgets inside it. The button sees a
  // change at once without being told, and an alert opened from that button takes the same colour,
  // so the anchor passed to showMacAlert matters for the looks too.
  void accentReachesComponentsAndOverlays() {
    QWidget window;
    window.resize(600, 400);
    auto* accent = new MacAccent(&window);
    // No layout manages this window, so the accent container gets its size by hand.
    accent->setGeometry(window.rect());
    auto* button =
        new MacButton(QStringLiteral("Go"), MacButtonKind::Primary, MacButtonSize::Regular, [] {});
    accent->setContent(button);
    window.show();
    QCOMPARE(MacColors::of(button).accent, QColor::fromRgba(kMacDefaultAccent));
    accent->setColor(QColor(0x11, 0x88, 0x44));
    QCOMPARE(MacColors::of(button).accent, QColor(0x11, 0x88, 0x44));
    MacAlert* alert = showMacAlert(button, nullptr, QStringLiteral("t"), {},
                                   {{QStringLiteral("OK"), true, true}});
    QCOMPARE(MacColors::of(alert->box()).accent, QColor(0x11, 0x88, 0x44));
  }

  // The rows stand on both sides of the limit: 99 is the last count shown in full, and 100 becomes
  // "99+". Zero gives no text at all.
  void iconButtonBadge_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("shown");
    QTest::newRow("none") << 0 << QString();
    QTest::newRow("seven") << 7 << QStringLiteral("7");
    QTest::newRow("99") << 99 << QStringLiteral("99");
    QTest::newRow("100") << 100 << QStringLiteral("99+");
  }
  void iconButtonBadge() {
    QFETCH(int, count);
    QFETCH(QString, shown);
    MacIconButton button(MacGlyph::Bell, QStringLiteral("Notifications"));
    button.setBadgeCount(count);
    QCOMPARE(button.badgeText(), shown);
  }

  void textFieldTypesSubmitsAndKeepsItsHeight() {
    Window w;
    QStringList submitted;
    QStringList signalled;
    QString changed;
    auto* field = w.add(new MacTextField(QStringLiteral("Login")));
    field->setOnSubmit([&](const QString& text) { submitted << text; });
    field->setOnChanged([&](const QString& text) { changed = text; });
    // The callback and the signal are recorded separately and compared at the end, so each must
    // report every Enter exactly once.
    QObject::connect(field, &MacTextField::submitted,
                     [&](const QString& text) { signalled << text; });
    focusField(field);
    typeKeys(QStringLiteral("anna"));
    QCOMPARE(field->text(), QStringLiteral("anna"));
    QCOMPARE(changed, QStringLiteral("anna"));
    // One Enter is one submit, from the main keyboard and from the keypad alike.
    pressKey(Qt::Key_Return);
    QCOMPARE(submitted, QStringList{QStringLiteral("anna")});
    // Qt gives the keypad's Enter a key code of its own, Key_Enter, next to Key_Return; a field
    // that handled only one of them would fail here.
    pressKey(Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(submitted, QStringList(2, QStringLiteral("anna")));
    QCOMPARE(signalled, submitted);

    // Setting the same text keeps the cursor where the user left it.
    auto* line = qobject_cast<QLineEdit*>(field->editor());
    // QLineEdit::setText moves the cursor to the end, here from 2 to 4. The field therefore has to
    // skip a text equal to the one it holds, or every re-render would throw the cursor about while
    // the user types.
    line->setCursorPosition(2);
    field->setText(QStringLiteral("anna"));
    QCOMPARE(line->cursorPosition(), 2);

    field->setObscured(true);
    // The text is still "anna": four characters, so four bullets (U+2022).
    QCOMPARE(line->displayText(), QString(4, QChar(0x2022)));

    auto* notes = w.add(new MacTextField(QStringLiteral("Notes")));
    const int oneLine = notes->sizeHint().height();
    notes->setLines(3);
    QVERIFY(qobject_cast<QPlainTextEdit*>(notes->editor()));
    // The 12 is taken off the one-line height before tripling, so that the part of the field that
    // is not text is not expected three times. With a one-line height of 28, for example, three
    // lines need at least 3 × 16 = 48.
    QVERIFY(notes->sizeHint().height() >= 3 * (oneLine - 12));
    focusField(notes);
    typeKeys(QStringLiteral("a"));
    // In a field of several lines Return is part of the text and makes a line break, where the
    // one-line field above submits.
    pressKey(Qt::Key_Return);
    typeKeys(QStringLiteral("b"));
    QCOMPARE(notes->text(), QStringLiteral("a\nb"));
  }

  // Follows the popup through choosing, an unknown value, closing without a choice and being
  // disabled. The popup reports a choice and leaves its own value alone: its owner has to call
  // setValue, so after "system" is chosen the label still reads "Manual".
  void popupShowsChoosesAndDoesNotChangeItself() {
    Window w;
    QList<QVariant> chosen;
    auto* popup = w.add(new MacPopup({{QStringLiteral("none"), QStringLiteral("No proxy")},
                                      {QStringLiteral("manual"), QStringLiteral("Manual")},
                                      {QStringLiteral("system"), QStringLiteral("System")}},
                                     QStringLiteral("manual"),
                                     [&](const QVariant& value) { chosen << value; }));
    QCOMPARE(popup->shownLabel(), QStringLiteral("Manual"));
    QCOMPARE(popup->checkedIndex(), 1);

    QTest::mouseClick(popup, Qt::LeftButton, {}, middle(popup));
    QVERIFY(popup->menuOpen());
    QWidget* item = popup->menu()->findChild<QWidget*>(QStringLiteral("popup-item-2"));
    QVERIFY(item);
    QTest::mouseClick(item, Qt::LeftButton, {}, middle(item));
    QCOMPARE(chosen, QList<QVariant>{QStringLiteral("system")});
    QVERIFY(!popup->menuOpen());
    QCOMPARE(popup->shownLabel(), QStringLiteral("Manual"));

    // Choosing the chosen item runs the action again.
    QTest::mouseClick(popup, Qt::LeftButton, {}, middle(popup));
    // The item is looked up again in the newly opened menu; the pointer from the first opening
    // belongs to a menu that has been closed.
    item = popup->menu()->findChild<QWidget*>(QStringLiteral("popup-item-1"));
    QTest::mouseClick(item, Qt::LeftButton, {}, middle(item));
    QCOMPARE(chosen.last(), QVariant(QStringLiteral("manual")));

    // A value among none of the items shows the first label and marks nothing.
    popup->setValue(QStringLiteral("pac"));
    // The label and the mark treat an unknown value differently: the first item's label stands in,
    // so the control is never blank, while the index of -1 keeps the menu from claiming that this
    // item is chosen.
    QCOMPARE(popup->shownLabel(), QStringLiteral("No proxy"));
    QCOMPARE(popup->checkedIndex(), -1);

    // A click beside the open menu closes it without choosing.
    QTest::mouseClick(popup, Qt::LeftButton, {}, middle(popup));
    // The click goes to the menu widget itself at (700, 500), near the far corner of the 720 by
    // 520 window. The menu thus covers more than its list and catches clicks beside it. The two
    // choices counted afterwards are those made earlier.
    QTest::mouseClick(popup->menu(), Qt::LeftButton, {}, QPoint(700, 500));
    QVERIFY(!popup->menuOpen());
    QCOMPARE(chosen.size(), 2);

    // Disabled: no menu.
    popup->setAction({});
    QTest::mouseClick(popup, Qt::LeftButton, {}, middle(popup));
    QVERIFY(!popup->menuOpen());
  }

  // The whole path by keys: Down on the focused popup opens the menu, the item of the current
  // value has the focus, and the menu gives the focus back when it closes. The second round works
  // only because of that last step, since its keys go to the focus widget.
  void popupChoosesByKeyboard() {
    Window w;
    QList<QVariant> chosen;
    auto* popup = w.add(new MacPopup({{0, QStringLiteral("Unlimited")},
                                      {512, QStringLiteral("512 KB/s")},
                                      {1024, QStringLiteral("1 MB/s")}},
                                     512, [&](const QVariant& value) { chosen << value; }));
    // Tab reaches the popup.
    popup->setFocus(Qt::TabFocusReason);
    QCOMPARE(QApplication::focusWidget(), popup);
    pressKey(Qt::Key_Down);
    QVERIFY(popup->menuOpen());
    // The menu opens on the chosen item; arrows move, Return chooses.
    QCOMPARE(QApplication::focusWidget(), popup->menu()->itemWidgets().at(1));
    // From 512 at index 1 one step down leads to index 2, so Return reports 1024. If the menu
    // opened on its first item, the same keys would report 512.
    pressKey(Qt::Key_Down);
    pressKey(Qt::Key_Return);
    QCOMPARE(chosen, QList<QVariant>{1024});
    QVERIFY(!popup->menuOpen());
    // The focus is back on the popup; Escape closes without a choice.
    QCOMPARE(QApplication::focusWidget(), popup);
    pressKey(Qt::Key_Down);
    pressKey(Qt::Key_Escape);
    QVERIFY(!popup->menuOpen());
    QCOMPARE(chosen.size(), 1);
  }

  // The values are held as QVariant, here with ints. The value 512 must find its item by comparing
  // numbers; a failed match would show the first label, "Unlimited".
  void popupWithNumbersComparesByValue() {
    MacPopup popup({{0, QStringLiteral("Unlimited")}, {512, QStringLiteral("512 KB/s")}}, 512,
                   [](const QVariant&) {});
    QCOMPARE(popup.shownLabel(), QStringLiteral("512 KB/s"));
  }

  // Builds three rows that differ in what they react to. Separators stand between rows only, so
  // one row has none and three have two. The chevron needs a tap action and no trailing widget:
  // "Both" can be tapped, but its switch takes that place.
  void rowsAndGroups() {
    Window w;
    int taps = 0;
    auto* group = w.add(new MacGroup(QStringLiteral("Network")));
    auto* plain = new MacRow(QStringLiteral("Plain"));
    auto* tap = new MacRow(QStringLiteral("Tap"));
    tap->setOnTap([&] { ++taps; });
    auto* both = new MacRow(QStringLiteral("Both"));
    both->setOnTap([] {});
    both->setTrailing(new MacSwitch(true, [](bool) {}));
    group->addRow(plain);
    QCOMPARE(group->separatorCount(), 0);
    group->addRow(tap);
    group->addRow(both);
    QApplication::processEvents();
    QCOMPARE(group->separatorCount(), 2);
    QVERIFY(!plain->showsChevron());
    QVERIFY(tap->showsChevron());
    QVERIFY(!both->showsChevron());

    QTest::mouseClick(tap, Qt::LeftButton, {}, middle(tap));
    // The plain row is clicked as well, to show that a row without an action passes its click to
    // no one: the count stays at the single tap.
    QTest::mouseClick(plain, Qt::LeftButton, {}, middle(plain));
    QCOMPARE(taps, 1);
    QVERIFY(tap->height() >= 44);

    tap->setSubtitle(QStringLiteral("More"));
    // Asks whether the label would be visible within its row, so the answer depends on the label's
    // own hidden state and not on the window. An empty subtitle hides the label instead of leaving
    // an empty line.
    QVERIFY(tap->subtitleLabel()->isVisibleTo(tap));
    tap->setSubtitle({});
    QVERIFY(!tap->subtitleLabel()->isVisibleTo(tap));
  }

  // The leading slot is 28 wide for the usual icons and as wide as a larger one (a 44-point
  // organisation icon), also when the leading widget grows later; the title follows it 10 on.
  void rowLeadingSlotFitsItsWidget() {
    Window w;
    auto* group = w.add(new MacGroup);
    auto* small = new MacRow(QStringLiteral("Small"));
    small->setLeading(new MacBadgeIcon(MacGlyph::Cloud, QColor(Qt::blue), 22));
    auto* large = new MacRow(QStringLiteral("Large"));
    auto* icon = new MacBrand(26);
    large->setLeading(icon);
    group->addRow(small);
    group->addRow(large);
    QApplication::processEvents();
    // 14 of padding, the 28 wide slot and a gap of 10 put the title at 52. The icons here are 22
    // and 26 wide, both narrower than the slot, so titles of neighbouring rows line up.
    QCOMPARE(small->titleLabel()->mapTo(small, QPoint()).x(), 14 + 28 + 10);
    QCOMPARE(large->titleLabel()->mapTo(large, QPoint()).x(), 14 + 28 + 10);
    // A container whose content grows, as a page swaps a small icon for a large one.
    auto* box = new QWidget;
    auto* boxLayout = new QHBoxLayout(box);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    auto* grown = new MacBrand(44, box);
    boxLayout->addWidget(grown);
    // Hidden before the box goes into the row, so the box starts out only as wide as the small
    // icon and the slot keeps its 28.
    grown->hide();
    auto* plain = new MacBadgeIcon(MacGlyph::Cloud, QColor(Qt::blue), 22, box);
    boxLayout->addWidget(plain);
    large->setLeading(box);
    QApplication::processEvents();
    QCOMPARE(large->titleLabel()->mapTo(large, QPoint()).x(), 14 + 28 + 10);
    // The swap happens inside the box, with no call on the row. The row must notice through the
    // layout that its leading widget wants more room: an icon 44 wide moves the title to 14 + 44 +
    // 10 = 68.
    plain->hide();
    grown->show();
    QApplication::processEvents();
    QCOMPARE(grown->width(), grown->sizeHint().width());
    QCOMPARE(large->titleLabel()->mapTo(large, QPoint()).x(), 14 + grown->sizeHint().width() + 10);
    // The larger icon has to push the title to the right and not itself spill over the left
    // padding.
    QVERIFY(grown->mapTo(large, QPoint()).x() >= 14);
  }

  // Every click is reported, one on the segment already chosen included. Like the popup, the
  // control does not move by itself: after "up" is clicked its value is still "both" until the
  // owner sets it.
  void segmentedRunsForEverySegment() {
    Window w;
    QStringList values;
    auto* control = w.add(new MacSegmented({{QStringLiteral("both"), QStringLiteral("Both")},
                                            {QStringLiteral("up"), QStringLiteral("Upload")}},
                                           QStringLiteral("both"),
                                           [&](const QString& value) { values << value; }));
    QVERIFY(control->findChild<QWidget*>(QStringLiteral("seg-up")));
    QCOMPARE(control->sizeHint().height(), 28);
    QWidget* both = control->segmentWidget(QStringLiteral("both"));
    QWidget* up = control->segmentWidget(QStringLiteral("up"));
    QTest::mouseClick(both, Qt::LeftButton, {}, middle(both));
    QTest::mouseClick(up, Qt::LeftButton, {}, middle(up));
    QCOMPARE(values, (QStringList{QStringLiteral("both"), QStringLiteral("up")}));
    QCOMPARE(control->value(), QStringLiteral("both"));
  }

  // A click reports the opposite of the value the switch holds and does not flip it. The test
  // plays the owner and sets true between the clicks; without that the second click would report
  // true again.
  void switchReportsTheOppositeValue() {
    Window w;
    QList<bool> got;
    auto* toggle = w.add(new MacSwitch(false, [&](bool value) { got << value; }));
    QCOMPARE(toggle->size(), QSize(38, 22));
    QTest::mouseClick(toggle, Qt::LeftButton, {}, middle(toggle));
    QCOMPARE(got, QList<bool>{true});
    toggle->setValue(true);
    QTest::mouseClick(toggle, Qt::LeftButton, {}, middle(toggle));
    QCOMPARE(got, (QList<bool>{true, false}));
    toggle->setAction({});
    QTest::mouseClick(toggle, Qt::LeftButton, {}, middle(toggle));
    QCOMPARE(got.size(), 2);
  }

  void alertClosesWithTheButtonsValue() {
    Window w;
    auto* anchor = w.add(new QWidget);
    // Optional around the variant tells an alert that has not answered from one that answered with
    // false, which is what Cancel gives here.
    std::optional<QVariant> result;
    MacAlert* alert =
        showMacAlert(anchor, new MacGlyphView(MacGlyph::FolderMinus, 44, QColor(Qt::blue)),
                     QStringLiteral("Remove"), QStringLiteral("Remove the pair?"),
                     {{QStringLiteral("Remove"), true, true, false, QStringLiteral("confirm-yes")},
                      {QStringLiteral("Cancel"), false}},
                     [&](const QVariant& value) { result = value; });
    QCOMPARE(MacAlert::openAlerts(&w.window), QList<MacAlert*>{alert});
    QCOMPARE(alert->box()->width(), 270);
    // The alert covers the whole window as a barrier and its 270 wide box is centred in it.
    // Centres are compared and not left edges, so the check does not repeat the box's width.
    QCOMPARE(alert->box()->geometry().center().x(), w.window.rect().center().x());
    QCOMPARE(alert->geometry(), w.window.rect());
    QCOMPARE(alert->message(), QStringLiteral("Remove the pair?"));

    // The barrier does not close it.
    QTest::mouseClick(alert, Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(!result);
    QCOMPARE(MacAlert::openAlerts(&w.window).size(), 1);

    // Buttons without a name of their own are found by their position: Cancel is the second and
    // gets index 1. The first was given "confirm-yes" instead.
    auto* cancel = alert->findChild<QAbstractButton*>(QStringLiteral("alert-button-1"));
    QVERIFY(cancel);
    QCOMPARE(cancel->height(), 28);
    QTest::mouseClick(cancel, Qt::LeftButton, {}, middle(cancel));
    QCOMPARE(result, std::optional<QVariant>(false));
    QVERIFY(MacAlert::openAlerts(&w.window).isEmpty());
  }

  // Checks that an open alert or sheet holds the keyboard, even against a widget beneath that is
  // given the focus directly, and that closing returns the focus to where it was. The field's text
  // is the witness: whatever leaks through the overlay ends up there.
  void modalOverlaysKeepTheKeyboard() {
    Window w;
    auto* field = w.add(new MacTextField(QStringLiteral("Name")));
    focusField(field);
    // The alert takes the focus; keys reach no widget beneath it, not even one that gets the
    // focus back while the alert is open.
    MacAlert* alert = showMacAlert(field, nullptr, QStringLiteral("Sure?"), {},
                                   {{QStringLiteral("OK"), true, true}});
    QVERIFY(alert->isAncestorOf(QApplication::focusWidget()));
    typeKeys(QStringLiteral("beneath"));
    // Moving the focus on opening is not enough: code beneath may still call setFocus, as here.
    // The keys have to be stopped by the overlay itself, or the field would now hold "beneath".
    field->editor()->setFocus(Qt::OtherFocusReason);
    typeKeys(QStringLiteral("beneath"));
    QCOMPARE(field->text(), QString());
    // Closed, it gives the focus back to the field.
    alert->finish(true);
    typeKeys(QStringLiteral("ok"));
    QCOMPARE(field->text(), QStringLiteral("ok"));

    // A field inside a sheet takes keys; one beneath it does not.
    auto* inside = new MacTextField(QStringLiteral("Folder"));
    MacSheet* sheet = showMacSheet(field, inside, 420);
    // The sheet gives the focus to the field inside it without a click, so typing can start at
    // once.
    QCOMPARE(QApplication::focusWidget(), inside->editor());
    typeKeys(QStringLiteral("a"));
    // With the focus forced beneath the sheet, "b" is lost altogether: neither the lower field nor
    // the one in the sheet receives it.
    field->editor()->setFocus(Qt::OtherFocusReason);
    typeKeys(QStringLiteral("b"));
    QCOMPARE(inside->text(), QStringLiteral("a"));
    QCOMPARE(field->text(), QStringLiteral("ok"));
    sheet->finish();
  }

  // Escape answers the newest alert or sheet as its cancel does, wherever the focus is: the
  // button closing with false, else an alert's only button; a sheet's "…-cancel" button, else
  // the sheet closes without a value. An alert with no such button stays.
  void escapeIsCancel() {
    Window w;
    auto* field = w.add(new MacTextField(QStringLiteral("Name")));
    focusField(field);
    std::optional<QVariant> answered;
    // Delete is the default button here, so Escape may not simply press the default: it must find
    // the button whose value is false.
    showMacAlert(field, nullptr, QStringLiteral("Sure?"), {},
                 {{QStringLiteral("Delete"), true, true, true}, {QStringLiteral("Cancel"), false}},
                 [&](const QVariant& value) { answered = value; });
    pressKey(Qt::Key_Escape);
    QCOMPARE(answered, std::optional<QVariant>(false));
    QVERIFY(MacAlert::openAlerts(field).isEmpty());
    answered.reset();
    // The only button has an empty value, so the callback receives an invalid variant. The check
    // can therefore ask only whether an answer came, not what it was.
    showMacAlert(field, nullptr, QStringLiteral("Done"), {}, {{QStringLiteral("OK"), {}, true}},
                 [&](const QVariant& value) { answered = value; });
    pressKey(Qt::Key_Escape);
    QVERIFY(answered.has_value());
    // Two buttons with the values 1 and 2: neither is false and neither is the only one, so Escape
    // has nothing it may choose. The alert is then finished by hand, as it would otherwise remain
    // the newest overlay and take the Escapes meant for the sheets below.
    MacAlert* stays = showMacAlert(field, nullptr, QStringLiteral("Pick"), {},
                                   {{QStringLiteral("A"), 1, true}, {QStringLiteral("B"), 2}});
    pressKey(Qt::Key_Escape);
    QCOMPARE(MacAlert::openAlerts(field), QList<MacAlert*>{stays});
    stays->finish(1);

    // A sheet's own Cancel runs, so that its caller hears the answer; the focus may be beneath.
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    bool cancelled = false;
    auto* cancel = new MacButton(QStringLiteral("Cancel"), MacButtonKind::Secondary,
                                 MacButtonSize::Regular, [&] {
                                   cancelled = true;
                                   // The sheet is looked up from its content when the button runs,
                                   // since the button is made before the sheet exists.
                                   MacSheet::of(content)->finish(QStringLiteral("cancel"));
                                 });
    // The name ending in "-cancel" is what Escape looks for in a sheet. A sheet whose Cancel
    // button is named otherwise is closed without a value and its button's action does not run.
    cancel->setObjectName(QStringLiteral("demo-cancel"));
    layout->addWidget(cancel);
    std::optional<QVariant> result;
    showMacSheet(field, content, 420, [&](const QVariant& value) { result = value; });
    field->editor()->setFocus(Qt::OtherFocusReason);
    pressKey(Qt::Key_Escape);
    QVERIFY(cancelled);
    // The value comes from the button's own action, so Escape really went through the button; a
    // sheet closed directly would have given an empty value.
    QCOMPARE(result, std::optional<QVariant>(QStringLiteral("cancel")));
    result.reset();
    showMacSheet(field, new MacLabel(QStringLiteral("Info")), 420,
                 [&](const QVariant& value) { result = value; });
    pressKey(Qt::Key_Escape);
    // An optional holding an invalid variant: the callback did run, but without a value. Callers
    // have to tell this from an answer.
    QCOMPARE(result, std::optional<QVariant>(QVariant()));
    QVERIFY(MacSheet::openSheets(field).isEmpty());
  }

  // An empty message creates no label at all, so nothing takes up room under the title. The focus
  // on the default button is what lets Space close the alert, and it must do so with a single
  // finished signal.
  void alertWithoutMessageHasNoMessage() {
    Window w;
    auto* anchor = w.add(new QWidget);
    MacAlert* alert = showMacAlert(anchor, nullptr, QStringLiteral("Done"), {},
                                   {{QStringLiteral("OK"), {}, true}});
    QVERIFY(!alert->findChild<QWidget*>(QStringLiteral("mac-alert-message")));
    QSignalSpy finished(alert, &MacAlert::finished);
    // The default button has the focus.
    QCOMPARE(QApplication::focusWidget(), alert->buttons().first());
    pressKey(Qt::Key_Space);
    QCOMPARE(finished.size(), 1);
  }

  // Opens two sheets one after the other: the first shows that the box follows its content, the
  // second its place, its barrier and its result. The first is finished before the second opens,
  // because the list of open sheets is expected to hold one.
  void sheetSizeAndClose() {
    Window w;
    auto* anchor = w.add(new QWidget);
    auto* content = new QWidget;
    content->setFixedHeight(300);
    std::optional<QVariant> result;
    // A sheet is as high as its content, and follows it when the content grows.
    auto* growing = new QWidget;
    auto* growingLayout = new QVBoxLayout(growing);
    growingLayout->addWidget(new MacLabel(QStringLiteral("One")));
    MacSheet* first = showMacSheet(anchor, growing, 420);
    const int shortHeight = first->box()->height();
    QCOMPARE(first->box()->width(), 420);
    auto* more = new QWidget;
    more->setFixedHeight(100);
    growingLayout->addWidget(more);
    // The new height arrives through layout events, so it is waited for. It grows by the 100 of
    // the new widget and also by the layout's spacing, hence at least and not exactly.
    WAIT_FOR(first->box()->height() >= shortHeight + 100);
    first->finish();
    MacSheet* sheet =
        showMacSheet(anchor, content, 520, [&](const QVariant& value) { result = value; });
    QVERIFY(sheet->settled());
    QCOMPARE(MacSheet::openSheets(&w.window), QList<MacSheet*>{sheet});
    QCOMPARE(MacSheet::of(content), sheet);
    // Centred across the 720 wide window, (720 - 520) / 2 = 100 from the left, and 28 below its
    // top. The height is the 300 fixed on the content.
    QCOMPARE(sheet->box()->geometry(), QRect((720 - 520) / 2, 28, 520, 300));
    // A click at (5, 500) lands beside the box, on the barrier. As with an alert, it does not
    // close the sheet.
    QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(5, 500));
    QCOMPARE(MacSheet::openSheets(&w.window).size(), 1);
    MacSheet::of(content)->finish(QStringLiteral("added"));
    QCOMPARE(result, std::optional<QVariant>(QStringLiteral("added")));
    QVERIFY(MacSheet::openSheets(&w.window).isEmpty());
  }

  // The one test here that needs the animation, so it turns it back on after init(). The box
  // starts above the window's top edge, and its geometry is compared only once the sheet reports
  // that it has settled.
  void sheetSlidesInFromAbove() {
    setMacAnimations(true);
    Window w;
    auto* anchor = w.add(new QWidget);
    auto* content = new QWidget;
    content->setFixedHeight(200);
    MacSheet* sheet = showMacSheet(anchor, content);
    QVERIFY(sheet->box()->y() < 0);
    QSignalSpy settled(sheet, &MacSheet::settledChanged);
    WAIT_FOR(!settled.isEmpty());
    // No width was passed, so the default of 560 applies, and (720 - 560) / 2 = 80 is the left
    // edge.
    QCOMPARE(sheet->box()->geometry(), QRect((720 - 560) / 2, 28, 560, 200));
  }

  // The override wins over any palette, while without one the brightness of the widget's own
  // window colour decides. The editor inside a field needs attention of its own: it is a Qt widget
  // drawing from its palette, so a switch of appearance or accent has to be written into that
  // palette.
  void appearanceOverrideDecidesTheColours() {
    QWidget widget;
    setMacAppearance(MacAppearance::Dark);
    QVERIFY(MacColors::of(&widget).dark);
    QCOMPARE(MacColors::of(&widget).groupFill(), QColor::fromRgba(0xFF2C2C2E));
    // A field's own editor follows the switch and the accent.
    QWidget window;
    auto* accent = new MacAccent(&window);
    auto* field = new MacTextField;
    accent->setContent(field);
    window.show();
    QApplication::processEvents();
    QCOMPARE(field->editor()->palette().color(QPalette::Text), QColor::fromRgba(0xFFF5F5F7));
    setMacAppearance(MacAppearance::Light);
    QVERIFY(!MacColors::of(&widget).dark);
    QApplication::processEvents();
    QCOMPARE(field->editor()->palette().color(QPalette::Text), QColor::fromRgba(0xFF1D1D1F));
    accent->setColor(QColor(Qt::red));
    QApplication::processEvents();
    // The selection colour is the accent mixed 60% towards transparent, so selected text stays
    // readable on it, and it has to be recomputed when the accent changes.
    QCOMPARE(field->editor()->palette().color(QPalette::Highlight),
             macMix(QColor(Qt::red), Qt::transparent, 0.6));
    // Without the override the palette decides.
    setMacAppearance(std::nullopt);
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    widget.setPalette(dark);
    QVERIFY(MacColors::of(&widget).dark);
  }

  // A field shown before the switch draws its editor on the field's own fill in the new
  // appearance, one-line and multi-line alike.
  void fieldEditorIsDrawnOnTheFieldFillAfterASwitch() {
    // Runs both kinds of editor through both directions of the switch, four cases in all. The
    // window is made inside the loop, so each field is really built and shown in the old
    // appearance before it changes.
    for (const int lines : {1, 3}) {
      for (const MacAppearance from : {MacAppearance::Light, MacAppearance::Dark}) {
        setMacAppearance(from);
        Window w;
        auto* field = w.add(new MacTextField);
        field->setLines(lines);
        QApplication::processEvents();
        const MacAppearance to =
            from == MacAppearance::Light ? MacAppearance::Dark : MacAppearance::Light;
        setMacAppearance(to);
        QApplication::processEvents();
        const QImage image = field->grab().toImage();
        const QWidget* editor = field->editor();
        // Right of any text, inside the editor.
        const QPoint inside = editor->geometry().topRight() + QPoint(-4, editor->height() / 2);
        const QColor fill = MacColors::of(field).fieldFill();
        // The grabbed image is in device pixels while the point is in logical ones: on a display
        // with a ratio of 2 the point (100, 14) is pixel (200, 28).
        const QColor shown = image.pixelColor(inside * image.devicePixelRatio());
        QVERIFY2(
            std::abs(shown.red() - fill.red()) <= 2 && std::abs(shown.green() - fill.green()) <= 2,
            qPrintable(QStringLiteral("%1 lines, to %2: %3 instead of %4")
                           .arg(lines)
                           .arg(to == MacAppearance::Dark ? "dark" : "light")
                           .arg(shown.name(), fill.name())));
      }
    }
  }

  // In a window 1200 wide the column takes its greatest width, 680, and leaves 260 on either side.
  // At 600 the limit no longer matters and the column is the window less a margin of 28 twice,
  // 544.
  void pageContentIsAtMost680WideAndCentred() {
    QWidget window;
    window.resize(1200, 600);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new MacPage(QStringLiteral("Settings"));
    layout->addWidget(page);
    auto* group = new MacGroup(QStringLiteral("General"));
    group->addRow(new MacRow(QStringLiteral("Language")));
    page->addContent(group);
    window.show();
    QApplication::processEvents();
    // The group's rectangle is mapped to the window, because its own position is relative to
    // containers inside the page.
    const QRect box = QRect(group->mapTo(&window, QPoint(0, 0)), group->size());
    QCOMPARE(box.width(), 680);
    QCOMPARE(box.center().x(), window.rect().center().x());
    // The title sits 36 below the top and 28 + 2 from the column's left edge.
    const QPoint title = page->titleLabel()->mapTo(&window, QPoint(0, 0));
    QCOMPARE(title.y(), 36);
    // The column starts at 260 in this window, so the title starts at 262.
    QCOMPARE(title.x(), box.left() + 2);
    // The group's header stands 4 right of its box.
    QCOMPARE(group->headerLabel()->mapTo(group, QPoint(0, 0)).x(), 4);
    // A narrower window gives the column all its width but the margins.
    window.resize(600, 600);
    QApplication::processEvents();
    QCOMPARE(group->width(), 600 - 2 * 28);
  }

  // Eighty words far exceed three lines at this width, so the subtitle must stop at its limit and
  // report that it was cut. The row then has to be high enough for all three lines.
  void longSubtitleWrapsToThreeLinesOnAPage() {
    QWidget window;
    window.resize(600, 700);
    auto* layout = new QVBoxLayout(&window);
    auto* page = new MacPage(QStringLiteral("Folders"));
    layout->addWidget(page);
    auto* group = new MacGroup;
    auto* row = new MacRow(QStringLiteral("Stopped"));
    QString words;
    for (int i = 0; i < 80; ++i) words += QStringLiteral("word ");
    row->setSubtitle(words);
    group->addRow(row);
    page->addContent(group);
    window.show();
    QApplication::processEvents();
    // A caption of 11 with a line height of 1.3 gives 14.3, rounded up to 15. Three lines are 45,
    // and with 9 above and below the row is at least 63 high.
    const int captionLine = int(std::ceil(11 * 1.3));
    QCOMPARE(row->subtitleLabel()->height(), 3 * captionLine);
    QVERIFY(row->subtitleLabel()->elided());
    QVERIFY(row->height() >= 9 + 3 * captionLine + 9);
  }

  // The bar is an overlay of the page's own, looked up by name, and not the scroll area's. It is
  // hidden at rest although the twenty rows overflow the window, shows as soon as the position
  // changes, and lies flush with the right edge.
  void pageScrollBarShowsWhileScrolling() {
    QWidget window;
    window.resize(500, 300);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new MacPage(QStringLiteral("Long"));
    layout->addWidget(page);
    auto* group = new MacGroup;
    for (int i = 0; i < 20; ++i) group->addRow(new MacRow(QString::number(i)));
    page->addContent(group);
    window.show();
    QApplication::processEvents();
    auto* bar = page->findChild<QWidget*>(QStringLiteral("page-scrollbar"));
    QVERIFY(bar);
    QVERIFY(!bar->isVisible());
    page->scrollArea()->verticalScrollBar()->setValue(100);
    QVERIFY(bar->isVisible());
    QCOMPARE(bar->width(), 3);
    QCOMPARE(bar->geometry().right(), page->rect().right());
    // It fades out after scrolling stops.
    WAIT_FOR(!bar->isVisible());
  }

  // A long name without spaces (a file name, a path) wraps anywhere and is cut with an ellipsis
  // at the row's line limits: 2 for the title, 3 for the subtitle; no line runs past the label.
  void rowCutsLongUnbreakableTextsWithAnEllipsis_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("subtitle");
    QTest::addColumn<bool>("inSubtitle");
    // The prefix has 17 characters and the run after it 283, 300 in all, with no space to break
    // at. The Cyrillic text is built to the same length, so both scripts test the same case.
    const QString latin = QStringLiteral("Quarterly_report_") + QString(283, QLatin1Char('x'));
    const QString cyrillic = QStringLiteral("Отчёт_за_квартал_") + QString(283, QChar(0x0436));
    QTest::newRow("title, en") << latin << QString() << false;
    QTest::newRow("title, ru") << cyrillic << QString() << false;
    QTest::newRow("subtitle, en") << QStringLiteral("Skipped")
                                  << latin + QStringLiteral(": the name is too long") << true;
    QTest::newRow("subtitle, ru") << QStringLiteral("Пропущено")
                                  << cyrillic + QStringLiteral(": слишком длинное имя") << true;
  }
  void rowCutsLongUnbreakableTextsWithAnEllipsis() {
    QFETCH(QString, title);
    QFETCH(QString, subtitle);
    QFETCH(bool, inSubtitle);
    // Guards the test data: the part before the colon has to be 300 characters long. For the
    // subtitles this leaves out the explanation appended after the name.
    QCOMPARE((inSubtitle ? subtitle : title).section(QLatin1Char(':'), 0, 0).size(), 300);
    Window w;
    auto* group = w.add(new MacGroup);
    group->setFixedWidth(560);
    auto* row = new MacRow(title);
    row->setSubtitle(subtitle);
    row->setLeading(new MacBadgeIcon(MacGlyph::Document, QColor(Qt::gray), 26));
    group->addRow(row);
    QApplication::processEvents();
    MacLabel* label = inSubtitle ? row->subtitleLabel() : row->titleLabel();
    const QStringList lines = label->shownLines();
    QCOMPARE(lines.size(), inSubtitle ? 3 : 2);
    QVERIFY(label->elided());
    // The ellipsis (U+2026) has to stand at the end of the last line shown, where the text was
    // cut, and not on a line that merely wrapped.
    QVERIFY2(lines.last().endsWith(QChar(0x2026)), qPrintable(lines.last()));
    // Measures with the label's own style, so the widths compared are those it really draws with.
    // Every line is checked, since one that wraps too late would be clipped at the right edge.
    const QFontMetricsF metrics(MacText::font(label->textStyle()));
    for (const QString& line : lines)
      QVERIFY2(metrics.horizontalAdvance(line) <= label->width(), qPrintable(line));
    // The row is as high as its lines: none is clipped.
    QCOMPARE(label->height(), label->heightForWidth(label->width()));
    // The label's geometry is relative to its parent, so the parent's position is added before it
    // is compared with the row.
    QVERIFY(row->rect().contains(label->geometry().translated(label->parentWidget()->pos())));
  }

  void labelCutsAtItsLineLimit() {
    Window w;
    // 200 letters with the one at index 10 turned into a space. The text can wrap after ten
    // letters, so it is the limit of one line that forces the cut and not only the lack of a place
    // to break.
    auto* label = w.add(new MacLabel(QString(200, QLatin1Char('w')).replace(10, 1, u' ')));
    label->setMaxLines(1);
    label->setFixedWidth(120);
    QVERIFY(label->elided());
    // A text that fits has to clear the state left by the long one: elided() speaks of the current
    // text.
    label->setText(QStringLiteral("short"));
    QVERIFY(!label->elided());
  }

  // A line is drawn from the shape its measuring kept, whether the label's text is the line or
  // the line was cut out of it (here: a trailing space trimmed): every pixel in the same place.
  void lineDrawnFromItsGlyphsMatchesItsText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("centred");
    // The samples are ones where shaping matters: letter pairs that a font may join, Cyrillic,
    // mixed punctuation and digits, a right-to-left script, and an accent written as a separate
    // combining character. Drawing them letter by letter could place them differently.
    const QStringList texts{QStringLiteral("Office affine flow"),
                            QStringLiteral("Съешь же ещё этих мягких булок"),
                            QStringLiteral("Отчёт (2).docx — v2, 60 B"),
                            QStringLiteral("שלום עולם"), QStringLiteral("Cafe\u0301 · naïve")};
    for (const QString& text : texts) {
      QTest::addRow("%s left", qPrintable(text)) << text << false;
      QTest::addRow("%s centred", qPrintable(text)) << text << true;
    }
  }
  void lineDrawnFromItsGlyphsMatchesItsText() {
    QFETCH(QString, text);
    QFETCH(bool, centred);
    setMacAppearance(MacAppearance::Light);
    Window w;
    const auto make = [&](const QString& shown) {
      auto* label = w.add(new MacLabel(shown));
      label->setAlignment((centred ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter);
      label->setFixedSize(420, 40);
      return label;
    };
    MacLabel* whole = make(text);
    // The extra space is trimmed from the line, so this label draws a line cut from its text while
    // the other draws its text whole. Both must report the same line before their pixels are worth
    // comparing.
    MacLabel* trimmed = make(text + QLatin1Char(' '));
    QApplication::processEvents();
    QCOMPARE(whole->shownLines(), QStringList{text});
    QCOMPARE(trimmed->shownLines(), QStringList{text});
    const QImage a = whole->grab().toImage();
    const QImage b = trimmed->grab().toImage();
    // Counts dark pixels first: two empty images would be equal as well, and the comparison would
    // then prove nothing.
    int ink = 0;
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x) ink += qGray(a.pixel(x, y)) < 128;
    QVERIFY(ink > 0);
    QVERIFY(a == b);
  }

  // Drawing in bands puts every pixel where one draw puts it, over a translucent backdrop: a
  // translucent line one pixel wide, antialiased discs whose edges cross the bands, a band
  // taller than the area.
  void bandsPaintAsOneDraw_data() {
    // The lines column is the height of a band. 720 by 64 gives eleven full bands and a last one
    // of 16; 30 by 12 gives 12, 12 and 6; 37 by 5 ends with a band of 2. A height of 100 covers
    // the 30 at once.
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("lines");
    QTest::addColumn<bool>("disc");
    QTest::addRow("hairline") << QSize(1, 720) << 64 << false;
    QTest::addRow("disc") << QSize(30, 30) << 12 << true;
    QTest::addRow("odd disc") << QSize(37, 37) << 5 << true;
    QTest::addRow("one band") << QSize(30, 30) << 100 << true;
  }
  void bandsPaintAsOneDraw() {
    QFETCH(QSize, size);
    QFETCH(int, lines);
    QFETCH(bool, disc);
    // The ink is translucent on purpose: a row painted by two neighbouring bands would come out
    // stronger, and a row left out would show the backdrop. Opaque ink would hide the overlap.
    const QColor ink = QColor::fromRgba(0x6B3478F6);
    const auto paint = [&](bool banded) {
      QImage image(size, QImage::Format_ARGB32_Premultiplied);
      image.fill(QColor::fromRgba(0x80FFFFFF));
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setPen(Qt::NoPen);
      painter.setBrush(ink);
      const QRect area(QPoint(), size);
      // The drawing always describes the whole area and knows nothing of bands; paintMacInBands is
      // responsible for limiting it to each one.
      const auto draw = [&] {
        if (disc)
          painter.drawEllipse(QRectF(area));
        else
          painter.fillRect(area, ink);
      };
      if (banded)
        paintMacInBands(painter, area, lines, draw);
      else
        draw();
      painter.end();
      return image;
    };
    const QImage one = paint(false);
    // Makes sure the single draw changed the backdrop in the middle, since two untouched images
    // would be equal too.
    QVERIFY(one.pixel(size.width() / 2, size.height() / 2) != QColor::fromRgba(0x80FFFFFF).rgba());
    QCOMPARE(paint(true), one);
  }

  // A group's border lies where the pen would draw it: the same pixels along the edges and inside,
  // the corners' antialiasing a few levels off at most.
  void borderLiesWhereThePenDraws_data() {
    QTest::addColumn<QSize>("size");
    QTest::addRow("wide group") << QSize(760, 61);
    QTest::addRow("tall group") << QSize(300, 230);
    QTest::addRow("one band") << QSize(90, 14);
  }
  // Draws the same rounded outline twice, once stroked with a pen as the reference and once with
  // paintMacBorder, and compares pixel by pixel. Straight edges and the inside must agree exactly;
  // only the corner squares are given a tolerance.
  void borderLiesWhereThePenDraws() {
    QFETCH(QSize, size);
    const QColor ground = QColor::fromRgba(0xFFF2F2F7);
    const QColor ink = QColor::fromRgba(0x1F000000);
    const qreal radius = mac::kGroupRadius;
    const auto paint = [&](bool pen) {
      QImage image(size, QImage::Format_ARGB32_Premultiplied);
      image.fill(ground);
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      const QRect area(QPoint(), size);
      QPainterPath shape;
      // The outline is moved in by half a pixel on each side, so that it runs through the middle
      // of the pixels along the edge and not along the border between two of them.
      shape.addRoundedRect(QRectF(area).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
      if (pen) {
        painter.setPen(QPen(ink, mac::kHairlineWidth));
        painter.drawPath(shape);
      } else {
        paintMacBorder(painter, area, shape, ink);
      }
      painter.end();
      return image;
    };
    const QImage drawn = paint(false);
    const QImage stroked = paint(true);
    // One pixel more than the whole part of the radius, so that the curve and its antialiasing lie
    // inside the corner square.
    const int corner = int(radius) + 1;
    int inked = 0;
    for (int y = 0; y < size.height(); ++y)
      for (int x = 0; x < size.width(); ++x) {
        const QRgb a = drawn.pixel(x, y);
        const QRgb b = stroked.pixel(x, y);
        inked += a != ground.rgba();
        const bool inCorner = (x < corner || x >= size.width() - corner) &&
                              (y < corner || y >= size.height() - corner);
        if (!inCorner) {
          QVERIFY2(a == b, qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
          continue;
        }
        // The worst of the three colour channels counts, so an error in one of them cannot be
        // averaged away by the others.
        const int off = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                  std::abs(qBlue(a) - qBlue(b))});
        QVERIFY2(off <= 12, qPrintable(QStringLiteral("%1,%2 off by %3").arg(x).arg(y).arg(off)));
      }
    // The edges all round: two rows and two columns at least.
    QVERIFY(inked >= 2 * (size.width() + size.height()) - 8 * corner);
  }

  // Shapes are kept by text and font: the same text in another font, or in a label whose font
  // changes, is measured in that font.
  void sameTextInAnotherFontIsMeasuredInIt() {
    Window w;
    const QString text = QStringLiteral("Сотрудник Номер7");
    auto* small = w.add(new MacLabel(text));
    auto* large = w.add(new MacLabel(text));
    // Both labels hold the same text, so a shape kept by text alone would give the second label
    // the width of the first.
    large->setFont(MacText::font(30));
    const auto hinted = [&](const QFont& font) {
      // The hint is the text's advance rounded up, plus one: an advance of 120.3 gives 122. The
      // test repeats this rule, so the two have to change together.
      return int(std::ceil(QFontMetricsF(font).horizontalAdvance(text))) + 1;
    };
    QCOMPARE(small->sizeHint().width(), hinted(small->textFont()));
    QCOMPARE(large->sizeHint().width(), hinted(MacText::font(30)));
    QVERIFY(large->sizeHint().width() > small->sizeHint().width());
    // The small label was measured in its old font just before. The change has to discard that
    // result, or the width would stay the smaller one.
    small->setFont(MacText::font(30));
    QCOMPARE(small->sizeHint().width(), large->sizeHint().width());
  }

  // A wrapped line that fills the width exactly stands in the middle, its ink inside the label:
  // the space where it broke is not part of the line.
  void wrappedCentredLinesStandInTheMiddle() {
    setMacAppearance(MacAppearance::Light);
    Window w;
    auto* label = w.add(new MacLabel);
    label->setFont(MacText::font(30));
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    const QString first = QStringLiteral("Check the address");
    label->setText(first + QStringLiteral(" and try again"));
    // The width fits the first three words with at most a few pixels to spare, too little for the
    // next word, so the line breaks right after "address". This is the case where a space counted
    // as part of the line would show.
    label->setFixedWidth(int(std::ceil(QFontMetricsF(MacText::font(30)).horizontalAdvance(first))) +
                         2);
    QApplication::processEvents();
    const QImage image = label->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    int left = image.width(), right = -1;
    // Only the top 30 logical pixels are scanned, for the ink of the first line; the second has
    // another width and would spoil both margins.
    for (int y = 0; y < int(30 * ratio); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        if (qGray(image.pixel(x, y)) < 128) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
      }
    }
    QVERIFY(right >= 0);
    const int rightMargin = image.width() - 1 - right;
    // Compares the free columns left and right of the ink. A space kept at the end would be
    // centred along with the words and push them to the left. The tolerance of 2 logical pixels is
    // scaled, since the image is in device pixels.
    QVERIFY2(
        std::abs(left - rightMargin) <= 2 * ratio,
        qPrintable(
            QStringLiteral("ink from %1 to %2 of %3").arg(left).arg(right).arg(image.width())));
  }

  // Walks both pictures through readable, unreadable and blank files. Each time either the image
  // shows or the fallback handed to the constructor does, never both, so the checks look at
  // showsImage() and at the fallback's hidden state.
  void brandIconAndAvatarFallBackUnlessAnImageIsReadable() {
    QTemporaryDir dir;
    const QString png = dir.filePath(QStringLiteral("icon.png"));
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QVERIFY(image.save(png));
    const QString junk = dir.filePath(QStringLiteral("junk.png"));
    QFile file(junk);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("not an image");
    file.close();

    // Builds the stored values for both widgets at once, with the same file as icon and as avatar.
    // The login value is passed as JSON, so that a test can give something other than a boolean.
    auto storage = [](const QString& icon, qint64 stamp, QJsonValue loggedIn) {
      return QJsonObject{{QStringLiteral("branding_icon"), icon},
                         {QStringLiteral("branding_icon_mtime"), stamp},
                         {QStringLiteral("user_avatar"), icon},
                         {QStringLiteral("user_avatar_mtime"), stamp},
                         {QStringLiteral("logged_in"), loggedIn}};
    };
    BrandIcon brand(storage(png, 1, true), 44, new MacBrand(44));
    QVERIFY(brand.showsImage());
    QVERIFY(brand.fallback()->isHidden());
    // The path changes while the time stamp stays 1, so a picture has to be recognised by its path
    // too; going by the stamp alone would keep showing the old image.
    brand.setStorage(storage(junk, 1, true));
    QVERIFY(!brand.showsImage());
    QVERIFY(!brand.fallback()->isHidden());
    brand.setStorage({});
    QVERIFY(!brand.showsImage());

    // The photo needs "logged_in" true, the boolean.
    UserAvatar avatar(storage(png, 1, true), 30, new MacGlyphView(MacGlyph::Person, 30));
    QVERIFY(avatar.showsImage());
    QCOMPARE(avatar.objectName(), QStringLiteral("user-avatar-photo"));
    // The file is the good one, and only the type of the login value is wrong: the string "true"
    // does not count. The object name is cleared along with the photo, so a lookup by name finds
    // it only while it is shown.
    avatar.setStorage(storage(png, 1, QStringLiteral("true")));
    QVERIFY(!avatar.showsImage());
    QVERIFY(avatar.objectName().isEmpty());
    avatar.setStorage(storage(png, 2, false));
    QVERIFY(!avatar.showsImage());

    // A picture that shows nothing (a single pixel, fully transparent, an empty file): the
    // initials stand in.
    QImage dot(1, 1, QImage::Format_ARGB32);
    dot.fill(Qt::red);
    QImage clear(64, 64, QImage::Format_ARGB32);
    clear.fill(Qt::transparent);
    const QString dotPng = dir.filePath(QStringLiteral("dot.png"));
    const QString clearPng = dir.filePath(QStringLiteral("clear.png"));
    const QString none = dir.filePath(QStringLiteral("none.png"));
    QVERIFY(dot.save(dotPng) && clear.save(clearPng));
    // Opening for writing and closing at once leaves a file of zero bytes: it exists but holds no
    // picture.
    QFile empty(none);
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();
    // Raised before every use, so no two steps share a stamp and no result can come from a picture
    // loaded earlier.
    qint64 stamp = 10;
    for (const QString& blank : {dotPng, clearPng, none}) {
      // The good photo is shown again before each blank one. Otherwise the avatar would still be
      // on its fallback from the previous round, and the test would pass without the blank file
      // being judged at all.
      avatar.setStorage(storage(png, ++stamp, true));
      QVERIFY(avatar.showsImage());
      avatar.setStorage(storage(blank, ++stamp, true));
      QVERIFY2(!avatar.showsImage(), qPrintable(blank));
      QVERIFY(!avatar.fallback()->isHidden());
    }
  }

  // The cover, the interface's second entry: the same in every look, centred.
  void cover() {
    // The cover comes without a parent, so the test owns it and deletes it through the pointer.
    std::unique_ptr<QWidget> cover(zoreruCover());
    QVERIFY(qobject_cast<ZoreruCover*>(cover.get()));
    cover->resize(480, 320);
    const QString path = test::saveScreenshot(cover.get(), QStringLiteral("zoreru-cover"));
    QVERIFY(!path.isEmpty());
    const QImage shot(path);
    QCOMPARE(shot.pixelColor(4, 4), QColor::fromRgba(0xFF101418));
    // The rounded square above the centre, the name below it.
    const int ratio = qRound(shot.width() / 480.0);
    QCOMPARE(shot.pixelColor(240 * ratio, 110 * ratio), QColor::fromRgba(0xFF2F6FED));
  }

  // The key is made from the extension in capitals, at most four letters long: "jpeg" gives JPEG
  // and "markdown" is cut to MARK. A name without a point leaves the part after "type-" empty.
  void fileTypeIconBands_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("key");
    QTest::newRow("jpeg") << QStringLiteral("photo.jpeg") << QStringLiteral("type-JPEG");
    QTest::newRow("markdown") << QStringLiteral("notes.markdown") << QStringLiteral("type-MARK");
    QTest::newRow("no point") << QStringLiteral("Makefile") << QStringLiteral("type-");
  }
  void fileTypeIconBands() {
    QFETCH(QString, name);
    QFETCH(QString, key);
    FileTypeIcon icon(name, 40);
    QCOMPARE(icon.objectName(), key);
  }

  // Builds one page from all kinds of components and saves it in each look, then saves the same
  // window with a popup, an alert and a sheet open over it. Apart from the last line it asserts
  // nothing: its result is the pictures, and every text comes in both languages because their
  // lengths strain the layout differently.
  void gallery() {
    test::forEachLook([](const L& l) {
      QWidget window;
      window.resize(760, 1200);
      auto* accent = new MacAccent(&window);
      accent->setGeometry(window.rect());
      auto* page = new MacPage(l.pick("Components", "Компоненты"));
      accent->setContent(page);
      page->addHeaderAction(new MacIconButton(MacGlyph::Bell, QStringLiteral("n"), [] {}));
      page->addHeaderAction(new MacButton(l.pick("Add folder", "Добавить папку"),
                                          MacButtonKind::Primary, MacButtonSize::Regular, [] {}));
      // The bell is the only icon button on the page at this point, so the first one found is the
      // one meant.
      static_cast<MacIconButton*>(page->findChildren<MacIconButton*>().first())->setBadgeCount(7);

      auto* buttons = new QWidget;
      auto* row = new QHBoxLayout(buttons);
      row->setContentsMargins(0, 0, 0, 20);
      row->addWidget(new MacButton(l.pick("Sign in", "Войти"), MacButtonKind::Primary,
                                   MacButtonSize::Large, [] {}));
      auto* glyphButton = new MacButton(l.pick("Add", "Добавить"), MacButtonKind::Primary,
                                        MacButtonSize::Regular, [] {});
      glyphButton->setGlyph(MacGlyph::Plus);
      row->addWidget(glyphButton);
      row->addWidget(new MacButton(l.pick("Cancel", "Отмена"), MacButtonKind::Secondary,
                                   MacButtonSize::Regular, [] {}));
      row->addWidget(new MacButton(l.pick("Open in Finder", "Открыть в Finder"),
                                   MacButtonKind::Secondary, MacButtonSize::Small, [] {}));
      // No action is passed, which is all it takes to draw the button in its inactive look.
      row->addWidget(new MacButton(l.pick("Disabled", "Недоступно"), MacButtonKind::Primary,
                                   MacButtonSize::Regular));
      row->addWidget(new MacLinkButton(l.pick("Forgot password?", "Забыли пароль?"), [] {}));
      row->addStretch();
      page->addContent(buttons);

      auto* fields = new MacGroup(l.pick("Sign in", "Вход"));
      auto* login = new MacTextField(l.pick("Login or email", "Логин или почта"));
      login->setGlyph(MacGlyph::Person);
      auto* password = new MacTextField(l.pick("Password", "Пароль"));
      password->setGlyph(MacGlyph::Padlock);
      password->setObscured(true);
      password->setText(QStringLiteral("secret"));
      auto* fieldBox = new QWidget;
      auto* fieldLayout = new QVBoxLayout(fieldBox);
      fieldLayout->setContentsMargins(14, 12, 14, 12);
      fieldLayout->addWidget(login);
      fieldLayout->addWidget(password);
      auto* notes = new MacTextField(l.pick("Comment", "Комментарий"));
      notes->setLines(3);
      fieldLayout->addWidget(notes);
      fields->addRow(fieldBox);
      fields->setFooter(l.pick("The footer explains the group in a caption.",
                               "Подпись под группой объясняет её мелким шрифтом."));
      page->addContent(fields);

      auto* group = new MacGroup(l.pick("Network", "Сеть"));
      auto* proxy = new MacRow(l.pick("Proxy", "Прокси"));
      proxy->setLeading(new MacBadgeIcon(MacGlyph::ArrowsLeftRight, QColor(0xAF, 0x52, 0xDE)));
      proxy->setTrailing(new MacPopup({{QStringLiteral("none"), l.pick("No proxy", "Без прокси")},
                                       {QStringLiteral("manual"), l.pick("Manual", "Вручную")}},
                                      QStringLiteral("manual"), [](const QVariant&) {}));
      group->addRow(proxy);
      auto* startup = new MacRow(l.pick("Open at login", "Запускать при входе"));
      startup->setSubtitle(l.pick("Starts the app when you sign in to the computer",
                                  "Приложение запускается при входе в систему"));
      startup->setLeading(new MacBadgeIcon(MacGlyph::Power, QColor(0x34, 0xC7, 0x59)));
      startup->setTrailing(new MacSwitch(true, [](bool) {}));
      group->addRow(startup);
      auto* off = new MacRow(l.pick("Mount on start", "Монтировать при запуске"));
      off->setLeading(new MacBadgeIcon(MacGlyph::Folder, QColor::fromRgba(kMacCyan)));
      off->setTrailing(new MacSwitch(false, [](bool) {}));
      group->addRow(off);
      auto* status = new MacRow(l.pick("Drive", "Диск"));
      status->setLeading(new MacBrand(26));
      status->setTrailing(
          new MacStatusPill(l.pick("Signed in", "Вход выполнен"), QColor::fromRgba(kMacGreen)));
      group->addRow(status);
      auto* paused =
          new MacRow(l.pick("Stopped: needs your review", "Остановлено: нужна ваша проверка"));
      paused->setLeading(new MacBadgeIcon(MacGlyph::Pause, QColor::fromRgba(kMacOrange)));
      paused->setSubtitle(l.pick(
          "The app noticed unusually many deletions at once and stopped so nothing is lost (this "
          "happens after an accidental folder deletion or ransomware). Check the folder. If the "
          "deletions are right, press Resume and they will be applied once.",
          "Приложение заметило необычно много удалений за раз и остановилось, чтобы ничего не "
          "потерять (так бывает при случайном удалении папки или при работе вируса-шифровальщика). "
          "Проверьте папку. Если удаления правильные, нажмите «Продолжить» — они будут перенесены "
          "один раз."));
      paused->setTrailing(new MacButton(l.pick("Resume", "Продолжить"), MacButtonKind::Secondary,
                                        MacButtonSize::Small, [] {}));
      group->addRow(paused);
      auto* tap = new MacRow(l.pick("What does this mean?", "Что это значит?"));
      tap->setLeading(new MacGlyphView(MacGlyph::QuestionCircle, 18, QColor(0x0A, 0x7A, 0xFF)));
      tap->setOnTap([] {});
      group->addRow(tap);
      auto* add = new MacRow(l.pick("Add server", "Добавить сервер"));
      add->setLeading(new MacGlyphView(MacGlyph::PlusCircleFill, 18, QColor(0x0A, 0x7A, 0xFF)));
      add->setTitleColorRole([](const MacColors& c) { return c.accent; });
      add->setOnTap([] {});
      // An empty trailing widget takes the place of the chevron, which a row with a tap action
      // would otherwise show.
      add->setTrailing(new QWidget);
      group->addRow(add);
      page->addContent(group);

      auto* more = new MacGroup(l.pick("Looks", "Вид"));
      auto* seg = new MacRow(l.pick("Direction", "Направление"));
      seg->setTrailing(new MacSegmented({{QStringLiteral("both"), l.pick("Both ways", "В обе")},
                                         {QStringLiteral("up"), l.pick("Upload", "На сервер")},
                                         {QStringLiteral("grid"), {}, MacGlyph::Sidebar}},
                                        QStringLiteral("both"), [](const QString&) {}));
      more->addRow(seg);
      auto* pills = new QWidget;
      auto* pillRow = new QHBoxLayout(pills);
      pillRow->setContentsMargins(14, 10, 14, 10);
      pillRow->addWidget(new MacStatusPill(l.pick("OK", "ОК"), QColor::fromRgba(kMacGreen)));
      pillRow->addWidget(
          new MacStatusPill(l.pick("paused", "на паузе"), QColor::fromRgba(kMacOrange)));
      pillRow->addWidget(new MacStatusPill(l.pick("Error", "Ошибка"), QColor::fromRgba(kMacRed)));
      pillRow->addWidget(new MacKindIcon(FileKind::Folder, 18));
      pillRow->addWidget(new FileTypeIcon(QStringLiteral("report.pdf"), 36));
      pillRow->addWidget(new FileTypeIcon(QStringLiteral("photo.jpeg"), 36));
      pillRow->addWidget(new MacBrand(44));
      pillRow->addStretch();
      more->addRow(pills);
      auto* glyphs = new QWidget;
      auto* glyphGrid = new QGridLayout(glyphs);
      glyphGrid->setContentsMargins(14, 10, 14, 10);
      // Starts at Cloud and numbers the glyphs from 0, twenty to a row: index 23 goes to row 1,
      // column 3. A new glyph joins the picture by itself.
      for (int g = int(MacGlyph::Cloud); g < int(kMacGlyphCount); ++g) {
        const int index = g - int(MacGlyph::Cloud);
        glyphGrid->addWidget(new MacGlyphView(MacGlyph(g), 20), index / 20, index % 20);
      }
      more->addRow(glyphs);
      page->addContent(more);

      window.show();
      QApplication::setActiveWindow(&window);
      // The field gets the focus so that the picture shows its focused look beside the unfocused
      // ones.
      login->editor()->setFocus();
      test::saveScreenshot(&window, QStringLiteral("widgets-gallery"));

      // The open popup menu, an alert and a sheet over the same window.
      QTest::mouseClick(proxy->trailing(), Qt::LeftButton, {}, middle(proxy->trailing()));
      test::saveScreenshot(&window, QStringLiteral("widgets-popup"));
      // Each overlay is closed before the next one opens, so a picture shows only its own. The
      // sheet comes last and may stay open, as it goes away with the window.
      static_cast<MacPopup*>(proxy->trailing())->closeMenu();

      MacAlert* alert = showMacAlert(
          page, new MacGlyphView(MacGlyph::FolderMinus, 44, QColor::fromRgba(kMacDefaultAccent)),
          l.pick("Remove", "Убрать"),
          l.pick("Remove the pair? Local files stay in place.",
                 "Убрать пару? Локальные файлы останутся на месте."),
          {{l.pick("Remove", "Убрать"), true, true}, {l.pick("Cancel", "Отмена"), false}});
      test::saveScreenshot(&window, QStringLiteral("widgets-alert"));
      alert->finish(false);

      auto* sheetContent = new QWidget;
      auto* sheetLayout = new QVBoxLayout(sheetContent);
      sheetLayout->setContentsMargins(24, 20, 24, 20);
      sheetLayout->addWidget(
          new MacLabel(l.pick("Add a folder", "Добавить папку"), MacTextStyle::Emphasized));
      sheetLayout->addWidget(new MacTextField(l.pick("Server folder", "Папка на сервере")));
      auto* actions = new QHBoxLayout;
      actions->addStretch();
      actions->addWidget(new MacButton(l.pick("Cancel", "Отмена"), MacButtonKind::Secondary,
                                       MacButtonSize::Regular, [] {}));
      actions->addWidget(new MacButton(l.pick("Add", "Добавить"), MacButtonKind::Primary,
                                       MacButtonSize::Regular, [] {}));
      sheetLayout->addLayout(actions);
      showMacSheet(page, sheetContent, 520);
      test::saveScreenshot(&window, QStringLiteral("widgets-sheet"));
    });
    // Looks for the Russian dark picture after the loop, as proof that the looks were really run
    // through and the files written under the expected names.
    QVERIFY(QFile::exists(test::screenshotDir() + QStringLiteral("/widgets-gallery-ru-dark.png")));
  }

  // Every glyph large, in enum order, to judge the artwork.
  void glyphSheet() {
    setMacAppearance(MacAppearance::Light);
    QWidget sheet;
    auto* grid = new QGridLayout(&sheet);
    // Ten glyphs to a row in the order of the enum, so a drawing is identified by its place: row
    // 2, column 4 is index 24, counted from Cloud.
    for (int g = int(MacGlyph::Cloud); g < int(kMacGlyphCount); ++g) {
      const int index = g - int(MacGlyph::Cloud);
      grid->addWidget(new MacGlyphView(MacGlyph(g), 40), index / 10, index % 10);
    }
    // saveScreenshot returns the path it wrote, and an empty one is taken as a failure; the
    // drawings themselves are left to the eye.
    QVERIFY(!test::saveScreenshot(&sheet, QStringLiteral("widgets-glyphs")).isEmpty());
  }
};

QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
