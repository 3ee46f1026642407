/*
 * Supplies the Russian wording behind the abstract localisation class. Counted messages pass their
 * forms to counted with the locale name "ru", for which pluralOf yields One, Few or Many but not
 * Other; the fourth form is therefore reached when the form for the chosen category is null. Where
 * a verb or adjective must agree with the number, the whole phrase is repeated in each form.
 */
#include "app_localizations.h"

namespace app {

namespace {

// The keys are the same as in the English table and must stay in step with it, or a kind would
// show as the general action in one language. The last two rows are the fallback and the end
// marker.
const KindText kEventKinds[] = {
    {"add", "Создан"},
    {"version", "Новая версия"},
    {"rename", "Переименован"},
    {"move", "Перемещён"},
    {"copy", "Скопирован"},
    {"delete", "Удалён"},
    {"restore", "Восстановлен"},
    {"share", "Открыт доступ"},
    {"share_change", "Изменён доступ"},
    {"unshare", "Закрыт доступ"},
    {"link", "Создана ссылка"},
    {"link_change", "Изменена ссылка"},
    {"unlink", "Удалена ссылка"},
    {"other", "Действие"},
    {nullptr, nullptr},
};

// The ending shared by the move and copy messages, added after the count is filled in so that
// "{n}" in a folder name is left alone.
QString into(const QString& folder) {
  return QStringLiteral(" в «") + folder + QStringLiteral("»");
}

class LRu final : public L {
 public:
  // pluralOf and isRu compare with exactly this name; another spelling would bring the English
  // rules and texts.
  LRu() : L(QStringLiteral("ru")) {}

  QString sizeBytes(const QString& size) const override { return size + QStringLiteral(" Б"); }
  QString sizeKb(const QString& size) const override { return size + QStringLiteral(" КБ"); }
  QString sizeMb(const QString& size) const override { return size + QStringLiteral(" МБ"); }
  QString sizeGb(const QString& size) const override { return size + QStringLiteral(" ГБ"); }
  QString placeLinksN(qint64 count) const override {
    // 21 gives "21 ссылка", 3 gives "3 ссылки", and 0, 5 and 11 take the third form, as in "11
    // ссылок".
    return counted(localeName(), {"{n} ссылка", "{n} ссылки", "{n} ссылок", "{n} ссылки"}, count);
  }
  QString filesItemsCount(qint64 count) const override {
    return counted(localeName(), {"{n} объект", "{n} объекта", "{n} объектов", "{n} объекта"},
                   count);
  }
  QString pairFilesTracked(qint64 count) const override {
    // No "many" form: it falls back to "other".
    return counted(localeName(), {"{n} файл", "{n} файла", nullptr, "{n} файлов"}, count);
  }
  QString bulkTrashed(qint64 count) const override {
    return counted(localeName(),
                   {"{n} объект в корзине", "{n} объекта в корзине", "{n} объектов в корзине",
                    "{n} объекта в корзине"},
                   count);
  }
  QString bulkMoved(qint64 count, const QString& folder) const override {
    // The verb changes along with the noun: 21 gives "Перемещён 21 объект", 22 gives "Перемещено
    // 22 объекта".
    return counted(localeName(),
                   {"Перемещён {n} объект", "Перемещено {n} объекта", "Перемещено {n} объектов",
                    "Перемещено {n} объекта"},
                   count) +
           into(folder);
  }
  QString bulkCopied(qint64 count, const QString& folder) const override {
    return counted(localeName(),
                   {"Скопирован {n} объект", "Скопировано {n} объекта", "Скопировано {n} объектов",
                    "Скопировано {n} объекта"},
                   count) +
           into(folder);
  }
  QString viewsTimes(qint64 count) const override {
    return counted(localeName(),
                   {"{n} просмотр", "{n} просмотра", "{n} просмотров", "{n} просмотра"}, count);
  }
  QString linkDays(qint64 days) const override {
    return counted(localeName(), {"{n} день", "{n} дня", "{n} дней", "{n} дня"}, days);
  }
  QString bulkTagged(const QString& tag, qint64 count) const override {
    // After "у" the noun is in the genitive, which needs just two forms: 1 and 21 take "объекта",
    // while 2 and 5 both fall back to "объектов".
    return QStringLiteral("Тег «") + tag + QStringLiteral("» у ") +
           counted(localeName(), {"{n} объекта", nullptr, nullptr, "{n} объектов"}, count);
  }
  QString sharedWithN(qint64 count) const override {
    // The few and many forms coincide in this case; 21 still takes the singular, "открыт 21
    // получателю".
    return counted(localeName(),
                   {"открыт {n} получателю", "открыт {n} получателям", "открыт {n} получателям",
                    "открыт {n} получателям"},
                   count);
  }
  QString bulkTrashConfirm(qint64 count) const override {
    return counted(localeName(),
                   {"Удалить {n} объект?", "Удалить {n} объекта?", "Удалить {n} объектов?",
                    "Удалить {n} объекта?"},
                   count);
  }
  QString sdEventKind(const QString& kind) const override { return kindText(kEventKinds, kind); }
};

}  // namespace

// The caller owns the new object, and the virtual destructor of the base lets it be deleted
// through that type.
std::unique_ptr<L> makeLRu() {
  return std::make_unique<LRu>();
}

}  // namespace app
