#pragma once

// The comments page shown in a window of its own, found by its element keys, with the user's
// gestures on its rows, menus, forms and questions: shared by the tests against the scripted
// core and those against the real one.

#include <QJsonObject>
#include <QVBoxLayout>
#include <QtTest>

#include "files/comments_page.h"
#include "support/views.h"
#include "ui/adaptive_ui.h"

namespace app::test {

// Made after the state it shows and destroyed before it: a test's fixture is a base listed before
// this one.
struct CommentsView {
  explicit CommentsView(bool ru = false) : l(ru ? makeLRu() : makeLEn()) {
    window.resize(560, 640);
  }

  void open(AppState& state, const QJsonObject& node, bool cu = true) {
    page = new CommentsPage(state, node, cu, l->pick("Info", "Сведения"),
                            [this]() -> const L& { return *l; });
    navigator = new AdaptiveNavigator(page);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(navigator);
    window.show();
  }
  // The shown widget with the key, or null (a closed dialog lingers hidden until deleted).
  template <class W = QWidget>
  W* find(const QString& key) const {
    for (W* widget : window.findChildren<W*>(key))
      if (widget->isVisible()) return widget;
    return nullptr;
  }
  AdaptiveTile* tile(const QString& key) const { return find<AdaptiveTile>(key); }
  MacTextField* field() const { return find<MacTextField>(QStringLiteral("comment-field")); }
  QAbstractButton* send() const { return find<QAbstractButton>(QStringLiteral("comment-send")); }
  // The keys of the listed comments, in order.
  QStringList rows() const {
    QStringList out;
    if (auto* list = find<AdaptiveSection>(QStringLiteral("comment-list")))
      for (QWidget* row : list->rows()) out << row->objectName();
    return out;
  }
  // The text of the newest open message, or none.
  std::optional<QString> said() const {
    const auto alerts = MacAlert::openAlerts(&window);
    if (alerts.isEmpty()) return std::nullopt;
    return alerts.last()->message();
  }
  // Picks the entry of the open action sheet.
  void pick(const QString& entry) const {
    QTRY_VERIFY(find<QAbstractButton>("action-" + entry));
    click(find<QAbstractButton>("action-" + entry));
  }
  // Opens the menu of the user's own comment and picks the entry.
  void own(const QString& rowKey, const QString& entry) const {
    QTRY_VERIFY(tile(rowKey));
    click(tile(rowKey));
    if (QTest::currentTestFailed()) return;
    pick(entry);
  }
  // Closes the open message with its "OK".
  void closeSaid() const {
    QTRY_VERIFY(find<QAbstractButton>("say-ok"));
    click(find<QAbstractButton>("say-ok"));
    QTRY_VERIFY(!said());
  }
  // Types the text into the comment field as a user does and sends it.
  void write(const QString& text) const {
    focusField(field());
    if (QTest::currentTestFailed()) return;
    typeKeys(text);
    QTRY_VERIFY(send()->isEnabled());
    click(send());
  }

  std::unique_ptr<L> l;
  // Before the window goes, so the page never outlives it.
  QWidget window;
  AdaptiveNavigator* navigator = nullptr;
  CommentsPage* page = nullptr;
};

}  // namespace app::test
