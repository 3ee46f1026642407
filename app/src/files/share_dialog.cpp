/*
 * Shows who can reach one node and lets the user change it: people and groups with access, LDAP
 * groups, public links, mail, summary and history. The page owns a ShareController that does the
 * work and holds the data; the rows here are drawn from its state, and taps call back into it or
 * push further pages that share the same controller. Loading starts in the constructor, and two
 * flags, loaded_ and waitSeen_, decide when a render may show its rows. Rows are kept under string
 * keys between renders, so each key has to stay tied to one record.
 */
#include "files/share_dialog.h"

#include <QHBoxLayout>
#include <QJsonArray>
#include <QTimer>
#include <QVBoxLayout>

#include "files/share_controller.h"
#include "files/share_history.h"
#include "files/share_link_page.h"
#include "files/share_people_page.h"
#include "files/share_text.h"
#include "json_text.h"
#include "state.h"

namespace app {

namespace {

// Around the node's name above the share dialog's sections.
constexpr QMargins kShareHeadingMargins{20, 16, 20, 4};

// How long the dialog waits for its access list and links before it shows what it has.
constexpr int kLoadingShownAfterMs = 100;

// The id stands in for an empty name, so a row, its avatar and its menu title still have a text
// when the record carries no name.
QString recipientName(const QJsonObject& recipient) {
  const QString name = textIn(recipient, QStringLiteral("name"));
  return name.isEmpty() ? textIn(recipient, QStringLiteral("id")) : name;
}

// Completes a guarded action with the reply's outcome; the reply itself goes to then.
std::function<void(Reply)> finishing(std::function<void(Result<Done>)> done,
                                     std::function<void(const QJsonObject&)> then) {
  // On failure then is skipped and done gets the failure. On success then runs before done, so
  // whatever it tells the user comes before the action is reported complete.
  return [done = std::move(done), then = std::move(then)](Reply reply) {
    if (!reply.ok()) {
      done(reply.failure());
      return;
    }
    then(reply.value());
    done(Done{});
  };
}

}  // namespace

// An empty l is replaced by a function that reads the app's locale at each call, so later renders
// follow a change of language.
ShareDialogPage::ShareDialogPage(AppState& app, const QJsonObject& node, bool macStyle,
                                 ShareTab initial, LFn l, ShareSheet* sheet)
    : SharePage(new ShareController(app, node, sheet), macStyle,
                l ? std::move(l) : LFn([&app]() -> const L& { return windowL(app.locale()); })),
      initial_(initial) {
  // The page is not yet constructed while the arguments of its base class are evaluated, so the
  // controller is made without a parent and gets one here. From then on it is deleted with the
  // page.
  c_->setParent(this);
  // The parameter l hides the method of that name and may have been moved from above, hence
  // this->l().
  scaffold_->setTitle(this->l().pick(texts::kShare));
  // loaded_ is set before the render is scheduled because render() tests it. opened() has to wait
  // for this point too, as it asks linksOn(), which depends on the policies being read.
  c_->load([this] {
    loaded_ = true;
    scheduleRender();
    opened();
  });
  // Ends the wait even if the load is slow. A load done after 60 ms shows the dialog at once; one
  // that takes 300 ms leaves it to appear at 100 ms with a progress row in place of an access list
  // that is not in yet. With the page as context, the timer does not fire once the page is gone.
  QTimer::singleShot(kLoadingShownAfterMs, this, [this] {
    waitSeen_ = true;
    scheduleRender();
  });
}

// Before the wait has ended a render needs the shares, because render() then builds the access
// rows, which dereference them. After the wait it may run without shares, and accessSection()
// shows progress instead.
bool ShareDialogPage::canRender() const {
  return SharePage::canRender() && (waitSeen_ || c_->shares());
}

// The controller is a child and outlives this part of the page, until the QObject base deletes it.
// Disposing it first keeps its notifications from reaching a half-destroyed page.
ShareDialogPage::~ShareDialogPage() {
  if (c_) c_->dispose();
}

// Takes a user who asked for links straight to the page for a new one, but only if the node has no
// active link. Links awaiting approval count as active here, so one of those also leaves the
// dialog on its list.
void ShareDialogPage::opened() {
  if (initial_ != ShareTab::Links || !c_->linksOn()) return;
  auto goOn = [this] {
    if (c_->activeLinks().isEmpty()) openLink(std::nullopt);
  };
  // Links that are none have not been loaded, which is different from an empty list. They are
  // fetched first, so that a missing list is not taken for a node without links.
  if (c_->links())
    goOn();
  else
    c_->loadLinks(goOn);
}

// Without a link the page is opened to create one; with a link it opens for that link.
void ShareDialogPage::openLink(const std::optional<QJsonObject>& link) {
  ui_.push(new LinkPage(c_, ui_.macStyle(), l_, link));
}
void ShareDialogPage::openAddPeople() {
  ui_.push(new AddPeoplePage(c_, ui_.macStyle(), l_));
}
void ShareDialogPage::openSummary() {
  ui_.push(new ShareSummaryPage(c_, ui_.macStyle(), l_));
}
void ShareDialogPage::openHistory() {
  ui_.push(new ShareHistoryPage(c_, ui_.macStyle(), l_));
}

// Who has access: the shares, then the LDAP groups.
QList<QWidget*> ShareDialogPage::accessRows() {
  // The caller must make sure that shares are loaded, since they are dereferenced unchecked. LDAP
  // shares may still be missing and then add no rows.
  const L& l = this->l();
  const ShareController& c = *c_;
  QList<QWidget*> access;
  for (const QJsonObject& share : *c.shares()) {
    const QJsonObject recipient = share.value(QStringLiteral("recipient")).toObject();
    const bool group = recipient.value(QStringLiteral("kind")).toString() == QLatin1String("group");
    const bool counterparty = recipient.value(QStringLiteral("counterparty")).toBool();
    const QString name = recipientName(recipient);
    TileOptions row;
    row.subtitle = shareKind(l, share);
    row.value = roleTitle(l, textIn(share, QStringLiteral("role")));
    // The tap holds a copy of the record as it was at this render, so the menu compares against
    // the role shown in the row.
    row.onTap = [this, share] { shareMenu(share); };
    AdaptiveTile* tile = keptTile(QStringLiteral("sd-share-") + textIn(share, QStringLiteral("id")),
                                  name, row, [&] { return ui_.avatar(name, group, counterparty); });
    // A tile kept from an earlier render still has its old avatar, so name and kind are set on it
    // again.
    if (auto* avatar = qobject_cast<AdaptiveAvatar*>(tile->leading()))
      avatar->set(name, group, counterparty);
    access << tile;
  }
  const QList<QJsonObject> ldap = c.ldapShares().value_or(QList<QJsonObject>());
  for (const QJsonObject& share : ldap) {
    const QString name =
        textIn(share.value(QStringLiteral("group")).toObject(), QStringLiteral("name"));
    QStringList facts{l.pick("LDAP group", "Группа LDAP")};
    const QString inSystem =
        QString::number(wholeNumber(share.value(QStringLiteral("members_in_system"))));
    const QString total =
        QString::number(wholeNumber(share.value(QStringLiteral("members_total"))));
    // With 3 members in the system and 5 in total this adds "3 of 5 have an account", and the
    // subtitle reads "LDAP group · 3 of 5 have an account", followed by any warnings that are
    // strings.
    facts << l.pick("%1 of %2 have an account", "в системе %1 из %2").arg(inSystem, total);
    for (const QJsonValue& warning : share.value(QStringLiteral("warnings")).toArray())
      if (warning.isString()) facts << warning.toString();
    TileOptions row;
    row.subtitle = facts.join(QStringLiteral(" · "));
    row.value = roleTitle(l, textIn(share, QStringLiteral("role")));
    row.onTap = [this, share] { ldapMenu(share); };
    // The key prefix differs from that of the plain shares, so an LDAP share with the same id as a
    // share does not take over its tile.
    AdaptiveTile* tile =
        keptTile(QStringLiteral("sd-ldap-share-") + textIn(share, QStringLiteral("id")), name, row,
                 [&] { return ui_.avatar(name, true); });
    if (auto* avatar = qobject_cast<AdaptiveAvatar*>(tile->leading()))
      avatar->set(name, true, false);
    access << tile;
  }
  return access;
}

void ShareDialogPage::render() {
  // Reached when the shares are in but the rest of the load is not, within the first 100 ms.
  // Nothing is put into the scaffold yet. Rows without a parent are given to the page, so they are
  // deleted with it if it closes before they are shown.
  if (!loaded_ && !waitSeen_) {
    // The links are on their way: the access list's rows are built meanwhile and shown with
    // them. Held by the page until then.
    for (QWidget* row : accessRows())
      if (!row->parentWidget()) row->setParent(this);
    return;
  }
  const L& l = this->l();
  ShareController& c = *c_;
  // Titles are set on each render, not just in the constructor, so that they follow the current
  // language.
  scaffold_->setTitle(l.pick(texts::kShare));
  scaffold_->setBackTitle(l.pick(texts::kBack));
  QList<QWidget*> rows{heading()};
  if (c.error()) rows << note(*c.error(), QStringLiteral("sd-error"), true);
  rows << addSection() << accessSection();
  // Until the policies are read the links wait with the access list: an empty link policy would
  // show a section that the loaded one may forbid.
  if (c.shares()) rows << (c.linksOn() ? linksSection() : linksOffNote());
  rows << moreSection();
  scaffold_->setRows(rows);
}

QWidget* ShareDialogPage::heading() {
  // Built once and reused; later renders only replace the text. The label is found as the first
  // MacLabel below the heading, so a second one added here would need a lookup by object name.
  if (!heading_) {
    heading_ = new QWidget;
    auto* layout = new QHBoxLayout(heading_);
    layout->setContentsMargins(kShareHeadingMargins);
    auto* name = new MacLabel(QString(), MacTextStyle::Title, heading_);
    name->setObjectName(QStringLiteral("sd-node-name"));
    name->setMaxLines(3);
    layout->addWidget(name, 1);
  }
  heading_->findChild<MacLabel*>()->setText(textIn(c_->node(), QStringLiteral("name")));
  return heading_;
}

QWidget* ShareDialogPage::addSection() {
  const L& l = this->l();
  TileOptions add;
  add.chevron = true;
  add.accent = true;
  add.onTap = [this] { openAddPeople(); };
  return keptSection(QStringLiteral("sd-add"),
                     {keptTile(QStringLiteral("sd-add-people"), l.pick(texts::kAddPeopleAndGroups),
                               add, [] { return glyphOf(MacGlyph::People, GlyphTone::Accent); })});
}

QWidget* ShareDialogPage::accessSection() {
  if (!c_->shares()) return progressRow(QStringLiteral("sd-access-loading"));
  const L& l = this->l();
  const QList<QWidget*> access = accessRows();
  // Counts LDAP groups as one row each: two shares and one LDAP group give "Have access (3)",
  // however many members the group has.
  const qsizetype n = access.size();
  return keptSection(
      QStringLiteral("sd-access"), access,
      l.pick("Have access (", "Имеют доступ (") + QString::number(n) + ')',
      n > 0 ? l.pick("Changes take effect immediately.", "Изменения вступают в силу сразу.")
            : l.pick("Only you have access so far", "Пока доступ только у вас"));
}

QWidget* ShareDialogPage::linksSection() {
  const L& l = this->l();
  ShareController& c = *c_;
  QList<QWidget*> links;
  // Usable links first, then those awaiting approval, then the expired ones.
  QList<QJsonObject> listed;
  // Two passes over the same list split it by approval while keeping the controller's order within
  // each part. A link must satisfy exactly one of the two tests, or it would be lost or listed
  // twice.
  for (const QJsonObject& link : c.activeLinks())
    if (!linkPending(link)) listed << link;
  for (const QJsonObject& link : c.activeLinks())
    if (linkPending(link)) listed << link;
  for (const QJsonObject& link : listed + c.expiredLinks()) links << linkTile(link);
  TileOptions create;
  create.accent = true;
  create.onTap = [this] { openLink(std::nullopt); };
  links << keptTile(QStringLiteral("sd-new-link"), l.pick(texts::kCreateLink), create,
                    [] { return glyphOf(MacGlyph::Plus, GlyphTone::Accent); });
  // Used only in the approval text; without a known approver the placeholder is filled with
  // nothing.
  const QString approver = c.approver().value_or(QString());
  return keptSection(
      QStringLiteral("sd-links"), links, l.pick(texts::kPublicLink),
      c.requiresApproval()
          ? l.pick("Publishing is approved by your manager %1: the link appears once approved.",
                   "Публикацию утверждает руководитель %1: ссылка появится после одобрения.")
                .arg(approver)
          : l.pick("Access by URL without signing in.", "Доступ по адресу без входа в систему."));
}

// Pending wins over expired wherever both could apply: in the subtitle, the tone and the glyph.
QWidget* ShareDialogPage::linkTile(const QJsonObject& link) {
  const L& l = this->l();
  const bool expired = link.value(QStringLiteral("is_expired")).toBool();
  const bool pending = linkPending(link);
  const QString id = textIn(link, QStringLiteral("id"));
  const QString key = QStringLiteral("sd-link-") + id;
  const QString label = textIn(link, QStringLiteral("name"));
  TileOptions row;
  row.subtitle = pending ? approvalNotice(l, textIn(link, QStringLiteral("approver_email")))
                         : linkLine(l, link);
  const std::optional<QString> url = c_->linkUrl(link);
  // Only a link that works now gets a copy button. linkUrl() also gives none when the organisation
  // hides addresses, so the button is absent then as well.
  if (url && !expired && !pending) {
    // The button of the tile from the last render is taken over if it had one; otherwise a new one
    // is made.
    const AdaptiveTile* old = kept<AdaptiveTile>(key);
    auto* copy = old ? qobject_cast<MacIconButton*>(old->trailing()) : nullptr;
    if (!copy) {
      copy = new MacIconButton(MacGlyph::Document, l.pick(texts::kCopyLink));
      copy->setObjectName(QStringLiteral("sd-link-copy-") + id);
      if (!ui_.macStyle()) copy->setToolTip(l.pick(texts::kCopyLink));
    }
    // Set on reused buttons too, because the action holds its own copy of the address and would go
    // on copying an old one.
    copy->setAction([this, url = *url] { ui_.copy(url, this->l().pick(texts::kLinkCopied)); });
    row.trailing = copy;
  }
  row.onTap = [this, link] { openLink(link); };
  const GlyphTone tone = pending   ? GlyphTone::Amber
                         : expired ? GlyphTone::Secondary
                                   : GlyphTone::Accent;
  const MacGlyph glyph = pending ? MacGlyph::Clock : MacGlyph::Link;
  AdaptiveTile* tile = keptTile(
      key, label.isEmpty() ? linkAccessTitle(l, textIn(link, QStringLiteral("access"))) : label,
      row, [glyph, tone] { return glyphOf(glyph, tone); });
  // The icon of a kept tile is brought up to date here. When a pending link is approved, its amber
  // clock turns into a link glyph in the accent colour.
  auto* icon = qobject_cast<MacGlyphView*>(tile->leading());
  if (icon) icon->setGlyph(glyph);
  setTone(icon, tone);
  return tile;
}

QWidget* ShareDialogPage::linksOffNote() {
  const L& l = this->l();
  // Only an explicit false blames the account's rights. A missing key yields an undefined value,
  // which is not equal to false, and leads to the general text about this item.
  const bool notAllowed = c_->linkPolicy().value(QStringLiteral("allowed")) == QJsonValue(false);
  return note(notAllowed
                  ? l.pick("Public links are unavailable: your account does not have this right. "
                           "Your organization administrator grants it.",
                           "Публичные ссылки недоступны: у вашей учётной записи нет такого права. "
                           "Его выдаёт администратор организации.")
                  : l.pick("Public links are unavailable for this item.",
                           "Для этого объекта публичные ссылки недоступны."),
              QStringLiteral("sd-links-off"));
}

QWidget* ShareDialogPage::moreSection() {
  const L& l = this->l();
  QList<QWidget*> more;
  // The row is left out while there is no colleague address, so the tap can hold a plain copy of
  // it.
  if (c_->colleagueUrl()) {
    TileOptions row;
    row.subtitle =
        l.pick("Send the colleague link: it opens the item for the recipient right away.",
               "Отправьте ссылку для коллег: по ней объект откроется сразу у получателя.");
    row.onTap = [this, url = *c_->colleagueUrl()] {
      ui_.copy(url, this->l().pick(texts::kLinkCopied));
    };
    more << keptTile(QStringLiteral("sd-colleague-link"),
                     l.pick("Link for colleagues", "Ссылка для коллег"), row,
                     [] { return glyphOf(MacGlyph::Person, GlyphTone::Accent); });
  }
  TileOptions mail;
  mail.onTap = [this] { sendByMail(); };
  more << keptTile(QStringLiteral("sd-send-mail"), l.pick(texts::kSendByEmail), mail,
                   [] { return glyphOf(MacGlyph::ArrowUpRightSquare, GlyphTone::Accent); });
  TileOptions summary;
  summary.chevron = true;
  summary.onTap = [this] { openSummary(); };
  more << keptTile(QStringLiteral("sd-summary"), l.pick(texts::kSummary), summary,
                   [] { return glyphOf(MacGlyph::Table, GlyphTone::Accent); });
  TileOptions history;
  history.chevron = true;
  history.onTap = [this] { openHistory(); };
  more << keptTile(QStringLiteral("sd-history"), l.pick(texts::kHistory), history,
                   [] { return glyphOf(MacGlyph::Clock, GlyphTone::Accent); });
  return keptSection(QStringLiteral("sd-more"), more, l.pick("More", "Ещё"));
}

void ShareDialogPage::shareMenu(const QJsonObject& share) {
  const L& l = this->l();
  const QJsonObject recipient = share.value(QStringLiteral("recipient")).toObject();
  // Groups and counterparties are offered viewer and editor only; other recipients get the roles
  // the controller lists.
  const bool narrow = recipient.value(QStringLiteral("counterparty")).toBool() ||
                      recipient.value(QStringLiteral("kind")).toString() == QLatin1String("group");
  const QStringList offered =
      narrow ? QStringList{QStringLiteral("viewer"), QStringLiteral("editor")} : c_->roles();
  const QString current = textIn(share, QStringLiteral("role"));
  QList<ActionChoice> choices;
  for (const QString& role : offered)
    choices << ActionChoice(
        QStringLiteral("role:") + role,
        (role == current ? QStringLiteral("✓ ") : QString()) + roleTitle(l, role));
  choices << ActionChoice(QStringLiteral("remove"), l.pick(texts::kRemoveAccess), true);
  // The menu answers later, when the page may be gone, so the callbacks hold a guarded pointer and
  // test it before use. No key means that nothing was chosen.
  QPointer<ShareDialogPage> self = this;
  ui_.actions(
      recipientName(recipient), choices,
      [self, share, current](std::optional<QString> key) {
        if (!self || !key || !self->c_) return;
        if (*key == QLatin1String("remove")) {
          self->ui_.guard([self, share](auto done) { self->c_->revoke(share, std::move(done)); });
          return;
        }
        // Drops the five characters of "role:", so "role:editor" becomes "editor". The prefix also
        // keeps role keys apart from "remove", which is handled above. Choosing the ticked role
        // sends nothing.
        const QString role = key->mid(5);
        if (role == current) return;
        self->ui_.guard(
            [self, share, role](auto done) { self->c_->changeRole(share, role, std::move(done)); });
      },
      roleHint(l, current));
}

void ShareDialogPage::ldapMenu(const QJsonObject& share) {
  const L& l = this->l();
  QPointer<ShareDialogPage> self = this;
  ui_.actions(
      textIn(share.value(QStringLiteral("group")).toObject(), QStringLiteral("name")),
      {ActionChoice(QStringLiteral("sync"), l.pick("Sync with directory", "Сверить с каталогом")),
       ActionChoice(QStringLiteral("remove"), l.pick(texts::kRemoveAccess), true)},
      [self, share](std::optional<QString> key) {
        if (!self || !key || !self->c_) return;
        if (*key == QLatin1String("sync"))
          self->ui_.guard([self, share](auto done) { self->c_->syncLdap(share, std::move(done)); });
        else
          self->ui_.guard(
              [self, share](auto done) { self->c_->revokeLdap(share, std::move(done)); });
      },
      l.pick(
          "Every group member who already has an account gets access. People who sign in later "
          "get it after “Sync with directory”. Tap a group to see its members.",
          "Доступ получит каждый сотрудник группы, который уже есть в системе. Кто войдёт позже, "
          "получит его после «Сверить с каталогом». Нажмите на группу, чтобы увидеть состав."));
}

void ShareDialogPage::sendByMail() {
  // A folder can only be sent as a link, so the question of link or file is skipped.
  if (c_->isFolder()) {
    mailForm(QStringLiteral("link"));
    return;
  }
  const L& l = this->l();
  QPointer<ShareDialogPage> self = this;
  // The keys of the choices are passed on unchanged as the mode of the controller's sendByMail(),
  // so they must remain "link" and "file".
  ui_.actions(l.pick(texts::kSendByEmail),
              {ActionChoice(QStringLiteral("link"), l.pick("As a link", "Ссылкой")),
               ActionChoice(QStringLiteral("file"), l.pick("File attached", "Файл вложением"))},
              [self](std::optional<QString> mode) {
                if (self && mode) self->mailForm(*mode);
              });
}

void ShareDialogPage::mailForm(const QString& mode) {
  const L& l = this->l();
  QPointer<ShareDialogPage> self = this;
  ui_.form(l.pick(texts::kSendByEmail),
           {FormField(l.pick(texts::kRecipientsCommaSeparated)),
            FormField(l.pick(texts::kMessageOptional))},
           l.pick(texts::kSend), [self, mode](std::optional<QStringList> texts) {
             if (!self || !texts || !self->c_) return;
             // The texts come in the order of the form's fields: recipients, then message. "a,
             // b;c" gives three recipients.
             const QStringList to = splitAddresses(texts->value(0));
             const QString message = texts->value(1);
             self->ui_.guard([self, to, message, mode](std::function<void(Result<Done>)> done) {
               self->c_->sendByMail(
                   to, message, mode, finishing(std::move(done), [self](const QJsonObject& reply) {
                     if (!self) return;
                     // A reply can succeed although some recipients were missed. With two entries
                     // in "failed" the user reads that 2 failed, and the action still completes as
                     // done.
                     const qsizetype failed =
                         reply.value(QStringLiteral("failed")).toArray().size();
                     const L& l = self->l();
                     self->ui_.say(failed > 0 ? l.pick("Sent, but not to everyone: %1 failed",
                                                       "Отправлено, но не всем: не ушло %1")
                                                    .arg(failed)
                                              : l.pick(texts::kEmailSent));
                   }));
             });
           });
}

// Passes neither texts nor a share sheet, so the page follows the app's locale and the controller
// uses its default sheet.
void openShareDialog(QWidget* context, AppState& app, const QJsonObject& node, bool macStyle,
                     ShareTab initial, std::function<void()> done) {
  presentPage(context, new ShareDialogPage(app, node, macStyle, initial), std::move(done));
}

}  // namespace app
