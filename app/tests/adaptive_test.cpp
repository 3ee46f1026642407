// The adaptive layer of the file-details and sharing pages: its rows, its page frame and its
// dialogs, driven through their element keys the way a user would, plus screenshots.

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QtTest>

#include "support/screenshot.h"
#include "support/views.h"
#include "support/wait.h"
#include "ui/adaptive_ui.h"

using namespace app;

namespace {

// A shown window with a page widget in a navigator, and the layer of that page.
struct Host {
  // Members are built in this order and destroyed in reverse, so the window and its widgets go
  // while the strings still exist.
  std::unique_ptr<L> l = makeLEn();
  QWidget window;
  // Must be declared before ui, whose initialiser takes the pointer.
  QWidget* page = new QWidget;
  AdaptiveNavigator* navigator;
  // The lambda reads l at each call, so a test that puts another language into h.l changes the
  // texts of what ui builds next.
  AdaptiveUi ui{page, [this]() -> const L& { return *l; }};
  Host() {
    // The width matters to the tests: the limit for a row's value is worked out from 620.
    window.resize(620, 640);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    navigator = new AdaptiveNavigator(page);
    layout->addWidget(navigator);
    // This is the layout that add() puts its widgets into.
    new QVBoxLayout(page);
    window.show();
    QApplication::processEvents();
  }
  // Puts a widget at the end of the page and lets the pending events run, so its geometry and
  // visibility can be checked right after. It returns the same pointer with its own type, which
  // lets a test build and add in one line.
  template <class W>
  W* add(W* widget) {
    page->layout()->addWidget(widget);
    QApplication::processEvents();
    return widget;
  }
  // The shown widget with the key (a closed dialog lingers hidden until it is deleted).
  template <class W = QAbstractButton>
  W* find(const QString& key) const {
    // Keys are object names. With no visible match the result is nullptr, which click() reports as
    // a failure.
    for (W* widget : window.findChildren<W*>(key))
      if (widget->isVisible()) return widget;
    return nullptr;
  }
};

// Clicks the centre of the widget. A missing widget fails the test here, but QVERIFY returns from
// this helper only, so the statements after the call still run.
void click(QWidget* widget) {
  QVERIFY(widget);
  QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

// The text of the open message, or none.
std::optional<QString> saidText(const QWidget& window) {
  // The last alert in the list is the one read, so with several open the earlier ones are ignored.
  const auto alerts = MacAlert::openAlerts(&window);
  if (alerts.isEmpty()) return std::nullopt;
  return alerts.last()->message();
}

// An action that fails before it returns, so the message is already open when guard() comes back.
GuardedAction failing(const QString& text) {
  return [text](std::function<void(Result<Done>)> done) { done(Failure::ipc(text)); };
}

}  // namespace

class AdaptiveTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Without animations a sheet or message can be checked straight after the click that opens or
  // closes it.
  void init() { setMacAnimations(false); }
  // Appearance, contrast and animations are global settings. Qt Test runs this after each test
  // function and data row, failed ones included, so no setting leaks into the next.
  void cleanup() {
    setMacAppearance(std::nullopt);
    setMacHighContrast(false);
    setMacAnimations(true);
  }

  void tileColoursAndEnds() {
    Host h;
    // Both flags are set on purpose: destructive wins over accent, and the title is red rather
    // than the tint.
    auto* red = h.add(h.ui.tile(QStringLiteral("Delete"), {.accent = true, .destructive = true}));
    QCOMPARE(red->titleColor(), QColor::fromRgba(0xFFFF3B30));
    auto* accent = h.add(h.ui.tile(QStringLiteral("Add"), {.accent = true}));
    QCOMPARE(accent->titleColor(), h.ui.tint());

    // A trailing widget takes the chevron's place even when a chevron is asked for, while the
    // value beside it stays visible.
    auto* trailing = new QWidget;
    auto* both = h.add(
        h.ui.tile(QStringLiteral("Link"),
                  {.value = QStringLiteral("7 days"), .trailing = trailing, .chevron = true}));
    QCOMPARE(both->trailing(), trailing);
    QVERIFY(!both->showsChevron());
    QCOMPARE(both->value(), std::optional<QString>(QStringLiteral("7 days")));
    QVERIFY(both->valueLabel()->isVisible());

    auto* chevron = h.add(h.ui.tile(QStringLiteral("History"), {.chevron = true}));
    QVERIFY(chevron->showsChevron());

    // An empty subtitle is none, with the spacing of a one-line row.
    auto* plain = h.add(h.ui.tile(QStringLiteral("Plain"), {.subtitle = QString()}));
    QVERIFY(plain->subtitleLabel()->isHidden());
    const MacLabel* title = plain->titleLabel();
    QCOMPARE(title->x(), 20);
    // 44 is the smallest height of a row, which a single title line doesn't exceed.
    QCOMPARE(plain->heightForWidth(plain->width()), 44);
    // The same tile gets its subtitle later, so this also covers the change from a one-line to a
    // two-line row.
    plain->set(QStringLiteral("Plain"), {.subtitle = QStringLiteral("More")});
    QApplication::processEvents();
    const MacLabel* subtitle = plain->subtitleLabel();
    QCOMPARE(rowPadding(*plain, true), QMargins(20, 10, 14, 10));
    QCOMPARE(title->x(), 20);
    QCOMPARE(subtitle->x(), 20);
    // QRect::bottom() is the last row of pixels inside the title, so 1 gives its edge and 2 is the
    // gap. A title at y 10 that is 16 high has its bottom at 25, and the subtitle starts at 28.
    QCOMPARE(subtitle->y(), title->geometry().bottom() + 1 + 2);
    // Padding of 10 above and below, and the gap of 2. Texts 16 and 13 high would give 10 + 16 + 2
    // + 13 + 10 = 51; below 44 the minimum holds.
    QCOMPARE(plain->heightForWidth(plain->width()),
             std::max(44, 10 + title->height() + 2 + subtitle->height() + 10));
  }

  void tileValueStopsAt45PercentOfTheWindow() {
    Host h;
    // One unbroken run of 200 letters has no place to wrap, so the value has to be cut to stay on
    // its single line.
    const QString longValue(200, QLatin1Char('x'));
    auto* tile = h.add(h.ui.tile(QStringLiteral("Name"), {.value = longValue}));
    QApplication::processEvents();
    // The limit follows the window and not the row: at most 279 at a width of 620, and 180 after
    // the window shrinks to 400.
    QVERIFY(tile->valueLabel()->width() <= int(620 * 0.45));
    QVERIFY(tile->valueLabel()->elided());
    QCOMPARE(tile->valueLabel()->shownLines().size(), 1);
    h.window.resize(400, 640);
    QApplication::processEvents();
    QVERIFY(tile->valueLabel()->width() <= int(400 * 0.45));
  }

  // Only the tile with onTap reacts: two clicks on two rows give one tap. The key given to the
  // other row becomes the name it is found by.
  void tileTapsOnlyWithAnAction() {
    Host h;
    int taps = 0;
    auto* tappable = h.add(h.ui.tile(QStringLiteral("Open"), {.onTap = [&] { ++taps; }}));
    auto* still = h.add(h.ui.tile(QStringLiteral("Still"), {.key = QStringLiteral("still")}));
    click(tappable);
    click(still);
    QCOMPARE(taps, 1);
    QCOMPARE(h.find<QWidget>(QStringLiteral("still")), still);
  }

  // A long title stops at 3 lines and a long subtitle at 4, each ending in an ellipsis.
  void tileLineLimits() {
    Host h;
    // 80 words, 400 characters, are far more than either limit holds at this window width, so both
    // labels must cut.
    const QString words = QStringLiteral("word ").repeated(80);
    auto* tile = h.add(h.ui.tile(words, {.subtitle = words}));
    QApplication::processEvents();
    QCOMPARE(tile->titleLabel()->shownLines().size(), 3);
    QVERIFY(tile->titleLabel()->elided());
    QCOMPARE(tile->subtitleLabel()->shownLines().size(), 4);
    QVERIFY(tile->subtitleLabel()->elided());
  }

  // The secondary text (the layer's colour, a row's value, a section's footer) is the system's
  // secondary label colour of the appearance and the contrast.
  void secondaryText_data() {
    QTest::addColumn<bool>("dark");
    QTest::addColumn<bool>("high");
    QTest::addColumn<QRgb>("color");
    // Appearance picks the colour and contrast only the opacity: the first byte goes from 0x99 to
    // 0xAD while the other three stay the same.
    QTest::newRow("light") << false << false << QRgb(0x993C3C43);
    QTest::newRow("dark") << true << false << QRgb(0x99EBEBF5);
    QTest::newRow("light, high contrast") << false << true << QRgb(0xAD3C3C43);
    QTest::newRow("dark, high contrast") << true << true << QRgb(0xADEBEBF5);
  }
  void secondaryText() {
    QFETCH(bool, dark);
    QFETCH(bool, high);
    QFETCH(QRgb, color);
    // Set before the host is built, so its widgets start out in this look instead of having to
    // follow a change.
    setMacAppearance(dark ? MacAppearance::Dark : MacAppearance::Light);
    setMacHighContrast(high);
    Host h;
    auto* tile = h.ui.tile(QStringLiteral("Expires"), {.value = QStringLiteral("7 days")});
    auto* section = h.add(h.ui.section({tile}, {}, QStringLiteral("Footer")));
    QCOMPARE(h.ui.secondary(), QColor::fromRgba(color));
    QCOMPARE(tile->valueLabel()->currentColor(), QColor::fromRgba(color));
    QCOMPARE(section->footerLabel()->currentColor(), QColor::fromRgba(color));
    QCOMPARE(section->footerLabel()->textFont().pixelSize(), 13);
  }

  // The lines between a section's rows start 56 from its leading edge.
  void sectionDividersStartAt56() {
    // The look is fixed to light because the pixels below are compared with the white of the box.
    setMacAppearance(MacAppearance::Light);
    Host h;
    auto* second = h.ui.tile(QStringLiteral("B"));
    auto* section = h.add(h.ui.section({h.ui.tile(QStringLiteral("A")), second}));
    QApplication::processEvents();
    const QImage box = section->box()->grab().toImage();
    // The line lies at the top of the second row. Column 55 is still white, column 56 is the first
    // one of the line.
    const int y = second->y();
    QCOMPARE(box.pixelColor(55, y), QColor(Qt::white));
    QVERIFY(box.pixelColor(56, y) != QColor(Qt::white));
    // The same colour 20 from the right end shows that the line runs on and isn't a single mark.
    QCOMPARE(box.pixelColor(56, y), box.pixelColor(box.width() - 20, y));
  }

  void avatarInitials_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("initials");
    // At most two initials, taken from the first two words: the third word adds nothing.
    QTest::newRow("three words") << QStringLiteral("anna maria petrova") << QStringLiteral("AM");
    QTest::newRow("blanks") << QStringLiteral("   ") << QString();
    // Only blanks separate words, so a name with dots is one word with one initial.
    QTest::newRow("dots") << QStringLiteral("a.b.c") << QStringLiteral("A");
    QTest::newRow("accent") << QStringLiteral("élodie durand") << QStringLiteral("ÉD");
    // The letter and its combining mark are two code units but one character; taking only the
    // first unit would lose the accent.
    QTest::newRow("combining accent")
        << QStringLiteral("e\u0301lodie") << QStringLiteral("E\u0301");
    // Tabs and newlines separate words as blanks do, and those at either end give no empty word.
    QTest::newRow("tabs and newlines")
        << QStringLiteral("\tivan\n petrov ") << QStringLiteral("IP");
  }
  void avatarInitials() {
    QFETCH(QString, name);
    QFETCH(QString, initials);
    // The qualifier is needed: inside the class the plain name means this test slot.
    QCOMPARE(app::avatarInitials(name), initials);
  }

  void avatarColours() {
    Host h;
    // With both flags the third one decides the colour of the disc, orange, while the group flag
    // still decides the icon.
    auto* both = h.add(h.ui.avatar(QStringLiteral("Team"), true, true));
    QCOMPARE(both->discColor(), QColor::fromRgba(0xFFFF9500));
    QVERIFY(both->showsGroupIcon());
    auto* group = h.add(h.ui.avatar(QStringLiteral("Team"), true));
    QCOMPARE(group->discColor(), QColor::fromRgba(0xFF5856D6));
    auto* person = h.add(h.ui.avatar(QStringLiteral("Anna Petrova")));
    // With neither flag the disc has the tint and shows initials instead of an icon.
    QCOMPARE(person->discColor(), h.ui.tint());
    QCOMPARE(person->initials(), QStringLiteral("AP"));
    QCOMPARE(person->size(), QSize(34, 34));
  }

  void checkKeepsItsBlank() {
    Host h;
    int taps = 0;
    auto* off = h.add(h.ui.check([&] { ++taps; }, false, QStringLiteral("Viewer"),
                                 QStringLiteral("role-viewer")));
    auto* on = h.add(h.ui.check([] {}, true, QStringLiteral("Editor")));
    // An unchecked row keeps an empty space of 24 where the mark would be, so its text doesn't
    // move when it is chosen.
    QCOMPARE(off->trailing()->width(), 24);
    QCOMPARE(on->trailing()->width(), 24);
    QVERIFY(!off->showsChevron());
    // Positions are mapped to the window because each title's own x is relative to its parent.
    QCOMPARE(off->titleLabel()->mapTo(&h.window, QPoint()).x(),
             on->titleLabel()->mapTo(&h.window, QPoint()).x());
    click(h.find<QWidget>(QStringLiteral("role-viewer")));
    QCOMPARE(taps, 1);
  }

  void toggleReactsOnlyOnItsSwitch() {
    Host h;
    QList<bool> got;
    auto* row = h.add(h.ui.toggle(
        QStringLiteral("follow"), [&](bool v) { got << v; }, QStringLiteral("Follow changes"),
        false));
    // The click lands in the middle of the row, away from the switch, and must not change the
    // value.
    click(row);
    QVERIFY(got.isEmpty());
    click(row->toggleSwitch());
    QCOMPARE(got, QList<bool>{true});
  }

  void buttonAndField() {
    Host h;
    int runs = 0;
    // No action makes the button inactive: the click before setAction is ignored, and only the one
    // after it counts.
    auto* off = h.add(h.ui.button(QStringLiteral("Create"), {}, QStringLiteral("sd-create")));
    click(h.find(QStringLiteral("sd-create")));
    QVERIFY(!off->active());
    off->setAction([&] { ++runs; });
    click(off);
    QCOMPARE(runs, 1);
    QStringList changes;
    h.add(h.ui.field(
        QStringLiteral("Email"), AdaptiveKeyboard::Email,
        [&](const QString& text) { changes << text; }, QStringLiteral("sd-email")));
    // The keys go to the focused widget, so the field needs the focus first. The callback then
    // runs once for each key, with the whole text so far.
    app::test::focusField(h.find<QWidget>(QStringLiteral("sd-email")));
    app::test::typeKeys(QStringLiteral("ab"));
    QCOMPARE(changes, (QStringList{QStringLiteral("a"), QStringLiteral("ab")}));
  }

  void sectionWithoutRowsStillShowsItsHeader() {
    Host h;
    auto* section = h.add(h.ui.section({}, QStringLiteral("People"), QStringLiteral("Nobody yet"),
                                       QStringLiteral("sd-people")));
    QVERIFY(section->headerLabel()->isVisible());
    QVERIFY(section->footerLabel()->isVisible());
    QVERIFY(section->box()->isVisible());
    QCOMPARE(h.find<QWidget>(QStringLiteral("sd-people")), section);
    // The header makes up the space above the box, so the top margin is 0 with one and 20 without.
    QCOMPARE(section->layout()->contentsMargins(), QMargins(20, 0, 20, 10));
    section->setHeader({});
    QCOMPARE(section->layout()->contentsMargins(), QMargins(20, 20, 20, 10));

    // Rows are kept across renders; only those no longer listed go.
    auto* a = h.ui.tile(QStringLiteral("A"));
    auto* b = h.ui.tile(QStringLiteral("B"));
    section->setRows({a, b});
    // The pointer turns null when the row is destroyed. No events run before the check, so setRows
    // has to delete a dropped row at once and not later.
    QPointer<QWidget> gone = a;
    section->setRows({b});
    QCOMPARE(section->rows(), QList<QWidget*>{b});
    QVERIFY(!gone);
  }

  // The pages render again on every state change: the same content creates and paints nothing,
  // and asks no list to be laid out again.
  void renderingTheSameAgainPaintsAndLaysOutNothing() {
    Host h;
    // The widgets are made once, outside render(), as a page keeps them between renders.
    auto* avatar = h.ui.avatar(QStringLiteral("Anna Petrova"));
    auto* tile = h.ui.tile(QStringLiteral("Anna"), {});
    auto* toggle = h.ui.toggle(
        QStringLiteral("follow"), [](bool) {}, QStringLiteral("Follow"), true);
    auto* button = h.ui.button(
        QStringLiteral("Create"), [] {}, QStringLiteral("sd-create"));
    auto* section = h.add(h.ui.section({tile, toggle}, QStringLiteral("People")));
    h.add(button);
    // Sets everything a page sets on a state change. The lambdas are new objects each time and a
    // std::function can't be compared with another, so a new handler alone must cause no paint or
    // layout.
    auto render = [&] {
      section->setHeader(QStringLiteral("People"));
      section->setRows({tile, toggle});
      tile->set(QStringLiteral("Anna"), {.subtitle = QStringLiteral("anna@example.org"),
                                         .value = QStringLiteral("Can edit"),
                                         .leading = avatar,
                                         .chevron = true,
                                         .onTap = [] {},
                                         .key = QStringLiteral("person-1")});
      avatar->set(QStringLiteral("Anna Petrova"), false, false);
      toggle->setTitle(QStringLiteral("Follow"));
      toggle->setValue(true);
      toggle->setOnChanged([](bool) {});
      button->setAction([] {});
    };
    // The first render does change things, such as the subtitle and the avatar; only the second
    // one repeats the same content.
    render();
    test::PaintCounter counter(&h.window);
    counter.settle();
    // Counts all objects below the window, so a child that render() creates again or leaves behind
    // shows up as a different number.
    const auto before = h.window.findChildren<QObject*>().size();
    struct Layouts : QObject {
      int requests = 0;
      bool eventFilter(QObject*, QEvent* event) override {
        // The comparison adds 1 for a layout request and 0 for another event; returning false lets
        // each event go on to its widget.
        requests += event->type() == QEvent::LayoutRequest;
        return false;
      }
    } layouts;
    // A layout request the settled paints left behind is not the render's.
    QApplication::processEvents();
    h.window.installEventFilter(&layouts);
    // An event filter sees only the events of the object it is installed on, so each widget needs
    // it as well as the window.
    for (QWidget* widget : h.window.findChildren<QWidget*>()) widget->installEventFilter(&layouts);
    counter.reset();
    render();
    // Handling a posted event may post another, so several passes make sure that late requests and
    // paints are counted too.
    for (int pass = 0; pass < 3; ++pass) QApplication::processEvents();
    QCOMPARE(h.window.findChildren<QObject*>().size(), before);
    QCOMPARE(counter.paints(), 0);
    QCOMPARE(layouts.requests, 0);
  }

  void scaffoldEnds() {
    Host h;
    auto* frame = h.ui.scaffold(QStringLiteral("File"), nullptr, {h.ui.tile(QStringLiteral("A"))},
                                QStringLiteral("Comments"), nullptr);
    h.add(frame);
    QVERIFY(!frame->trailing());
    QVERIFY(!frame->bottom());
    QApplication::processEvents();
    // Without a bottom element the list reaches the bottom of the page.
    QCOMPARE(frame->scrollArea()->geometry().bottom(), frame->rect().bottom());
    // 24 of free space below the last row.
    QCOMPARE(frame->scrollArea()->widget()->layout()->contentsMargins().bottom(), 24);
    auto* bottom = new QWidget;
    bottom->setFixedHeight(60);
    // The bottom element is set on a frame already shown: the list has to give up its space and
    // end exactly where the element begins.
    frame->setBottom(bottom);
    QApplication::processEvents();
    QCOMPARE(frame->scrollArea()->geometry().bottom() + 1, bottom->geometry().top());
    // The first argument of scaffold() is the text of the back button, not the title of the page.
    QCOMPARE(frame->backButton()->text(), QStringLiteral("File"));
  }

  void guardSaysTheFailureWithoutItsPrefix_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("said");
    QTest::newRow("prefix") << QStringLiteral("Bad state: Folder missing")
                            << QStringLiteral("Folder missing");
    // The prefix is taken out wherever it stands, but only once: "Failed. Bad state: one Bad
    // state: two" keeps the second.
    QTest::newRow("middle, first only") << QStringLiteral("Failed. Bad state: one Bad state: two")
                                        << QStringLiteral("Failed. one Bad state: two");
    // A text without the prefix is said unchanged.
    QTest::newRow("core text") << QStringLiteral("Нет доступа") << QStringLiteral("Нет доступа");
  }
  void guardSaysTheFailureWithoutItsPrefix() {
    QFETCH(QString, failure);
    QFETCH(QString, said);
    Host h;
    bool completed = false;
    h.ui.guard(failing(failure), [&] { completed = true; });
    QCOMPARE(saidText(h.window), std::optional<QString>(said));
    // guard completes only after the user pressed OK.
    QVERIFY(!completed);
    // Pressing OK closes the message and only then completes the guard.
    click(h.find(QStringLiteral("say-ok")));
    QVERIFY(completed);
    QVERIFY(!saidText(h.window));
  }

  void guardOfASuccessShowsNothing() {
    Host h;
    bool completed = false;
    // The action succeeds at once, so guard completes before it returns and there is no message to
    // wait for.
    h.ui.guard([](std::function<void(Result<Done>)> done) { done(Done{}); },
               [&] { completed = true; });
    QVERIFY(completed);
    QVERIFY(!saidText(h.window));
  }

  void sayOnAClosedPageShowsNothing() {
    Host h;
    // On a hidden window nobody could press OK. The failure is dropped, but guard must still
    // complete, or its caller would wait forever.
    h.window.hide();
    bool completed = false;
    h.ui.guard(failing(QStringLiteral("late")), [&] { completed = true; });
    QVERIFY(completed);
    QVERIFY(MacAlert::openAlerts(&h.window).isEmpty());
  }

  void actionsChoosesOrCancels() {
    Host h;
    // The outer optional tells whether done ran at all, the inner one holds the chosen key. A
    // cancel is therefore a set outer value around an empty inner one.
    std::optional<std::optional<QString>> got;
    auto done = [&](std::optional<QString> key) { got = key; };
    h.ui.actions(QStringLiteral("Link"),
                 {{QStringLiteral("copy"), QStringLiteral("Copy")},
                  {QStringLiteral("delete"), QStringLiteral("Delete"), true}},
                 done, QStringLiteral("Choose"));
    QVERIFY(AdaptiveActionSheet::openSheet(&h.window));
    click(h.find(QStringLiteral("action-delete")));
    QCOMPARE(got, std::optional<std::optional<QString>>(QStringLiteral("delete")));

    // Dismissed beside the sheet: none.
    got.reset();
    h.ui.actions(QStringLiteral("Link"), {{QStringLiteral("copy"), QStringLiteral("Copy")}}, done);
    // The sheet widget reaches beyond its visible panel, so a point 5 from its corner lies beside
    // the panel and dismisses it.
    QTest::mouseClick(AdaptiveActionSheet::openSheet(&h.window), Qt::LeftButton, {}, QPoint(5, 5));
    QCOMPARE(got, std::make_optional(std::optional<QString>()));

    // An empty list: the title and the cancel button, in the window's language.
    got.reset();
    // Swapping the language on a living host works because the layer asks for it at each call.
    h.l = makeLRu();
    h.ui.actions(QStringLiteral("Пусто"), {}, done);
    auto* sheet = AdaptiveActionSheet::openSheet(&h.window);
    // With no actions the cancel button is the only one left, so the user can still close the
    // sheet.
    QCOMPARE(sheet->findChildren<QAbstractButton*>().size(), 1);
    QVERIFY(!sheet->findChild<QWidget*>(QStringLiteral("actions-message")));
    auto* cancel = h.find(QStringLiteral("action-cancel"));
    QCOMPARE(cancel->text(), QStringLiteral("Отмена"));
    click(cancel);
    QCOMPARE(got, std::make_optional(std::optional<QString>()));
  }

  void formTrimsConfirmsAndCancels() {
    Host h;
    // As with the action sheet, the outer value says that done ran and the inner one whether the
    // form was confirmed.
    std::optional<std::optional<QStringList>> got;
    auto done = [&](std::optional<QStringList> texts) { got = texts; };
    h.ui.form(QStringLiteral("Rename"),
              {{QStringLiteral("Name"), QStringLiteral("old")},
               {QStringLiteral("Password"), std::nullopt, true}},
              QStringLiteral("Save"), done);
    auto* name = h.find<MacTextField>(QStringLiteral("form-field-0"));
    auto* password = h.find<MacTextField>(QStringLiteral("form-field-1"));
    QCOMPARE(name->text(), QStringLiteral("old"));
    // No focus widget at all is accepted too, since a window that the platform hasn't made active
    // has none.
    QVERIFY(name->fieldFocused() || QApplication::focusWidget() == nullptr);
    // Only the blanks at the ends go; the two between the words stay, giving "new  name".
    app::test::retype(name, QStringLiteral("  new  name  "));
    app::test::retype(password, QStringLiteral("pw"));
    // The third value of a field's entry hides its text: two typed characters show as two bullets.
    QCOMPARE(qobject_cast<QLineEdit*>(password->editor())->displayText(),
             QString(2, QChar(0x2022)));
    click(h.find(QStringLiteral("form-confirm")));
    QCOMPARE(got, std::optional<std::optional<QStringList>>(
                      QStringList{QStringLiteral("new  name"), QStringLiteral("pw")}));

    // Fields without a first text and left alone give empty strings, one for each field, and not a
    // missing result.
    got.reset();
    h.ui.form(QStringLiteral("Two"), {{QStringLiteral("A")}, {QStringLiteral("B")}},
              QStringLiteral("OK"), done);
    click(h.find(QStringLiteral("form-confirm")));
    QCOMPARE(got, std::optional<std::optional<QStringList>>(QStringList{QString(), QString()}));

    got.reset();
    h.ui.form(QStringLiteral("Two"), {{QStringLiteral("A"), QStringLiteral("x")}},
              QStringLiteral("OK"), done);
    click(h.find(QStringLiteral("form-cancel")));
    // Cancelling gives no list, even though the field held a text.
    QCOMPARE(got, std::make_optional(std::optional<QStringList>()));
  }

  void copyPutsTheTextThenSays() {
    Host h;
    std::optional<bool> ok;
    h.ui.copy(QStringLiteral("https://files.example/s/abc"), QStringLiteral("Link copied"),
              [&](Result<Done> result) { ok = result.ok(); });
    // The text is on the clipboard before the message opens, so it is there even while the message
    // waits for OK; the result comes only afterwards.
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("https://files.example/s/abc"));
    QCOMPARE(saidText(h.window), std::optional<QString>(QStringLiteral("Link copied")));
    QVERIFY(!ok);
    click(h.find(QStringLiteral("say-ok")));
    QCOMPARE(ok, std::optional<bool>(true));
  }

  void pushCompletesWithThePagesValue() {
    Host h;
    std::optional<std::optional<QVariant>> got;
    auto* next = new QWidget;
    h.ui.push(next, [&](std::optional<QVariant> value) { got = value; });
    // The first page counts as one, so a single pushed page makes a depth of 2.
    QCOMPARE(h.navigator->depth(), 2);
    QCOMPARE(h.navigator->top(), next);
    // Any widget of a pushed page can reach its navigator through of(); the value given to pop()
    // arrives at the callback of push().
    AdaptiveNavigator::of(next)->pop(QVariant(42));
    QCOMPARE(got, std::optional<std::optional<QVariant>>(QVariant(42)));
    QCOMPARE(h.navigator->top(), h.page);

    // The back control closes a pushed page without a value.
    got.reset();
    auto* frame = new AdaptiveScaffold(QStringLiteral("Tags"), {}, QStringLiteral("File"));
    h.ui.push(frame, [&](std::optional<QVariant> value) { got = value; });
    // Going back still runs the callback, with an empty value, so the page below learns that the
    // pushed one was closed.
    click(frame->backButton());
    QCOMPARE(got, std::make_optional(std::optional<QVariant>()));
    QCOMPARE(h.navigator->depth(), 1);
  }

  void screenshots() {
    test::forEachLook([](const L& l) {
      Host h;
      // The host starts out in English, so the language of the look is put in before ui builds
      // anything.
      h.l = l.isRu() ? makeLRu() : makeLEn();
      const AdaptiveUi& ui = h.ui;
      auto* people = ui.section(
          {ui.tile(QStringLiteral("Anna Petrova"),
                   {.subtitle = QStringLiteral("anna@example.org"),
                    .value = l.pick("Can edit", "Может редактировать"),
                    .leading = ui.avatar(QStringLiteral("Anna Petrova")),
                    .chevron = true,
                    .onTap = [] {}}),
           ui.tile(l.pick("Design team", "Команда дизайна"),
                   {.value = l.pick("Can view", "Может смотреть"),
                    .leading = ui.avatar(QStringLiteral("Design"), true),
                    .chevron = true}),
           ui.tile(QStringLiteral("Partner Ltd"),
                   {.subtitle = l.pick("External", "Внешний"),
                    .leading = ui.avatar(QStringLiteral("Partner Ltd"), false, true)})},
          l.pick("People with access", "У кого есть доступ"),
          l.pick("Only these people can open the file.", "Открыть файл могут только они."));
      auto* options = ui.section(
          {ui.check([] {}, true, l.pick("Anyone with the link", "Все, у кого есть ссылка")),
           ui.check([] {}, false, l.pick("Only people added", "Только добавленные")),
           ui.toggle(
               QStringLiteral("follow"), [](bool) {},
               l.pick("Follow changes", "Следить за изменениями"), true),
           ui.field(l.pick("Password (optional)", "Пароль (необязательно)")),
           ui.tile(l.pick("Add an expiry date", "Добавить срок действия"), {.accent = true}),
           ui.tile(l.pick("Delete link", "Удалить ссылку"), {.destructive = true})},
          l.pick("Link", "Ссылка"));
      auto* frame = ui.scaffold(
          l.pick("Back", "Назад"),
          ui.button(
              l.pick("Create link", "Создать ссылку"), [] {}, QStringLiteral("sd-create")),
          {people, options}, QStringLiteral("Report 2026.pdf"),
          new MacGlyphView(MacGlyph::Link, 18));
      h.add(frame);
      // Without margins the frame fills the window, as a real page does.
      h.page->layout()->setContentsMargins(0, 0, 0, 0);
      test::saveScreenshot(&h.window, QStringLiteral("adaptive-page"));

      h.ui.actions(
          QStringLiteral("Report 2026.pdf"),
          {{QStringLiteral("copy"), l.pick("Copy link", "Скопировать ссылку")},
           {QStringLiteral("delete"), l.pick("Delete link", "Удалить ссылку"), true}},
          [](std::optional<QString>) {},
          l.pick("Anyone with the link can open it", "Открыть может любой со ссылкой"));
      test::saveScreenshot(&h.window, QStringLiteral("adaptive-actions"));
      // Closed by hand so that the sheet doesn't cover the form in the next picture.
      AdaptiveActionSheet::openSheet(&h.window)->finish(std::nullopt);

      h.ui.form(l.pick("New folder", "Новая папка"),
                {{l.pick("Name", "Название"), QStringLiteral("Reports")},
                 {l.pick("Password", "Пароль"), QStringLiteral("secret"), true}},
                l.pick("Create", "Создать"), [](std::optional<QStringList>) {});
      test::saveScreenshot(&h.window, QStringLiteral("adaptive-form"));
      // A form counts among the open alerts, so it is found and closed there before the message is
      // shown.
      MacAlert::openAlerts(&h.window).last()->finish(false);

      // The last message may stay open, since the host and its window go at the end of each look.
      h.ui.say(l.pick("Link copied", "Ссылка скопирована"));
      test::saveScreenshot(&h.window, QStringLiteral("adaptive-say"));
    });
  }
};

// Supplies main() with the application object and runs the slots. The class is declared in a
// source file, so its moc output has to be included below.
QTEST_MAIN(AdaptiveTest)
#include "adaptive_test.moc"
