/*
 * Sorts an address the sign-in page wants: callback scheme first, then http and https to load,
 * anything else refused.
 */
#include "ui/web_session.h"

namespace app {

WebNavigation webNavigation(const QUrl& url, const QString& callbackScheme) {
  const QString scheme = url.scheme();
  if (scheme.compare(callbackScheme, Qt::CaseInsensitive) == 0) return WebNavigation::Callback;
  if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
    return WebNavigation::Load;
  return WebNavigation::Refuse;
}

}  // namespace app
