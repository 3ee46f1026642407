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

  enum class Phase { ask, noLock, approved, denied };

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
  Phase phase_ = Phase::ask;
  // Counts the asks of a pass, so a late reply after the time limit is dropped.
  quint64 askSerial_ = 0;
  std::unique_ptr<ClockTimer> pollTimer_;
  std::unique_ptr<ClockTimer> ticker_;
  std::unique_ptr<ClockTimer> askLimit_;

  Overlay* overlay_;
  QWidget* card_;
  QWidget* question_;
  MacLabel* title_;
  MacLabel* explanation_;
  MacLabel* code_;
  MacLabel* address_;
  MacLabel* browser_;
  MacLabel* left_;
  MacLabel* noLock_;
  MacButton* approve_;
  MacButton* deny_;
  QWidget* result_;
  MacGlyphView* resultIcon_;
  MacGlyphView* resultCross_;
  MacLabel* resultText_;
  MacButton* done_;
  int codeSize_ = 0;
};

}  // namespace app
