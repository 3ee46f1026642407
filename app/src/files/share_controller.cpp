/*
 * Holds the state of sharing one node and sends the commands that read or change it. load fetches
 * the policies, shares and node first, then the links and LDAP shares if they are on; the derived
 * values are worked out from these fields at each call. A change to links or shares sends its
 * command and, on success, reloads the lists concerned before done runs, rather than editing them
 * in place. Replies land in the fields, notify announces them, and failures go to error_ or to the
 * caller's done. Searches keep their text, timer and results per scope in scopes_.
 */
#include "files/share_controller.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>
#include <utility>

#include "clock.h"
#include "json_text.h"
#include "launcher.h"
#include "state.h"

namespace app {

namespace {

QString key(const char* text) {
  return QString::fromLatin1(text);
}

// A missing field, or one that isn't a boolean, is neither true here nor false in isFalse. The
// choice of test thus sets the default: a switch read with isTrue is off when absent, one read
// with !isFalse is on.
bool isTrue(const QJsonObject& record, const char* name) {
  return record.value(key(name)).toBool(false) && record.value(key(name)).isBool();
}

bool isFalse(const QJsonObject& record, const char* name) {
  const QJsonValue value = record.value(key(name));
  return value.isBool() && !value.toBool();
}

// Runs done once every one of count parts has finished.
std::function<void()> afterAll(int count, std::function<void()> done) {
  // Copies of the returned function share one counter, so each part can hold its own. count must
  // be at least 1 and match the number of calls: from 0 the counter goes to -1 and done doesn't
  // run.
  auto left = std::make_shared<int>(count);
  return [left, done = std::move(done)] {
    if (--*left == 0 && done) done();
  };
}

void finish(const DoneFn& done, Result<Done> result) {
  if (done) done(std::move(result));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Record helpers

QStringList splitAddresses(const QString& text) {
  // A run of separators counts as one, so "a, b;c" gives a, b and c. Order and duplicates are
  // kept.
  static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
  QStringList out;
  for (const QString& part : text.split(separators, Qt::SkipEmptyParts)) {
    const QString trimmed = part.trimmed();
    if (!trimmed.isEmpty()) out.append(trimmed);
  }
  return out;
}

std::optional<QString> textOf(const QJsonObject& record, const QString& name) {
  const QJsonValue value = record.value(name);
  if (value.isUndefined() || value.isNull()) return std::nullopt;
  return textForm(value);
}

bool present(const QJsonObject& record, const QString& name) {
  const QJsonValue value = record.value(name);
  return !value.isUndefined() && !value.isNull();
}

// ---------------------------------------------------------------------------------------------
// The share sheet

QStringList MailShareSheet::arguments(const QString& text) {
  return {QStringLiteral("--utf8"), QStringLiteral("--body"), text};
}

void MailShareSheet::share(const QString& text, QObject* context, DoneFn done) {
  launcher_.runUntilExit(QStringLiteral("xdg-email"), arguments(text), context,
                         [done = std::move(done)](const Result<int>& ran) {
                           if (!ran) return finish(done, ran.failure());
                           if (*ran != 0)
                             return finish(
                                 done, Failure::of(Failure::Kind::Process,
                                                   QStringLiteral("xdg-email: код %1").arg(*ran)));
                           finish(done, Done{});
                         });
}

// ---------------------------------------------------------------------------------------------
// Searches

const ShareScopeInfo& shareScopeInfo(ShareScope scope) {
  // In the order of ShareScope.
  static constexpr ShareScopeInfo kScopes[] = {
      {"people", "directory_search", "user", true, true},
      {"groups", nullptr, nullptr, false, false},
      {"counterparties", "counterparties", nullptr, false, false},
      {"ldap", "ldap_groups", nullptr, true, false},
  };
  // Catches a scope added without its row, for which the index below would read past the table. It
  // can't catch rows in the wrong order.
  static_assert(std::size(kScopes) == kShareScopes);
  return kScopes[std::size_t(scope)];
}

ShareController::ShareController(AppState& app, QJsonObject node, ShareSheet* sheet,
                                 QObject* parent)
    : QObject(parent), app_(app), node_(std::move(node)), sheet_(sheet) {
  // A sheet passed in isn't owned and has to outlive the controller. Without one the controller
  // makes its own, and ownSheet_ keeps it alive for sheet_.
  if (!sheet_) {
    ownSheet_ = std::make_unique<MailShareSheet>(app_.launcher());
    sheet_ = ownSheet_.get();
  }
}

ShareController::~ShareController() = default;

void ShareController::call(const QString& command, const Params& params, ReplyFn done) {
  app_.ipc().call(command, params, this, std::move(done));
}

// After dispose a late reply may still store its data, but listeners hear nothing of it.
void ShareController::notify() {
  if (!disposed_) Q_EMIT changed();
}

// ---------------------------------------------------------------------------------------------
// Derived values

QString ShareController::nodeId() const {
  return textForm(node_.value(key("id")));
}

bool ShareController::isFolder() const {
  return node_.value(key("type")).toString() == key("folder");
}

// Both the policy and the node's own rights can turn links off, and it takes an explicit false to
// do so. takeBase writes that false when the link policy itself could not be loaded.
bool ShareController::linksOn() const {
  if (isFalse(linkPolicy_, "allowed")) return false;
  return !isFalse(node_.value(key("can")).toObject(), "public_link");
}

bool ShareController::ldapOn() const {
  return isTrue(sharePolicy_, "ldap_groups");
}

bool ShareController::counterpartiesOn() const {
  return isTrue(sharePolicy_, "counterparties");
}

QList<ShareScope> ShareController::scopes() const {
  QList<ShareScope> out{ShareScope::People, ShareScope::Groups};
  if (counterpartiesOn()) out << ShareScope::Counterparties;
  if (ldapOn()) out << ShareScope::Ldap;
  return out;
}

QStringList ShareController::roles() const {
  QStringList out;
  for (const QJsonValue& role : sharePolicy_.value(key("roles")).toArray())
    out.append(textForm(role));
  // An absent or empty list falls back to two roles, so the result has at least one entry and
  // takeBase can take its first.
  if (out.isEmpty()) return {key("viewer"), key("editor")};
  return out;
}

QList<int> ShareController::dayOptions() const {
  const QJsonValue days = linkPolicy_.value(key("allowed_days"));
  // The fallback is for a policy without a list. A list is taken as it is, even when it holds no
  // number and the result is empty. Fractions are cut: 7.9 becomes 7.
  if (!days.isArray()) return {0, 1, 7, 30};
  QList<int> out;
  for (const QJsonValue& day : days.toArray())
    if (day.isDouble()) out.append(int(std::trunc(day.toDouble())));
  return out;
}

// The policy's own default wins, even when it isn't among the options. Without it, options 1, 7
// and 30 give 7, while options 1 and 14 give 1.
int ShareController::defaultDays() const {
  const QJsonValue days = linkPolicy_.value(key("default_days"));
  if (days.isDouble()) return int(std::trunc(days.toDouble()));
  const QList<int> options = dayOptions();
  // A list without a single number says nothing: the usual week.
  if (options.isEmpty() || options.contains(7)) return 7;
  return options.first();
}

bool ShareController::urlCopyable() const {
  return !isFalse(linkPolicy_, "url_copyable");
}

bool ShareController::requiresApproval() const {
  return isTrue(linkPolicy_, "requires_approval");
}

bool ShareController::passwordRequired() const {
  return isTrue(linkPolicy_, "password_required");
}

int ShareController::passwordMin() const {
  const QJsonValue min = linkPolicy_.value(key("password_min_length"));
  return min.isDouble() ? int(std::trunc(min.toDouble())) : 8;
}

bool ShareController::customDateAllowed() const {
  return isTrue(linkPolicy_, "custom_date_allowed") || isTrue(linkPolicy_, "unrestricted");
}

std::optional<QString> ShareController::approver() const {
  return textOf(linkPolicy_, key("approver_email"));
}

QStringList ShareController::linkAccessOptions() const {
  QStringList out{key("view"), key("download")};
  // A file gets edit even where the policy doesn't list it, and accessDisabled then tells that it
  // can't be chosen. A folder's extra entry appears only when the policy offers it.
  if (!isFolder()) {
    out.append(key("edit"));
  } else if (isTrue(linkPolicy_, "collab_folder_available") ||
             linkPolicy_.value(key("access")).toArray().contains(key("collab_folder"))) {
    out.append(key("collab_folder"));
  }
  return out;
}

bool ShareController::accessDisabled(const QString& access) const {
  return access == key("edit") && !linkPolicy_.value(key("access")).toArray().contains(key("edit"));
}

// A link without is_expired counts as active. Together with expiredLinks this splits links_ in two
// without losing or repeating a link, both parts in the order loaded.
QList<QJsonObject> ShareController::activeLinks() const {
  QList<QJsonObject> out;
  for (const QJsonObject& link : links_.value_or(QList<QJsonObject>{}))
    if (!isTrue(link, "is_expired")) out.append(link);
  return out;
}

QList<QJsonObject> ShareController::expiredLinks() const {
  QList<QJsonObject> out;
  for (const QJsonObject& link : links_.value_or(QList<QJsonObject>{}))
    if (isTrue(link, "is_expired")) out.append(link);
  return out;
}

QList<QJsonObject> ShareController::groupShares() const {
  QList<QJsonObject> out;
  for (const QJsonObject& share : shares_.value_or(QList<QJsonObject>{}))
    if (share.value(key("recipient")).toObject().value(key("kind")).toString() == key("group"))
      out.append(share);
  return out;
}

// Groups that already have a share drop out by id; the rest must hold the typed text somewhere in
// the name, whatever the case. "ops" keeps "DevOps", while a group without a name is listed only
// when the filter is empty.
QList<QJsonObject> ShareController::visibleGroups() const {
  QSet<QString> shared;
  for (const QJsonObject& share : groupShares())
    shared.insert(textForm(share.value(key("recipient")).toObject().value(key("id"))));
  const QString filter = query(ShareScope::Groups).trimmed().toLower();
  QList<QJsonObject> out;
  for (const QJsonObject& group : groups_.value_or(QList<QJsonObject>{})) {
    if (shared.contains(textForm(group.value(key("id"))))) continue;
    if (!filter.isEmpty() &&
        !textOf(group, key("name")).value_or(QString()).toLower().contains(filter))
      continue;
    out.append(group);
  }
  return out;
}

QList<QJsonObject> ShareController::visibleLdapGroups() const {
  QSet<QString> shared;
  for (const QJsonObject& share : ldapShares_.value_or(QList<QJsonObject>{}))
    shared.insert(textForm(share.value(key("group")).toObject().value(key("id"))));
  QList<QJsonObject> out;
  for (const QJsonObject& group : results(ShareScope::Ldap))
    if (!shared.contains(textForm(group.value(key("id"))))) out.append(group);
  return out;
}

std::optional<QString> ShareController::linkUrl(const QJsonObject& link) const {
  if (!urlCopyable()) return std::nullopt;
  const QJsonValue url = link.value(key("url"));
  if (!url.isString() || url.toString().isEmpty()) return std::nullopt;
  return url.toString();
}

std::optional<QJsonObject> ShareController::emailCode(const QJsonObject& link) {
  const QJsonValue code = link.value(key("email_code"));
  if (!code.isObject()) return std::nullopt;
  return code.toObject();
}

bool ShareController::passwordLongEnough(const QString& password) const {
  // Counts code points: an emoji outside the basic plane is 1 here, while QString::size would give
  // 2 for it.
  return password.toUcs4().size() >= passwordMin();
}

bool ShareController::passwordRemovable(const QJsonObject& link) const {
  return isTrue(link, "has_password") && !passwordRequired();
}

QDateTime ShareController::earliestExpiry() const {
  return QDateTime::fromMSecsSinceEpoch(app_.clock().epochMs()).addDays(1);
}

// ---------------------------------------------------------------------------------------------
// Loading

void ShareController::load(std::function<void()> done) {
  // The policies, shares and node at once; the links and the LDAP shares only once the policies
  // say they are on, so that the server is never asked what its own policy forbids.
  struct Replies {
    std::optional<Reply> sharePolicy, linkPolicy, shares, info;
  };
  // The four replies may come in any order, so they wait here until the last is in. takeBase then
  // reads the optionals without a test, which is right only because the count matches the four
  // calls below.
  auto replies = std::make_shared<Replies>();
  auto based = afterAll(4, [this, replies, done = std::move(done)] {
    takeBase(*replies->sharePolicy, *replies->linkPolicy, *replies->shares, *replies->info);
    notify();
    const bool links = linksOn();
    const bool ldap = ldapOn();
    // The count has to equal the number of loads started below. With both off it is 0 and followed
    // would not run done at all, which is why done is called by hand in that case.
    auto followed = afterAll(int(links) + int(ldap), done);
    if (links) loadLinks(followed);
    if (ldap) loadLdapShares(followed);
    if (!links && !ldap && done) done();
  });
  // slot refers into replies without owning it. This holds because the same callback carries
  // based, whose capture keeps replies alive. The slot must be filled before based is called, as
  // the fourth call reads them.
  const auto into = [based](std::optional<Reply>& slot) {
    return [&slot, based](Reply reply) {
      slot = std::move(reply);
      based();
    };
  };
  const Params byNode{{key("node_id"), nodeId()}};
  call(key("share_policy"), {}, into(replies->sharePolicy));
  call(key("link_policy"), {}, into(replies->linkPolicy));
  call(key("shares_list"), byNode, into(replies->shares));
  call(key("node_info"), byNode, into(replies->info));
}

void ShareController::takeBase(const Reply& sharePolicy, const Reply& linkPolicy,
                               const Reply& shares, const Reply& info) {
  // Without the shares the other replies go unused and earlier values stay. shares_ still turns
  // from none into an empty list, unless an earlier load filled it.
  if (!shares) {
    error_ = shares.failure().text;
    if (!shares_) shares_ = QList<QJsonObject>{};
    return;
  }
  sharePolicy_ = sharePolicy ? sharePolicy.value() : QJsonObject{};
  // Without a link policy public links are off.
  linkPolicy_ = linkPolicy ? linkPolicy.value() : QJsonObject{{key("allowed"), false}};
  shares_ = replyItems(*shares);
  const QJsonObject node = info ? info.value() : QJsonObject{};
  colleagueUrl_ = std::nullopt;
  // The first address that isn't empty wins: the node just fetched comes before the one given at
  // construction, and within a node colleague_url before web_url.
  for (const auto& [record, name] : {std::pair{&node, "colleague_url"},
                                     {&node, "web_url"},
                                     {&node_, "colleague_url"},
                                     {&node_, "web_url"}}) {
    if (auto url = textOf(*record, key(name)); url && !url->isEmpty()) {
      colleagueUrl_ = url;
      break;
    }
  }
  // A new policy may no longer list the chosen role. Grants send this value as it stands, so it
  // moves to the first role on offer; the other scopes' roles aren't touched here.
  QString& role = scopes_[index(ShareScope::People)].role;
  if (!roles().contains(role)) role = roles().first();
  error_ = std::nullopt;
}

// A list's reply into its field; a failure is the error and leaves an empty list, not none.
void ShareController::takeList(std::optional<QList<QJsonObject>>& field, const Reply& reply) {
  if (reply) {
    field = replyItems(*reply);
  } else {
    error_ = reply.failure().text;
    if (!field) field = QList<QJsonObject>{};
  }
}

void ShareController::takeOffers(const Reply& reply) {
  offers_ = reply ? replyItems(*reply) : QList<QJsonObject>{};
}

void ShareController::loadLinks(std::function<void()> done) {
  // The offers do not depend on the links: both are asked for at once.
  const bool offers = offers_.isEmpty();
  // The count follows the question about offers: with offers already held one reply is enough, and
  // a count of 2 would leave done waiting for good.
  auto finished = afterAll(offers ? 2 : 1, [this, done = std::move(done)] {
    notify();
    if (done) done();
  });
  call(key("links_list"), {{key("node_id"), nodeId()}}, [this, finished](const Reply& reply) {
    takeList(links_, reply);
    finished();
  });
  if (!offers) return;
  call(key("link_offers"), {}, [this, finished](const Reply& reply) {
    takeOffers(reply);
    finished();
  });
}

// ---------------------------------------------------------------------------------------------
// Links

void ShareController::createLink(const QString& access, std::optional<int> days,
                                 const LinkOptions& options, ReplyFn done) {
  Params params{{key("node_id"), nodeId()}, {key("access"), access}};
  // An exact time beats a number of days, and with neither the request says nothing of expiry. The
  // time goes out in UTC, so that it means the same moment whatever zone it was picked in.
  if (options.until)
    params.append({key("expires_at"), options.until->toUTC().toString(Qt::ISODate)});
  else if (days)
    params.append({key("expires_in_days"), *days});
  if (!options.password.isEmpty()) params.append({key("password"), options.password});
  if (const QString name = options.name.trimmed(); !name.isEmpty())
    params.append({key("name"), name});
  if (options.offerId) {
    bool number = false;
    // An id that reads as a whole number is sent as a JSON number, another as text: "42" goes as
    // 42, "a42" stays a string.
    const qlonglong id = options.offerId->toLongLong(&number);
    params.append({key("offer_id"), number ? QJsonValue(id) : QJsonValue(*options.offerId)});
  }
  if (options.requireIdentity) params.append({key("require_identity"), true});
  if (!options.emails.isEmpty())
    params.append({key("emails"), QJsonArray::fromStringList(options.emails)});
  call(key("link_create"), params, [this, done = std::move(done)](Reply reply) {
    // done must be set, as it is called without a test. On success it gets the creation's reply
    // once the links are reloaded; a reload that fails shows in error_ and doesn't change that
    // reply.
    if (!reply) return done(std::move(reply));
    loadLinks([done, reply] { done(reply); });
  });
}

// For commands that change shares. A refused command goes straight to done and leaves the lists as
// they are. With ldap both share lists are reloaded at once, and done waits for the two.
void ShareController::reloadAfter(const QString& command, const Params& params, bool ldap,
                                  DoneFn done) {
  call(command, params, [this, ldap, done = std::move(done)](const Reply& reply) {
    if (!reply) return finish(done, reply.failure());
    if (!ldap) return loadShares(done);
    // loadShares hands back a result, while loadLdapShares puts its failure in error_. The result
    // has to be stored before joined is called, because that call may be the second one and report
    // it.
    auto shares = std::make_shared<Result<Done>>(Done{});
    auto joined = afterAll(2, [shares, done] { finish(done, *shares); });
    loadLdapShares(joined);
    loadShares([shares, joined](Result<Done> result) {
      *shares = std::move(result);
      joined();
    });
  });
}

void ShareController::linkChange(const QString& command, const Params& params, DoneFn done) {
  call(command, params, [this, done = std::move(done)](const Reply& reply) {
    if (!reply) return finish(done, reply.failure());
    // loadLinks has no result to pass on, so done reports success once the command itself went
    // through; a failed reload shows in error_.
    loadLinks([done] { finish(done, Done{}); });
  });
}

void ShareController::updateLink(const QJsonObject& link, const Params& changes, DoneFn done) {
  Params params{{key("link_id"), textForm(link.value(key("id")))}};
  params.append(changes);
  linkChange(key("link_update"), params, std::move(done));
}

void ShareController::deleteLink(const QJsonObject& link, DoneFn done) {
  linkChange(key("link_delete"), {{key("link_id"), textForm(link.value(key("id")))}},
             std::move(done));
}

void ShareController::setEmailCode(const QJsonObject& link, const QStringList& allowed,
                                   DoneFn done) {
  QJsonArray entries;
  // An entry without @ gets one in front, so "abc" is sent as "@abc"; an entry that has one goes
  // unchanged.
  for (const QString& entry : allowed)
    entries.append(entry.contains(QLatin1Char('@')) ? entry : QLatin1Char('@') + entry);
  linkChange(key("link_email_code"),
             {{key("link_id"), textForm(link.value(key("id")))}, {key("allowed"), entries}},
             std::move(done));
}

void ShareController::emailCodeOff(const QJsonObject& link, DoneFn done) {
  linkChange(key("link_email_code"),
             {{key("link_id"), textForm(link.value(key("id")))}, {key("off"), true}},
             std::move(done));
}

namespace {

// The message of a mail, only when there is one.
void addMessage(Params& params, const QString& message) {
  if (const QString trimmed = message.trimmed(); !trimmed.isEmpty())
    params.append({key("message"), trimmed});
}

}  // namespace

void ShareController::emailLink(const QJsonObject& link, const QStringList& to,
                                const QString& message, ReplyFn done) {
  Params params{{key("link_id"), textForm(link.value(key("id")))},
                {key("to"), QJsonArray::fromStringList(to)}};
  addMessage(params, message);
  call(key("link_email"), params, std::move(done));
}

void ShareController::shareLink(const QJsonObject& link, DoneFn done) {
  const auto url = linkUrl(link);
  // linkUrl has already applied the policy, so an address that can't be copied doesn't reach the
  // sheet either. done then hears of it before this method returns.
  if (!url)
    return finish(
        done, Failure::of(Failure::Kind::Other, QStringLiteral("адрес ссылки передать нельзя")));
  sheet_->share(*url, this, std::move(done));
}

void ShareController::sendByMail(const QStringList& to, const QString& message, const QString& mode,
                                 ReplyFn done) {
  Params params{{key("node_id"), nodeId()}, {key("to"), QJsonArray::fromStringList(to)}};
  addMessage(params, message);
  params.append({key("mode"), mode});
  call(key("send_by_mail"), params, std::move(done));
}

void ShareController::requestFromOwner(const QString& message, const QString& recipientEmail,
                                       const QString& role, ReplyFn done) {
  Params params{
      {key("node_id"), nodeId()}, {key("recipient_email"), recipientEmail}, {key("role"), role}};
  addMessage(params, message);
  call(key("reshare_request"), params, std::move(done));
}

void ShareController::loadSummary(DoneFn done) {
  call(key("access_summary"), {{key("node_id"), nodeId()}},
       [this, done = std::move(done)](const Reply& reply) {
         if (!reply) return finish(done, reply.failure());
         summary_ = *reply;
         notify();
         finish(done, Done{});
       });
}

void ShareController::loadEvents(DoneFn done) {
  call(key("node_events"), {{key("node_id"), nodeId()}},
       [this, done = std::move(done)](const Reply& reply) {
         if (!reply) return finish(done, reply.failure());
         events_ = replyItems(*reply);
         notify();
         finish(done, Done{});
       });
}

Result<QString> ShareController::generatePassword() {
  // 216 is the largest multiple of 54 a byte holds: bytes from there on are drawn again, so that
  // every symbol is equally likely.
  constexpr int kSymbols = 54;
  constexpr int kLimit = 256 / kSymbols * kSymbols;
  static_assert(std::char_traits<char>::length(kPasswordAlphabet) == kSymbols);
  QString out;
  while (out.size() < kPasswordLength) {
    unsigned char bytes[16];
    // The kernel's random source, which OpenSSL's draws on too: no crypto library to load.
    ssize_t got = -1;
    // A signal can interrupt the call before it gives bytes, and that is tried again. Another
    // error or a short read ends in a failure, rather than in a password from a half-filled
    // buffer.
    do {
      got = ::getrandom(bytes, sizeof bytes, 0);
    } while (got < 0 && errno == EINTR);
    if (got != ssize_t(sizeof bytes))
      return Failure::of(Failure::Kind::Other, QStringLiteral("нет случайных чисел для пароля"));
    for (unsigned char byte : bytes) {
      // Bytes 216 to 255 are passed over. Taken modulo 54 they would give the first 40 symbols a
      // fifth byte value, while the other 14 keep four.
      if (byte >= kLimit) continue;
      out.append(QLatin1Char(kPasswordAlphabet[byte % kSymbols]));
      // A batch of 16 may hold more usable bytes than are still missing, and the outer loop tests
      // the length only between batches.
      if (out.size() == kPasswordLength) break;
    }
  }
  return out;
}

// Dropping the timers stops searches that were still waiting. Requests already sent aren't
// withdrawn here; disposed_ and the disconnect keep their replies quiet.
void ShareController::dispose() {
  disposed_ = true;
  for (Scope& scope : scopes_) scope.timer.reset();
  disconnect(this, &ShareController::changed, nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Shares

void ShareController::loadShares(DoneFn done) {
  call(key("shares_list"), {{key("node_id"), nodeId()}},
       [this, done = std::move(done)](const Reply& reply) {
         if (!reply) return finish(done, reply.failure());
         shares_ = replyItems(*reply);
         notify();
         finish(done, Done{});
       });
}

void ShareController::changeRole(const QJsonObject& share, const QString& role, DoneFn done) {
  reloadAfter(key("share_update"),
              {{key("share_id"), textForm(share.value(key("id")))}, {key("role"), role}}, false,
              std::move(done));
}

void ShareController::revoke(const QJsonObject& share, DoneFn done) {
  reloadAfter(key("share_remove"), {{key("share_id"), textForm(share.value(key("id")))}}, false,
              std::move(done));
}

void ShareController::loadLdapShares(std::function<void()> done) {
  call(key("node_ldap_shares"), {{key("node_id"), nodeId()}},
       [this, done = std::move(done)](const Reply& reply) {
         takeList(ldapShares_, reply);
         notify();
         if (done) done();
       });
}

void ShareController::syncLdap(const QJsonObject& ldapShare, DoneFn done) {
  reloadAfter(key("ldap_share_sync"), {{key("share_id"), textForm(ldapShare.value(key("id")))}},
              true, std::move(done));
}

void ShareController::revokeLdap(const QJsonObject& ldapShare, DoneFn done) {
  reloadAfter(key("ldap_share_remove"), {{key("share_id"), textForm(ldapShare.value(key("id")))}},
              true, std::move(done));
}

// ---------------------------------------------------------------------------------------------
// Grants

Params ShareController::grant(const QString& recipientId, const QString& role) const {
  return {{key("node_id"), nodeId()}, {key("recipient_id"), recipientId}, {key("role"), role}};
}

// Grants go out one at a time, the next after the reply to the one before, and a refusal doesn't
// stop the run. With nobody picked it goes straight to the reload and, if that succeeds, hands
// back an empty list.
void ShareController::grantPicked(std::function<void(Result<QStringList>)> done) {
  struct Run {
    QList<QJsonObject> people;
    qsizetype next = 0;
    QStringList granted;
    QStringList failures;
    std::function<void()> step;
  };
  auto run = std::make_shared<Run>();
  run->people = picked_;
  // The step holds the run only weakly: the run holds the step.
  std::weak_ptr<Run> weak = run;
  run->step = [this, weak, done = std::move(done)] {
    // The lock can't fail, since whoever calls step holds the run: first grantPicked itself, later
    // the reply callback. Without that strong capture the run would be gone once grantPicked
    // returns.
    auto run = weak.lock();
    if (run->next == run->people.size()) {
      Scope& people = scopes_[index(ShareScope::People)];
      people.query.clear();
      people.results.clear();
      const auto granted = run->granted;
      const auto failures = run->failures;
      return loadShares([done, granted, failures](const Result<Done>& loaded) {
        // One refusal makes the whole result a failure, with a line per refused person, although
        // the other grants stand. It outranks a failed reload.
        if (!failures.isEmpty())
          return done(Failure::of(Failure::Kind::Other, failures.join(QLatin1Char('\n'))));
        if (!loaded) return done(loaded.failure());
        done(granted);
      });
    }
    const QJsonObject person = run->people[run->next++];
    const QString name = textOf(person, key("name")).value_or(QString());
    call(key("share_add"), grant(textForm(person.value(key("id"))), role(ShareScope::People)),
         [this, run, person, name](const Reply& reply) {
           if (reply) {
             run->granted.append(name);
             const QString id = textForm(person.value(key("id")));
             // Removal goes by id, as picks may have been toggled meanwhile and positions shifted.
             // Refused people stay in picked_, so a further call tries them again.
             picked_.removeIf([&id](const QJsonObject& entry) {
               return textForm(entry.value(key("id"))) == id;
             });
           } else {
             run->failures.append(name + QStringLiteral(": ") + reply.failure().text);
           }
           run->step();
         });
  };
  run->step();
}

void ShareController::grantGroup(const QJsonObject& group, DoneFn done) {
  reloadAfter(key("share_add"), grant(textForm(group.value(key("id"))), role(ShareScope::Groups)),
              false, std::move(done));
}

void ShareController::grantCounterparty(const QString& recipientId, DoneFn done) {
  reloadAfter(key("share_add"), grant(recipientId, role(ShareScope::Counterparties)), false,
              std::move(done));
}

void ShareController::grantLdap(const QJsonObject& group, DoneFn done) {
  reloadAfter(key("share_add"), grant(textForm(group.value(key("id"))), role(ShareScope::Ldap)),
              true, std::move(done));
}

// ---------------------------------------------------------------------------------------------
// Searches

void ShareController::search(ShareScope scope, const QString& text) {
  const ShareScopeInfo& info = shareScopeInfo(scope);
  Scope& state = scopes_[index(scope)];
  state.query = text;
  // Groups have no search command: visibleGroups filters the loaded list by this text, so telling
  // the listeners is enough.
  if (!info.searchCommand) return notify();
  // Dropping the timer restarts the wait, so the command goes out once the text has rested for
  // kSearchDelayMs.
  state.timer.reset();
  const QString trimmed = text.trimmed();
  // Blank text sends nothing. query has changed by now, so a reply to earlier words is ignored and
  // can't fill the emptied results.
  if (trimmed.isEmpty()) {
    state.results.clear();
    state.searching = false;
    return notify();
  }
  if (info.showsBusy) {
    state.searching = true;
    notify();
  }
  // The request carries the trimmed text, but the reply is matched by the raw one, as that is what
  // query holds: " ab" sends "ab" and is compared as " ab".
  state.timer = app_.clock().schedule(kSearchDelayMs, false, [this, scope, text, trimmed] {
    const ShareScopeInfo& info = shareScopeInfo(scope);
    Params params{{key("q"), trimmed}};
    if (info.searchKind) params.append({key("kind"), key(info.searchKind)});
    call(key(info.searchCommand), params, [this, scope, text](const Reply& reply) {
      Scope& state = scopes_[index(scope)];
      // A newer text owns the results and the busy flag.
      if (state.query != text) return;
      if (reply) {
        state.results = replyItems(*reply);
        // error_ is shared with the loads, so a good answer wipes it only for a scope marked to do
        // so; in the others an earlier message stands.
        if (shareScopeInfo(scope).clearsError) error_ = std::nullopt;
      } else {
        error_ = reply.failure().text;
      }
      state.searching = false;
      notify();
    });
  });
}

// ---------------------------------------------------------------------------------------------
// The directory

void ShareController::loadGroups(std::function<void()> done) {
  call(key("directory_search"), {{key("kind"), key("group")}},
       [this, done = std::move(done)](const Reply& reply) {
         if (reply) {
           groups_ = replyItems(*reply);
         } else {
           error_ = reply.failure().text;
           groups_ = QList<QJsonObject>{};
         }
         notify();
         if (done) done();
       });
}

void ShareController::loadDepartments(std::function<void()> done) {
  call(key("directory_departments"), {}, [this, done = std::move(done)](const Reply& reply) {
    QList<QJsonObject> departments = reply ? replyItems(*reply) : QList<QJsonObject>{};
    std::stable_sort(departments.begin(), departments.end(),
                     [](const QJsonObject& a, const QJsonObject& b) {
                       // Text order puts a path ahead of the longer ones that begin with it: "a"
                       // comes before "a/b".
                       return textForm(a.value(key("path"))) < textForm(b.value(key("path")));
                     });
    departments_ = std::move(departments);
    notify();
    if (done) done();
  });
}

void ShareController::toggleDepartment(const QString& path, DoneFn done) {
  if (expanded_.remove(path)) {
    notify();
    return finish(done, Done{});
  }
  expanded_.insert(path);
  notify();
  // Closing a department keeps its members, so reopening it sends nothing. A failed first fetch
  // stores no entry, and the next opening asks anew.
  if (members_.contains(path)) return finish(done, Done{});
  loadMembers(path, [this, done](Result<Done> loaded) {
    notify();
    finish(done, std::move(loaded));
  });
}

void ShareController::loadMembers(const QString& path, DoneFn done) {
  // An unknown path gives an empty entry without a cursor, which asks for the first page. Call
  // again only while nextCursor is set: without it the request starts over, and its answer is
  // added to the items already held.
  const DepartmentMembers entry = members_.value(path);
  Params params{{key("path"), path}};
  if (entry.nextCursor) params.append({key("cursor"), *entry.nextCursor});
  call(key("directory_members"), params,
       [this, path, entry, done = std::move(done)](const Reply& reply) {
         if (!reply) return finish(done, reply.failure());
         // The page is joined to the entry as it stood when asked, and insert replaces the stored
         // one, so two overlapping requests for one page leave it in the list once.
         DepartmentMembers next{entry.items + replyItems(*reply),
                                textOf(*reply, key("next_cursor"))};
         members_.insert(path, std::move(next));
         notify();
         finish(done, Done{});
       });
}

void ShareController::loadLdapMembers(const QJsonObject& group, DoneFn done) {
  const QString id = textForm(group.value(key("id")));
  call(key("ldap_group_members"), {{key("group_id"), id}},
       [this, id, done = std::move(done)](const Reply& reply) {
         if (!reply) return finish(done, reply.failure());
         ldapMembers_.insert(id, *reply);
         notify();
         finish(done, Done{});
       });
}

void ShareController::loadRepresentatives(const QJsonObject& counterparty, DoneFn done) {
  const QString id = textForm(counterparty.value(key("group_id")));
  call(key("counterparty_representatives"), {{key("group_id"), id}},
       [this, id, done = std::move(done)](const Reply& reply) {
         if (!reply) return finish(done, reply.failure());
         representatives_.insert(id, replyItems(*reply));
         notify();
         finish(done, Done{});
       });
}

// ---------------------------------------------------------------------------------------------
// Setters

void ShareController::setRole(ShareScope scope, const QString& role) {
  scopes_[index(scope)].role = role;
  notify();
}

void ShareController::togglePick(const QJsonObject& person) {
  const QString id = textForm(person.value(key("id")));
  // A person is known by id, so a record from a newer search still matches the one picked before.
  // If nothing was removed, the person wasn't picked and goes in at the end.
  const auto removed = picked_.removeIf(
      [&id](const QJsonObject& entry) { return textForm(entry.value(key("id"))) == id; });
  if (removed == 0) picked_.append(person);
  notify();
}

}  // namespace app
