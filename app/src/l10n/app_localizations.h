#pragma once

// The interface's two languages: the localisation object every screen asks for its texts, the
// plural rules of its counted messages, and the choice of the window's language.

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include "l10n/texts.h"
#include "result.h"

namespace app {

enum class Plural { One, Few, Many, Other };

// The form a count takes: exactly 1 is "one"; otherwise English is "other" and Russian follows the
// CLDR rules for whole numbers.
Plural pluralOf(const QString& localeName, qint64 count);

// The texts of one language. Plain texts are chosen at each use with pick(), by name where several
// places show one; the messages that take parameters are the operations below.
class L {
 public:
  virtual ~L() = default;

  // "en" or "ru".
  const QString& localeName() const { return localeName_; }
  bool isRu() const { return localeName_ == QStringLiteral("ru"); }
  // The Russian form in the Russian localisation, the English one otherwise.
  QString pick(const char* en, const char* ru) const { return QString::fromUtf8(isRu() ? ru : en); }
  // A text that several places show, by its name in l10n/texts.h.
  QString pick(const Text& text) const { return pick(text.en, text.ru); }

  // The size is already written as a number; the unit follows it.
  virtual QString sizeBytes(const QString& size) const = 0;
  virtual QString sizeKb(const QString& size) const = 0;
  virtual QString sizeMb(const QString& size) const = 0;
  virtual QString sizeGb(const QString& size) const = 0;
  virtual QString placeLinksN(qint64 count) const = 0;
  virtual QString filesItemsCount(qint64 count) const = 0;
  virtual QString pairFilesTracked(qint64 count) const = 0;
  virtual QString bulkTrashed(qint64 count) const = 0;
  virtual QString bulkMoved(qint64 count, const QString& folder) const = 0;
  virtual QString bulkCopied(qint64 count, const QString& folder) const = 0;
  virtual QString viewsTimes(qint64 count) const = 0;
  virtual QString linkDays(qint64 days) const = 0;
  virtual QString bulkTrashConfirm(qint64 count) const = 0;
  virtual QString bulkTagged(const QString& tag, qint64 count) const = 0;
  virtual QString sharedWithN(qint64 count) const = 0;
  virtual QString sdEventKind(const QString& kind) const = 0;

 protected:
  explicit L(QString localeName) : localeName_(std::move(localeName)) {}

 private:
  QString localeName_;
};

// The forms of one counted message; nullptr where the language has no such form. "{n}" stands for
// the count.
struct PluralForms {
  const char* one;
  const char* few;
  const char* many;
  const char* other;
};
// The text for the count: its category's form, or "other" where that form is missing.
QString counted(const QString& localeName, const PluralForms& forms, qint64 count);

// The text of a sharing-history event kind from a table of {key, text} ending with {nullptr, …}
// whose last real row is "other": the kind, else its part after the last ".", else "other".
struct KindText {
  const char* kind;
  const char* text;
};
QString kindText(const KindText* table, const QString& kind);

std::unique_ptr<L> makeLEn();
std::unique_ptr<L> makeLRu();

// The language code of a locale name ("ru_RU", "en-GB", "ru"), in lower case.
QString languageCode(const QString& locale);
// Whether a locale's language is one the interface speaks.
bool isSupported(const QString& locale);
// The localisation of a locale (only its language counts); any other language is an error.
Result<std::shared_ptr<const L>> lookupL(const QString& locale);

// The window's language, "ru" or "en": the state's language when it has one (the only preferred
// language then), otherwise the system's preferred languages in order; the first that is English
// or Russian wins, and Russian when none is.
QString chooseLanguage(const std::optional<QString>& stateLanguage,
                       const QStringList& systemLanguages);
// The localisation of the window's language (chooseLanguage with the system's languages).
const L& windowL(const std::optional<QString>& stateLanguage);

}  // namespace app
