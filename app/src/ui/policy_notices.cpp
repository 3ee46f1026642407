/*
 * Turns a policy notice's JSON into a button, a label with the closure to run, or into none when
 * the action is not known here or its address is not a web address.
 */
#include "policy_notices.h"

#include <QUrl>

#include "l10n/app_localizations.h"
#include "platform_bridge.h"
#include "state.h"
#include "update/updater.h"

namespace app {

std::optional<NoticeAction> noticeAction(const L& l, AppState& state, const QJsonObject& notice) {
  const QString action = notice.value(QStringLiteral("action")).toString();
  if (action == QStringLiteral("update_app")) {
    return NoticeAction{l.pick(texts::kUpdate), [&state] {
                          Updater& updater = state.updater();
                          // The phase is read at the press, not when the button is made: an
                          // available update is installed, any other phase starts a check.
                          if (updater.phase() == UpdatePhase::Available)
                            updater.install();
                          else
                            updater.check(true);
                        }};
  }
  const QJsonValue url = notice.value(QStringLiteral("url"));
  if (action == QStringLiteral("open_url") && url.isString() && isWebAddress(url.toString())) {
    return NoticeAction{l.pick("Open page", "Открыть страницу"),
                        [address = url.toString()] { openWebAddress(address); }};
  }
  return std::nullopt;
}

}  // namespace app
