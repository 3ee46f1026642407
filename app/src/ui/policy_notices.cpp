#include "policy_notices.h"

#include <QDesktopServices>
#include <QUrl>

#include "l10n/app_localizations.h"
#include "state.h"
#include "update/updater.h"

namespace app {

namespace {

bool webAddress(const QString& address) {
  const QUrl url(address, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  return url.isValid() && !url.host().isEmpty() &&
         (scheme == QStringLiteral("http") || scheme == QStringLiteral("https"));
}

}  // namespace

bool openWebAddress(const QString& address) {
  if (!webAddress(address)) return false;
  QDesktopServices::openUrl(QUrl(address, QUrl::StrictMode));
  return true;
}

std::optional<NoticeAction> noticeAction(const L& l, AppState& state, const QJsonObject& notice) {
  const QString action = notice.value(QStringLiteral("action")).toString();
  if (action == QStringLiteral("update_app")) {
    return NoticeAction{l.pick("Update", "Обновить"), [&state] {
                          Updater& updater = state.updater();
                          if (updater.phase() == UpdatePhase::Available)
                            updater.install();
                          else
                            updater.check(true);
                        }};
  }
  const QJsonValue url = notice.value(QStringLiteral("url"));
  if (action == QStringLiteral("open_url") && url.isString() && webAddress(url.toString())) {
    return NoticeAction{l.pick("Open page", "Открыть страницу"),
                        [address = url.toString()] { openWebAddress(address); }};
  }
  return std::nullopt;
}

}  // namespace app
