/*
 * Asks for the account password in a sheet and reports a LockCheck through done. The prompt hands
 * its answer over once: a typed password, or nullptr for a cancel. systemUnlock then has a pool
 * thread check the password and queues the result back to the event loop. A QPointer to place is
 * tested before every call of done, so a result that arrives after the widget is gone is dropped.
 */
#include "ui/unlock_sheet.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QThreadPool>
#include <QVBoxLayout>

#include <memory>

#include "l10n/app_localizations.h"
#include "ui/macos/widgets.h"

namespace app {

namespace {

// The password sheet: its width, margins and gap, the padlock, the room kept around the field and
// the gap between the buttons.
constexpr int kWidth = 420;
constexpr QMargins kMargins{24, 24, 24, 20};
constexpr int kGap = 12;
constexpr int kPadlock = 32;
constexpr int kFieldGap = 4;
constexpr int kButtonGap = 8;

// The password sheet: why, whose password, the field, "Cancel" and "Allow".
class PasswordPrompt final : public QWidget {
 public:
  PasswordPrompt(const L& l, const QString& reason, const QString& user,
                 std::function<void(QByteArray*)> answer)
      : answer_(std::move(answer)) {
    setObjectName(QStringLiteral("unlock-sheet"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kMargins);
    layout->setSpacing(kGap);
    auto* lock = new MacGlyphView(MacGlyph::Padlock, kPadlock);
    layout->addWidget(lock, 0, Qt::AlignHCenter);
    auto* title = new MacLabel(l.pick("Skerry wants to %1.", "Skerry хочет %1.").arg(reason),
                               MacTextStyle::Header);
    title->setObjectName(QStringLiteral("unlock-reason"));
    title->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    layout->addWidget(title);
    auto* hint = new MacLabel(l.pick("Enter the password of the user “%1” to allow this.",
                                     "Введите пароль пользователя «%1», чтобы разрешить это.")
                                  .arg(user),
                              MacTextStyle::Caption);
    hint->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    layout->addWidget(hint);
    field_ = new MacTextField(l.pick(texts::kPassword));
    field_->setObjectName(QStringLiteral("unlock-password"));
    field_->setObscured(true);
    field_->setAutofocus(true);
    // Return in the field takes the same path as the "Allow" button.
    field_->setOnSubmit([this](const QString&) { allow(); });
    layout->addSpacing(kFieldGap);
    layout->addWidget(field_);
    layout->addSpacing(kFieldGap);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(kButtonGap);
    buttons->addStretch();
    // nullptr stands for a cancel. An empty field that is allowed still gives a non-null, empty
    // array and goes on to the check.
    auto* cancel = new MacButton(l.pick("Cancel", "Отменить"), MacButtonKind::Secondary,
                                 MacButtonSize::Regular, [this] { finish(nullptr); });
    cancel->setObjectName(QStringLiteral("unlock-cancel"));
    // This local hides the method of the same name, so the lambda has to write this->allow().
    auto* allow = new MacButton(l.pick("Allow", "Разрешить"), MacButtonKind::Primary,
                                MacButtonSize::Regular, [this] { this->allow(); });
    allow->setObjectName(QStringLiteral("unlock-allow"));
    buttons->addWidget(cancel);
    buttons->addWidget(allow);
    layout->addLayout(buttons);
  }

 private:
  void allow() {
    // The field's text goes straight into the one buffer that is wiped after the check.
    QByteArray password = field_->text().toUtf8();
    // Empties the field before the sheet closes, so the widget no longer shows the typed text.
    field_->setText({});
    finish(&password);
    wipeSecret(password);
  }
  // The first answer wins: done_ turns a second submit or click into a no-op. The callback is
  // moved into a local before the sheet is closed, so calling it afterwards doesn't depend on this
  // widget's members.
  void finish(QByteArray* password) {
    if (done_) return;
    done_ = true;
    auto answer = std::move(answer_);
    if (MacSheet* sheet = MacSheet::of(this)) sheet->finish();
    answer(password);
  }

  MacTextField* field_;
  std::function<void(QByteArray*)> answer_;
  bool done_ = false;
};

}  // namespace

void systemUnlock(const L& l, const QString& reason, QWidget* place,
                  std::function<void(LockCheck)> done, PamOptions options) {
  // A user given in the options goes before the current account.
  const std::optional<QString> user = options.user ? options.user : currentUserName();
  QPointer<QWidget> guard(place);
  if (!user || user->isEmpty()) {
    // Queued, so done never runs inside systemUnlock, even when there is no user to ask about.
    QMetaObject::invokeMethod(
        qApp,
        [guard, done] {
          if (guard) done(LockCheck::NoDeviceLock);
        },
        Qt::QueuedConnection);
    return;
  }
  auto answer = [guard, done, options](QByteArray* typed) {
    if (typed == nullptr) {
      if (guard) done(LockCheck::Failed);
      return;
    }
    // Held by one owner only, so wiping it reaches the one copy there is.
    auto password = std::make_shared<QByteArray>();
    // The swap leaves the caller's array empty, and the shared pointer lets the task be copied
    // without copying the bytes.
    password->swap(*typed);
    QThreadPool::globalInstance()->start([password, options, guard, done] {
      const LockCheck out = checkAccountPassword(*password, options);
      // The worker only carries guard and done along; both are used back on the application's
      // thread, where widgets may be touched.
      QMetaObject::invokeMethod(
          qApp,
          [guard, done, out] {
            if (guard) done(out);
          },
          Qt::QueuedConnection);
    });
  };
  showMacSheet(place, new PasswordPrompt(l, reason, *user, std::move(answer)), kWidth);
}

}  // namespace app
