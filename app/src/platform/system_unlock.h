#pragma once

// System authentication of the person at the computer, as strong as typing the account password:
// the password of the user running the interface, checked by PAM. Nothing here answers "ok"
// without that check.

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace app {

// ok: the user authenticated; failed: refused, cancelled or wrong; noDeviceLock: this computer
// cannot check the user (no PAM stack that can, or no such account).
enum class LockCheck { Ok, Failed, NoDeviceLock };

// "LockCheck." and the value's name.
QString lockCheckText(LockCheck check);

struct PamOptions {
  // Without /etc/pam.d/skerry Linux-PAM takes the "other" stack (on Debian: common-auth).
  QString service = QStringLiteral("skerry");
  // A folder of service files that replaces the system's (tests); none: the system's.
  std::optional<QString> confdir;
  // The account to check; none: the user running the process.
  std::optional<QString> user;
};

// The name of the user running the process; none when the system does not know it.
std::optional<QString> currentUserName();

// Authenticates the account with the password and checks that it may be used now. Blocks for as
// long as the stack takes (a wrong password costs its delay). Wipes the password before returning.
LockCheck checkAccountPassword(QByteArray& password, const PamOptions& options = {});

// Overwrites the bytes and empties them.
void wipeSecret(QByteArray& bytes);

}  // namespace app
