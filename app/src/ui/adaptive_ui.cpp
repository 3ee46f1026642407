/*
 * Builds the widgets of a page and runs its dialogs and clipboard copies on behalf of one host
 * widget. The factories hand their arguments to the widgets' constructors, while say, actions and
 * form open something over the host's window, return at once and give the answer to a callback
 * later. guard and put report through say, and copy and copySecret differ only in the data they
 * pass to put. Where there is no host to ask in, or no navigator to push to, the callback still
 * runs, so that a caller waiting for an answer can go on.
 */
#include "ui/adaptive_ui.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace app {

// ---------------------------------------------------------------------------------------------
// The parts of an action sheet: its choices and the rounded groups that hold them. The layer
// builds the sheet's box of these when it asks for an action.

namespace {

// One choice of an action sheet. QAbstractButton supplies the press tracking and the clicked
// signal but draws nothing, so the whole look is painted here from the two flags: destructive
// picks the colour, cancel the heavier weight.
class SheetChoice : public QAbstractButton {
 public:
  SheetChoice(const QString& label, bool destructive, bool cancel, QWidget* parent)
      : QAbstractButton(parent), destructive_(destructive), cancel_(cancel) {
    setText(label);
    setFixedHeight(mac::kAdaptiveChoiceHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Tab reaches a choice, while a click on it does not move the keyboard focus.
    setFocusPolicy(Qt::TabFocus);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const MacColors colors = MacColors::of(this);
    if (isDown()) painter.fillRect(rect(), colors.hoverTint());
    painter.setFont(
        MacText::font(mac::kAdaptiveChoiceTextSize, cancel_ ? QFont::DemiBold : QFont::Normal));
    painter.setPen(destructive_ ? QColor::fromRgba(kAdaptiveDestructive) : colors.accent);
    const int padding = mac::kAdaptiveChoicePadding;
    painter.drawText(rect().adjusted(padding, 0, -padding, 0), Qt::AlignCenter, text());
  }

 private:
  bool destructive_;
  bool cancel_;
};

// A rounded panel holding the choices in a column. The layout leaves a gap as thick as the
// separator between neighbours, and paintEvent draws the line into that gap, so no child covers
// it.
class SheetGroup : public QWidget {
 public:
  explicit SheetGroup(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(mac::kAdaptiveSheetLine);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const MacColors colors = MacColors::of(this);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), mac::kAdaptiveSheetRadius, mac::kAdaptiveSheetRadius);
    painter.fillPath(shape, colors.tone(mac::kAdaptiveSheetFill));
    auto* layout = this->layout();
    // Starts at 1 because a line belongs above an item and the first has no neighbour there: a
    // heading with two choices gets two lines, a lone cancel button none. A hidden item gets no
    // line.
    for (int i = 1; i < layout->count(); ++i) {
      if (QWidget* w = layout->itemAt(i)->widget(); w && !w->isHidden())
        painter.fillRect(
            QRect(0, w->y() - mac::kAdaptiveSheetLine, width(), mac::kAdaptiveSheetLine),
            colors.tone(mac::kAdaptiveSeparator));
    }
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The layer

AdaptiveUi::AdaptiveUi(QWidget* host, std::function<const L&()> l, bool macStyle)
    : host_(host), l_(std::move(l)), macStyle_(macStyle) {}

// Worked out from the host at the moment of the call: a caller that keeps the colour does not see
// later changes of appearance.
QColor AdaptiveUi::tint() const {
  return MacColors::of(host_).accent;
}
QColor AdaptiveUi::secondary() const {
  return MacColors::of(host_).secondaryLabel();
}

// The order of the arguments changes on the way to the constructor. Both titles are strings and
// both bottom and trailing are widgets, so swapping two of them would still compile.
AdaptiveScaffold* AdaptiveUi::scaffold(const QString& backTitle, QWidget* bottom,
                                       const QList<QWidget*>& rows, const QString& title,
                                       QWidget* trailing) const {
  return new AdaptiveScaffold(title, rows, backTitle, trailing, bottom);
}

// The section is made without a parent, so it belongs to the caller until it is put into a layout
// or another widget. The rows become the section's own.
AdaptiveSection* AdaptiveUi::section(const QList<QWidget*>& rows, const QString& header,
                                     const QString& footer, const QString& key) const {
  return new AdaptiveSection(rows, header, footer, key);
}

AdaptiveTile* AdaptiveUi::tile(const QString& title, const TileOptions& options) const {
  return new AdaptiveTile(title, options);
}

AdaptiveCheck* AdaptiveUi::check(std::function<void()> onTap, bool selected, const QString& title,
                                 const QString& key) const {
  return new AdaptiveCheck(title, selected, std::move(onTap), key);
}

AdaptiveToggle* AdaptiveUi::toggle(const QString& key, std::function<void(bool)> onChanged,
                                   const QString& title, bool value) const {
  return new AdaptiveToggle(key, std::move(onChanged), title, value);
}

AdaptiveAvatar* AdaptiveUi::avatar(const QString& name, bool group, bool amber) const {
  return new AdaptiveAvatar(name, group, amber);
}

AdaptiveButton* AdaptiveUi::button(const QString& label, std::function<void()> action,
                                   const QString& key) const {
  return new AdaptiveButton(label, std::move(action), key);
}

AdaptiveField* AdaptiveUi::field(const QString& label, AdaptiveKeyboard keyboard,
                                 std::function<void(const QString&)> onChanged,
                                 const QString& key) const {
  return new AdaptiveField(label, keyboard, std::move(onChanged), key);
}

// The host is tested first, since its window can be asked for only while it exists. A host in a
// hidden window counts as not shown.
bool AdaptiveUi::shown() const {
  return host_ && host_->window()->isVisible();
}

// With no visible window the message is dropped and done runs before say returns; otherwise done
// runs once the alert is answered. Callers must cope with both orders.
void AdaptiveUi::say(const QString& text, std::function<void()> done) const {
  if (!shown()) {
    if (done) done();
    return;
  }
  MacAlert* alert = showMacAlert(
      host_, nullptr, QString(), text,
      {MacAlertButton(QStringLiteral("OK"), {}, true, false, QStringLiteral("say-ok"))},
      [done = std::move(done)](const QVariant&) {
        if (done) done();
      });
  alert->setObjectName(QStringLiteral("adaptive-say"));
}

// Runs the action and calls done after success and failure alike, so done means finished, not
// succeeded. On failure it waits until the message has been dealt with.
void AdaptiveUi::guard(GuardedAction action, std::function<void()> done) const {
  // A copy goes into the callback, because the action may answer after this object is gone.
  const AdaptiveUi self = *this;
  action([self, done = std::move(done)](Result<Done> result) {
    if (result.ok()) {
      if (done) done();
      return;
    }
    QString text = result.failure().text;
    const qsizetype at = text.indexOf(QStringLiteral("Bad state: "));
    // 11 is the length of the marker with its trailing space: "Bad state: no key" becomes "no
    // key". Text before the marker is kept.
    if (at >= 0) text.remove(at, 11);
    self.say(text, done);
  });
}

// Asks for one of the choices and answers with its key, or with nullopt for cancel. Unlike in say
// or guard, done is called without a test for being empty, so it must be callable.
void AdaptiveUi::actions(const QString& title, const QList<ActionChoice>& choices,
                         std::function<void(std::optional<QString>)> done,
                         const QString& message) const {
  // A page already gone has no window to ask in.
  if (!host_) {
    done(std::nullopt);
    return;
  }
  QWidget* window = host_->window();
  auto* sheet = new AdaptiveActionSheet(window);
  sheet->done_ = std::move(done);
  auto* box = new QWidget(sheet);
  sheet->box_ = box;
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(mac::kAdaptiveSheetGap);
  auto* group = new SheetGroup(box);
  auto* heading = new QWidget(group);
  auto* headingLayout = new QVBoxLayout(heading);
  headingLayout->setContentsMargins(mac::kAdaptiveHeadingPaddingX, mac::kAdaptiveHeadingPaddingY,
                                    mac::kAdaptiveHeadingPaddingX, mac::kAdaptiveHeadingPaddingY);
  headingLayout->setSpacing(mac::kAdaptiveHeadingGap);
  auto* titleLabel = new MacLabel(title, MacTextStyle::Body, heading);
  titleLabel->setObjectName(QStringLiteral("actions-title"));
  titleLabel->setFont(MacText::font(mac::kAdaptiveHeadingSize, QFont::DemiBold));
  titleLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  titleLabel->setColorRole([](const MacColors& colors) { return colors.secondaryLabel(); });
  headingLayout->addWidget(titleLabel);
  if (!message.isEmpty()) {
    auto* messageLabel = new MacLabel(message, MacTextStyle::Body, heading);
    messageLabel->setObjectName(QStringLiteral("actions-message"));
    messageLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    messageLabel->setColorRole([](const MacColors& colors) { return colors.secondaryLabel(); });
    headingLayout->addWidget(messageLabel);
  }
  group->layout()->addWidget(heading);
  for (const ActionChoice& choice : choices) {
    auto* button = new SheetChoice(choice.label, choice.destructive, false, group);
    button->setObjectName(QStringLiteral("action-") + choice.key);
    // Copied because the click comes after this call has returned, when the caller's list may no
    // longer exist.
    const QString key = choice.key;
    // With the sheet as context, the connection ends when the sheet is destroyed, so the lambda
    // never runs on a dead pointer.
    QObject::connect(button, &QAbstractButton::clicked, sheet,
                     [sheet, key] { sheet->finish(key); });
    group->layout()->addWidget(button);
  }
  layout->addWidget(group);
  // Cancel stands in a group of its own, set apart from the choices by the layout's spacing.
  auto* cancelGroup = new SheetGroup(box);
  auto* cancel = new SheetChoice(l_().pick(texts::kCancel), false, true, cancelGroup);
  cancel->setObjectName(QStringLiteral("action-cancel"));
  QObject::connect(cancel, &QAbstractButton::clicked, sheet,
                   [sheet] { sheet->finish(std::nullopt); });
  cancelGroup->layout()->addWidget(cancel);
  layout->addWidget(cancelGroup);
  // Placed only now that the box holds all its content. Raising puts the sheet above the window's
  // other children, and the focus moves from the page to the sheet.
  sheet->place();
  sheet->show();
  sheet->raise();
  sheet->setFocus(Qt::OtherFocusReason);
}

// Asks for several texts in one alert. The answer has one entry per field in the order given, or
// is nullopt when not confirmed; done must be callable here too.
void AdaptiveUi::form(const QString& title, const QList<FormField>& fields,
                      const QString& confirmLabel,
                      std::function<void(std::optional<QStringList>)> done) const {
  if (!host_) {
    done(std::nullopt);
    return;
  }
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // Guarded pointers, since the callback runs later and a field destroyed by then has to read as
  // null.
  QList<QPointer<MacTextField>> edits;
  for (int i = 0; i < fields.size(); ++i) {
    auto* edit = new MacTextField(fields[i].label, content);
    edit->setObjectName(QStringLiteral("form-field-%1").arg(i));
    edit->setText(fields[i].initial.value_or(QString()));
    edit->setObscured(fields[i].hidden);
    layout->addSpacing(mac::kAdaptiveFormGap);
    layout->addWidget(edit);
    edits << edit;
  }
  MacAlert* alert =
      showMacAlert(host_, nullptr, title, QString(), content,
                   {MacAlertButton(confirmLabel, true, true, false, QStringLiteral("form-confirm")),
                    MacAlertButton(l_().pick(texts::kCancel), false, false, false,
                                   QStringLiteral("form-cancel"))},
                   [edits, done = std::move(done)](const QVariant& confirmed) {
                     // The confirm button carries true and cancel false. A QVariant without a
                     // value also converts to false, so it counts as not confirmed.
                     if (!confirmed.toBool()) {
                       done(std::nullopt);
                       return;
                     }
                     QStringList texts;
                     // A field that is gone still adds an empty string, which keeps the positions
                     // matched to the fields: " a " and an untouched empty second field give "a"
                     // and "".
                     for (const auto& edit : edits)
                       texts << (edit ? edit->text().trimmed() : QString());
                     done(texts);
                   });
  alert->setObjectName(QStringLiteral("adaptive-form"));
  if (!edits.isEmpty()) edits.first()->editor()->setFocus(Qt::OtherFocusReason);
}

void AdaptiveUi::copy(const QString& text, const QString& confirmation,
                      std::function<void(Result<Done>)> done) const {
  auto* data = new QMimeData;
  data->setText(text);
  put(data, text, confirmation, std::move(done));
}

void AdaptiveUi::copySecret(const QString& text, const QString& confirmation,
                            std::function<void(Result<Done>)> done) const {
  auto* data = new QMimeData;
  data->setText(text);
  // The hint KDE's clipboard and the managers that follow it honour: not kept in the history.
  data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
  put(data, text, confirmation, std::move(done));
}

// Shared end of both copies: sets the clipboard, reads it back, and reports success only after say
// has finished with the confirmation.
void AdaptiveUi::put(QMimeData* data, const QString& text, const QString& confirmation,
                     std::function<void(Result<Done>)> done) const {
  QClipboard* clipboard = QGuiApplication::clipboard();
  // The clipboard takes ownership of data, so it must come from the heap and is not touched
  // afterwards; the check below uses the separate text.
  clipboard->setMimeData(data);
  if (clipboard->text() != text) {
    if (done)
      done(Failure::of(Failure::Kind::Other,
                       l_().pick("The clipboard is unavailable", "Буфер обмена недоступен")));
    return;
  }
  say(confirmation, [done = std::move(done)] {
    if (done) done(Done{});
  });
}

// Takes over the page in either case: without a navigator around the host it is deleted at once
// and done gets nullopt, so the caller must not use the pointer after this call.
void AdaptiveUi::push(QWidget* page, std::function<void(std::optional<QVariant>)> done) const {
  AdaptiveNavigator* navigator = AdaptiveNavigator::of(host_);
  if (!navigator) {
    delete page;
    if (done) done(std::nullopt);
    return;
  }
  navigator->push(page, std::move(done));
}

}  // namespace app
