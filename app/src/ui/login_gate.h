#pragma once

// The approval of browser sign-ins. When someone signs in to the user's account in a browser
// without a password, the server keeps a pending login request with a short code; the gate, which
// the main window wraps around all its content, asks the core for such requests on every signed-in
// storage and lays a card over the window where the user compares the code and answers "It's me"
// or "Not me". Approving is as strong as typing the password, so it passes the unlock check first.

#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "clock.h"
#include "ipc.h"
#include "platform/system_unlock.h"

class QScrollArea;

namespace app {

class AppState;
class L;
class MacButton;
class MacGlyphView;
class MacLabel;

// The code trimmed; six or more digits in groups of three from the left ("123 456 7").
QString formatLoginCode(const QString& code);
// Whole minutes and two-digit seconds of a span ("4:59"); a negative span is 0:00.
QString loginRequestLeft(qint64 ms);
// Browser and system of a user-agent text ("Chrome, macOS"); none when neither is known.
std::optional<QString> describeBrowser(const std::optional<QString>& userAgent);

// The check before an approval: asks the user to authenticate with the reason shown, over the
// window of place, and answers once on the event loop.
using UnlockFn = std::function<void(const L& l, const QString& reason, QWidget* place,
                                    std::function<void(LockCheck)> done)>;
// The window's unlock check: systemUnlock.
void loginRequestUnlock(const L& l, const QString& reason, QWidget* place,
                        std::function<void(LockCheck)> done);

class LoginRequestGate : public QWidget {
  Q_OBJECT
 public:
  static constexpr qint64 kPollMs = 4000;
  static constexpr qint64 kAskLimitMs = 10 * 1000;
  static constexpr qint64 kTickMs = 1000;

  enum class Phase { Ask, NoLock, Approved, Denied };

  // Takes the child. Timers and the wall time come from the state's clock.
  LoginRequestGate(AppState& state, QWidget* child, UnlockFn unlock, qint64 pollMs = kPollMs,
                   QWidget* parent = nullptr);
  ~LoginRequestGate() override;

  QWidget* child() const { return child_; }
  // The request on the card, if any, and its storage.
  const std::optional<QJsonObject>& shown() const { return shown_; }
  const QString& shownStorage() const { return shownStorage_; }
  Phase phase() const { return phase_; }
  bool checking() const { return checking_; }
  bool deciding() const { return deciding_; }
  QWidget* card() const { return card_; }

  // Follows the application's lifecycle: active or inactive counts as in the foreground.
  void applicationStateChanged(Qt::ApplicationState state);
  // One pass over the signed-in storages (nothing when one runs, the application is in the
  // background, the lock is closed or an answer is on its way).
  void poll();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  class Overlay;
  class Card;

  void ask(std::shared_ptr<const QStringList> keys, int index);
  void asked(std::shared_ptr<const QStringList> keys, int index, const Reply& reply);
  qint64 expiryOf(const QJsonObject& request);
  void show(const QJsonObject& request, const QString& storage);
  void tick();
  void close();
  void decide(bool approve);
  void send(bool approve);
  void buildCard();
  void render();
  void renderLeft(const L& l);
  void fitCode();

  AppState& state_;
  QWidget* child_;
  UnlockFn unlock_;
  qint64 pollMs_;

  bool checking_ = false;
  bool deciding_ = false;
  bool active_ = true;
  bool firstShown_ = false;
  QSet<QString> unsupported_;
  QSet<QString> decided_;
  QHash<QString, qint64> firstSeen_;
  std::optional<QJsonObject> shown_;
  QString shownStorage_;
  Phase phase_ = Phase::Ask;
  // Counts the asks of a pass, so a late reply after the time limit is dropped.
  quint64 askSerial_ = 0;
  std::unique_ptr<ClockTimer> pollTimer_;
  std::unique_ptr<ClockTimer> ticker_;
  std::unique_ptr<ClockTimer> askLimit_;

  Overlay* overlay_ = nullptr;
  QWidget* card_ = nullptr;
  QWidget* question_ = nullptr;
  MacLabel* title_ = nullptr;
  MacLabel* explanation_ = nullptr;
  MacLabel* code_ = nullptr;
  MacLabel* address_ = nullptr;
  MacLabel* browser_ = nullptr;
  MacLabel* left_ = nullptr;
  MacLabel* noLock_ = nullptr;
  MacButton* approve_ = nullptr;
  MacButton* deny_ = nullptr;
  QWidget* result_ = nullptr;
  MacGlyphView* resultIcon_ = nullptr;
  MacGlyphView* resultCross_ = nullptr;
  MacLabel* resultText_ = nullptr;
  MacButton* done_ = nullptr;
  int codeSize_ = 0;
};

}  // namespace app
