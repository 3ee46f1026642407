#pragma once

// The page of one public link of the dialog's node, or of a new one: what the link allows, its
// expiry, its protection, and for a shown link its address with copy, send, QR code and mail, the
// password and e-mail-code menus and deletion; the approval state when a manager publishes links.

#include <QDateTime>
#include <QJsonObject>

#include <optional>

#include "files/share_page.h"

namespace app {

class AdaptiveField;

class LinkPage : public SharePage {
  Q_OBJECT
 public:
  // link: none opens the form of a new link.
  LinkPage(ShareController* controller, bool macStyle, LFn l, std::optional<QJsonObject> link);

  const std::optional<QJsonObject>& link() const { return link_; }

 protected:
  void render() override;

 private:
  QList<QWidget*> addressSection();
  QWidget* accessSection();
  QWidget* expirySection();
  QList<QWidget*> newLinkSections();
  QList<QWidget*> shownLinkSections();
  void setAccess(const QString& access);
  void setDays(int days);
  void pickDate();
  void setPasswordOn(bool on);
  // The bottom button's text and action: none while a create runs.
  void showCreate();
  void create();
  void passwordMenu();
  void savePassword(const std::optional<QString>& password);
  void codeMenu();
  void codeForm();
  void email();
  void share();
  void remove();

  std::optional<QJsonObject> link_;
  QString access_;
  std::optional<int> pickedDays_;
  std::optional<QDateTime> pickedDate_;
  bool passwordOn_;
  AdaptiveField* passwordField_;
  AdaptiveField* labelField_;
  AdaptiveField* recipientsField_;
  QPointer<AdaptiveButton> createButton_;
  std::optional<QString> pickedOffer_;
  bool identityOn_ = false;
  bool busy_ = false;
  std::optional<QString> pendingApprover_;
};

}  // namespace app
