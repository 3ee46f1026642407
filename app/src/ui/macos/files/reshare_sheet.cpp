/*
 * Collects a recipient address, a role and an optional comment, and closes the surrounding sheet
 * with a filled ReshareRequest, or with no value on cancel. Each edit of the address runs
 * follow(), which switches the send button; the button and a submit from the address field both
 * end in send(), which tests the address again. The role is kept in role_, and the segmented
 * control displays it.
 */
#include "ui/macos/files/reshare_sheet.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "l10n/app_localizations.h"
#include "ui/macos/widgets.h"

namespace app {

namespace {

constexpr int kPadding = 20;
constexpr int kGap = 12;

}  // namespace

MacReshareSheet::MacReshareSheet(const L& l, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("reshare-sheet"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  layout->setSpacing(kGap);

  auto* title =
      new MacLabel(l.pick(texts::kRequestAccessFromOwner), MacTextStyle::Emphasized, this);
  title->setObjectName(QStringLiteral("reshare-title"));
  layout->addWidget(title);
  auto* caption =
      new MacLabel(l.pick("The owner gets the request and, if approved, shares the original.",
                          "Владелец получит запрос и, если одобрит, откроет доступ к оригиналу."),
                   MacTextStyle::Caption, this);
  caption->setObjectName(QStringLiteral("reshare-caption"));
  layout->addWidget(caption);

  email_ = new MacTextField(l.pick("Recipient email", "Почта получателя доступа"), this);
  email_->setObjectName(QStringLiteral("reshare-email"));
  email_->setAutofocus(true);
  email_->setOnChanged([this](const QString&) { follow(); });
  email_->setOnSubmit([this](const QString&) { send(); });
  layout->addWidget(email_);

  roleControl_ = new MacSegmented(
      {{QStringLiteral("viewer"), l.pick(texts::kViewer)},
       {QStringLiteral("editor"), l.pick(texts::kEditor)}},
      role_,
      [this](const QString& value) {
        role_ = value;
        roleControl_->setValue(value);
      },
      this);
  roleControl_->setObjectName(QStringLiteral("reshare-role"));
  layout->addWidget(roleControl_, 0, Qt::AlignLeft);

  message_ = new MacTextField(
      l.pick("Comment to the owner (optional)", "Комментарий владельцу (необязательно)"), this);
  message_->setObjectName(QStringLiteral("reshare-message"));
  message_->setLines(3);
  layout->addWidget(message_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new MacButton(l.pick(texts::kCancel), MacButtonKind::Secondary,
                               MacButtonSize::Regular, [this] {
                                 if (MacSheet* sheet = MacSheet::of(this)) sheet->finish();
                               });
  cancel->setObjectName(QStringLiteral("reshare-cancel"));
  send_ = new MacButton(l.pick("Send request", "Отправить запрос"), MacButtonKind::Primary,
                        MacButtonSize::Regular, [this] { send(); });
  send_->setObjectName(QStringLiteral("reshare-send"));
  buttons->addWidget(cancel);
  buttons->addWidget(send_);
  layout->addLayout(buttons);
  // Has to come after send_ is created; the address is still empty, so the button starts disabled.
  follow();
}

// Only blankness counts: three spaces keep the button disabled, while a single letter enables it.
void MacReshareSheet::follow() {
  send_->setEnabled(!email_->text().trimmed().isEmpty());
}

void MacReshareSheet::send() {
  const QString email = email_->text().trimmed();
  // A submit from the field does not pass through the button, so its disabled state does not stop
  // a blank address; this test does.
  if (email.isEmpty()) return;
  if (MacSheet* sheet = MacSheet::of(this))
    sheet->finish(QVariant::fromValue(ReshareRequest{email, message_->text(), role_}));
}

}  // namespace app
