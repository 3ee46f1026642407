/*
 * Chooses the window's language and the wording of counted messages and event kinds. A locale name
 * is cut down to its language code, which selects one of the two localisation objects; their
 * counted messages come back here through counted, which asks pluralOf for the category and fills
 * in the number. Languages and event kinds that are not known fall back to a default, except in
 * lookupL, which reports a failure.
 */
#include "app_localizations.h"

#include <QLocale>

namespace app {

Plural pluralOf(const QString& localeName, qint64 count) {
  // Tested before the language, so 1 is "one" in both.
  if (count == 1) return Plural::One;
  if (localeName != QStringLiteral("ru")) return Plural::Other;
  const qint64 n = count < 0 ? -count : count;
  const qint64 last = n % 10;
  const qint64 lastTwo = n % 100;
  // The last two digits exclude the teens: 21 is One, but 11 falls through to Many.
  if (last == 1 && lastTwo != 11) return Plural::One;
  // 22 is Few; 12 ends in 2 as well but is Many, as are 5 and 0.
  if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14)) return Plural::Few;
  return Plural::Many;
}

QString counted(const QString& localeName, const PluralForms& forms, qint64 count) {
  const char* form = nullptr;
  switch (pluralOf(localeName, count)) {
    case Plural::One:
      form = forms.one;
      break;
    case Plural::Few:
      form = forms.few;
      break;
    case Plural::Many:
      form = forms.many;
      break;
    case Plural::Other:
      break;
  }
  // Covers both Plural::Other and a category whose form the message leaves null.
  if (form == nullptr) form = forms.other;
  // Plain digits: no group separators, whatever the locale.
  return QString::fromUtf8(form).replace(QStringLiteral("{n}"), QString::number(count));
}

QString kindText(const KindText* table, const QString& kind) {
  auto find = [table](const QString& key) -> const char* {
    for (const KindText* row = table; row->kind != nullptr; ++row)
      if (key == QLatin1String(row->kind)) return row->text;
    return nullptr;
  };
  if (const char* text = find(kind)) return QString::fromUtf8(text);
  // A dotted kind such as "file.share" is looked up again as "share"; without a dot this repeats
  // the first search.
  if (const char* text = find(kind.section(QLatin1Char('.'), -1))) return QString::fromUtf8(text);
  return QString::fromUtf8(find(QStringLiteral("other")));
}

QString languageCode(const QString& locale) {
  return locale.section(QLatin1Char('_'), 0, 0).section(QLatin1Char('-'), 0, 0).toLower();
}

bool isSupported(const QString& locale) {
  const QString code = languageCode(locale);
  return code == QStringLiteral("en") || code == QStringLiteral("ru");
}

Result<std::shared_ptr<const L>> lookupL(const QString& locale) {
  const QString code = languageCode(locale);
  if (code == QStringLiteral("en")) return std::shared_ptr<const L>(makeLEn());
  if (code == QStringLiteral("ru")) return std::shared_ptr<const L>(makeLRu());
  return Failure::of(
      Failure::Kind::Other,
      QStringLiteral("L.delegate failed to load unsupported locale \"%1\"").arg(locale));
}

QString chooseLanguage(const std::optional<QString>& stateLanguage,
                       const QStringList& systemLanguages) {
  // A stored language shuts out the system's list even when unsupported: "de" in the state gives
  // "ru" on an English system.
  const QStringList preferred =
      stateLanguage && !stateLanguage->isEmpty() ? QStringList{*stateLanguage} : systemLanguages;
  for (const QString& locale : preferred)
    if (isSupported(locale)) return languageCode(locale);
  return QStringLiteral("ru");
}

const L& windowL(const std::optional<QString>& stateLanguage) {
  // Both objects are built once and kept, so the returned reference stays valid when a later call
  // chooses the other language.
  static const std::unique_ptr<L> en = makeLEn();
  static const std::unique_ptr<L> ru = makeLRu();
  return chooseLanguage(stateLanguage, QLocale::system().uiLanguages()) == QStringLiteral("ru")
             ? *ru
             : *en;
}

}  // namespace app
