#include "platform/system_unlock.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include "platform/system_library.h"

namespace app {

namespace {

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
      return LockCheck::Ok;
    case PAM_AUTHINFO_UNAVAIL:
    case PAM_USER_UNKNOWN:
    case PAM_MODULE_UNKNOWN:
    case PAM_OPEN_ERR:
    case PAM_SYMBOL_ERR:
    case PAM_SERVICE_ERR:
    case PAM_SYSTEM_ERR:
    case PAM_ABORT:
    case PAM_BUF_ERR:
      return LockCheck::NoDeviceLock;
    default:
      return LockCheck::Failed;
  }
}

// PAM's functions, loaded on the first check.
struct Pam {
  decltype(&pam_start_confdir) start =
      systemFunction<decltype(pam_start_confdir)>(SK_PAM_SONAME, "pam_start_confdir");
  decltype(&pam_authenticate) authenticate =
      systemFunction<decltype(pam_authenticate)>(SK_PAM_SONAME, "pam_authenticate");
  decltype(&pam_acct_mgmt) acctMgmt =
      systemFunction<decltype(pam_acct_mgmt)>(SK_PAM_SONAME, "pam_acct_mgmt");
  decltype(&pam_end) end = systemFunction<decltype(pam_end)>(SK_PAM_SONAME, "pam_end");
  bool loaded() const { return start && authenticate && acctMgmt && end; }
};

LockCheck runPam(const QByteArray& password, const PamOptions& options, const QString& user) {
  static const Pam pam;
  // Without PAM the computer offers no lock we can rely on.
  if (!pam.loaded()) return LockCheck::NoDeviceLock;
  const QByteArray service = options.service.toUtf8();
  const QByteArray name = user.toUtf8();
  const QByteArray confdir = options.confdir.value_or(QString()).toUtf8();
  const pam_conv conversation{converse, const_cast<QByteArray*>(&password)};
  pam_handle_t* handle = nullptr;
  int code = pam.start(service.constData(), name.constData(), &conversation,
                       options.confdir ? confdir.constData() : nullptr, &handle);
  if (code != PAM_SUCCESS || handle == nullptr) {
    if (handle != nullptr) pam.end(handle, code);
    return LockCheck::NoDeviceLock;
  }
  // An account without a password must not pass for a checked one.
  code = pam.authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
  if (code == PAM_SUCCESS) code = pam.acctMgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
  pam.end(handle, code);
  return outcomeOf(code);
}

}  // namespace

void wipeSecret(QByteArray& bytes) {
  if (!bytes.isEmpty()) explicit_bzero(bytes.data(), size_t(bytes.size()));
  bytes.clear();
}

QString lockCheckText(LockCheck check) {
  switch (check) {
    case LockCheck::Ok:
      return QStringLiteral("LockCheck.ok");
    case LockCheck::Failed:
      return QStringLiteral("LockCheck.failed");
    case LockCheck::NoDeviceLock:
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
      user && !user->isEmpty() ? runPam(password, options, *user) : LockCheck::NoDeviceLock;
  wipeSecret(password);
  return out;
}

}  // namespace app
