/*
 * Holds interface strings as compile-time pairs, English first and Russian second. Nothing here
 * chooses a language: whoever uses a pair takes its en or its ru member. The constants are inline,
 * so source files that include this header share one object for each text. They are
 * constant-initialised from string literals, so they can be used even while other static objects
 * are being built. A text that starts or ends with a space, or holds %1, is a fragment to be
 * completed by a value.
 */
#pragma once

// The texts that more than one place shows, each named once here; the places pick them by name.

namespace app {

// One text in both languages.
struct Text {
  // The texts below are initialised by position, so the order of these two members is a rule: with
  // en and ru swapped everything would still compile and appear in the wrong language. Both point
  // at string literals, which live as long as the program, so the pointers can be kept without
  // copying.
  const char* en;
  const char* ru;
};

namespace texts {

inline constexpr Text kAdd{"Add", "Добавить"};
inline constexpr Text kAddCertificate{"Add certificate", "Добавить сертификат"};
inline constexpr Text kAddFolder{"Add folder", "Добавить папку"};
inline constexpr Text kAddPeopleAndGroups{"Add people and groups", "Добавить людей и группы"};
inline constexpr Text kBack{"Back", "Назад"};
inline constexpr Text kBothWays{"Both ways", "В обе стороны"};
inline constexpr Text kCancel{"Cancel", "Отмена"};
inline constexpr Text kCertificateAdded{"Certificate added", "Сертификат добавлен"};
inline constexpr Text kCheck{"Check", "Проверить"};
inline constexpr Text kCheckForUpdates{"Check for updates", "Проверить обновления"};
inline constexpr Text kComment{"Comment", "Комментарий"};
inline constexpr Text kComments{"Comments", "Комментарии"};
inline constexpr Text kConnect{"Connect", "Подключить"};
inline constexpr Text kCopy{"Copy", "Копировать"};
inline constexpr Text kCopyLink{"Copy link", "Скопировать ссылку"};
inline constexpr Text kCopyToFolder{"Copy to folder", "Копировать в папку"};
inline constexpr Text kCreateLink{"Create link", "Создать ссылку"};
// The ellipsis is one non-ASCII character in both languages, so even the English text must be read
// as UTF-8; read as Latin-1 it would come out garbled.
inline constexpr Text kCreateShortcut{"Create shortcut…", "Создать ярлык…"};
inline constexpr Text kDelete{"Delete", "Удалить"};
inline constexpr Text kDeleteLink{"Delete link", "Удалить ссылку"};
inline constexpr Text kDeletePermanently{"Delete permanently", "Удалить навсегда"};
inline constexpr Text kDeleteShortcut{"Delete shortcut", "Удалить ярлык"};
inline constexpr Text kDone{"Done", "Готово"};
// The Russian states the direction as seen from the server, "only from the server", and
// kUploadOnly says "only to the server". The two differ by one preposition, so they are easy to
// mix up when edited.
inline constexpr Text kDownloadOnly{"Download only", "Только с сервера"};
inline constexpr Text kDrive{"Drive", "Диск"};
inline constexpr Text kEdit{"Edit", "Изменить"};
// The Russian names the activity, editing, and kViewer likewise says viewing; change the two
// together so that they stay parallel.
inline constexpr Text kEditor{"Editor", "Редактирование"};
inline constexpr Text kEmailSent{"Email sent", "Письмо отправлено"};
inline constexpr Text kEmptyTrash{"Empty Trash", "Очистить корзину"};
inline constexpr Text kEnterTheOrganizationThis{
    "Enter the organization: this server hosts several",
    "Укажите организацию: на этом сервере их несколько"};
inline constexpr Text kExclusions{"Exclusions", "Исключения"};
// The trailing space is part of the text in both languages, so a value can be joined on directly:
// "expired " and "yesterday" give "expired yesterday". The Russian verb is feminine and agrees
// with a noun such as "ссылка" (link), not with "файл" (file).
inline constexpr Text kExpired{"expired ", "истекла "};
inline constexpr Text kFiles{"Files", "Файлы"};
inline constexpr Text kFollowChanges{"Follow changes", "Подписка на изменения"};
inline constexpr Text kHistory{"History", "История"};
inline constexpr Text kInfo{"Info", "Сведения"};
inline constexpr Text kLinkCopied{"Link copied", "Ссылка скопирована"};
inline constexpr Text kLinkQRCode{"Link QR code", "QR-код ссылки"};
inline constexpr Text kMessageOptional{"Message (optional)", "Сообщение (необязательно)"};
// Masculine in Russian: it agrees with "файл" (file) but not with "папка" (folder).
inline constexpr Text kModified{"Modified", "Изменён"};
inline constexpr Text kMove{"Move", "Переместить"};
inline constexpr Text kMoveToFolder{"Move to folder", "Переместить в папку"};
inline constexpr Text kNewFolder{"New folder", "Новая папка"};
inline constexpr Text kNewTag{"New tag", "Новый тег"};
inline constexpr Text kNoCustomExclusions{"No custom exclusions", "Своих исключений нет"};
inline constexpr Text kNoExpiry{"no expiry", "без срока"};
inline constexpr Text kNobodyFound{"Nobody found", "Никого не нашли"};
inline constexpr Text kNotSignedIn{"Not signed in", "Вход не выполнен"};
inline constexpr Text kNotifications{"Notifications", "Уведомления"};
inline constexpr Text kOK{"OK", "ОК"};
inline constexpr Text kOpen{"Open", "Открыть"};
inline constexpr Text kOpenInFinder{"Open in Finder", "Открыть в Finder"};
inline constexpr Text kOpenSourceLicenses{"Open source licenses", "Лицензии открытых компонентов"};
inline constexpr Text kOrganization{"Organization", "Организация"};
inline constexpr Text kOverview{"Overview", "Обзор"};
inline constexpr Text kPassword{"Password", "Пароль"};
inline constexpr Text kPaused{"paused", "на паузе"};
inline constexpr Text kProtection{"Protection", "Защита"};
inline constexpr Text kProxy{"Proxy", "Прокси"};
inline constexpr Text kPublicLink{"Public link", "Публичная ссылка"};
inline constexpr Text kRecipientsCommaSeparated{"Recipients, comma-separated",
                                                "Получатели, через запятую"};
// The Russian verb means to take away, while the one in kDelete means to erase. Using one for the
// other would tell a Russian reader something different about what happens to the item.
inline constexpr Text kRemove{"Remove", "Убрать"};
inline constexpr Text kRemoveAccess{"Remove access", "Закрыть доступ"};
inline constexpr Text kRemoveMyAccess{"Remove my access", "Отказаться от доступа"};
inline constexpr Text kRename{"Rename", "Переименовать"};
inline constexpr Text kRequestAccessFromOwner{"Request access from owner",
                                              "Запросить доступ у владельца"};
inline constexpr Text kRetry{"Retry", "Повторить"};
// The leading space separates the unit from the number before it: 5 becomes "5 s".
inline constexpr Text kS{" s", " с"};
inline constexpr Text kSave{"Save", "Сохранить"};
inline constexpr Text kSaved{"Saved", "Сохранено"};
inline constexpr Text kSearchDrive{"Search drive", "Поиск по диску"};
inline constexpr Text kSend{"Send", "Отправить"};
inline constexpr Text kSendACopy{"Send a copy", "Отправить копию"};
inline constexpr Text kSendByEmail{"Send by email", "Отправить по почте"};
// Same English as kSendByEmail but different Russian, so merging the two constants would change
// what a Russian user reads.
inline constexpr Text kSendLinkByEmail{"Send by email", "Отправить по email"};
inline constexpr Text kServerFolder{"Server folder", "Папка на сервере"};
inline constexpr Text kSetPassword{"Set password", "Поставить пароль"};
inline constexpr Text kSettings{"Settings", "Настройки"};
inline constexpr Text kShare{"Share", "Поделиться"};
inline constexpr Text kShowMore{"Show more", "Показать ещё"};
inline constexpr Text kSignIn{"Sign in", "Войти"};
inline constexpr Text kSignedIn{"Signed in", "Вход выполнен"};
inline constexpr Text kSize{"Size", "Размер"};
// Ends with a colon and a space, ready for the text that follows. The Russian participle is
// feminine, as in kExpired.
inline constexpr Text kStopped{"Stopped: ", "Остановлена: "};
inline constexpr Text kSummary{"Summary", "Сводка"};
inline constexpr Text kSyncFolders{"Sync folders", "Папки синхронизации"};
// The Russian is a noun, not a participle, so it needs no agreement in gender with the thing it
// describes.
inline constexpr Text kSynced{"synced ", "сверка "};
inline constexpr Text kTag{"Tag", "Тег"};
inline constexpr Text kTags{"Tags", "Теги"};
inline constexpr Text kTheFileGoesToTheServerTrash{"The file goes to the server trash",
                                                   "Файл попадёт в корзину на сервере"};
// The Russian means "to the trash", an action. It does not fit as the name of the trash itself,
// for which kEmptyTrash has the noun.
inline constexpr Text kTrash{"Trash", "В корзину"};
inline constexpr Text kUntil{"until ", "до "};
inline constexpr Text kUpdate{"Update", "Обновить"};
inline constexpr Text kUploadOnly{"Upload only", "Только на сервер"};
inline constexpr Text kVersion{"Version ", "Версия "};
// QString::arg() replaces %1: with 2.5 the texts become "Version 2.5 is available" and "Доступна
// версия 2.5". Both languages must keep the marker, though its place differs; a text without it
// would lose the number.
inline constexpr Text kVersion1IsAvailable{"Version %1 is available", "Доступна версия %1"};
inline constexpr Text kViewedBy{"Viewed by", "Кто просматривал"};
inline constexpr Text kViewer{"Viewer", "Просмотр"};
inline constexpr Text kYou{"You", "Вы"};
inline constexpr Text kYourOrganizationHasNoTags{
    "Your organization has no tags yet. Create the first one.",
    "В организации пока нет тегов. Создайте первый."};

}  // namespace texts

}  // namespace app
