#pragma once

// The file info page shown in a window of its own, found by its element keys, with a place for
// sent copies that answers as the test says: shared by the tests against the scripted core and
// those against the real one.

#include <QJsonObject>
#include <QVBoxLayout>
#include <QtTest>

#include "files/file_info_page.h"
#include "files/viewer.h"
#include "support/views.h"
#include "ui/adaptive_ui.h"

namespace app::test {

// A place for copies that records each question and answers with the path it is given (none:
// cancelled).
class RecordingTarget : public CopyTarget {
 public:
  void ask(QWidget*, const QString& name,
           std::function<void(std::optional<QString>)> done) override {
    asked << name;
    done(answer);
  }
  QStringList asked;
  std::optional<QString> answer;
};

// Made after the state it shows and destroyed before it.
struct FileInfoView {
  explicit FileInfoView(bool ru) : l(ru ? makeLRu() : makeLEn()) { window.resize(560, 760); }

  void open(AppState& state, const QJsonObject& node, bool cu = true,
            const QString& cacheRoot = {}) {
    page = new FileInfoPage(
        state, node, cu, QString(), [this]() -> const L& { return *l; }, &target, cacheRoot);
    navigator = new AdaptiveNavigator(page);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(navigator);
    window.show();
  }
  template <class W = QWidget>
  W* find(const QString& key) const {
    for (W* widget : window.findChildren<W*>(key))
      if (widget->isVisible()) return widget;
    return nullptr;
  }
  AdaptiveTile* tile(const QString& key) const { return find<AdaptiveTile>(key); }
  AdaptiveSection* section(const QString& key) const { return find<AdaptiveSection>(key); }
  std::optional<QString> said() const {
    const auto alerts = MacAlert::openAlerts(&window);
    if (alerts.isEmpty()) return std::nullopt;
    return alerts.last()->message();
  }
  // The keys of the section's rows, in order.
  QStringList keys(const QString& sectionKey) const {
    QStringList out;
    if (AdaptiveSection* s = section(sectionKey))
      for (QWidget* row : s->rows()) out << row->objectName();
    return out;
  }
  // The page after its loads: every reply in and rendered.
  bool loaded() const {
    page->renderNow();
    return page->folder() ? tile("info-type") != nullptr
                          : section("info-versions") != nullptr && !find("info-versions-loading");
  }
  // "key=label" of every entry of the open action sheet, cancel left out.
  QStringList choices() const {
    QStringList out;
    if (AdaptiveActionSheet* sheet = AdaptiveActionSheet::openSheet(page))
      for (QAbstractButton* b : sheet->findChildren<QAbstractButton*>())
        if (b->objectName().startsWith("action-") && b->objectName() != "action-cancel")
          out << b->objectName().mid(7) + "=" + b->text();
    return out;
  }
  // The title of the open action sheet.
  QString choicesTitle() const {
    AdaptiveActionSheet* sheet = AdaptiveActionSheet::openSheet(page);
    auto* title = sheet ? sheet->findChild<MacLabel*>("actions-title") : nullptr;
    return title ? title->text() : QString();
  }

  std::unique_ptr<L> l;
  RecordingTarget target;
  // Before the window goes, so the pages never outlive it.
  QWidget window;
  AdaptiveNavigator* navigator = nullptr;
  FileInfoPage* page = nullptr;
};

inline void tapOn(const FileInfoView& v, const QString& key) {
  QTRY_VERIFY2(v.find(key), qPrintable(key));
  click(v.find(key));
}

// Closes the open message with its "OK".
inline void closeSaid(const FileInfoView& v) {
  QTRY_VERIFY(v.find<QAbstractButton>("say-ok"));
  click(v.find<QAbstractButton>("say-ok"));
  QTRY_VERIFY(!v.said());
}

}  // namespace app::test
