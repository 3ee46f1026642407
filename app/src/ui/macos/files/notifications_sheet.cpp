/*
 * Shows the notifications held by AppState in a sheet and lets the user mark them read or follow
 * one. The sheet keeps no list of its own: each change of the state runs render, which picks the
 * spinner, the empty text or the rows, and rebuilds the rows when their content differs. A tap
 * marks an unread notification read first, then either explains that a decision is made on the web
 * or closes the sheet with the notification's node as its result. closed_ guards all of this,
 * since answers and state changes can arrive after the sheet has finished.
 */
#include "ui/macos/files/notifications_sheet.h"

#include <QHBoxLayout>
#include <QJsonArray>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "display.h"
#include "json_text.h"
#include "l10n/app_localizations.h"
#include "platform_bridge.h"
#include "state.h"
#include "ui/macos/widgets.h"

namespace app {

namespace {

// The sheet: its padding, the list's height, the icons and the unread dot, an unread title's size;
// the gap below the heading, the spinner, the gap above the button.
constexpr int kNotificationsPadding = 20;
constexpr int kNotificationsListMaxHeight = 440;
// With the dot's overhang the icon's widget is 18 + 3 = 21 wide and 18 + 2 = 20 high.
constexpr int kNotificationsIcon = 18;
constexpr int kNotificationsDot = 8;
constexpr int kNotificationsDotAbove = 2;
constexpr int kNotificationsDotRight = 3;
constexpr int kNotificationsAlertIcon = 40;
constexpr qreal kNotificationsUnreadTitleSize = 13;
constexpr int kNotificationsHeadBelow = 12;
constexpr int kNotificationsSpinner = 8;
constexpr int kNotificationsButtonAbove = 4;

const QString kId = QStringLiteral("id");
const QString kRead = QStringLiteral("read");
const QString kNode = QStringLiteral("node");
const QString kActionRequired = QStringLiteral("action_required");

// A missing "read", or one that is not a JSON boolean, counts as unread.
bool isRead(const QJsonObject& notification) {
  return notification.value(kRead) == QJsonValue(true);
}

// The kind's icon, in the accent colour while unread with a dot over its top right corner, in the
// secondary text colour once read.
class NotificationIcon : public QWidget {
 public:
  NotificationIcon(MacGlyph glyph, bool unread) : glyph_(glyph), unread_(unread) {
    setObjectName(QStringLiteral("notification-icon"));
    // Clicks on the icon fall through to the widget below it, so tapping there works as on the
    // rest of the row.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  bool unread() const { return unread_; }
  QSize sizeHint() const override {
    return {kNotificationsIcon + kNotificationsDotRight,
            kNotificationsIcon + kNotificationsDotAbove};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const MacColors& colors = MacColors::of(this);
    const QRectF icon(0, kNotificationsDotAbove, kNotificationsIcon, kNotificationsIcon);
    paintMacGlyph(painter, glyph_, icon, unread_ ? colors.accent : colors.secondaryLabel());
    if (!unread_) return;
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors.accent);
    // The dot spans x from 18 + 3 - 8 = 13 to 21 and y from 0 to 8, which ends exactly at the
    // widget's right edge. A larger overhang has to go through the constants, as sizeHint is built
    // from them too.
    painter.drawEllipse(QRectF(icon.right() + kNotificationsDotRight - kNotificationsDot, 0,
                               kNotificationsDot, kNotificationsDot));
  }

 private:
  MacGlyph glyph_;
  bool unread_;
};

// A scroll area as high as its content up to a limit.
class BoundedScroll : public QScrollArea {
 public:
  explicit BoundedScroll(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    installMacScrollBar(this);
  }
  bool hasHeightForWidth() const override { return true; }
  // Content 300 high gives a box of 300; content 900 high gives 440 and scrolls. Without content
  // the height is 0.
  int heightForWidth(int width) const override {
    QWidget* inner = widget();
    if (inner == nullptr) return 0;
    const int content =
        inner->hasHeightForWidth() ? inner->heightForWidth(width) : inner->sizeHint().height();
    return std::min(kNotificationsListMaxHeight, std::max(0, content));
  }
  QSize sizeHint() const override {
    const int width = MacNotificationsSheet::kWidth - 2 * kNotificationsPadding;
    return {width, heightForWidth(width)};
  }
  // The same as sizeHint, so a layout short of room does not squeeze the list below the height of
  // its content or the limit.
  QSize minimumSizeHint() const override { return sizeHint(); }
};

}  // namespace

// A value that serverTime cannot read gives an empty text, which the subtitle leaves out.
QString notificationTime(const QJsonValue& value) {
  const auto at = serverTime(value);
  return at ? dayMonthTime(*at) : QString();
}

// The notification's own text comes first, if it has one. The line after it holds the time and,
// when a decision is needed, the note about the web version, joined by a dot; a missing time
// leaves the note alone without the dot.
QString notificationSubtitle(const L& l, const QJsonObject& notification) {
  QStringList lines;
  if (const QString text = textOrEmpty(notification.value(QStringLiteral("text"))); !text.isEmpty())
    lines << text;
  QStringList second;
  if (const QString time = notificationTime(notification.value(QStringLiteral("at")));
      !time.isEmpty())
    second << time;
  if (notification.value(kActionRequired) == QJsonValue(true))
    second << l.pick("decision needed in the web version", "нужно решение в веб-версии");
  lines << second.join(QStringLiteral(" · "));
  return lines.join(QLatin1Char('\n'));
}

MacGlyph notificationIcon(const QJsonValue& kind) {
  const QString name = kind.toString();
  if (name == QStringLiteral("comment") || name == QStringLiteral("mention"))
    return MacGlyph::SpeechBubble;
  if (name == QStringLiteral("task_assigned") || name == QStringLiteral("task_done") ||
      name == QStringLiteral("task_reopened"))
    return MacGlyph::CheckSquare;
  if (name == QStringLiteral("shared_with_me")) return MacGlyph::People;
  if (name == QStringLiteral("link_approval")) return MacGlyph::Link;
  if (name == QStringLiteral("access_request")) return MacGlyph::PersonPlus;
  if (name == QStringLiteral("import_done")) return MacGlyph::TrayArrowDown;
  // A kind that is not listed, or not a string, still gets an icon.
  return MacGlyph::Bell;
}

// Builds the widgets without texts; render fills them in, so a change of language goes the same
// way as the first display.
MacNotificationsSheet::MacNotificationsSheet(AppState& state, QWidget* parent)
    : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("notifications-sheet"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kNotificationsPadding, kNotificationsPadding, kNotificationsPadding,
                             kNotificationsPadding);
  layout->setSpacing(0);

  auto* head = new QHBoxLayout;
  head->setContentsMargins(0, 0, 0, 0);
  title_ = new MacLabel({}, MacTextStyle::Emphasized, this);
  title_->setObjectName(QStringLiteral("notifications-title"));
  head->addWidget(title_, 1, Qt::AlignVCenter);
  // An empty list of ids together with all set to true stands for every notification.
  readAll_ =
      new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Small, [this] { read({}, true); });
  readAll_->setObjectName(QStringLiteral("notifications-read-all"));
  head->addWidget(readAll_, 0, Qt::AlignVCenter);
  layout->addLayout(head);
  layout->addSpacing(kNotificationsHeadBelow);

  spinner_ = new MacSpinner(kNotificationsSpinner, this);
  spinner_->setObjectName(QStringLiteral("notifications-loading"));
  layout->addWidget(spinner_, 0, Qt::AlignHCenter);
  empty_ = new MacLabel({}, MacTextStyle::Caption, this);
  empty_->setObjectName(QStringLiteral("notifications-empty"));
  empty_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  layout->addWidget(empty_);

  auto* scroll = new BoundedScroll(this);
  auto* canvas = new QWidget;
  auto* canvasLayout = new QVBoxLayout(canvas);
  canvasLayout->setContentsMargins(0, 0, 0, 0);
  group_ = new MacGroup({}, canvas);
  group_->setObjectName(QStringLiteral("notifications-list"));
  canvasLayout->addWidget(group_);
  scroll->setWidget(canvas);
  // The scroll area fills its content's background; the sheet's shows through instead.
  canvas->setAutoFillBackground(false);
  listBox_ = scroll;
  layout->addWidget(listBox_);

  layout->addSpacing(kNotificationsButtonAbove);
  // Closes with an invalid QVariant, which tells the owner that no node was chosen.
  done_ = new MacButton({}, MacButtonKind::Primary, MacButtonSize::Regular,
                        [this] { close(QVariant()); });
  done_->setObjectName(QStringLiteral("notifications-close"));
  layout->addWidget(done_, 0, Qt::AlignRight);

  connect(&state_, &AppState::changed, this, [this] {
    if (!closed_) render();
  });
  // The state may already hold a list from before, which is then shown at once, without a spinner.
  render();
}

const L& MacNotificationsSheet::l() const {
  return windowL(state_.locale());
}

// The server of the first storage, or empty when there is no storage or its server is not a web
// address. askWeb leaves out the button for the web version in that case.
QString MacNotificationsSheet::webAddress() const {
  const QList<QJsonObject> storages = state_.storages();
  if (storages.isEmpty()) return {};
  const QString server = textOrEmpty(storages.first().value(QStringLiteral("server")));
  return isWebAddress(server) ? server : QString();
}

// Runs its part below once, although a widget can be shown many times. The surrounding sheet is
// looked up here, when the widget is on display, so that its finish is noticed also when it does
// not come from close.
void MacNotificationsSheet::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (asked_) return;
  asked_ = true;
  // Closed by its owner as well: nothing more happens in it.
  if (MacSheet* sheet = MacSheet::of(this))
    connect(sheet, &MacSheet::finished, this, [this] { closed_ = true; });
  // Asked once; the AppState's change redraws the sheet.
  state_.refreshNotifications();
}

bool MacNotificationsSheet::stillOpen() const {
  return !closed_ && MacSheet::of(this) != nullptr;
}

void MacNotificationsSheet::close(const QVariant& result) {
  if (closed_) return;
  // Set before finish, so that a state change or a second close during it finds the sheet closed
  // and does nothing.
  closed_ = true;
  if (MacSheet* sheet = MacSheet::of(this)) sheet->finish(result);
}

void MacNotificationsSheet::render() {
  // The local name hides the method l, hence the call through this.
  const L& l = this->l();
  title_->setText(l.pick(texts::kNotifications));
  readAll_->setText(l.pick("Mark all read", "Прочитать все"));
  // Goes by the state's own unread count, not by counting the rows below.
  readAll_->setVisible(state_.unread() > 0);
  done_->setText(l.pick(texts::kDone));

  const std::optional<QList<QJsonObject>>& list = state_.notifications();
  spinner_->setVisible(!list.has_value());
  empty_->setVisible(list.has_value() && list->isEmpty());
  empty_->setText(
      l.pick("Nothing yet. Comments on your files, mentions, tasks and folders shared "
             "with you will appear here.",
             "Событий нет. Здесь появятся комментарии к вашим файлам, упоминания, "
             "задачи и папки, которые вам открыли."));
  listBox_->setVisible(list.has_value() && !list->isEmpty());
  // Rows from an earlier list stay in the hidden box together with their signature, so if the same
  // list comes back they are shown as they are.
  if (!list || list->isEmpty()) return;

  // A row is made again only when the list changed: a click runs inside its row.
  QStringList signature{l.localeName()};
  for (const QJsonObject& notification : *list)
    signature << QString::fromUtf8(compactJson(notification));
  const QString joined = signature.join(QLatin1Char('\n'));
  if (joined == shownSignature_) return;
  shownSignature_ = joined;
  group_->setFooter(l.pick("The same notifications as the bell in the web version.",
                           "Те же уведомления, что в колокольчике веб-версии."));
  group_->clearRows();
  for (const QJsonObject& notification : *list) group_->addRow(row(notification));
  // New rows show a pass after they are added; the box is measured again after that, and the
  // sheet follows its new height.
  QMetaObject::invokeMethod(
      listBox_, [box = listBox_] { box->updateGeometry(); }, Qt::QueuedConnection);
}

QWidget* MacNotificationsSheet::row(const QJsonObject& notification) {
  const bool unread = !isRead(notification);
  auto* row = new MacRow(textOrEmpty(notification.value(QStringLiteral("title"))));
  row->setObjectName(QStringLiteral("notification-") + textForm(notification.value(kId)));
  row->setLeading(
      new NotificationIcon(notificationIcon(notification.value(QStringLiteral("kind"))), unread));
  if (unread)
    row->titleLabel()->setFont(MacText::font(kNotificationsUnreadTitleSize, QFont::DemiBold));
  row->setSubtitle(notificationSubtitle(l(), notification));
  // The notification is captured by value, because the list it comes from may be replaced before
  // the tap.
  row->setOnTap([this, notification] { tap(notification); });
  return row;
}

void MacNotificationsSheet::read(const QJsonArray& ids, bool all) {
  // Failures are not shown: the list keeps its last state.
  state_.markNotificationsRead(ids, all, this, [](const Result<Done>&) {});
}

// act runs at once for a notification already read, otherwise when the request to mark it read is
// answered, whether that succeeded or failed. It holds its own copy of the notification, since the
// tapped row and its handler may have been replaced by render in the meantime.
void MacNotificationsSheet::tap(const QJsonObject& notification) {
  QPointer<MacNotificationsSheet> self(this);
  auto act = [self, notification] {
    // The answer can come late: the widget may be gone, which the QPointer shows, or its sheet
    // finished, which stillOpen shows.
    if (!self || !self->stillOpen()) return;
    // A needed decision goes before the node, so such a notification never opens its file. One
    // with neither a decision nor a node with an id is just marked read, and the sheet stays open.
    if (notification.value(kActionRequired) == QJsonValue(true)) return self->askWeb(notification);
    const QJsonValue node = notification.value(kNode);
    if (node.isObject() && node.toObject().contains(kId)) self->close(node.toObject());
  };
  if (isRead(notification)) return act();
  state_.markNotificationsRead(QJsonArray{textForm(notification.value(kId))}, false, this,
                               [act](const Result<Done>&) { act(); });
}

void MacNotificationsSheet::askWeb(const QJsonObject& notification) {
  const L& l = this->l();
  const QString address = webAddress();
  QList<MacAlertButton> buttons;
  if (!address.isEmpty())
    buttons << MacAlertButton(l.pick("Open web version", "Открыть веб-версию"), true, true, false,
                              QStringLiteral("notifications-web"));
  // The third argument, true for the web button, passes to OK when OK stands alone. Its result is
  // false, so OK never opens the address.
  buttons << MacAlertButton(QStringLiteral("OK"), false, address.isEmpty(), false,
                            QStringLiteral("notifications-ok"));
  auto* icon = new MacGlyphView(MacGlyph::Globe, kNotificationsAlertIcon);
  icon->setColorRole([](const MacColors& colors) { return colors.accent; });
  showMacAlert(this, icon, textOrEmpty(notification.value(QStringLiteral("title"))),
               l.pick("Publication approvals and access requests are decided in the Skerry web "
                      "version.",
                      "Согласование публикации и просьбы о доступе решаются в веб-версии Skerry."),
               buttons, [address](const QVariant& answer) {
                 // An address that cannot be opened is not reported.
                 if (answer == QVariant(true)) openWebAddress(address);
               });
}

}  // namespace app
