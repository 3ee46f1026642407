#include "ui/macos/shell.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "display.h"
#include "json_text.h"
#include "l10n/app_localizations.h"
#include "l10n/toolkit_translation.h"
#include "servers.h"
#include "state.h"
#include "ui/adaptive_page.h"
#include "ui/login_gate.h"
#include "ui/macos/doctor_page.h"
#include "ui/macos/files/files_page.h"
#include "ui/macos/overview.h"
#include "ui/macos/overview_text.h"
#include "ui/macos/pairs_page.h"
#include "ui/macos/settings_page.h"
#include "ui/macos/storage_page.h"
#include "ui/macos/widgets.h"
#include "ui/macos/widgets_storage_picture.h"

namespace app {

namespace {

// The sidebar's rows: their height, padding, gap, badge, text size and corners.
constexpr int kItemHeight = 32;
constexpr QMargins kItemPadding{8, 0, 8, 0};
constexpr int kItemGap = 8;
constexpr int kItemBadge = 22;
constexpr qreal kItemTextSize = 13;
constexpr qreal kItemRadius = 6;
// The room above the server's header, the header's margins, gap, brand mark and chevron, and the
// rows' list's margins and gap.
constexpr int kSidebarTop = 52;
constexpr QMargins kHeaderMargins{14, 4, 14, 12};
constexpr int kHeaderGap = 9;
constexpr int kBrand = 30;
constexpr int kHeaderChevron = 12;
constexpr QMargins kListMargins{10, 0, 10, 0};
constexpr int kListGap = 2;
// The account chip: the avatar, its initials and its person's inset, the margins, the gap beside
// the avatar and between the lines, and the name's size.
constexpr int kAvatar = 30;
constexpr qreal kInitialsSize = 12;
constexpr int kPersonInset = 7;
constexpr QMargins kChipMargins{12, 10, 12, 14};
constexpr int kChipGap = 9;
constexpr int kChipLineGap = 1;
constexpr qreal kChipNameSize = 13;
// The starting screen's spinner and its gap to the text; the not-responding screen's side margins
// and its gaps below the title and above the button.
constexpr int kStartingSpinner = 16;
constexpr int kStartingGap = 14;
constexpr QMargins kFailedMargins{40, 0, 40, 0};
constexpr int kFailedTitleGap = 6;
constexpr int kFailedButtonGap = 18;

struct PageEntry {
  MacGlyph glyph;
  QRgb color;
  Text label;
};

constexpr std::array<PageEntry, MacWindow::kPages> kPageTable{{
    {MacGlyph::House, kMacDefaultAccent, texts::kOverview},
    {MacGlyph::Folder, kFolderBlue, texts::kFiles},
    {MacGlyph::Cloud, kMacCyan, {"Storage", "Хранилище"}},
    {MacGlyph::ArrowsCircle, kMacLightGreen, {"Folders", "Папки"}},
    {MacGlyph::ShieldCheck, kMacLightOrange, {"Check", "Проверка"}},
    {MacGlyph::Gear, kMacGrey, texts::kSettings},
}};

QString pageLabel(const L& l, int index) {
  return l.pick(kPageTable[size_t(index)].label);
}

QJsonObject firstStorage(const AppState& state) {
  const auto list = state.storages();
  return list.isEmpty() ? QJsonObject() : list.first();
}

// Sets a text only when it differs, so a notification that changed nothing repaints nothing.
void setText(MacLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

// A one-point line between the sidebar and the content.
class Hairline : public QWidget {
 public:
  explicit Hairline(QWidget* parent) : QWidget(parent) { setFixedWidth(mac::kHairlineWidth); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QColor ink = MacColors::of(this).hairline();
    // One span a line.
    paintMacInBands(painter, rect(), 64, [&] { painter.fillRect(rect(), ink); });
  }
};

// The sidebar's background, a shade off the window's.
class SidebarPane : public QWidget {
 public:
  // It fills all of itself: the window under it is not painted first.
  explicit SidebarPane(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const MacColors colors = MacColors::of(this);
    QPainter(this).fillRect(rect(), macMix(colors.windowFill(), colors.label(), 0.04));
  }
};

// The content area's background.
class ContentPane : public QStackedWidget {
 public:
  // It fills all of itself: the window under it is not painted first.
  explicit ContentPane(QWidget* parent) : QStackedWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(rect(), MacColors::of(this).windowFill());
  }
};

// The server header: a click anywhere on it runs the action.
class Tappable : public QWidget {
 public:
  Tappable(std::function<void()> action, QWidget* parent)
      : QWidget(parent), action_(std::move(action)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
      action_();
  }

 private:
  std::function<void()> action_;
};

// Page 1's key: signing in or out makes a fresh page.
QString filesKey(bool loggedIn) {
  return loggedIn ? QStringLiteral("files-true") : QStringLiteral("files-false");
}

}  // namespace

// ---------------------------------------------------------------------------------------------

SidebarItem::SidebarItem(int index, std::function<void()> action, QWidget* parent)
    : QWidget(parent), index_(index), action_(std::move(action)) {
  setObjectName(QStringLiteral("sidebar-%1").arg(index));
  setFixedHeight(kItemHeight);
  fade_.setDuration(100);
  connect(&fade_, &QVariantAnimation::valueChanged, this, [this] { update(); });
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kItemPadding);
  row->setSpacing(kItemGap);
  const PageEntry& entry = kPageTable[size_t(index)];
  row->addWidget(new MacBadgeIcon(entry.glyph, QColor::fromRgba(entry.color), kItemBadge, this));
  label_ = new MacLabel({}, MacTextStyle::Body, this);
  label_->setMaxLines(1);
  label_->setFont(MacText::font(kItemTextSize));
  row->addWidget(label_, 1, Qt::AlignVCenter);
}

void SidebarItem::render(const L& l, bool selected) {
  setText(label_, pageLabel(l, index_));
  if (selected == selected_) return;
  changeFill([this, selected] { selected_ = selected; });
  label_->setFont(MacText::font(kItemTextSize, selected ? QFont::Medium : QFont::Normal));
  label_->setColor(selected ? std::optional<QColor>(Qt::white) : std::nullopt);
}

QColor SidebarItem::fill() const {
  const MacColors colors = MacColors::of(this);
  if (selected_) return colors.accent;
  if (hovered_) return colors.hoverTint();
  return Qt::transparent;
}

// The background moves to its new colour over 100 ms.
void SidebarItem::changeFill(const std::function<void()>& change) {
  const QColor from =
      fade_.state() == QAbstractAnimation::Running ? fade_.currentValue().value<QColor>() : fill();
  change();
  fade_.stop();
  if (macAnimations()) {
    fade_.setStartValue(from);
    fade_.setEndValue(fill());
    fade_.start();
  }
  update();
}

void SidebarItem::paintEvent(QPaintEvent*) {
  const QColor color =
      fade_.state() == QAbstractAnimation::Running ? fade_.currentValue().value<QColor>() : fill();
  if (color.alpha() == 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawRoundedRect(QRectF(rect()), kItemRadius, kItemRadius);
}

void SidebarItem::enterEvent(QEnterEvent*) {
  changeFill([this] { hovered_ = true; });
}

void SidebarItem::leaveEvent(QEvent*) {
  changeFill([this] { hovered_ = false; });
}

void SidebarItem::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) action_();
}

// ---------------------------------------------------------------------------------------------

// The avatar's stand-in until the photo is there: a circle with the initials or a person.
class AccountChip::Initials : public QWidget {
 public:
  explicit Initials(QWidget* parent = nullptr) : QWidget(parent) { setFixedSize(kAvatar, kAvatar); }
  void set(bool signedIn, const QString& initials) {
    if (signedIn == signedIn_ && initials == initials_) return;
    signedIn_ = signedIn;
    initials_ = initials;
    update();
  }
  QString initials() const { return initials_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const MacColors colors = MacColors::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor fill = signedIn_ ? colors.accent : QColor::fromRgba(kMacGrey);
    if (!signedIn_) fill.setAlphaF(0.5);
    p.setBrush(fill);
    // Up to seven spans a line at the disc's antialiased edges.
    paintMacInBands(p, rect(), 12, [&] { p.drawEllipse(QRectF(rect())); });
    if (initials_.isEmpty()) {
      paintMacGlyph(
          p, MacGlyph::Person,
          QRectF(rect()).adjusted(kPersonInset, kPersonInset, -kPersonInset, -kPersonInset),
          Qt::white);
      return;
    }
    p.setPen(Qt::white);
    p.setFont(MacText::font(kInitialsSize, QFont::DemiBold));
    p.drawText(rect(), Qt::AlignCenter, initials_);
  }

 private:
  bool signedIn_ = false;
  QString initials_;
};

AccountChip::AccountChip(AppState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("account-chip"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kChipMargins);
  row->setSpacing(kChipGap);
  initials_ = new Initials;
  avatar_ = new UserAvatar(QJsonObject(), kAvatar, initials_, this);
  row->addWidget(avatar_, 0, Qt::AlignVCenter);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(kChipLineGap);
  name_ = new MacLabel({}, MacTextStyle::Body, this);
  name_->setObjectName(QStringLiteral("account-chip-name"));
  name_->setMaxLines(1);
  name_->setFont(MacText::font(kChipNameSize, QFont::Medium));
  detail_ = new MacLabel({}, MacTextStyle::Caption, this);
  detail_->setObjectName(QStringLiteral("account-chip-detail"));
  detail_->setMaxLines(1);
  lines->addWidget(name_);
  lines->addWidget(detail_);
  lines->setAlignment(Qt::AlignVCenter);
  row->addLayout(lines, 1);
}

void AccountChip::render(const L& l) {
  const auto storages = state_.storages();
  const QJsonObject first = storages.isEmpty() ? QJsonObject() : storages.first();
  // A status that a control error followed no longer says who is signed in.
  const bool live = state_.status() && !state_.error();
  const bool signedIn = live && state_.loggedIn();
  const QJsonValue user = first.value(QStringLiteral("user"));
  const QString name = present(user) ? textForm(user) : lastLoginUser(first).value_or(QString());
  const QString userName =
      signedIn ? textOrEmpty(first.value(QStringLiteral("user_name"))).trimmed() : QString();
  const QString userLogin =
      signedIn ? textOrEmpty(first.value(QStringLiteral("user_login"))).trimmed() : QString();

  avatar_->setStorage(first);
  initials_->set(signedIn, signedIn && !name.isEmpty() ? initialsOf(name) : QString());

  QString line;
  if (!live)
    line.clear();
  else if (!signedIn)
    line = l.pick(texts::kNotSignedIn);
  else if (name.isEmpty())
    line = l.pick(texts::kSignedIn);
  else
    line = name;
  setText(name_, line);

  detail_->setVisible(!storages.isEmpty());
  setText(detail_, signedIn && !userName.isEmpty() && !userLogin.isEmpty()
                       ? userLogin
                       : stripScheme(textOrEmpty(first.value(QStringLiteral("server")))));
}

// ---------------------------------------------------------------------------------------------

MacWindow::MacWindow(AppState& state, QWidget* parent)
    : MacWindow(state, ShellCommands::shared(), ShellCommandRunner::standard(), parent) {}

MacWindow::MacWindow(AppState& state, ShellCommands& commands, ShellCommandRunner& runner,
                     QWidget* parent)
    : MacWindowBase(parent), state_(state), commands_(commands), runner_(runner) {
  setObjectName(QStringLiteral("mac-window"));
  setFont(MacText::font(MacTextStyle::Body));
  if (Servers* servers = state.servers();
      servers != nullptr && servers->justAdded() == state.instance().id()) {
    servers->clearJustAdded();
    selected_ = 2;
  }

  auto* frame = new QHBoxLayout(this);
  frame->setContentsMargins(0, 0, 0, 0);
  frame->setSpacing(0);

  auto* sidebar = new SidebarPane(this);
  sidebar->setObjectName(QStringLiteral("sidebar"));
  sidebar->setFixedWidth(kSidebarWidth);
  auto* column = new QVBoxLayout(sidebar);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addSpacing(kSidebarTop);

  header_ = new Tappable([this] { select(2); }, sidebar);
  header_->setObjectName(QStringLiteral("sidebar-server"));
  auto* headerRow = new QHBoxLayout(header_);
  headerRow->setContentsMargins(kHeaderMargins);
  headerRow->setSpacing(kHeaderGap);
  brand_ = new BrandIcon(QJsonObject(), kBrand, new MacBrand(kBrand), header_);
  headerRow->addWidget(brand_);
  brandTitle_ = new MacLabel({}, MacTextStyle::Header, header_);
  brandTitle_->setObjectName(QStringLiteral("sidebar-server-title"));
  brandTitle_->setMaxLines(1);
  headerRow->addWidget(brandTitle_, 1, Qt::AlignVCenter);
  chevron_ = new MacGlyphView(MacGlyph::ChevronUpDown, kHeaderChevron, std::nullopt, header_);
  chevron_->setObjectName(QStringLiteral("sidebar-server-chevron"));
  headerRow->addWidget(chevron_);
  column->addWidget(header_);

  auto* list = new QVBoxLayout;
  list->setContentsMargins(kListMargins);
  list->setSpacing(kListGap);
  for (int i = 0; i < kPages; ++i) {
    items_[size_t(i)] = new SidebarItem(
        i, [this, i] { select(i); }, sidebar);
    list->addWidget(items_[size_t(i)]);
  }
  column->addLayout(list);
  column->addStretch(1);
  chip_ = new AccountChip(state, sidebar);
  column->addWidget(chip_);
  frame->addWidget(sidebar);
  frame->addWidget(new Hairline(this));

  content_ = new ContentPane(this);
  content_->setObjectName(QStringLiteral("shell-content"));

  starting_ = new QWidget(content_);
  starting_->setObjectName(QStringLiteral("shell-starting"));
  auto* startColumn = new QVBoxLayout(starting_);
  startColumn->addStretch(1);
  startColumn->addWidget(new MacSpinner(kStartingSpinner, starting_), 0, Qt::AlignHCenter);
  startColumn->addSpacing(kStartingGap);
  startingText_ = new MacLabel({}, MacTextStyle::Body, starting_);
  startingText_->setObjectName(QStringLiteral("shell-starting-text"));
  startingText_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  startColumn->addWidget(startingText_);
  startColumn->addStretch(1);
  content_->addWidget(starting_);

  frame->addWidget(content_, 1);

  connect(&state, &AppState::changed, this, [this] {
    render();
    runPending();
  });
  connect(&commands, &ShellCommands::pendingChanged, this, &MacWindow::runPending);
  render();
}

// Made when the service first stops answering: the stack measures every screen it holds, and
// this one's fonts are otherwise needed by nothing a start shows.
void MacWindow::makeFailedScreen() {
  failed_ = new QWidget(content_);
  failed_->setObjectName(QStringLiteral("shell-not-responding"));
  auto* failColumn = new QVBoxLayout(failed_);
  failColumn->setContentsMargins(kFailedMargins);
  failColumn->addStretch(1);
  failedTitle_ = new MacLabel({}, MacTextStyle::Emphasized, failed_);
  failedTitle_->setObjectName(QStringLiteral("shell-not-responding-title"));
  failedTitle_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  failColumn->addWidget(failedTitle_);
  failColumn->addSpacing(kFailedTitleGap);
  failedError_ = new MacLabel({}, MacTextStyle::Caption, failed_);
  failedError_->setObjectName(QStringLiteral("shell-error"));
  failedError_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  failColumn->addWidget(failedError_);
  failColumn->addSpacing(kFailedButtonGap);
  retry_ = new MacButton(
      {}, MacButtonKind::Primary, MacButtonSize::Large, [this] { state_.start(); }, failed_);
  retry_->setObjectName(QStringLiteral("shell-retry"));
  failColumn->addWidget(retry_, 0, Qt::AlignHCenter);
  failColumn->addStretch(1);
  content_->addWidget(failed_);
}

const L& MacWindow::l() const {
  return windowL(state_);
}

// A control error stands until a status arrives again: the last status no longer holds, so the
// pages are not shown with it.
MacWindow::Screen MacWindow::screen() const {
  if (state_.starting()) return Screen::Starting;
  if (!state_.error()) return Screen::Pages;
  return Screen::NotResponding;
}

void MacWindow::select(int index) {
  if (index < 0 || index >= kPages || index == selected_) return;
  selected_ = index;
  if (pages_ != nullptr) {
    page(index);
    pages_->setCurrentIndex(index);
  }
  renderSidebar(l());
}

QWidget* MacWindow::page(int index) {
  if (pages_ == nullptr || index < 0 || index >= kPages) return nullptr;
  if (pageWidgets_[size_t(index)] == nullptr) {
    QWidget* made = makePage(index);
    if (index == 1) {
      filesLoggedIn_ = state_.loggedIn();
      made->setProperty("key", filesKey(filesLoggedIn_));
    }
    placePage(index, made);
    renderPlaceholders(l());
  }
  return pageWidgets_[size_t(index)];
}

// The page takes the place of what the stack had at its index, which goes later.
void MacWindow::placePage(int index, QWidget* page) {
  QWidget* old = pages_->widget(index);
  pages_->insertWidget(index, page);
  pages_->removeWidget(old);
  old->hide();
  old->deleteLater();
  pageWidgets_[size_t(index)] = page;
  pages_->setCurrentIndex(selected_);
}

QWidget* MacWindow::makePage(int index) {
  MacPage* page = nullptr;
  if (index == 0) {
    page = new MacOverviewPage(state_);
  } else if (index == 1) {
    return new MacFilesPage(state_);
  } else if (index == 2) {
    return new MacStoragePage(state_);
  } else if (index == 3) {
    page = new MacPairsPage(state_);
  } else if (index == 4) {
    page = new MacDoctorPage(state_);
  } else if (index == 5) {
    page = new MacSettingsPage(state_);
  } else {
    // The other pages are built elsewhere; until they are wired in, a titled page stands in.
    page = new MacPage;
    page->setObjectName(QStringLiteral("placeholder-%1").arg(index));
  }
  return page;
}

void MacWindow::showPages(bool on) {
  if (!on) {
    if (pages_ == nullptr) return;
    // Later: the notification that ends the pages may come from inside one of them.
    content_->removeWidget(pages_);
    pages_->hide();
    pages_->deleteLater();
    pages_ = nullptr;
    return;
  }
  const bool loggedIn = state_.loggedIn();
  if (pages_ == nullptr) {
    pages_ = new QStackedWidget(content_);
    pages_->setObjectName(QStringLiteral("shell-pages"));
    for (int i = 0; i < kPages; ++i) pages_->addWidget(new QWidget);
    content_->addWidget(pages_);
    page(selected_);
  } else if (pageWidgets_[1] != nullptr && loggedIn != filesLoggedIn_) {
    QWidget* fresh = makePage(1);
    fresh->setProperty("key", filesKey(loggedIn));
    placePage(1, fresh);
    filesLoggedIn_ = loggedIn;
  }
  content_->setCurrentWidget(pages_);
}

void MacWindow::renderSidebar(const L& l) {
  const QJsonObject first = firstStorage(state_);
  brand_->setStorage(first);
  setText(brandTitle_, brandTitle(first, QStringLiteral("Skerry")));
  const Servers* servers = state_.servers();
  chevron_->setVisible(servers != nullptr && servers->entries().size() > 1);
  for (int i = 0; i < kPages; ++i) items_[size_t(i)]->render(l, i == selected_);
  chip_->render(l);
}

void MacWindow::renderPlaceholders(const L& l) {
  for (int i = 1; i < kPages; ++i)
    if (auto* page = qobject_cast<MacPage*>(pageWidgets_[size_t(i)].data());
        page != nullptr && page->objectName().startsWith(QStringLiteral("placeholder-")) &&
        page->title() != pageLabel(l, i))
      page->setTitle(pageLabel(l, i));
}

void MacWindow::render() {
  const L& l = this->l();
  renderSidebar(l);
  switch (screen()) {
    case Screen::Starting:
      showPages(false);
      setText(startingText_,
              l.pick("Starting the Skerry service...", "Запускаем службу Skerry..."));
      content_->setCurrentWidget(starting_);
      break;
    case Screen::NotResponding:
      // Pages made before stay hidden with their view state until a status comes back; a Retry
      // starts again and makes them anew.
      if (failed_ == nullptr) makeFailedScreen();
      setText(failedTitle_,
              l.pick("The Skerry service is not responding", "Служба Skerry не отвечает"));
      setText(failedError_, state_.error().value_or(QString()));
      if (retry_->text() != l.pick(texts::kRetry)) retry_->setText(l.pick(texts::kRetry));
      content_->setCurrentWidget(failed_);
      break;
    case Screen::Pages:
      showPages(true);
      renderPlaceholders(l);
      break;
  }
}

void MacWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shownOnce_) return;
  shownOnce_ = true;
  QTimer::singleShot(0, this, &MacWindow::runPending);
}

void MacWindow::runPending() {
  if (!isVisible() || running_) return;
  if (!commands_.pending() || state_.starting() || !state_.loggedIn()) return;
  // Set before taking: taking notifies, and that notification must find the window busy.
  running_ = true;
  const ShellCommand command = *commands_.take();
  ShellCommandRunner::Actions actions;
  actions.message = [guard = QPointer<MacWindow>(this)](const QString& text) {
    if (!guard || !guard->isVisible()) return;
    showMacAlert(guard,
                 new MacGlyphView(MacGlyph::Link, mac::kAlertGlyph, MacColors::of(guard).accent),
                 text, {}, {{QStringLiteral("OK"), true, true, false, QStringLiteral("alert-ok")}});
  };
  actions.present = [guard = QPointer<MacWindow>(this)](QWidget* page) {
    if (!guard) {
      delete page;
      return;
    }
    presentSheet(guard, page, mac::kShareSheet);
  };
  // The window's pages are drawn Mac-styled.
  runner_.run(this, state_, l(), command, true, std::move(actions),
              [guard = QPointer<MacWindow>(this)] {
                if (!guard) return;
                guard->running_ = false;
                // A command that came during the run goes next, without waiting for the state.
                QTimer::singleShot(0, guard, &MacWindow::runPending);
              });
}

// ---------------------------------------------------------------------------------------------

MacosShell::MacosShell(AppState& state, QWidget* parent)
    : MacosShell(state, ShellCommands::shared(), ShellCommandRunner::standard(), parent) {}

MacosShell::MacosShell(AppState& state, ShellCommands& commands, ShellCommandRunner& runner,
                       QWidget* parent)
    : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("mac-shell"));
  setWindowTitle(QStringLiteral("Skerry"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  accent_ = new MacAccent(this);
  layout->addWidget(accent_);
  // The accent is set before the window renders, so the pages draw with the new colour.
  connect(&state, &AppState::changed, this, &MacosShell::render);
  render();
  window_ = new MacWindow(state, commands, runner);
  // Every page and dialog of the window stands under the approval of browser sign-ins.
  accent_->setContent(new LoginRequestGate(state, window_, loginRequestUnlock));
}

void MacosShell::render() {
  // The platform's dialogs speak the window's language and switch with it.
  useToolkitLanguage(windowL(state_).localeName());
  const std::optional<QRgb> brand = brandColor(firstStorage(state_));
  const std::optional<QColor> color =
      brand ? std::optional<QColor>(QColor::fromRgba(*brand)) : std::nullopt;
  if (accent_->color() != color) accent_->setColor(color);
}

}  // namespace app
