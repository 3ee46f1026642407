#pragma once

// The file info page in a view of its own, with a place for sent copies that answers as the test
// says: shared by the tests against the scripted core and those against the real one.

#include <QJsonObject>
#include <QtTest>

#include "files/file_info_page.h"
#include "files/viewer.h"
#include "support/page_view.h"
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

struct FileInfoView : PageView {
  explicit FileInfoView(bool ru) : PageView(ru, {560, 760}) {}
  ~FileInfoView() { closePages(); }

  void open(AppState& state, const QJsonObject& node, bool macStyle = true,
            const QString& cacheRoot = {}) {
    page = show(new FileInfoPage(state, node, macStyle, QString(), lang(), &target, cacheRoot));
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

  RecordingTarget target;
  FileInfoPage* page = nullptr;
};

}  // namespace app::test
