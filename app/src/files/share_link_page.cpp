/*
 * Runs one page in two modes: a form for making a public link while link_ is empty, and the
 * settings of an existing link once it holds a record. In the form, choices only gather in the
 * page's members until create sends them together; a link that comes back is stored in link_,
 * which turns the same page over to the second mode. There, each change goes to the controller as
 * its own request through the guard. render rebuilds the sections from this state and first takes
 * the newest record from the controller's list. The text fields outlive the rebuilds, so what was
 * typed stays.
 */
#include "files/share_link_page.h"

#include <QCalendarWidget>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QVBoxLayout>

#include "display.h"
#include "files/link_qr.h"
#include "files/share_controller.h"
#include "files/share_text.h"

namespace app {

namespace {

// The date sheet: its width and margins.
constexpr int kDateSheetWidth = 360;
constexpr QMargins kDateSheetMargins{16, 12, 16, 16};

// The number is filled in after the language is chosen, so both texts take the same %1. This is
// the message for a password already refused; atLeast words the same rule as a field label shown
// beforehand.
QString tooShort(const L& l, int min) {
  return l
      .pick("At least %1 characters, otherwise it can be guessed.",
            "Не короче %1 символов, иначе пароль подбирается перебором.")
      .arg(min);
}

QString atLeast(const L& l, int min) {
  return l.pick("At least %1 characters", "Не короче %1 символов").arg(min);
}

// Shared by the form's footer and the message after creation, so the advice reads the same in both
// places.
QString sendSeparately(const L& l) {
  return l.pick("Send the password separately, through another channel.",
                "Пароль отправьте получателю отдельно, другим каналом.");
}

// A new password; empty when the system's random source failed (the user then types one).
QString freshPassword() {
  // The failure is folded into an empty string, which passwordMenu recognises and then leaves out
  // its generate choice.
  Result<QString> password = ShareController::generatePassword();
  return password.ok() ? password.value() : QString();
}

// The field of the page's own that stays while the rows around it are made anew.
void park(QWidget* page, QWidget* field) {
  // Changing the parent takes the field out of its old section, which would delete it along with
  // its other children when destroyed. Hiding it keeps a field that no section takes back, such as
  // the password field with the toggle off, from showing loose on the page.
  if (!field) return;
  field->hide();
  field->setParent(page);
}

}  // namespace

// An absent link selects the form, with download as the starting access. The password toggle
// starts on when the policy requires a password, which matters because the form then gives the
// toggle no handler.
LinkPage::LinkPage(ShareController* controller, bool macStyle, LFn l,
                   std::optional<QJsonObject> link)
    : SharePage(controller, macStyle, std::move(l)),
      link_(std::move(link)),
      access_(link_ ? textIn(*link_, QStringLiteral("access")) : QStringLiteral("download")),
      passwordOn_(controller->passwordRequired()) {
  // Covers a record whose access text is empty. Once link_ is set, accessSection goes by the
  // record itself and not by access_.
  if (access_.isEmpty()) access_ = QStringLiteral("download");
  // The fields are made once here and not in render, since a field made anew on each pass would
  // lose its text.
  passwordField_ =
      ui_.field(QString(), AdaptiveKeyboard::Text, {}, QStringLiteral("sd-link-password"));
  labelField_ = ui_.field(QString(), AdaptiveKeyboard::Text, {}, QStringLiteral("sd-link-name"));
  recipientsField_ =
      ui_.field(QString(), AdaptiveKeyboard::Email, {}, QStringLiteral("sd-link-recipients"));
  for (QWidget* field : {passwordField_, labelField_, recipientsField_}) park(this, field);
  // With a required password the form opens with one already filled in; if generation failed, the
  // field stays empty for the user to type in.
  if (passwordOn_) passwordField_->setText(freshPassword());
  auto* bar = new QWidget;
  auto* layout = new QHBoxLayout(bar);
  layout->setContentsMargins(mac::kShareBarMargins);
  createButton_ = ui_.button(QString(), {}, QStringLiteral("sd-create"));
  // Ready to act from the moment it shows, not only after the first pass.
  showCreate();
  layout->addWidget(createButton_);
  // For an existing link the bar is deleted, and the button goes with it as its child. showCreate
  // may therefore run later only in the form, and render keeps to that.
  if (!link_)
    scaffold_->setBottom(bar);
  else
    delete bar;
}

void LinkPage::render() {
  const L& l = this->l();
  ShareController& c = *c_;
  // The controller's newer record of the shown link; the page's own when the list lost it.
  if (link_ && c.links()) {
    // The id is copied before the loop because link_ itself is overwritten inside it.
    const QString id = textIn(*link_, QStringLiteral("id"));
    for (const QJsonObject& fresh : *c.links())
      if (textIn(fresh, QStringLiteral("id")) == id) link_ = fresh;
  }
  // This has to come before the new sections are built: they take the fields in again, and the old
  // sections must no longer own them when setRows replaces the rows.
  for (QWidget* field : {passwordField_, labelField_, recipientsField_}) park(this, field);

  scaffold_->setTitle(link_ ? l.pick(texts::kPublicLink) : l.pick("New link", "Новая ссылка"));
  scaffold_->setBackTitle(l.pick(texts::kShare));
  QList<QWidget*> rows;
  // A listed link that awaits approval is shown as the same wait as a create that needs it.
  const bool pendingLink = link_ && linkPending(*link_);
  // The wait has two sources: pendingApprover_ is set by a create made on this page, while link_
  // is still empty, and pendingLink comes from the record of a link that was opened.
  if (pendingApprover_ || pendingLink) {
    TileOptions notice;
    notice.key = QStringLiteral("sd-link-pending");
    notice.leading = glyphOf(MacGlyph::Clock, GlyphTone::Amber);
    // When pendingLink is false, the condition above guarantees that pendingApprover_ holds a
    // value.
    const QString approver =
        pendingLink ? textIn(*link_, QStringLiteral("approver_email")) : *pendingApprover_;
    rows << ui_.section({ui_.tile(approvalNotice(l, approver), notice)});
  }
  // A link awaiting approval has no address to show, copy or send yet.
  if (link_ && !pendingLink) rows << addressSection();
  rows << accessSection() << expirySection();
  rows << (link_ ? shownLinkSections() : newLinkSections());
  scaffold_->setRows(rows);

  // Both good outcomes of create end up in the other branch: a made link sets link_, a request for
  // approval sets pendingApprover_. In the second case the form's sections are still drawn, but
  // without a button to send them again. Later passes find no bottom bar and leave it alone.
  if (!link_ && !pendingApprover_) {
    showCreate();
  } else if (scaffold_->bottom()) {
    // The form's button goes for good: nothing leads back to the form.
    scaffold_->setBottom(nullptr);
  }
}

// Called on each pass of the form because both the label and the action depend on state that
// changes: the approval policy and busy_. While a create is under way the button gets an empty
// action in place of create, so pressing it starts no second request.
void LinkPage::showCreate() {
  const L& l = this->l();
  createButton_->setText(c_->requiresApproval() ? l.pick("Request publishing from manager",
                                                         "Запросить публикацию у руководителя")
                                                : l.pick(texts::kCreateLink));
  createButton_->setAction(busy_ ? std::function<void()>() : [this] { create(); });
}

// Needs link_ to be set, and render calls it only for a link that is not awaiting approval. It
// returns a list of one section so that it can be appended like the other groups.
QList<QWidget*> LinkPage::addressSection() {
  const L& l = this->l();
  const QJsonObject& link = *link_;
  const bool expired = link.value(QStringLiteral("is_expired")).toBool();
  const std::optional<QString> url = c_->linkUrl(link);
  QList<QWidget*> rows;
  TileOptions address;
  address.key = QStringLiteral("sd-link-url");
  address.leading = glyphOf(MacGlyph::Link, expired ? GlyphTone::Secondary : GlyphTone::Accent);
  if (expired)
    address.subtitle =
        l.pick("The recipient sees that the link has expired. You can extend it from today.",
               "Получатель видит «Срок действия ссылки истёк». Ссылку можно продлить от "
               "сегодняшнего дня.");
  // Without an address from the controller the row still appears, with a text saying why there is
  // none.
  rows << ui_.tile(url.value_or(l.pick("Public link (address hidden by organization policy)",
                                       "Публичная ссылка (адрес скрыт политикой организации)")),
                   address);
  auto action = [this](const QString& key, MacGlyph glyph, const QString& title,
                       std::function<void()> tap) {
    TileOptions row;
    row.key = key;
    row.leading = glyphOf(glyph, GlyphTone::Accent);
    row.accent = true;
    row.onTap = std::move(tap);
    return ui_.tile(title, row);
  };
  // Copying, sending and the QR code need both an address and a link that still opens. An expired
  // link keeps its address in the title but loses these three rows. The email row stays outside
  // the condition because it works from the link's record and needs no address here.
  if (url && !expired) {
    // The address is captured by value, since the row's handler runs long after the local url is
    // gone.
    rows << action(QStringLiteral("sd-link-copy"), MacGlyph::Document, l.pick(texts::kCopyLink),
                   [this, url = *url] { ui_.copy(url, this->l().pick(texts::kLinkCopied)); });
    rows << action(QStringLiteral("sd-link-share"), MacGlyph::ArrowUpRightSquare,
                   l.pick("Send link", "Отправить ссылку"), [this] { share(); });
    rows << action(QStringLiteral("sd-link-qr"), MacGlyph::QrCode, l.pick(texts::kLinkQRCode),
                   [this, url = *url] { showLinkQr(ui_, url); });
  }
  rows << action(QStringLiteral("sd-link-email"), MacGlyph::ArrowUpRightSquare,
                 l.pick(texts::kSendLinkByEmail), [this] { email(); });
  return {ui_.section(rows, {}, linkLine(l, link), QStringLiteral("sd-link-address"))};
}

QWidget* LinkPage::accessSection() {
  const L& l = this->l();
  ShareController& c = *c_;
  QStringList offered;
  QString selected = access_;
  if (!link_) {
    offered = c.linkAccessOptions();
  } else {
    selected = textIn(*link_, QStringLiteral("access"));
    // An existing link can be switched between view and download only. One with another access,
    // such as edit, offers just that single row, so its kind is shown but cannot be swapped for
    // another here.
    if (selected == QLatin1String("view") || selected == QLatin1String("download"))
      offered = {QStringLiteral("view"), QStringLiteral("download")};
    else
      offered = {selected};
  }
  // A policy without an access list reads as an empty array, so edit counts as not allowed unless
  // it is named.
  const bool editAllowed =
      c.linkPolicy().value(QStringLiteral("access")).toArray().contains(QStringLiteral("edit"));
  QList<QWidget*> rows;
  bool anyDisabled = false;
  for (const QString& value : offered) {
    anyDisabled = anyDisabled || c.accessDisabled(value);
    std::function<void()> tap;
    // Only edit can end up without a handler; the empty function then also serves as the sign for
    // dimming the row below.
    if (value != QLatin1String("edit") || editAllowed) tap = [this, value] { setAccess(value); };
    AdaptiveCheck* row = ui_.check(tap, value == selected, linkAccessTitle(l, value),
                                   QStringLiteral("sd-access-") + value);
    // Offered but turned off: dimmed like a control that cannot be used.
    if (!tap)
      row->titleLabel()->setColorRole(
          [](const MacColors& colors) { return colors.tertiaryLabel(); });
    rows << row;
  }
  return ui_.section(rows, l.pick("Link allows", "Что можно по ссылке"),
                     anyDisabled
                         ? l.pick("Editor is turned off by your organization administrator.",
                                  "«Редактор» выключен администратором организации.")
                         : QString(),
                     QStringLiteral("sd-link-access"));
}

QWidget* LinkPage::expirySection() {
  const L& l = this->l();
  ShareController& c = *c_;
  const bool expired = link_ && link_->value(QStringLiteral("is_expired")).toBool();
  const bool endless = link_ && !present(*link_, QStringLiteral("expires_at"));
  // Used by the form only: a number of days the user picked wins over the policy's default.
  const int chosen = pickedDays_.value_or(c.defaultDays());
  QList<QWidget*> rows;
  for (int days : c.dayOptions()) {
    // An existing link's record tells when it ends, not which period was chosen, so only the row
    // for 0 days can be checked, and only if there is no end date. In the form, with a default of
    // 30 and nothing picked, the 30 row is checked; picking 7 moves the mark there, and picking a
    // date clears it from all day rows.
    const bool selected = link_ ? (days == 0 && endless) : (!pickedDate_ && days == chosen);
    rows << ui_.check([this, days] { setDays(days); }, selected,
                      days == 0 ? l.pick("Never", "Бессрочно") : l.linkDays(days),
                      QStringLiteral("sd-days-") + QString::number(days));
  }
  // Offered in the form only, because pickDate just stores the date for create to send and makes
  // no request of its own.
  if (!link_ && c.customDateAllowed()) {
    TileOptions custom;
    custom.key = QStringLiteral("sd-days-custom");
    custom.chevron = true;
    if (pickedDate_) custom.value = l.pick(texts::kUntil) + dayMonth(*pickedDate_);
    custom.onTap = [this] { pickDate(); };
    rows << ui_.tile(l.pick("Pick a date", "Указать дату"), custom);
  }
  QString footer;
  if (link_) {
    const QString date = shareDate(link_->value(QStringLiteral("expires_at")));
    // The endless case is tested first, as it has no date to print; the other two put the same
    // date after different words.
    if (endless)
      footer = l.pick("No expiry", "Без срока");
    else if (expired)
      footer = l.pick(texts::kExpired) + date;
    else
      footer = l.pick(texts::kUntil) + date;
  }
  return ui_.section(
      rows,
      expired ? l.pick("Extend the link from today", "Продлить ссылку на срок от сегодняшнего дня")
              : l.pick("Expires in", "Срок действия"),
      footer, QStringLiteral("sd-link-expiry"));
}

QList<QWidget*> LinkPage::newLinkSections() {
  const L& l = this->l();
  ShareController& c = *c_;
  QList<QWidget*> sections;
  QList<QWidget*> protection;
  protection << ui_.toggle(
      QStringLiteral("sd-password-on"),
      c.passwordRequired() ? std::function<void(bool)>() : [this](bool on) { setPasswordOn(on); },
      l.pick(texts::kPassword), passwordOn_);
  if (passwordOn_) {
    // Set on each pass, because the minimum comes from the controller's policy while the field
    // itself is made only once.
    passwordField_->setLabel(atLeast(l, c.passwordMin()));
    protection << passwordField_;
    TileOptions generate;
    generate.key = QStringLiteral("sd-password-generate");
    generate.accent = true;
    generate.onTap = [this] {
      if (passwordField_) passwordField_->setText(freshPassword());
    };
    protection << ui_.tile(l.pick("Generate", "Сгенерировать"), generate);
  }
  protection << ui_.toggle(
      QStringLiteral("sd-identity"),
      [this](bool on) {
        // Only remembered here; create passes it on with the other options.
        identityOn_ = on;
        scheduleRender();
      },
      l.pick("Require identification (name and email)", "Требовать идентификацию (ФИО и email)"),
      identityOn_);
  QString footer;
  // The organization's rule takes precedence over the advice on sending the password, since it
  // explains why the toggle cannot be moved.
  if (c.passwordRequired())
    footer = l.pick("Your organization requires a password for links",
                    "Организация требует пароль для ссылок");
  else if (passwordOn_)
    footer = sendSeparately(l);
  sections << ui_.section(protection, l.pick(texts::kProtection), footer,
                          QStringLiteral("sd-link-protection"));

  // The checks act as a single choice kept in pickedOffer_, where an empty value means no offer.
  // Without any offers the section is left out and the value stays empty.
  if (!c.offers().isEmpty()) {
    QList<QWidget*> offers;
    offers << ui_.check(
        [this] {
          pickedOffer_.reset();
          scheduleRender();
        },
        !pickedOffer_, l.pick("No offer", "Без оферты"), QStringLiteral("sd-offer-none"));
    for (const QJsonObject& offer : c.offers()) {
      // The handler keeps its own copy of the id, as the reference to the offer lasts only for
      // this loop. An empty pickedOffer_ equals no id, so with nothing picked only the first row
      // is checked.
      const QString id = textIn(offer, QStringLiteral("id"));
      offers << ui_.check(
          [this, id] {
            pickedOffer_ = id;
            scheduleRender();
          },
          pickedOffer_ == id, textIn(offer, QStringLiteral("name")),
          QStringLiteral("sd-offer-") + id);
    }
    sections << ui_.section(offers,
                            l.pick("Offer (recipient accepts before download)",
                                   "Оферта (получатель принимает до скачивания)"),
                            {}, QStringLiteral("sd-link-offers"));
  }

  labelField_->setLabel(l.pick("Label (optional), e.g. for the contractor",
                               "Подпись (необязательно), например «для подрядчика»"));
  sections << ui_.section({labelField_}, l.pick("Label", "Подпись"), {},
                          QStringLiteral("sd-link-label"));
  // If the address may not be shown, the recipients have to be known before the link is made.
  // create reads this field under the same condition, so the two must change together.
  if (!c.urlCopyable()) {
    recipientsField_->setLabel(
        l.pick("Send to, comma-separated addresses", "Кому отправить, адреса через запятую"));
    sections << ui_.section(
        {recipientsField_}, {},
        l.pick("Your organization does not allow showing link addresses. The server will email "
               "the link to the addresses below.",
               "Организация не разрешает показывать адрес ссылки. Сервер отправит её письмом по "
               "адресам ниже."),
        QStringLiteral("sd-link-send-to"));
  }
  return sections;
}

QList<QWidget*> LinkPage::shownLinkSections() {
  const L& l = this->l();
  // The values below come from the record and not from what was last tapped, so a switch reads as
  // changed only after a newer record has arrived.
  const QJsonObject& link = *link_;
  const QString on = l.pick("On", "Вкл.");
  const QString off = l.pick("Off", "Выкл.");
  TileOptions password;
  password.key = QStringLiteral("sd-link-password-menu");
  password.value = link.value(QStringLiteral("has_password")).toBool() ? on : off;
  password.chevron = true;
  password.onTap = [this] { passwordMenu(); };
  TileOptions code;
  code.key = QStringLiteral("sd-link-code-menu");
  code.value = ShareController::emailCode(link) ? on : off;
  code.chevron = true;
  code.onTap = [this] { codeMenu(); };
  TileOptions remove;
  remove.key = QStringLiteral("sd-link-delete");
  remove.destructive = true;
  // The local options object hides the method of the same name, hence the explicit this.
  remove.onTap = [this] { this->remove(); };
  return {ui_.section({ui_.tile(l.pick(texts::kPassword), password),
                       ui_.tile(l.pick("Open by email code", "Открывать по коду на почту"), code)},
                      l.pick(texts::kProtection), {}, QStringLiteral("sd-link-protection")),
          ui_.section({ui_.tile(l.pick(texts::kDeleteLink), remove)}, {}, {},
                      QStringLiteral("sd-link-danger"))};
}

void LinkPage::setAccess(const QString& access) {
  // In the form the choice is only noted, and create sends it later; with a link the rest of the
  // method sends it at once.
  if (!link_) {
    access_ = access;
    scheduleRender();
    return;
  }
  // Tapping the row that is already checked would otherwise send an update that changes nothing.
  if (access == textIn(*link_, QStringLiteral("access"))) return;
  // The request works on a copy, because render may replace link_ with a newer record before the
  // guard runs it.
  const QJsonObject link = *link_;
  QPointer<ShareController> c = c_;
  ui_.guard([c, link, access](std::function<void(Result<Done>)> done) {
    if (c) c->updateLink(link, {{QStringLiteral("access"), access}}, std::move(done));
  });
}

void LinkPage::setDays(int days) {
  if (!link_) {
    pickedDays_ = days;
    // Days and a date exclude each other. create prefers the date, so one left in place would
    // override the days just picked.
    pickedDate_.reset();
    scheduleRender();
    return;
  }
  const QJsonObject link = *link_;
  QPointer<ShareController> c = c_;
  // The number of days is sent as it is, including 0, which the expiry rows label as never.
  ui_.guard([c, link, days](std::function<void(Result<Done>)> done) {
    if (c) c->updateLink(link, {{QStringLiteral("expires_in_days"), days}}, std::move(done));
  });
}

void LinkPage::pickDate() {
  // Both renderings start the same way: the first day offered is tomorrow, so a link never ends
  // the moment it is made.
  const QDateTime now = QDateTime::currentDateTime();
  const L& l = this->l();
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(kDateSheetMargins);
  auto* calendar = new QCalendarWidget(content);
  calendar->setObjectName(QStringLiteral("sd-date-picker"));
  calendar->setLocale(QLocale(l.isRu() ? QLocale::Russian : QLocale::English));
  // The range is set before the selection, since the selected day has to lie within it. It ends
  // 3650 days ahead, and the day a week from now is selected at first.
  calendar->setMinimumDate(c_->earliestExpiry().date());
  calendar->setMaximumDate(now.addDays(3650).date());
  calendar->setSelectedDate(now.addDays(7).date());
  calendar->setGridVisible(false);
  calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
  layout->addWidget(calendar);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new MacButton(l.pick(texts::kCancel), MacButtonKind::Secondary,
                               MacButtonSize::Regular, {}, content);
  cancel->setObjectName(QStringLiteral("sd-date-cancel"));
  auto* ok = new MacButton(QStringLiteral("OK"), MacButtonKind::Primary, MacButtonSize::Regular, {},
                           content);
  ok->setObjectName(QStringLiteral("sd-date-ok"));
  buttons->addWidget(cancel);
  buttons->addWidget(ok);
  layout->addLayout(buttons);
  QPointer<LinkPage> self = this;
  MacSheet* sheet =
      showMacSheet(this, content, kDateSheetWidth, [self, now](const QVariant& picked) {
        // An invalid value means the sheet closed without a day being picked; the earlier choice
        // of date or days then stays.
        if (!self || !picked.isValid()) return;
        // The calendar gives only a day, so the time of opening the sheet is added: opened at
        // 14:30, picking the 10th makes the link end on the 10th at 14:30. pickedDays_ is left as
        // it was, because a date takes precedence over it.
        self->pickedDate_ = QDateTime(picked.toDate(), now.time());
        self->scheduleRender();
      });
  cancel->setAction([sheet] { sheet->finish(); });
  ok->setAction([sheet, calendar] { sheet->finish(calendar->selectedDate()); });
}

void LinkPage::setPasswordOn(bool on) {
  passwordOn_ = on;
  // Only an empty field is filled, so switching the toggle off and on again keeps a password the
  // user typed.
  if (on && passwordField_->text().isEmpty()) passwordField_->setText(freshPassword());
  scheduleRender();
}

void LinkPage::create() {
  ShareController& c = *c_;
  const QString password = passwordOn_ ? passwordField_->text() : QString();
  // Checked before busy_ is set, so a password that is too short leaves the form as it was, with
  // its button still working.
  if (passwordOn_ && !c.passwordLongEnough(password)) {
    ui_.say(tooShort(l(), c.passwordMin()));
    return;
  }
  busy_ = true;
  scheduleRender();
  LinkOptions options;
  // The recipients matter only when the address is hidden; otherwise the list stays empty even if
  // the field holds text from before.
  if (!c.urlCopyable()) options.emails = splitAddresses(recipientsField_->text());
  options.name = labelField_->text();
  options.offerId = pickedOffer_;
  // This is the value read above, which is empty with the toggle off, although the field may still
  // hold a password.
  options.password = password;
  options.requireIdentity = identityOn_;
  options.until = pickedDate_;
  // Exactly one of date and days is sent: a picked date leaves days empty, otherwise it is the
  // picked number or, with nothing picked, the default.
  const std::optional<int> days =
      pickedDate_ ? std::nullopt : std::optional<int>(pickedDays_.value_or(c.defaultDays()));
  QPointer<LinkPage> self = this;
  // The access and the password flag are copied now, so that changes made on the page during the
  // request alter neither what is sent nor the message that follows.
  const QString access = access_;
  const bool withPassword = passwordOn_;
  ui_.guard([self, access, days, options, withPassword](std::function<void(Result<Done>)> done) {
    if (!self || !self->c_) return;
    self->c_->createLink(access, days, options, [self, withPassword, done](Reply reply) {
      if (!self) return;
      // Cleared before the answer is examined, so that after a failure the button works again with
      // the form's input intact.
      self->busy_ = false;
      self->scheduleRender();
      if (!reply.ok()) {
        done(reply.failure());
        return;
      }
      const QJsonObject& made = reply.value();
      // A request awaiting approval is no link yet: only the approver is kept and link_ stays
      // empty, so render shows the notice and takes the button away.
      if (linkPending(made)) {
        self->pendingApprover_ = textIn(made, QStringLiteral("approver_email"));
        done(Done{});
        return;
      }
      self->link_ = made;
      const L& l = self->l();
      // The advice is added only if the link was made with a password, as in "Link created. Send
      // the password separately, through another channel."
      const QString suffix = withPassword ? QStringLiteral(". ") + sendSeparately(l) : QString();
      const QString created = l.pick("Link created", "Ссылка создана") + suffix;
      // "Copied" only when the address reached the clipboard.
      if (const std::optional<QString> url = self->c_->linkUrl(made)) {
        self->ui_.copy(*url,
                       l.pick("Link created and copied", "Ссылка создана и скопирована") + suffix,
                       [self, created](Result<Done> copied) {
                         if (self && !copied.ok()) self->ui_.say(created);
                       });
      } else {
        self->ui_.say(created);
      }
      done(Done{});
    });
  });
}

void LinkPage::passwordMenu() {
  const L& l = this->l();
  const QJsonObject link = *link_;
  // Generated before the menu opens because the choice displays the password itself; the same
  // string is captured below, so what the user saw is what gets saved.
  const QString generated = freshPassword();
  const bool has = link.value(QStringLiteral("has_password")).toBool();
  QList<ActionChoice> choices;
  if (!generated.isEmpty())
    choices << ActionChoice(QStringLiteral("gen"),
                            l.pick("Generate: ", "Сгенерировать: ") + generated);
  choices << ActionChoice(QStringLiteral("own"), l.pick("Enter my own", "Ввести свой"));
  // Removal is offered only if the link has a password and the controller permits taking it off.
  if (has && c_->passwordRemovable(link))
    choices << ActionChoice(QStringLiteral("remove"), l.pick("Remove password", "Снять пароль"),
                            true);
  QPointer<LinkPage> self = this;
  ui_.actions(has ? l.pick("Change password", "Сменить пароль") : l.pick(texts::kSetPassword),
              choices, [self, generated](std::optional<QString> key) {
                // An empty key means the menu was closed without a choice. The controller is
                // checked as well, because it may have gone while the menu was open.
                if (!self || !key || !self->c_) return;
                if (*key == QLatin1String("gen")) {
                  self->savePassword(generated);
                } else if (*key == QLatin1String("remove")) {
                  self->savePassword(std::nullopt);
                } else {
                  const L& l = self->l();
                  const int min = self->c_->passwordMin();
                  self->ui_.form(l.pick(texts::kSetPassword),
                                 {FormField(atLeast(l, min), std::nullopt, true)},
                                 l.pick("Save and copy", "Сохранить и скопировать"),
                                 [self](std::optional<QStringList> texts) {
                                   if (!self || !texts || !self->c_) return;
                                   const QString own = texts->value(0);
                                   // An empty entry changes nothing. Taking the password off is a
                                   // separate choice in the menu, so an empty field is never read
                                   // as that.
                                   if (own.isEmpty()) return;
                                   // The organisation's minimum holds for one's own password too.
                                   if (!self->c_->passwordLongEnough(own)) {
                                     self->ui_.say(tooShort(self->l(), self->c_->passwordMin()));
                                     return;
                                   }
                                   self->savePassword(own);
                                 });
                }
              });
}

// Serves all three choices of passwordMenu: a value sets the password, and no value removes it.
// The length is not checked here, so a password typed by the user has to be checked before the
// call.
void LinkPage::savePassword(const std::optional<QString>& password) {
  const QJsonObject link = *link_;
  QPointer<LinkPage> self = this;
  ui_.guard([self, link, password](std::function<void(Result<Done>)> done) {
    if (!self || !self->c_) return;
    // Removal is sent as an explicit JSON null, which stays distinct from an empty string.
    const QJsonValue value = password ? QJsonValue(*password) : QJsonValue(QJsonValue::Null);
    self->c_->updateLink(
        link, {{QStringLiteral("password"), value}}, [self, password, done](Result<Done> result) {
          done(result);
          // The password is copied only after the update has succeeded, so the clipboard does not
          // receive one the link never got. A removal has nothing to copy.
          if (!self || !result.ok() || !password) return;
          self->ui_.copySecret(*password,
                               self->l().pick("Password copied. Send it to the recipient "
                                              "separately, through another channel.",
                                              "Пароль скопирован. Отправьте его получателю "
                                              "отдельно, другим каналом."));
        });
  });
}

void LinkPage::codeMenu() {
  const QJsonObject link = *link_;
  // With the code off there is nothing to edit or turn off, so the menu is skipped and the form
  // opens directly.
  if (!ShareController::emailCode(link)) {
    codeForm();
    return;
  }
  const L& l = this->l();
  QPointer<LinkPage> self = this;
  ui_.actions(l.pick("Email code settings", "Код на почту: настроить"),
              {ActionChoice(QStringLiteral("edit"), l.pick("Edit the list", "Изменить список")),
               ActionChoice(QStringLiteral("off"),
                            l.pick("Turn off email code", "Выключить код на почту"), true)},
              [self, link](std::optional<QString> key) {
                if (!self || !key || !self->c_) return;
                if (*key == QLatin1String("edit")) {
                  self->codeForm();
                  return;
                }
                QPointer<ShareController> c = self->c_;
                self->ui_.guard([c, link](std::function<void(Result<Done>)> done) {
                  if (c) c->emailCodeOff(link, std::move(done));
                });
              });
}

// Used both to turn the code on and to edit its list. An existing list is joined with commas into
// one field, so two entries x and y appear as "x, y"; with the code off the field starts empty.
void LinkPage::codeForm() {
  const L& l = this->l();
  const QJsonObject link = *link_;
  QStringList allowed;
  if (const std::optional<QJsonObject> code = ShareController::emailCode(link))
    for (const QJsonValue& entry : code->value(QStringLiteral("allowed")).toArray())
      allowed << entry.toString();
  QPointer<LinkPage> self = this;
  ui_.form(l.pick("Access by email code", "Доступ по коду на почту"),
           {FormField(l.pick("Who may open: addresses or domains like @company.ru",
                             "Кому можно: адреса или домены вида @company.ru"),
                      allowed.join(QStringLiteral(", ")))},
           l.pick("Turn on", "Включить"), [self, link](std::optional<QStringList> texts) {
             if (!self || !texts || !self->c_) return;
             // The field is split back into entries and the whole list is sent, not just what was
             // changed in it.
             const QStringList entries = splitAddresses(texts->value(0));
             QPointer<ShareController> c = self->c_;
             self->ui_.guard([c, link, entries](std::function<void(Result<Done>)> done) {
               if (c) c->setEmailCode(link, entries, std::move(done));
             });
           });
}

void LinkPage::email() {
  const L& l = this->l();
  const QJsonObject link = *link_;
  QPointer<LinkPage> self = this;
  ui_.form(l.pick(texts::kSendLinkByEmail),
           {FormField(l.pick(texts::kRecipientsCommaSeparated)),
            FormField(l.pick(texts::kMessageOptional))},
           l.pick(texts::kSend), [self, link](std::optional<QStringList> texts) {
             if (!self || !texts || !self->c_) return;
             // The texts come in the order of the form's fields: recipients first, then the
             // message, which is optional and may be empty.
             const QStringList to = splitAddresses(texts->value(0));
             const QString message = texts->value(1);
             self->ui_.guard([self, link, to, message](std::function<void(Result<Done>)> done) {
               self->c_->emailLink(link, to, message, [self, done](Reply reply) {
                 // The guard expects a Result<Done>, so the reply is reduced to success or failure
                 // and its content is not used. The confirmation appears only after success, and
                 // only if the page still exists.
                 if (!reply.ok()) {
                   done(reply.failure());
                   return;
                 }
                 done(Done{});
                 if (self) self->ui_.say(self->l().pick(texts::kEmailSent));
               });
             });
           });
}

void LinkPage::share() {
  const QJsonObject link = *link_;
  QPointer<ShareController> c = c_;
  // Nothing on the page depends on the outcome, so the request holds just the controller and not
  // the page.
  ui_.guard([c, link](std::function<void(Result<Done>)> done) {
    if (c) c->shareLink(link, std::move(done));
  });
}

void LinkPage::remove() {
  const L& l = this->l();
  const QJsonObject link = *link_;
  QPointer<LinkPage> self = this;
  // A menu with a single destructive choice serves as the confirmation; closing it leaves the link
  // untouched.
  ui_.actions(
      l.pick(texts::kDeleteLink),
      {ActionChoice(QStringLiteral("delete"), l.pick(texts::kDeleteLink), true)},
      [self, link](std::optional<QString> key) {
        if (!self || !key || !self->c_) return;
        self->ui_.guard([self, link](std::function<void(Result<Done>)> done) {
          self->c_->deleteLink(link, [self, done](Result<Done> result) {
            done(result);
            // The page closes only once the deletion has succeeded; after a failure it stays open
            // with the link still shown. done is called first, because pop takes this page away.
            // Outside a navigator there is nothing to pop.
            if (!self || !result.ok()) return;
            if (AdaptiveNavigator* navigator = AdaptiveNavigator::of(self)) navigator->pop();
          });
        });
      },
      l.pick("Nobody will be able to open the item with this link anymore.",
             "По этой ссылке больше никто не откроет объект."));
}

}  // namespace app
