#pragma once

// A page of the detail and sharing chains shown as the first page of a navigator in a window of
// its own, as a sheet shows it, found by its element keys; the user's gestures on its rows,
// switches, sheets, forms and messages. Shared by the tests against the scripted core and those
// against the real one; each page's view adds what is its own.

#include <QAbstractButton>
#include <QJsonDocument>
#include <QPointer>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

#include "support/views.h"
#include "support/wait.h"
#include "ui/adaptive_page.h"
#include "ui/adaptive_ui.h"

namespace app::test {

// Made after the state it shows and destroyed before it: a test's fixture is a base listed before
// this one.
struct PageView {
  explicit PageView(bool ru = false, QSize size = {560, 720}) : l(ru ? makeLRu() : makeLEn()) {
    window.resize(size);
  }

  LFn lang() {
    return [this]() -> const L& { return *l; };
  }
  // Shows the page as the first one of a navigator, as a sheet does.
  template <class P>
  P* show(P* page) {
    shown = qobject_cast<AdaptivePage*>(page);
    navigator = new AdaptiveNavigator(page);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(navigator);
    window.show();
    return page;
  }
  // Reads the page as it is now: a render that is due runs first.
  template <class W = QWidget>
  W* find(const QString& key) const {
    if (shown) shown->renderNow();
    for (W* widget : window.findChildren<W*>(key))
      if (widget->isVisible()) return widget;
    return nullptr;
  }
  AdaptiveTile* tile(const QString& key) const { return find<AdaptiveTile>(key); }
  AdaptiveSection* section(const QString& key) const { return find<AdaptiveSection>(key); }
  AdaptiveToggle* toggle(const QString& key) const { return find<AdaptiveToggle>(key); }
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
  // The text of the newest open message, or none.
  std::optional<QString> said() const {
    const auto alerts = MacAlert::openAlerts(&window);
    if (alerts.isEmpty()) return std::nullopt;
    return alerts.last()->message();
  }

  // Closes the pages now: a view whose pages hold on to its own members calls it first.
  void closePages() {
    delete navigator;
    navigator = nullptr;
  }

  std::unique_ptr<L> l;
  QWidget window;
  AdaptiveNavigator* navigator = nullptr;
  QPointer<AdaptivePage> shown;
};

// Clicks the switch of a shown, enabled switch row.
inline void flip(AdaptiveToggle* row) {
  QVERIFY(row != nullptr);
  click(row->toggleSwitch());
}

// Taps the shown widget of the key.
inline void tapOn(const PageView& v, const QString& key) {
  if (!waitFor(QStringLiteral("the widget %1").arg(key), [&] { return v.find(key) != nullptr; }))
    return;
  click(v.find(key));
}

// Picks the entry of the open action sheet.
inline void pick(const PageView& v, const QString& key) {
  if (!waitFor(QStringLiteral("the action %1").arg(key),
               [&] { return v.find<QAbstractButton>("action-" + key) != nullptr; }))
    return;
  click(v.find<QAbstractButton>("action-" + key));
}

// Closes the open message with its "OK".
inline void closeSaid(const PageView& v) {
  WAIT_FOR(v.find<QAbstractButton>("say-ok"));
  click(v.find<QAbstractButton>("say-ok"));
  WAIT_FOR(!v.said());
}

// Fills the open form's fields in order and confirms it.
inline void fillForm(const PageView& v, const QStringList& texts) {
  WAIT_FOR(v.find<MacTextField>("form-field-0"));
  for (int i = 0; i < texts.size(); ++i) {
    retype(v.find<MacTextField>(QStringLiteral("form-field-%1").arg(i)), texts[i]);
    if (QTest::currentTestFailed()) return;
  }
  click(v.find<QAbstractButton>("form-confirm"));
}

}  // namespace app::test
