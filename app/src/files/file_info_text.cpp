#include "files/file_info_text.h"

#include <QDateTime>

#include "display.h"
#include "json_text.h"
#include "l10n/app_localizations.h"

namespace app {

QString infoDateTime(const QJsonValue& value) {
  if (value.isUndefined() || value.isNull()) return {};
  const QString text = textForm(value);
  QDateTime at = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!at.isValid()) return {};
  at = at.toLocalTime();
  const QDate day = at.date();
  const QTime time = at.time();
  auto two = [](int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
  return two(day.day()) + QLatin1Char('.') + two(day.month()) + QLatin1Char('.') +
         QString::number(day.year()) + QLatin1Char(' ') + two(time.hour()) + QLatin1Char(':') +
         two(time.minute());
}

QString infoSize(const QJsonValue& value, const L& l) {
  if (!value.isDouble()) return {};
  const double bytes = value.toDouble();
  return humanSize(bytes, l) + QStringLiteral(" (") + QString::number(qint64(bytes)) +
         l.pick(" bytes", " байт") + QLatin1Char(')');
}

}  // namespace app
