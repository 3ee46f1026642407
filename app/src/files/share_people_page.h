#pragma once

// The page that picks recipients of the dialog's node in four scopes (colleagues, also through the
// departments tree; directory groups; counterparties and their representatives; LDAP groups) and
// grants them access in one go, each scope with its own role.

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPair>

#include "files/share_page.h"

namespace app {

class MacSegmented;
class MacLabel;
class MacTextField;

class AddPeoplePage : public SharePage {
  Q_OBJECT
 public:
  AddPeoplePage(ShareController* controller, bool macStyle, LFn l);

 protected:
  void render() override;

 private:
  QStringList roles() const;
  int count() const;
  bool pickedHere(const QString& key) const;
  void setScope(ShareScope scope);
  void toggle(const QJsonObject& record, const QString& kind);
  void grant();
  void grantPicks(QList<QJsonObject> picks, QStringList failures);
  void finishGrant(const QStringList& failures);
  QList<QWidget*> results();
  QList<QWidget*> peopleResults();
  QList<QWidget*> groupResults();
  QList<QWidget*> counterpartyResults();
  QList<QWidget*> ldapResults();
  QWidget* departments();
  void addDepartment(QList<QWidget*>& rows, const QJsonObject& department,
                     const QHash<QString, QString>& parents);
  QWidget* mark(bool picked) const;
  void renameSegments(MacSegmented* control, const QString& prefix) const;

  ShareScope scope_ = ShareScope::People;
  QList<QPair<QString, QJsonObject>> picks_;
  bool busy_ = false;
  MacSegmented* scopeControl_;
  MacTextField* queryField_;
  QWidget* topRows_;
  MacSegmented* roleControl_;
  MacLabel* roleHint_;
  QWidget* bottom_;
  AdaptiveButton* grantButton_;
};

}  // namespace app
