#pragma once

// The sharing state of one node and every sharing operation on it: who has access, public links,
// mail, the access summary and history, and granting people, directory groups, department members,
// LDAP groups and counterparties. The share dialog makes one controller and hands it to the pages
// it opens; they listen to changed() and read the state, never a reply of their own.
//
// Records are the core's JSON maps, kept as copies. Lists that are none are not loaded yet.

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "ipc.h"
#include "json_text.h"
#include "result.h"

namespace app {

class AppState;
class ClockTimer;
class ServiceLauncher;

using DoneFn = std::function<void(Result<Done>)>;

// What a link's address is handed to when the user sends it on.
class ShareSheet {
 public:
  virtual ~ShareSheet() = default;
  // done gets a failure when nothing could take the text.
  virtual void share(const QString& text, QObject* context, DoneFn done) = 0;
};

// The desktop's share sheet: a new message of the user's mail program with the text as its body.
class MailShareSheet : public ShareSheet {
 public:
  explicit MailShareSheet(ServiceLauncher& launcher) : launcher_(launcher) {}
  void share(const QString& text, QObject* context, DoneFn done) override;
  // The argument vector of xdg-email for the text.
  static QStringList arguments(const QString& text);

 private:
  ServiceLauncher& launcher_;
};

// Recipients typed as one text: split at every run of commas, semicolons and white space.
QStringList splitAddresses(const QString& text);
// A record's value as text; none when the key is absent or JSON null (a null name is no name).
std::optional<QString> textOf(const QJsonObject& record, const QString& key);
// Whether the key is there with a value other than JSON null.
bool present(const QJsonObject& record, const QString& key);

// The loaded members of one department and where its next page starts (none: no more pages).
struct DepartmentMembers {
  QList<QJsonObject> items;
  std::optional<QString> nextCursor;
};

// The scopes recipients are picked in; each keeps its own text, results and role.
enum class ShareScope { People, Groups, Counterparties, Ldap };
inline constexpr std::size_t kShareScopes = 4;

// What sets one scope apart.
struct ShareScopeInfo {
  // Its name: "people", "groups", "counterparties", "ldap".
  const char* key;
  // The command its text is searched with; none where the loaded groups are filtered instead.
  const char* searchCommand;
  // The search's "kind"; none for a search without one.
  const char* searchKind;
  // Whether a search shows that it runs (the counterparty search keeps the old results up).
  bool showsBusy;
  // Whether a good answer clears the dialog's error.
  bool clearsError;
};
const ShareScopeInfo& shareScopeInfo(ShareScope scope);

// The named options of a new link.
struct LinkOptions {
  QStringList emails{};
  QString name{};
  std::optional<QString> offerId{};
  QString password{};
  bool requireIdentity = false;
  std::optional<QDateTime> until{};
};

class ShareController : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kSearchDelayMs = 250;
  static constexpr int kPasswordLength = 8;
  // The symbols of a generated password: no i, l, o, I, L, O, 0 or 1 to misread.
  static constexpr const char* kPasswordAlphabet =
      "abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ23456789";

  // sheet: where "send link" goes; none takes the desktop's mail program.
  ShareController(AppState& app, QJsonObject node, ShareSheet* sheet = nullptr,
                  QObject* parent = nullptr);
  ~ShareController() override;

  // State.
  AppState& app() const { return app_; }
  const QJsonObject& node() const { return node_; }
  const QJsonObject& sharePolicy() const { return sharePolicy_; }
  const QJsonObject& linkPolicy() const { return linkPolicy_; }
  const std::optional<QList<QJsonObject>>& shares() const { return shares_; }
  const std::optional<QList<QJsonObject>>& links() const { return links_; }
  const QList<QJsonObject>& offers() const { return offers_; }
  const std::optional<QJsonObject>& summary() const { return summary_; }
  const std::optional<QList<QJsonObject>>& events() const { return events_; }
  const std::optional<QString>& colleagueUrl() const { return colleagueUrl_; }
  const std::optional<QString>& error() const { return error_; }
  bool disposed() const { return disposed_; }
  // A scope's text, the results of its search (the groups scope filters groups() instead), whether
  // that search runs, and the role its grants give.
  const QString& query(ShareScope scope) const { return scopes_[index(scope)].query; }
  const QList<QJsonObject>& results(ShareScope scope) const {
    return scopes_[index(scope)].results;
  }
  bool searching(ShareScope scope) const { return scopes_[index(scope)].searching; }
  const QString& role(ShareScope scope) const { return scopes_[index(scope)].role; }
  const QList<QJsonObject>& picked() const { return picked_; }
  const std::optional<QList<QJsonObject>>& groups() const { return groups_; }
  const QMap<QString, QList<QJsonObject>>& representatives() const { return representatives_; }
  const std::optional<QList<QJsonObject>>& ldapShares() const { return ldapShares_; }
  const QMap<QString, QJsonObject>& ldapMembers() const { return ldapMembers_; }
  const std::optional<QList<QJsonObject>>& departments() const { return departments_; }
  const QMap<QString, DepartmentMembers>& members() const { return members_; }
  const QSet<QString>& expanded() const { return expanded_; }

  // Derived on every read.
  QString nodeId() const;
  bool isFolder() const;
  bool linksOn() const;
  bool ldapOn() const;
  bool counterpartiesOn() const;
  // The scopes the organisation offers, in order.
  QList<ShareScope> scopes() const;
  QStringList roles() const;
  QList<int> dayOptions() const;
  int defaultDays() const;
  bool urlCopyable() const;
  bool requiresApproval() const;
  bool passwordRequired() const;
  int passwordMin() const;
  bool customDateAllowed() const;
  std::optional<QString> approver() const;
  QStringList linkAccessOptions() const;
  bool accessDisabled(const QString& access) const;
  QList<QJsonObject> activeLinks() const;
  QList<QJsonObject> expiredLinks() const;
  QList<QJsonObject> groupShares() const;
  QList<QJsonObject> visibleGroups() const;
  QList<QJsonObject> visibleLdapGroups() const;

  // The address of a link that may be shown, copied, drawn as a QR code or sent on: none when the
  // organisation hides addresses, whatever the server sent, or when the link has none.
  std::optional<QString> linkUrl(const QJsonObject& link) const;
  // The link's e-mail code settings; none when it asks for no code.
  static std::optional<QJsonObject> emailCode(const QJsonObject& link);
  // Whether a password typed by the user is long enough for the organisation.
  bool passwordLongEnough(const QString& password) const;
  // Whether the link's password may be taken off.
  bool passwordRemovable(const QJsonObject& link) const;
  // The earliest end a user may pick for a link: a day from now.
  QDateTime earliestExpiry() const;

  // Loading, links, mail and summaries.
  // done runs once the policies, shares, node, links and LDAP shares are in (what the policies
  // turn off is not waited for).
  void load(std::function<void()> done = {});
  // The link policy as the caller read it, for work on links without a load.
  void setLinkPolicy(QJsonObject policy) { linkPolicy_ = std::move(policy); }
  void loadLinks(std::function<void()> done = {});
  // Completes with the reply of "link_create" once the links are reloaded.
  void createLink(const QString& access, std::optional<int> days, const LinkOptions& options,
                  ReplyFn done);
  // changes: the link's keys to change, in order (JSON null clears a password).
  void updateLink(const QJsonObject& link, const Params& changes, DoneFn done);
  void deleteLink(const QJsonObject& link, DoneFn done);
  void setEmailCode(const QJsonObject& link, const QStringList& allowed, DoneFn done);
  void emailCodeOff(const QJsonObject& link, DoneFn done);
  void emailLink(const QJsonObject& link, const QStringList& to, const QString& message,
                 ReplyFn done);
  // Hands the link's address to the share sheet; fails when the address may not be shared.
  void shareLink(const QJsonObject& link, DoneFn done);
  // mode: "link" or "file"; the reply's "failed" names the addresses not sent to.
  void sendByMail(const QStringList& to, const QString& message, const QString& mode, ReplyFn done);
  void requestFromOwner(const QString& message, const QString& recipientEmail, const QString& role,
                        ReplyFn done);
  void loadSummary(DoneFn done = {});
  void loadEvents(DoneFn done = {});
  // Fails only when the system's random source does.
  static Result<QString> generatePassword();
  // No notification follows; the timers of the searches stop.
  void dispose();

  // Shares and LDAP-group shares.
  void loadShares(DoneFn done = {});
  void changeRole(const QJsonObject& share, const QString& role, DoneFn done);
  void revoke(const QJsonObject& share, DoneFn done);
  void loadLdapShares(std::function<void()> done = {});
  void syncLdap(const QJsonObject& ldapShare, DoneFn done);
  void revokeLdap(const QJsonObject& ldapShare, DoneFn done);

  // Grants. grantPicked completes with the names granted, or fails with one line per person
  // that was not.
  void grantPicked(std::function<void(Result<QStringList>)> done);
  void grantGroup(const QJsonObject& group, DoneFn done);
  void grantCounterparty(const QString& recipientId, DoneFn done);
  void grantLdap(const QJsonObject& group, DoneFn done);

  // The scope's text: searched after a pause, each scope on its own, or for the groups the
  // filter of the loaded ones.
  void search(ShareScope scope, const QString& text);

  // The directory.
  void loadGroups(std::function<void()> done = {});
  void loadDepartments(std::function<void()> done = {});
  void toggleDepartment(const QString& path, DoneFn done = {});
  // The department's first page, or the next one after those loaded.
  void loadMembers(const QString& path, DoneFn done);
  void loadLdapMembers(const QJsonObject& group, DoneFn done);
  void loadRepresentatives(const QJsonObject& counterparty, DoneFn done);

  void setRole(ShareScope scope, const QString& role);
  void togglePick(const QJsonObject& person);

 Q_SIGNALS:
  void changed();

 private:
  struct Scope {
    QString query;
    QList<QJsonObject> results;
    bool searching = false;
    QString role = QStringLiteral("viewer");
    std::unique_ptr<ClockTimer> timer;
  };
  static std::size_t index(ShareScope scope) { return std::size_t(scope); }
  void call(const QString& command, const Params& params, ReplyFn done);
  void notify();
  // The replies of the load and of the partial loads, put into the fields.
  void takeBase(const Reply& sharePolicy, const Reply& linkPolicy, const Reply& shares,
                const Reply& info);
  void takeList(std::optional<QList<QJsonObject>>& field, const Reply& reply);
  void takeOffers(const Reply& reply);
  // The command, then on success the shares (and with ldap the LDAP-group shares beside them).
  void reloadAfter(const QString& command, const Params& params, bool ldap, DoneFn done);
  // The command, then on success the links.
  void linkChange(const QString& command, const Params& params, DoneFn done);
  Params grant(const QString& recipientId, const QString& role) const;

  AppState& app_;
  QJsonObject node_;
  std::unique_ptr<ShareSheet> ownSheet_;
  ShareSheet* sheet_;

  QJsonObject sharePolicy_;
  QJsonObject linkPolicy_;
  std::optional<QList<QJsonObject>> shares_;
  std::optional<QList<QJsonObject>> links_;
  QList<QJsonObject> offers_;
  std::optional<QJsonObject> summary_;
  std::optional<QList<QJsonObject>> events_;
  std::optional<QString> colleagueUrl_;
  std::optional<QString> error_;
  bool disposed_ = false;
  std::array<Scope, kShareScopes> scopes_;
  QList<QJsonObject> picked_;
  std::optional<QList<QJsonObject>> groups_;
  QMap<QString, QList<QJsonObject>> representatives_;
  std::optional<QList<QJsonObject>> ldapShares_;
  QMap<QString, QJsonObject> ldapMembers_;
  std::optional<QList<QJsonObject>> departments_;
  QMap<QString, DepartmentMembers> members_;
  QSet<QString> expanded_;
};

}  // namespace app
