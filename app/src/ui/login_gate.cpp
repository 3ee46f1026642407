/*
 * Polls the signed-in storages for pending browser sign-ins and lays a card over the child widget,
 * where the user approves or denies one. A pass runs through poll, ask and asked, one storage
 * after another, until a live request is found or the list ends. The buttons lead through decide,
 * where an approval first needs the unlock check, to send, whose reply brings a result or closes
 * the card. render draws what shown_, phase_ and deciding_ say, so they are set before it runs.
 * checking_ keeps passes from overlapping; deciding_ holds the card in place while an answer is
 * under way.
 */
#include "ui/login_gate.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "app_lock.h"
#include "display.h"
#include "json_text.h"
#include "l10n/app_localizations.h"
#include "state.h"
#include "ui/macos/widgets.h"
#include "ui/macos/window_base.h"
#include "ui/unlock_sheet.h"

namespace app {

namespace {

// The card: its widest, the margin around it, its padding and corners; the code it shows.
constexpr int kLoginCardWidth = 420;
constexpr int kLoginCardMargin = 16;
constexpr int kLoginCardPadding = 24;
constexpr qreal kLoginCardRadius = 14;
constexpr qreal kLoginCodeSize = 52;
// What covers the window under the card: black at 45 %.
constexpr QRgb kLoginBarrier = 0x72000000;
// The question: its gap, the title's, details' and notes' sizes, the room above the code and the
// buttons, the gap between the buttons.
constexpr int kQuestionGap = 12;
constexpr qreal kTitleSize = 20;
constexpr qreal kDetailSize = 14;
constexpr qreal kNoteSize = 13;
constexpr int kCodeAbove = 4;
constexpr int kButtonsAbove = 8;
constexpr int kButtonGap = 12;
// The result: its gap, the shield, the cross laid over it and where, the text's size.
constexpr int kResultGap = 16;
constexpr int kResultIcon = 48;
constexpr int kResultCross = 18;
// In the coordinates of the 48-pixel shield: 16 pixels remain on the left and right, 14 above and
// 18 below, so the cross sits two pixels above the middle.
constexpr QRect kResultCrossBox{16, 14, 16, 16};
constexpr qreal kResultSize = 15;

// The token is plain Latin-1 text to search for; the name is UTF-8, because one of them is
// Cyrillic, and firstFound decodes the two accordingly.
struct Token {
  const char* token;
  const char* name;
};

// Browsers built on another engine carry that engine's token too, and Android's text also says
// "Linux": the first match in this order wins.
constexpr Token kBrowsers[] = {
    {"YaBrowser/", "Яндекс Браузер"}, {"Edg/", "Edge"},      {"OPR/", "Opera"},
    {"Firefox/", "Firefox"},          {"Chrome/", "Chrome"}, {"Chromium/", "Chromium"},
    {"Version/", "Safari"},
};
// iPhone and iPad texts also contain "Mac OS X", so both stand before it; moved below it they
// would be reported as macOS.
constexpr Token kSystems[] = {
    {"Windows", "Windows"}, {"Android", "Android"}, {"iPhone", "iOS"},    {"iPad", "iPadOS"},
    {"Mac OS X", "macOS"},  {"Macintosh", "macOS"}, {"CrOS", "ChromeOS"}, {"Linux", "Linux"},
};

// Tries the entries in table order, not in the order they occur in the text, which is what makes
// the order of the tables matter. The match is case-sensitive.
std::optional<QString> firstFound(const QString& text, const auto& table) {
  for (const Token& entry : table)
    if (text.contains(QLatin1String(entry.token), Qt::CaseSensitive))
      return QString::fromUtf8(entry.name);
  return std::nullopt;
}

}  // namespace

// Text that is short or holds anything but digits comes back trimmed and otherwise untouched:
// "12345" and "12AB56" stay as they are, "123456" becomes "123 456".
QString formatLoginCode(const QString& code) {
  const QString text = code.trimmed();
  if (text.size() < 6) return text;
  // Compared with the ASCII digits, so digits of other scripts leave the code ungrouped.
  for (const QChar c : text)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return text;
  QStringList groups;
  // mid() returns what remains when fewer than three characters are left: for "1234567" the steps
  // 0, 3 and 6 give "123", "456" and "7".
  for (qsizetype at = 0; at < text.size(); at += 3) groups << text.mid(at, 3);
  return groups.join(QLatin1Char(' '));
}

// Milliseconds are cut off, not rounded: 299999 gives "4:59" and 65000 gives "1:05". Minutes do
// not roll over into hours, so 3600000 gives "60:00".
QString loginRequestLeft(qint64 ms) {
  const qint64 seconds = std::max<qint64>(0, ms / 1000);
  return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// A text with "Windows NT", "Chrome/" and "Edg/" gives "Edge, Windows", since "Edg/" stands before
// "Chrome/" in its table. When one half is unknown the other is returned alone, without the comma.
std::optional<QString> describeBrowser(const std::optional<QString>& userAgent) {
  if (!userAgent || userAgent->trimmed().isEmpty()) return std::nullopt;
  const std::optional<QString> browser = firstFound(*userAgent, kBrowsers);
  const std::optional<QString> system = firstFound(*userAgent, kSystems);
  if (browser && system) return *browser + QStringLiteral(", ") + *system;
  if (browser) return browser;
  return system;
}

void loginRequestUnlock(const L& l, const QString& reason, QWidget* place,
                        std::function<void(LockCheck)> done) {
  systemUnlock(l, reason, place, std::move(done));
}

// ---------------------------------------------------------------------------------------------

// The barrier over the child: black at 45 %, swallowing clicks, with the card centred in a
// scrolling column.
class LoginRequestGate::Overlay final : public QWidget {
 public:
  explicit Overlay(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("login-req-overlay"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(rect(), QColor::fromRgba(kLoginBarrier));
  }
  // A mouse event that a widget does not accept travels on to its parent; accepting press and
  // release ends it at the barrier.
  void mousePressEvent(QMouseEvent* event) override { event->accept(); }
  void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
};

// The card's rounded box in the background colour of the appearance.
class LoginRequestGate::Card final : public QWidget {
 public:
  // The callback runs after each resize, since the width available to the code depends on the
  // card's width.
  explicit Card(std::function<void()> resized) : resized_(std::move(resized)) {
    setObjectName(QStringLiteral("login-req-card"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // Moved in by half a pixel, so that the one-pixel outline falls on whole pixels and is not cut
    // off at the widget's edge.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kLoginCardRadius,
                         kLoginCardRadius);
    const MacColors colors = MacColors::of(this);
    painter.fillPath(shape, colors.groupFill());
    painter.setPen(QPen(colors.hairline(), 1));
    painter.drawPath(shape);
  }
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    resized_();
  }

 private:
  std::function<void()> resized_;
};

namespace {

// Labels start without text; render fills them in, so that a change of language needs no new
// widgets. The key, when given, becomes the object name.
MacLabel* centred(MacTextStyle style, qreal size, QFont::Weight weight, const char* key = nullptr) {
  auto* label = new MacLabel({}, style);
  label->setFont(MacText::font(size, weight));
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  if (key != nullptr) label->setObjectName(QString::fromLatin1(key));
  return label;
}

// A colour role rather than a fixed colour: the no-lock note and the denied shield take the
// function itself and pass it the current colours.
QColor danger(const MacColors& colors) {
  return colors.danger();
}

}  // namespace

LoginRequestGate::LoginRequestGate(AppState& state, QWidget* child, UnlockFn unlock, qint64 pollMs,
                                   QWidget* parent)
    : QWidget(parent), state_(state), child_(child), unlock_(std::move(unlock)), pollMs_(pollMs) {
  setObjectName(QStringLiteral("login-request-gate"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The layout makes the gate the parent of the child, so the child is destroyed together with the
  // gate.
  layout->addWidget(child_);

  connect(qApp, &QGuiApplication::applicationStateChanged, this,
          &LoginRequestGate::applicationStateChanged);
  // Passes do not start while the lock is closed, so opening it asks at once instead of waiting
  // for the next timer round.
  connect(&appLockOpen(), &AppLock::changed, this, [this](bool open) {
    if (open) poll();
  });
  // The language may change while the card shows.
  connect(&state_, &AppState::changed, this, [this] {
    if (shown_) render();
  });
  // The timer runs for the gate's whole life, in the background and behind the lock as well; poll
  // itself decides whether a round does anything.
  pollTimer_ = state_.clock().schedule(pollMs_, true, [this] { poll(); });
}

LoginRequestGate::~LoginRequestGate() = default;

// The card is made when the first request is shown: most windows never show one.
void LoginRequestGate::buildCard() {
  // A child of the gate but not part of its layout, so that it can lie over the content. Its
  // geometry therefore has to be set by hand, in render and in resizeEvent.
  overlay_ = new Overlay(this);
  overlay_->hide();
  auto* overlayLayout = new QVBoxLayout(overlay_);
  overlayLayout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  // The canvas takes the viewport's width, and its height too unless the card needs more; then the
  // column scrolls vertically.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  overlayLayout->addWidget(scroll);
  auto* canvas = new QWidget;
  auto* rows = new QHBoxLayout(canvas);
  rows->setContentsMargins(kLoginCardMargin, kLoginCardMargin, kLoginCardMargin, kLoginCardMargin);
  rows->setSpacing(0);
  auto* column = new QWidget;
  // In a gate 800 wide, 768 remain between the margins: the column takes 420 and the spacers 174
  // each. In one 400 wide the column gets all 368.
  column->setMaximumWidth(kLoginCardWidth);
  // Beyond the card's width the two spacers share the rest, which centres it.
  rows->addStretch(0);
  rows->addWidget(column, 1);
  rows->addStretch(0);
  auto* columnLayout = new QVBoxLayout(column);
  columnLayout->setContentsMargins(0, 0, 0, 0);
  columnLayout->addStretch(1);
  card_ = new Card([this] { fitCode(); });
  columnLayout->addWidget(card_);
  columnLayout->addStretch(1);
  scroll->setWidget(canvas);
  // Must follow setWidget, which turns the background filling on. Left on, here or in the
  // viewport, it would hide the barrier and the window beneath it.
  canvas->setAutoFillBackground(false);
  scroll->viewport()->setAutoFillBackground(false);
  installMacScrollBar(scroll);

  auto* cardLayout = new QVBoxLayout(card_);
  cardLayout->setContentsMargins(kLoginCardPadding, kLoginCardPadding, kLoginCardPadding,
                                 kLoginCardPadding);
  cardLayout->setSpacing(0);

  // The question and the result are two widgets in the same card layout; render shows one and
  // hides the other according to the phase.
  question_ = new QWidget;
  auto* q = new QVBoxLayout(question_);
  q->setContentsMargins(0, 0, 0, 0);
  q->setSpacing(kQuestionGap);
  title_ = centred(MacTextStyle::Title, kTitleSize, QFont::DemiBold);
  explanation_ = centred(MacTextStyle::Caption, kDetailSize, QFont::Normal);
  code_ = centred(MacTextStyle::Body, kLoginCodeSize, QFont::Bold, "login-req-code");
  code_->setMaxLines(1);
  address_ = centred(MacTextStyle::Body, kDetailSize, QFont::Normal, "login-req-ip");
  browser_ = centred(MacTextStyle::Body, kDetailSize, QFont::Normal, "login-req-browser");
  left_ = centred(MacTextStyle::Caption, kNoteSize, QFont::Normal, "login-req-left");
  noLock_ = centred(MacTextStyle::Body, kNoteSize, QFont::Normal, "login-req-nolock");
  noLock_->setColorRole(danger);
  approve_ =
      new MacButton({}, MacButtonKind::Primary, MacButtonSize::Large, [this] { decide(true); });
  approve_->setObjectName(QStringLiteral("login-req-approve"));
  deny_ =
      new MacButton({}, MacButtonKind::Primary, MacButtonSize::Large, [this] { decide(false); });
  deny_->setObjectName(QStringLiteral("login-req-deny"));
  // "Not me" in the system red: the set's buttons take their fill from the accent around them.
  auto* red = new MacAccent;
  red->setColor(QColor::fromRgba(kMacRed));
  red->setContent(deny_);
  q->addWidget(title_);
  q->addWidget(explanation_);
  q->addSpacing(kCodeAbove);
  q->addWidget(code_);
  q->addWidget(address_);
  q->addWidget(browser_);
  q->addWidget(left_);
  q->addWidget(noLock_);
  q->addSpacing(kButtonsAbove);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(kButtonGap);
  buttons->addStretch();
  buttons->addWidget(red);
  buttons->addWidget(approve_);
  buttons->addStretch();
  q->addLayout(buttons);
  cardLayout->addWidget(question_);

  result_ = new QWidget;
  auto* r = new QVBoxLayout(result_);
  r->setContentsMargins(0, 0, 0, 0);
  r->setSpacing(kResultGap);
  // The denied icon is the shield with a cross laid over it.
  resultIcon_ = new MacGlyphView(MacGlyph::ShieldCheck, kResultIcon);
  // A child of the shield's view, so it moves with the shield and is painted over it.
  resultCross_ = new MacGlyphView(MacGlyph::XMark, kResultCross, std::nullopt, resultIcon_);
  resultCross_->setGeometry(kResultCrossBox);
  r->addWidget(resultIcon_, 0, Qt::AlignHCenter);
  resultText_ = centred(MacTextStyle::Body, kResultSize, QFont::Normal, "login-req-result");
  r->addWidget(resultText_);
  done_ = new MacButton({}, MacButtonKind::Primary, MacButtonSize::Large, [this] { close(); });
  done_->setObjectName(QStringLiteral("login-req-ok"));
  r->addWidget(done_, 0, Qt::AlignHCenter);
  cardLayout->addWidget(result_);
}

void LoginRequestGate::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window is shown again after being hidden or minimised; just the first time starts a pass
  // from here, later ones come from the timer, the lock or the application state.
  if (firstShown_) return;
  firstShown_ = true;
  // Right after the first frame.
  QMetaObject::invokeMethod(this, &LoginRequestGate::poll, Qt::QueuedConnection);
}

void LoginRequestGate::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // No overlay exists before the first request; render gives it the current size when it appears.
  if (overlay_) overlay_->setGeometry(rect());
}

void LoginRequestGate::applicationStateChanged(Qt::ApplicationState state) {
  // An inactive application may still have its window in view, so it goes on asking. Hidden and
  // suspended ones stop, and the return to the foreground asks immediately.
  active_ = state == Qt::ApplicationActive || state == Qt::ApplicationInactive;
  if (active_) poll();
}

void LoginRequestGate::poll() {
  // One pass at a time, since all passes share askSerial_ and askLimit_. checking_ is cleared
  // again where a pass ends: in ask past the last key, or in asked at a live request.
  if (checking_ || !active_ || !appLockOpen().open() || deciding_) return;
  // The keys are a snapshot shared by the callbacks of the whole pass, so the indexes stay valid
  // even if the list of storages changes between two replies.
  auto keys = std::make_shared<QStringList>();
  for (const QJsonObject& storage : state_.storages()) {
    // Compared as a JSON value: a missing field, or the text "true", does not count as signed in.
    if (storage.value(QStringLiteral("logged_in")) != QJsonValue(true)) continue;
    const QString key = textForm(storage.value(QStringLiteral("key")));
    // A storage that once answered that it has no such requests is left out for the rest of the
    // gate's life.
    if (!unsupported_.contains(key)) keys->append(key);
  }
  if (keys->isEmpty()) return;
  checking_ = true;
  ask(keys, 0);
}

// Asks one storage and goes on to the next from its reply or its time limit, whichever comes
// first. Running past the last key ends the pass.
void LoginRequestGate::ask(std::shared_ptr<const QStringList> keys, int index) {
  if (index >= keys->size()) {
    checking_ = false;
    return;
  }
  // Ties the reply and the limit to this ask. If the second ask has serial 2 and times out, the
  // counter goes to 3, the late reply still carrying 2 is ignored, and the third ask gets 4.
  const quint64 serial = ++askSerial_;
  askLimit_ = state_.clock().schedule(kAskLimitMs, false, [this, keys, index, serial] {
    if (serial != askSerial_) return;
    ++askSerial_;  // the late reply is dropped
    // The next ask replaces this timer, so it does not run inside the timer's own call.
    QMetaObject::invokeMethod(
        this, [this, keys, index] { ask(keys, index + 1); }, Qt::QueuedConnection);
  });
  state_.ipc().call(QStringLiteral("login_requests"),
                    {{QStringLiteral("storage_key"), keys->at(index)}}, this,
                    [this, keys, index, serial](const Reply& reply) {
                      if (serial != askSerial_) return;
                      // Stopped before asked runs, because asked may start the next ask, which
                      // stores its own limit in the same member; a reset afterwards would stop
                      // that one.
                      askLimit_.reset();
                      asked(keys, index, reply);
                    });
}

void LoginRequestGate::asked(std::shared_ptr<const QStringList> keys, int index,
                             const Reply& reply) {
  // A failed ask skips the storage until the next pass.
  if (!reply.ok()) return ask(keys, index + 1);
  const QString key = keys->at(index);
  // An explicit false is required; a reply without the field is read as supporting requests.
  if (reply->value(QStringLiteral("supported")) == QJsonValue(false)) {
    unsupported_.insert(key);
    return ask(keys, index + 1);
  }
  // A missing or malformed list reads as empty, which means that nothing is pending in this
  // storage.
  const QJsonArray items = reply->value(QStringLiteral("items")).toArray();
  for (const QJsonValue& item : items) {
    if (!item.isObject()) continue;
    const QJsonObject request = item.toObject();
    // An answered request may still be listed by the server for a while; without this its card
    // would come up again.
    if (decided_.contains(textForm(request.value(QStringLiteral("id"))))) continue;
    // The first call for an id also records when it was seen, which starts its lifetime on the
    // local clock.
    if (expiryOf(request) <= state_.clock().epochMs()) continue;
    // An answer on its way keeps its card.
    const bool same = shown_ && textForm(shown_->value(QStringLiteral("id"))) ==
                                    textForm(request.value(QStringLiteral("id")));
    // A different live request replaces the card, even one showing a result. The same one is left
    // alone, which keeps the no-lock note in place. deciding_ matters because the user may press a
    // button while a pass is already running.
    if (!same && !deciding_) show(request, key);
    // Storages later in the order wait for the next pass.
    checking_ = false;
    return;
  }
  // The request has gone from its own storage's list, so the question is withdrawn. Another
  // storage's empty list says nothing about it, and the no-lock note and the results stay up.
  if (shown_ && shownStorage_ == key && phase_ == Phase::Ask && !deciding_) close();
  ask(keys, index + 1);
}

// The lifetime the server granted, counted on the local clock from the moment this gate first
// saw the request, so that a wrong clock on either side neither shortens nor lengthens it.
qint64 LoginRequestGate::expiryOf(const QJsonObject& request) {
  // With created_at 12:00, expires_at 12:05 and a first sight at 12:20 local time, the request
  // ends at 12:25 local time.
  const std::optional<qint64> expires =
      epochMs(lenientServerTime(request.value(QStringLiteral("expires_at"))));
  const std::optional<qint64> created =
      epochMs(lenientServerTime(request.value(QStringLiteral("created_at"))));
  const QString id = textForm(request.value(QStringLiteral("id")));
  auto seen = firstSeen_.find(id);
  if (seen == firstSeen_.end()) seen = firstSeen_.insert(id, state_.clock().epochMs());
  // Without a readable expires_at the end is the moment of first sight, so the request counts as
  // expired at once and gets no card.
  if (!expires) return *seen;
  // Without a usable pair of times there is no lifetime to count, and expires_at is taken as an
  // absolute time on the local clock.
  if (created && *expires > *created) return *seen + (*expires - *created);
  return *expires;
}

// The new ticker replaces that of an earlier card, and resetting the phase clears an old result or
// no-lock note before render reads it.
void LoginRequestGate::show(const QJsonObject& request, const QString& storage) {
  shown_ = request;
  shownStorage_ = storage;
  phase_ = Phase::Ask;
  ticker_ = state_.clock().schedule(kTickMs, true, [this] { tick(); });
  render();
}

void LoginRequestGate::tick() {
  if (!shown_) return;
  // Just an unanswered question closes by itself. While an answer is under way or the no-lock note
  // is up the card stays, and the time stops at 0:00.
  if (phase_ == Phase::Ask && !deciding_ && expiryOf(*shown_) <= state_.clock().epochMs()) {
    close();
    return;
  }
  renderLeft(windowL(state_));
}

// With shown_ empty, render hides the overlay and gives the child its input back. decided_ and
// firstSeen_ are kept, so the next pass still knows the requests it has met.
void LoginRequestGate::close() {
  ticker_.reset();
  shown_.reset();
  shownStorage_.clear();
  phase_ = Phase::Ask;
  render();
}

void LoginRequestGate::decide(bool approve) {
  if (!shown_ || deciding_) return;
  // Set before the unlock check and held until the server's reply, so a second press is ignored,
  // no new pass starts and the buttons are drawn disabled.
  deciding_ = true;
  render();
  // A denial needs no unlock check and is sent straight away.
  if (!approve) return send(false);
  const L& l = windowL(state_);
  QPointer<LoginRequestGate> self(this);
  // A closed instance's state is deleted a moment before its window, and the check answers from
  // another thread: the answer may fall in between.
  QPointer<AppState> state(&state_);
  unlock_(l,
          l.pick("confirm the Skerry sign-in in a browser", "подтвердить вход в Skerry в браузере"),
          this, [self, state](LockCheck check) {
            if (!self || !state) return;
            // Falls through to the lines that release the buttons, so the user can turn on the
            // screen lock and press again. Other failed checks leave the phase as it was.
            if (check == LockCheck::NoDeviceLock) self->phase_ = Phase::NoLock;
            if (check == LockCheck::Ok) return self->send(true);
            // Nothing is sent without the user's own check.
            self->deciding_ = false;
            self->render();
          });
}

void LoginRequestGate::send(bool approve) {
  // shown_ is read without a check: since decide set deciding_, neither a pass nor the ticker
  // could replace or close the card.
  const QString id = textForm(shown_->value(QStringLiteral("id")));
  state_.ipc().call(QStringLiteral("login_request_decide"),
                    {{QStringLiteral("storage_key"), shownStorage_},
                     {QStringLiteral("id"), id},
                     {QStringLiteral("approve"), approve}},
                    this, [this, id, approve](const Reply& reply) {
                      // Cleared on success and on failure alike; left set, it would block the
                      // buttons and every later pass.
                      deciding_ = false;
                      if (!reply.ok()) {
                        // The card stays as it was: the request can be answered again.
                        render();
                        macError(child_, reply.failure());
                        return;
                      }
                      // Recorded for a "gone" reply too, so that a list which still carries the
                      // request does not reopen it.
                      decided_.insert(id);
                      if (reply->value(QStringLiteral("result")) == QJsonValue("gone")) {
                        close();
                        return;
                      }
                      // The countdown ends here, but shown_ stays filled: it keeps the card up
                      // with the result until Done or a new request.
                      ticker_.reset();
                      phase_ = approve ? Phase::Approved : Phase::Denied;
                      render();
                    });
}

// Can be called at any time, repeatedly: it derives the whole card from the current state and
// changes the overlay's visibility just when needed.
void LoginRequestGate::render() {
  const bool showing = shown_.has_value();
  if (!overlay_) {
    if (!showing) return;
    buildCard();
  }
  // True exactly when the overlay must change: a request with a hidden overlay, or none with a
  // shown one. isHidden tells the overlay's own setting, while isVisible would also be false when
  // the window itself is hidden.
  if (showing == overlay_->isHidden()) {
    // The window underneath takes no keys or clicks while the card is up.
    child_->setEnabled(!showing);
    overlay_->setGeometry(rect());
    overlay_->setVisible(showing);
    if (showing) overlay_->raise();
  }
  if (!showing) return;
  const L& l = windowL(state_);
  // The no-lock phase is the same question with one note more, so both can still be answered.
  const bool asking = phase_ == Phase::Ask || phase_ == Phase::NoLock;
  question_->setVisible(asking);
  result_->setVisible(!asking);
  if (asking) {
    title_->setText(l.pick("Skerry sign-in in a browser", "Вход в Skerry в браузере"));
    explanation_->setText(
        l.pick("Someone is signing in to your Skerry in a browser without a password. Compare the "
               "code with the one on the sign-in screen. You do not need to enter it anywhere.",
               "Кто-то входит в ваш Skerry через браузер без пароля. Сравните код с кодом на "
               "экране входа. Вводить его никуда не нужно."));
    code_->setText(formatLoginCode(textForm(shown_->value(QStringLiteral("code")))));
    const QJsonValue ip = shown_->value(QStringLiteral("ip"));
    // A missing, empty or non-text address hides its row, whereas the browser row stays and says
    // that the browser is unknown.
    const bool hasIp = ip.isString() && !ip.toString().isEmpty();
    address_->setVisible(hasIp);
    if (hasIp) address_->setText(l.pick("Address: ", "Адрес: ") + ip.toString());
    const QJsonValue agent = shown_->value(QStringLiteral("user_agent"));
    const std::optional<QString> browser =
        describeBrowser(agent.isString() ? std::optional<QString>(agent.toString()) : std::nullopt);
    browser_->setText(l.pick("Browser: ", "Браузер: ") +
                      browser.value_or(l.pick("unknown browser", "неизвестный браузер")));
    renderLeft(l);
    noLock_->setVisible(phase_ == Phase::NoLock);
    noLock_->setText(
        l.pick("To confirm the sign-in, turn on screen lock on this device: confirming is the "
               "same as entering your password.",
               "Чтобы подтвердить вход, включите блокировку экрана на устройстве: подтверждение "
               "равносильно паролю."));
    approve_->setText(l.pick("It's me", "Это я"));
    deny_->setText(l.pick("Not me", "Это не я"));
    approve_->setEnabled(!deciding_);
    deny_->setEnabled(!deciding_);
    // After the text is set, because the fitting size depends on the code's length.
    fitCode();
  } else {
    const bool approved = phase_ == Phase::Approved;
    resultIcon_->setGlyph(approved ? MacGlyph::ShieldCheck : MacGlyph::Shield);
    // Wrapped in std::function by hand, since a lambda and a function name have no common type for
    // the two arms of the conditional.
    resultIcon_->setColorRole(approved ? std::function<QColor(const MacColors&)>(
                                             [](const MacColors& c) { return c.accent; })
                                       : danger);
    resultCross_->setVisible(!approved);
    // Cut out of the filled shield, as the check is.
    resultCross_->setColorRole([](const MacColors& c) { return c.groupFill(); });
    resultText_->setText(
        approved ? l.pick("Sign-in confirmed. Return to the browser.",
                          "Вход подтверждён. Вернитесь в браузер.")
                 : l.pick("Sign-in denied. Passwordless sign-in is closed for you for 15 minutes. "
                          "If it was not you, change your password and tell your administrator.",
                          "Вход отклонён. Вход без пароля для вас закрыт на 15 минут. Если "
                          "входили не вы, смените пароль и сообщите администратору."));
    done_->setText(l.pick(texts::kDone));
  }
}

void LoginRequestGate::renderLeft(const L& l) {
  if (!shown_) return;
  // A span already past is negative here and comes out as 0:00.
  const QString left = loginRequestLeft(expiryOf(*shown_) - state_.clock().epochMs());
  left_->setText(l.pick("%1 left", "Осталось %1").arg(left));
}

// The code at 52 with wide spacing, a pixel smaller at a time until it fits the card (the
// spacing does not shrink with the font).
void LoginRequestGate::fitCode() {
  // For the widest card this is 420 - 48 = 372 pixels. Before the card has a usable width there is
  // nothing to fit.
  const int width = card_->width() - 2 * kLoginCardPadding;
  if (width <= 0) return;
  QFont font = MacText::font(kLoginCodeSize, QFont::Bold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 4);
  int size = int(kLoginCodeSize);
  for (; size > 12; --size) {
    font.setPixelSize(size);
    // The two extra pixels keep the text off the very edge. If nothing fits, the loop ends at 12,
    // and that size is used even if the code is still too wide.
    if (QFontMetricsF(font).horizontalAdvance(code_->text()) + 2 <= width) break;
  }
  // codeSize_ starts at 0, so the first call sets the font. Setting it can resize the card and
  // lead back here; an unchanged size ends that round.
  if (size == codeSize_) return;
  codeSize_ = size;
  font.setPixelSize(size);
  code_->setFont(font);
}

}  // namespace app
