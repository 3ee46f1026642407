/*
 * Turns a value from the server into display text for a moment or a size, giving an empty string
 * when it is no date or no number.
 */
#include "files/file_info_text.h"

#include "display.h"
#include "json_text.h"
#include "l10n/app_localizations.h"

namespace app {

QString infoDateTime(const QJsonValue& value) {
  const auto at = serverTime(value);
  return at ? dayMonthYearTime(*at) : QString();
}

QString infoSize(const QJsonValue& value, const L& l) {
  if (!value.isDouble()) return {};
  const double bytes = value.toDouble();
  return humanSize(bytes, l) + QStringLiteral(" (") + QString::number(qint64(bytes)) +
         l.pick(" bytes", " байт") + QLatin1Char(')');
}

}  // namespace app
