#pragma once

// The share dialog of one node: who has access and with what role, the LDAP-group shares, the
// public links, the link for colleagues, sending by mail, and the way to the summary and history.
// The page owns the node's controller and hands it to the pages it opens.

#include <QJsonObject>

#include <functional>

#include "files/share_page.h"

namespace app {

class AppState;
class ShareSheet;

enum class ShareTab { People, Links };

class ShareDialogPage : public SharePage {
  Q_OBJECT
 public:
  // sheet: where "send link" goes (none: the desktop's mail program); l: the page's language
  // (none: the window's).
  ShareDialogPage(AppState& app, const QJsonObject& node, bool macStyle,
                  ShareTab initial = ShareTab::People, LFn l = {}, ShareSheet* sheet = nullptr);
  ~ShareDialogPage() override;

 protected:
  void render() override;
  // Nothing is drawn until the access list and the links are in or the wait is long enough to be
  // seen: lists that come at once open the dialog with them in one pass, without a spinner
  // flashing first or the links' section moving the page down a moment later. The access list's
  // rows are built while the links are on their way.
  bool canRender() const override;

 private:
  void opened();
  // The parts of the page, top to bottom.
  QWidget* heading();
  QWidget* addSection();
  QWidget* accessSection();
  QList<QWidget*> accessRows();
  QWidget* linksSection();
  QWidget* linkTile(const QJsonObject& link);
  // In place of the links' section when the policy or the node allows none.
  QWidget* linksOffNote();
  QWidget* moreSection();
  void openLink(const std::optional<QJsonObject>& link);
  void openAddPeople();
  void openSummary();
  void openHistory();
  void shareMenu(const QJsonObject& share);
  void ldapMenu(const QJsonObject& share);
  void sendByMail();
  void mailForm(const QString& mode);

  ShareTab initial_;
  QPointer<QWidget> heading_;
  bool waitSeen_ = false;
  bool loaded_ = false;
};

// Opens the share dialog of the node over the context: pushed onto the pages the context stands
// in, else in a sheet of its window. done runs when it has closed.
void openShareDialog(QWidget* context, AppState& app, const QJsonObject& node, bool macStyle,
                     ShareTab initial = ShareTab::People, std::function<void()> done = {});

}  // namespace app
