#include "platform/system_unlock.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QThreadPool>
#include <QVBoxLayout>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include "l10n/app_localizations.h"
#include "ui/macos/widgets.h"

namespace app {

namespace {

void wipe(QByteArray& bytes) {
  if (!bytes.isEmpty()) explicit_bzero(bytes.data(), size_t(bytes.size()));
  bytes.clear();
}

// Answers every hidden prompt of the stack with the password; anything else asked is refused.
int converse(int count, const pam_message** messages, pam_response** replies, void* data) {
  if (count <= 0) return PAM_CONV_ERR;
  const auto* password = static_cast<const QByteArray*>(data);
  auto* out = static_cast<pam_response*>(std::calloc(size_t(count), sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        out[i].resp = strndup(password->constData(), size_t(password->size()));
        if (out[i].resp != nullptr) break;
        [[fallthrough]];
      case PAM_PROMPT_ECHO_ON:
        for (int j = 0; j < i; ++j) {
          if (out[j].resp == nullptr) continue;
          explicit_bzero(out[j].resp, std::strlen(out[j].resp));
          std::free(out[j].resp);
        }
        std::free(out);
        return PAM_CONV_ERR;
      default:  // error and information lines: nobody reads them here
        break;
    }
  }
  *replies = out;
  return PAM_SUCCESS;
}

// The stack could not tell (no module, no account, no way to check): the computer offers no lock
// we can rely on. Every other refusal is a failed check.
LockCheck outcomeOf(int code) {
  switch (code) {
    case PAM_SUCCESS:
      return LockCheck::ok;
    case PAM_AUTHINFO_UNAVAIL:
    case PAM_USER_UNKNOWN:
    case PAM_MODULE_UNKNOWN:
    case PAM_OPEN_ERR:
    case PAM_SYMBOL_ERR:
    case PAM_SERVICE_ERR:
    case PAM_SYSTEM_ERR:
    case PAM_ABORT:
    case PAM_BUF_ERR:
      return LockCheck::noDeviceLock;
    default:
      return LockCheck::failed;
  }
}

LockCheck runPam(const QByteArray& password, const PamOptions& options, const QString& user) {
  const QByteArray service = options.service.toUtf8();
  const QByteArray name = user.toUtf8();
  const QByteArray confdir = options.confdir.value_or(QString()).toUtf8();
  const pam_conv conversation{converse, const_cast<QByteArray*>(&password)};
  pam_handle_t* handle = nullptr;
  int code = pam_start_confdir(service.constData(), name.constData(), &conversation,
                               options.confdir ? confdir.constData() : nullptr, &handle);
  if (code != PAM_SUCCESS || handle == nullptr) {
    if (handle != nullptr) pam_end(handle, code);
    return LockCheck::noDeviceLock;
  }
  // An account without a password must not pass for a checked one.
  code = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
  if (code == PAM_SUCCESS) code = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
  pam_end(handle, code);
  return outcomeOf(code);
}

// The password sheet: why, whose password, the field, "Cancel" and "Allow".
class PasswordPrompt final : public QWidget {
 public:
  PasswordPrompt(const L& l, const QString& reason, const QString& user,
                 std::function<void(QByteArray*)> answer)
      : answer_(std::move(answer)) {
    setObjectName(QStringLiteral("unlock-sheet"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(12);
    auto* lock = new MacGlyphView(MacGlyph::Padlock, 32);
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
    field_ = new MacTextField(l.pick("Password", "Пароль"));
    field_->setObjectName(QStringLiteral("unlock-password"));
    field_->setObscured(true);
    field_->setAutofocus(true);
    field_->setOnSubmit([this](const QString&) { allow(); });
    layout->addSpacing(4);
    layout->addWidget(field_);
    layout->addSpacing(4);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch();
    auto* cancel = new MacButton(l.pick("Cancel", "Отменить"), MacButtonKind::Secondary,
                                 MacButtonSize::Regular, [this] { finish(nullptr); });
    cancel->setObjectName(QStringLiteral("unlock-cancel"));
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
    field_->setText({});
    finish(&password);
    wipe(password);
  }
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

QString lockCheckText(LockCheck check) {
  switch (check) {
    case LockCheck::ok:
      return QStringLiteral("LockCheck.ok");
    case LockCheck::failed:
      return QStringLiteral("LockCheck.failed");
    case LockCheck::noDeviceLock:
      return QStringLiteral("LockCheck.noDeviceLock");
  }
  return {};
}

std::optional<QString> currentUserName() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_t(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return QString::fromLocal8Bit(found->pw_name);
}

LockCheck checkAccountPassword(QByteArray& password, const PamOptions& options) {
  const std::optional<QString> user = options.user ? options.user : currentUserName();
  const LockCheck out =
      user && !user->isEmpty() ? runPam(password, options, *user) : LockCheck::noDeviceLock;
  wipe(password);
  return out;
}

void systemUnlock(const L& l, const QString& reason, QWidget* place,
                  std::function<void(LockCheck)> done, PamOptions options) {
  const std::optional<QString> user = options.user ? options.user : currentUserName();
  QPointer<QWidget> guard(place);
  if (!user || user->isEmpty()) {
    QMetaObject::invokeMethod(
        qApp,
        [guard, done] {
          if (guard) done(LockCheck::noDeviceLock);
        },
        Qt::QueuedConnection);
    return;
  }
  auto answer = [guard, done, options](QByteArray* typed) {
    if (typed == nullptr) {
      if (guard) done(LockCheck::failed);
      return;
    }
    // Held by one owner only, so wiping it reaches the one copy there is.
    auto password = std::make_shared<QByteArray>();
    password->swap(*typed);
    QThreadPool::globalInstance()->start([password, options, guard, done] {
      const LockCheck out = checkAccountPassword(*password, options);
      QMetaObject::invokeMethod(
          qApp,
          [guard, done, out] {
            if (guard) done(out);
          },
          Qt::QueuedConnection);
    });
  };
  showMacSheet(place, new PasswordPrompt(l, reason, *user, std::move(answer)), 420);
}

}  // namespace app
