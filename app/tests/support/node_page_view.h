#pragma once

// A detail page of a node shown in a window of its own, found by its element keys; the gestures
// on its rows, switches, forms and messages. Shared by the tests against the scripted core and
// those against the real one.

#include <QAbstractButton>
#include <QJsonDocument>
#include <QPointer>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

#include "support/views.h"
#include "ui/adaptive_page.h"
#include "ui/adaptive_ui.h"

namespace app::test {

struct NodePageView {
  explicit NodePageView(bool ru = false) : l(ru ? makeLRu() : makeLEn()) {
    window.resize(560, 720);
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

inline void closeSaid(const NodePageView& v) {
  QTRY_VERIFY(v.find<QAbstractButton>("say-ok"));
  click(v.find<QAbstractButton>("say-ok"));
  QTRY_VERIFY(!v.said());
}

// Fills the open form's fields in order and confirms it.
inline void fillForm(const NodePageView& v, const QStringList& texts) {
  QTRY_VERIFY(v.find<MacTextField>("form-field-0"));
  for (int i = 0; i < texts.size(); ++i) {
    retype(v.find<MacTextField>(QStringLiteral("form-field-%1").arg(i)), texts[i]);
    if (QTest::currentTestFailed()) return;
  }
  click(v.find<QAbstractButton>("form-confirm"));
}

}  // namespace app::test
