// Both languages: plural rules, the parameterised messages, how the window's language is chosen,
// and each text standing once in the sources.

#include <QDirIterator>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "l10n/app_localizations.h"
#include "l10n/toolkit_translation.h"

namespace {

// The result is dereferenced without a check, so this is only for locales that are supported. A
// test of a refused locale has to call app::lookupL itself, as lookup() does for "de_DE".
std::shared_ptr<const app::L> load(const char* locale) {
  return *app::lookupL(locale);
}

// texts counts every pair matched, repeats included, so a caller can tell "no duplicates" from
// "nothing was matched at all".
struct TextCount {
  int texts = 0;
  QStringList twice;  // "English / Русский", each once, in order of first sight
};

// The en/ru pairs that stand more than once over the sources: literal pairs in pick() calls and the
// entries of the shared texts' table.
TextCount textsStandingTwice(const QStringList& sources) {
  // Matches an opening pick( or a Text declaration's brace, followed by exactly two literals and
  // the closing bracket. \s* also takes line breaks, so a wrapped call is still found. The \\.
  // branch keeps an escaped quote inside its literal. The captures are raw source text with
  // escapes left as written. A call that names a shared text has no quote after the bracket and is
  // not matched.
  static const QRegularExpression pair(QStringLiteral(
      R"re((?:pick\(|\bText\s+\w+\{)\s*"((?:[^"\\]|\\.)*)"\s*,\s*"((?:[^"\\]|\\.)*)"\s*[)}])re"));
  TextCount count;
  // Kept across all the sources, so a pair that stands once in each of two files is found too.
  QHash<QString, int> seen;
  for (const QString& source : sources) {
    for (auto it = pair.globalMatch(source); it.hasNext();) {
      const auto match = it.next();
      // The key holds both languages: "Send / Отправить" and "Send / Послать" are different texts,
      // though the English is the same.
      const QString text = match.captured(1) + QStringLiteral(" / ") + match.captured(2);
      ++count.texts;
      // A new key starts at 0, so the first sight makes it 1 and the second 2, which reports it. A
      // third sight makes 3 and adds nothing, so each pair is listed once however often it stands.
      if (++seen[text] == 2) count.twice << text;
    }
  }
  return count;
}

}  // namespace

class L10nTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  // The counts walk through the Russian rule: a last digit of 1 takes the singular and 2 to 4 the
  // "few" form, except where the last two digits are 11 to 14; the rest take "many". So 21 goes
  // with 1, and 104 with 2, but 11, 12 and 111 go with 5.
  void plurals_data() {
    // The column's type must be the one QFETCH names in plurals(), hence the qint64 cast in each
    // row: a plain int would not match it.
    QTest::addColumn<qint64>("count");
    QTest::addColumn<QString>("en");
    QTest::addColumn<QString>("ru");
    QTest::addColumn<QString>("ruFiles");  // the message without a "many" form
    QTest::newRow("0") << qint64(0) << "0 links"
                       << "0 ссылок"
                       << "0 файлов";
    QTest::newRow("1") << qint64(1) << "1 link"
                       << "1 ссылка"
                       << "1 файл";
    QTest::newRow("2") << qint64(2) << "2 links"
                       << "2 ссылки"
                       << "2 файла";
    QTest::newRow("5") << qint64(5) << "5 links"
                       << "5 ссылок"
                       << "5 файлов";
    QTest::newRow("11") << qint64(11) << "11 links"
                        << "11 ссылок"
                        << "11 файлов";
    QTest::newRow("12") << qint64(12) << "12 links"
                        << "12 ссылок"
                        << "12 файлов";
    QTest::newRow("21") << qint64(21) << "21 links"
                        << "21 ссылка"
                        << "21 файл";
    QTest::newRow("22") << qint64(22) << "22 links"
                        << "22 ссылки"
                        << "22 файла";
    QTest::newRow("104") << qint64(104) << "104 links"
                         << "104 ссылки"
                         << "104 файла";
    QTest::newRow("111") << qint64(111) << "111 links"
                         << "111 ссылок"
                         << "111 файлов";
    // A large count is written without a thousands separator.
    QTest::newRow("12000") << qint64(12000) << "12000 links"
                           << "12000 ссылок"
                           << "12000 файлов";
  }
  void plurals() {
    QFETCH(qint64, count);
    QFETCH(QString, en);
    QFETCH(QString, ru);
    QFETCH(QString, ruFiles);
    QCOMPARE(load("en")->placeLinksN(count), en);
    QCOMPARE(load("ru")->placeLinksN(count), ru);
    QCOMPARE(load("ru")->pairFilesTracked(count), ruFiles);
  }

  // Every parameterised message in both languages, at the counts that pick each form.
  void messages_data() {
    // The messages are built here, while the table is filled; messages() only compares two
    // finished strings.
    QTest::addColumn<QString>("got");
    QTest::addColumn<QString>("want");
    const auto en = load("en");
    const auto ru = load("ru");
    struct Row {
      const char* name;
      QString got;
      const char* want;
    };
    // The size messages take a number already formatted as text and add just the unit. In the
    // Russian bulkMoved and bulkCopied the verb changes with the count as well as the noun:
    // "Перемещён 1 объект" but "Перемещено 2 объекта". The name put into the message is left as
    // given and only gets the language's own quotation marks.
    const Row rows[] = {
        {"sizeBytes en", en->sizeBytes("1023"), "1023 B"},
        {"sizeBytes ru", ru->sizeBytes("1023"), "1023 Б"},
        {"sizeKb en", en->sizeKb("1.5"), "1.5 KB"},
        {"sizeKb ru", ru->sizeKb("1.5"), "1.5 КБ"},
        {"sizeMb en", en->sizeMb("3.0"), "3.0 MB"},
        {"sizeMb ru", ru->sizeMb("3.0"), "3.0 МБ"},
        {"sizeGb en", en->sizeGb("1.00"), "1.00 GB"},
        {"sizeGb ru", ru->sizeGb("1.00"), "1.00 ГБ"},
        {"filesItemsCount en 1", en->filesItemsCount(1), "1 item"},
        {"filesItemsCount en 3", en->filesItemsCount(3), "3 items"},
        {"filesItemsCount ru 3", ru->filesItemsCount(3), "3 объекта"},
        {"filesItemsCount ru 25", ru->filesItemsCount(25), "25 объектов"},
        {"pairFilesTracked en", en->pairFilesTracked(1), "1 file"},
        {"bulkTrashed en", en->bulkTrashed(2), "2 items moved to trash"},
        {"bulkTrashed ru 1", ru->bulkTrashed(1), "1 объект в корзине"},
        {"bulkTrashed ru 5", ru->bulkTrashed(5), "5 объектов в корзине"},
        {"bulkMoved en 1", en->bulkMoved(1, "Reports"), "1 item moved to \"Reports\""},
        {"bulkMoved en 3", en->bulkMoved(3, "Reports"), "3 items moved to \"Reports\""},
        {"bulkMoved ru 1", ru->bulkMoved(1, "Reports"), "Перемещён 1 объект в «Reports»"},
        {"bulkMoved ru 2", ru->bulkMoved(2, "Reports"), "Перемещено 2 объекта в «Reports»"},
        {"bulkMoved ru 11", ru->bulkMoved(11, "Отчёты"), "Перемещено 11 объектов в «Отчёты»"},
        {"bulkCopied en", en->bulkCopied(1, "A"), "1 item copied to \"A\""},
        {"bulkCopied ru 1", ru->bulkCopied(1, "A"), "Скопирован 1 объект в «A»"},
        {"bulkCopied ru 22", ru->bulkCopied(22, "A"), "Скопировано 22 объекта в «A»"},
        {"viewsTimes en", en->viewsTimes(0), "0 views"},
        {"viewsTimes ru", ru->viewsTimes(3), "3 просмотра"},
        {"viewsTimes ru many", ru->viewsTimes(7), "7 просмотров"},
        {"linkDays en", en->linkDays(1), "1 day"},
        {"linkDays ru 21", ru->linkDays(21), "21 день"},
        {"linkDays ru 30", ru->linkDays(30), "30 дней"},
        {"linkDays ru 2", ru->linkDays(2), "2 дня"},
        {"bulkTrashConfirm en", en->bulkTrashConfirm(1), "Delete 1 item?"},
        {"bulkTrashConfirm en 2", en->bulkTrashConfirm(2), "Delete 2 items?"},
        {"bulkTrashConfirm ru", ru->bulkTrashConfirm(5), "Удалить 5 объектов?"},
        {"sdEventKind en", en->sdEventKind("share_change"), "Access changed"},
        {"sdEventKind ru", ru->sdEventKind("unlink"), "Удалена ссылка"},
        {"sdEventKind dotted", en->sdEventKind("node.move"), "Moved"},
        {"sdEventKind dotted ru", ru->sdEventKind("node.move"), "Перемещён"},
        {"sdEventKind unknown", en->sdEventKind("teleport"), "Action"},
        {"sdEventKind unknown ru", ru->sdEventKind("teleport"), "Действие"},
    };
    // want holds the literal's bytes, which are UTF-8 and must be decoded as such for the Russian
    // rows to compare equal.
    for (const Row& row : rows) QTest::newRow(row.name) << row.got << QString::fromUtf8(row.want);
  }
  void messages() {
    QFETCH(QString, got);
    QFETCH(QString, want);
    QCOMPARE(got, want);
  }

  // The order of choice is: a stored, non-empty language first, then the first supported entry of
  // the system's list, then Russian.
  void languageChoice_data() {
    QTest::addColumn<QVariant>("state");  // the status's "ui_language"; invalid = none
    QTest::addColumn<QStringList>("system");
    QTest::addColumn<QString>("language");
    QTest::newRow("en over a Russian system") << QVariant("en") << QStringList{"ru-RU"} << "en";
    QTest::newRow("ru over an English system") << QVariant("ru") << QStringList{"en-US"} << "ru";
    QTest::newRow("empty follows the system") << QVariant("") << QStringList{"en-GB"} << "en";
    QTest::newRow("none follows the system") << QVariant() << QStringList{"en_US"} << "en";
    // No entry of the system's list is supported, so the choice falls to Russian, not English.
    QTest::newRow("German only") << QVariant() << QStringList{"de-DE"} << "ru";
    // The list's order decides: "de" is passed over, and "en" is taken because it stands before
    // "ru".
    QTest::newRow("first supported wins") << QVariant() << QStringList{"de", "en", "ru"} << "en";
    QTest::newRow("nothing preferred") << QVariant() << QStringList{} << "ru";
    // An unsupported stored language does not fall through to the system's list: "en" is there,
    // yet the result is "ru".
    QTest::newRow("unknown stored language") << QVariant("fr") << QStringList{"en"} << "ru";
  }
  void languageChoice() {
    QFETCH(QVariant, state);
    QFETCH(QStringList, system);
    QFETCH(QString, language);
    // An invalid QVariant turns into an empty string through toString(), which would merge "none
    // stored" with "stored empty". The check keeps them apart, so chooseLanguage() is tried with
    // both.
    const std::optional<QString> stored =
        state.isValid() ? std::optional<QString>(state.toString()) : std::nullopt;
    QCOMPARE(app::chooseLanguage(stored, system), language);
  }

  // The region is dropped whether it is joined by an underscore or a hyphen, so "ru_RU" gives "ru"
  // and "en-GB" gives "en".
  void lookup() {
    QCOMPARE(load("ru_RU")->localeName(), QStringLiteral("ru"));
    QVERIFY(load("ru")->isRu());
    QCOMPARE(load("en-GB")->localeName(), QStringLiteral("en"));
    QVERIFY(!load("en")->isRu());
    const auto german = app::lookupL("de_DE");
    QVERIFY(!german.ok());
    QCOMPARE(german.failure().text,
             QStringLiteral("L.delegate failed to load unsupported locale \"de_DE\""));
  }

  // Each text in both languages stands once in the interface's sources: in one pick(), or named in
  // the table of shared texts that the places showing it pick by name.
  void textsStandOnce_data() {
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<QStringList>("twice");
    // The object that pick() is called on does not matter, as l and l_ show: the pattern begins at
    // the name of the call.
    QTest::newRow("two files") << QStringList{R"(l.pick("Back", "Назад");)",
                                              R"(x = l_.pick("Back", "Назад");)"}
                               << QStringList{"Back / Назад"};
    QTest::newRow("over lines")
        << QStringList{"l.pick(\"Back\",\n          \"Назад\"); l.pick(\"Back\", \"Назад\")"}
        << QStringList{"Back / Назад"};
    // The declaration in the table is the first sight and the literal call the second, so a text
    // already shared may not be written out again.
    QTest::newRow("table and pick")
        << QStringList{R"(inline constexpr Text kBack{"Back", "Назад"};)",
                       R"(l.pick("Back", "Назад"))"}
        << QStringList{"Back / Назад"};
    QTest::newRow("another translation")
        << QStringList{R"(l.pick("Send", "Отправить"))", R"(l.pick("Send", "Послать"))"}
        << QStringList{};
    // Only the declaration counts, once; calls by name may repeat freely.
    QTest::newRow("by name") << QStringList{R"(inline constexpr Text kBack{"Back", "Назад"};)",
                                            "l.pick(texts::kBack); l.pick(texts::kBack);"}
                             << QStringList{};
  }
  void textsStandOnce() {
    QFETCH(QStringList, sources);
    QFETCH(QStringList, twice);
    QCOMPARE(textsStandingTwice(sources).twice, twice);
  }
  void treeTextsStandOnce() {
    QStringList sources;
    QDirIterator it(QStringLiteral(SK_APP_SOURCE_DIR), {"*.h", "*.cpp"}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      QFile file(it.next());
      // A file that can't be opened fails the test; skipping it would let its duplicates go
      // unnoticed.
      QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
      sources << QString::fromUtf8(file.readAll());
    }
    const auto found = textsStandingTwice(sources);
    // The reader must see the tree's texts, or it proves nothing.
    QVERIFY2(found.texts > 400, qPrintable(QString::number(found.texts)));
    // On a failure the message lists each repeated pair on a line of its own.
    QVERIFY2(found.twice.isEmpty(), qPrintable(found.twice.join(QLatin1Char('\n'))));
  }
  // Qt's own texts follow the language installed, a file type's description too; a language
  // whose file is missing leaves them English.
  void toolkitTexts() {
    // A function, not a stored string: the text is looked up anew at each call and so shows the
    // language installed at that moment.
    const auto cancel = [] { return QCoreApplication::translate("QPlatformTheme", "Cancel"); };
    const auto pdf = [] {
      return QMimeDatabase().mimeTypeForName(QStringLiteral("application/pdf")).comment();
    };
    // Nothing is installed yet, so translate() hands back the source text.
    QCOMPARE(cancel(), QStringLiteral("Cancel"));
    QVERIFY(app::useToolkitLanguage("ru"));
    QCOMPARE(cancel(), QStringLiteral("Отмена"));
    QCOMPARE(pdf(), QStringLiteral("Документ PDF"));
    QCOMPARE(app::toolkitLanguage(), QStringLiteral("ru"));
    // Going back to English has to undo the Russian texts, the file type's description included.
    QVERIFY(app::useToolkitLanguage("en"));
    QCOMPARE(cancel(), QStringLiteral("Cancel"));
    QCOMPARE(pdf(), QStringLiteral("PDF document"));
    QTemporaryDir empty;
    // The directory has no translation files, so the call reports failure and "Cancel" stays
    // English.
    QVERIFY(!app::useToolkitLanguage("ru", empty.path()));
    QCOMPARE(cancel(), QStringLiteral("Cancel"));
    QVERIFY(app::useToolkitLanguage("en"));
  }
};

// No test here makes a window, so a QCoreApplication without a display is enough.
QTEST_GUILESS_MAIN(L10nTest)
#include "l10n_test.moc"
