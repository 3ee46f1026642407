#pragma once

// The share dialog shown in a window of its own, found by its element keys, and the user's
// gestures on its rows, sheets, forms and messages: shared by the tests against the scripted core
// and those against the real one.

#include <QJsonObject>
#include <QVBoxLayout>
#include <QtTest>

#include "files/share_controller.h"
#include "files/share_dialog.h"
#include "support/recording_sheet.h"
#include "support/views.h"
#include "ui/adaptive_ui.h"

namespace app::test {

// Made after the state it shows and destroyed before it: a test's fixture is a base listed before
// this one.
struct ShareDialogView {
  explicit ShareDialogView(bool ru) : l(ru ? makeLRu() : makeLEn()) { window.resize(560, 760); }

  void open(AppState& state, const QJsonObject& node, ShareTab initial) {
    page = new ShareDialogPage(
        state, node, true, initial, [this]() -> const L& { return *l; }, &sheet);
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
  AdaptiveSection* section(const QString& key) const { return find<AdaptiveSection>(key); }
  // The text of the newest open message, or none.
  std::optional<QString> said() const {
    const auto alerts = MacAlert::openAlerts(&window);
    if (alerts.isEmpty()) return std::nullopt;
    return alerts.last()->message();
  }
  QWidget* top() const { return navigator->top(); }
  // The titles of the section's rows, in order.
  QStringList titles(const QString& sectionKey) const {
    QStringList out;
    if (AdaptiveSection* s = section(sectionKey))
      for (QWidget* row : s->rows())
        if (auto* t = qobject_cast<AdaptiveTile*>(row)) out << t->title();
    return out;
  }
  // The keys of the section's rows, in order.
  QStringList keys(const QString& sectionKey) const {
    QStringList out;
    if (AdaptiveSection* s = section(sectionKey))
      for (QWidget* row : s->rows()) out << row->objectName();
    return out;
  }

  std::unique_ptr<L> l;
  RecordingSheet sheet;
  // Before the window goes, so the pages never outlive it.
  QWidget window;
  AdaptiveNavigator* navigator = nullptr;
  ShareDialogPage* page = nullptr;
};

inline void tap(QWidget* widget) {
  click(widget);
}

// Picks the entry of the open action sheet.
inline void pick(const ShareDialogView& d, const QString& key) {
  QTRY_VERIFY(d.find<QAbstractButton>("action-" + key));
  tap(d.find<QAbstractButton>("action-" + key));
}

// Closes the open message with its "OK".
inline void closeSaid(const ShareDialogView& d) {
  QTRY_VERIFY(d.find<QAbstractButton>("say-ok"));
  tap(d.find<QAbstractButton>("say-ok"));
  QTRY_VERIFY(!d.said());
}

// Fills the open form's fields in order and confirms it.
inline void fillForm(const ShareDialogView& d, const QStringList& texts) {
  QTRY_VERIFY(d.find<MacTextField>("form-field-0"));
  for (int i = 0; i < texts.size(); ++i) {
    retype(d.find<MacTextField>(QStringLiteral("form-field-%1").arg(i)), texts[i]);
    if (QTest::currentTestFailed()) return;
  }
  tap(d.find<QAbstractButton>("form-confirm"));
}

}  // namespace app::test
