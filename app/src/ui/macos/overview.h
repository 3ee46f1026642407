#pragma once

// The overview page: the instance at one glance (wipe notice, policy notices, storage, first-run
// choice, drive, sync pairs, recent activity). It renders in place from AppState and fetches the
// activity itself on every notification of the state.

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>

#include <functional>

#include "result.h"
#include "ui/macos/overview_text.h"
#include "ui/macos/widgets.h"

namespace app {

class AppState;
class BrandIcon;
class L;

// The glyph and colour of an activity entry's kind.
MacGlyph activityIcon(const QString& kind);
QColor activityColor(const QString& kind, const QColor& accent);

class MacOverviewPage : public MacPage {
  Q_OBJECT
 public:
  static constexpr int kActivityShown = 12;

  explicit MacOverviewPage(AppState& state, QWidget* parent = nullptr);

  const QJsonArray& activity() const { return activity_; }
  // Sets every text and value from the state, the activity and the language.
  void render();

 private:
  class PairRow;
  struct DriveRow {
    MacRow* row = nullptr;
    QWidget* leading = nullptr;
    MacButton* first = nullptr;
    MacButton* second = nullptr;
  };

  void loadActivity();
  void run(const QString& command);
  void renderNotices(const L& l);
  void renderStorage(const L& l);
  void renderOnboarding(const L& l);
  void renderDrive(const L& l);
  void renderPairs(const L& l);
  void renderActivity(const L& l);
  // Makes the group's rows exactly these, in this order; rows taken out stay with the page.
  void placeRows(MacGroup* group, const QList<QWidget*>& rows);
  void makeWipedRow();
  void makeOnboardingRows();
  void makeDriveRows();
  DriveRow makeDriveRow(const QString& key, QWidget* leading, int buttons);

  AppState& state_;
  QJsonArray activity_;

  MacGroup* wiped_;
  MacRow* wipedRow_ = nullptr;
  MacGroup* notices_;
  QHash<QString, MacRow*> noticeRows_;
  MacGroup* storage_;
  MacRow* storageRow_;
  BrandIcon* storageIcon_;
  MacGlyphView* noStorageIcon_;
  MacStatusPill* storagePill_;
  // What the core last found of the server, while it is not there or not trusted.
  MacRow* reachRow_;
  MacButton* addCertificate_;
  MacGroup* onboarding_;
  MacRow* diskChoice_ = nullptr;
  MacBadgeIcon* diskChoiceBadge_ = nullptr;
  MacRow* folderChoice_ = nullptr;
  MacButton* diskEnough_ = nullptr;
  MacButton* addFolder_ = nullptr;
  MacGroup* drive_;
  DriveRow kept_;
  DriveRow fpDisabled_;
  DriveRow fp_;
  DriveRow network_;
  MacGroup* pairs_;
  MacRow* pairsEmpty_;
  QHash<QString, PairRow*> pairRows_;
  MacGroup* activityGroup_;
  MacRow* activityEmpty_;
  QList<MacRow*> activityRows_;
};

}  // namespace app
