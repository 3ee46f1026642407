/*
 * Turns raw values into what the interface shows: sizes, dates, error texts, sync states,
 * branding, file kinds and tile paddings. Most functions are stateless and take JSON objects as
 * they come: a missing key or a wrong type becomes an empty value or a fallback, not an error. Two
 * things outlive a call: the onboarding marker, a file under the instance's folder, and ByteCache,
 * which keeps file contents by path and stamp, the same pair that brandIcon and userAvatar give.
 */
#include "display.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QWidget>

#include <cmath>

#include "build_info.h"
#include "json_text.h"
#include "palette.h"

namespace app {

namespace {

// A tile's padding where the display asks for one (large text, several lines): before the text
// (less beside a notch), after it, above and below.
constexpr int kTilePaddingStart = 20;
constexpr int kTilePaddingNotched = 14;
constexpr int kTilePaddingEnd = 14;
constexpr int kTilePaddingY = 10;

// A missing key, a wrong type and an empty string all give an empty result, so callers cannot tell
// them apart and test only isEmpty().
QString str(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  return value.isString() ? value.toString() : QString();
}

// A whole number of JSON; other types count as missing.
std::optional<qint64> whole(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  // Keeps the cast below defined: a qint64 ends near 9.22e18, and converting a larger double to it
  // has no defined result.
  if (std::fabs(number) > 9.0e18) return std::nullopt;
  // Fractions are cut toward zero: 3.9 gives 3 and -3.9 gives -3.
  return static_cast<qint64>(std::trunc(number));
}

}  // namespace

// Units are powers of 1024. Kilobytes have one decimal below 10240 bytes and none from there on,
// megabytes one, gigabytes two: 1536 gives 1.5, 20480 gives 20, 5242880 gives 5.0.
QString humanSize(double n, const L& l) {
  if (n < 1024) {
    // A whole count is printed as an integer, because QString::number on a double keeps six
    // significant digits and may switch to exponent form.
    const bool integral = std::trunc(n) == n;
    return l.sizeBytes(integral ? QString::number(qint64(n)) : QString::number(n));
  }
  if (n < 1048576) return l.sizeKb(QString::number(n / 1024, 'f', n < 10240 ? 1 : 0));
  if (n < 1073741824) return l.sizeMb(QString::number(n / 1048576, 'f', 1));
  return l.sizeGb(QString::number(n / 1073741824, 'f', 2));
}

// Gives none for a value that is no string or no ISO date. The result is in local time, so the
// formatters below can print its fields directly; a text without a zone is taken by Qt as local
// already.
std::optional<QDateTime> serverTime(const QJsonValue& value) {
  if (!value.isString()) return std::nullopt;
  const QDateTime at = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
  if (!at.isValid()) return std::nullopt;
  return at.toLocalTime();
}

// Differs from serverTime only in accepting blanks around the date.
std::optional<QDateTime> lenientServerTime(const QJsonValue& value) {
  if (!value.isString()) return std::nullopt;
  return serverTime(value.toString().trimmed());
}

// An absent time stays absent instead of turning into 0, which would read as 1970.
std::optional<qint64> epochMs(const std::optional<QDateTime>& at) {
  if (!at) return std::nullopt;
  return at->toMSecsSinceEpoch();
}

QString dayMonth(const QDateTime& at) {
  return at.toString(QStringLiteral("dd.MM"));
}

QString dayMonthTime(const QDateTime& at) {
  return at.toString(QStringLiteral("dd.MM HH:mm"));
}

QString dayMonthYear(const QDateTime& at) {
  return dayMonth(at) + QLatin1Char('.') + QString::number(at.date().year());
}

QString dayMonthYearTime(const QDateTime& at) {
  return dayMonthYear(at) + at.toString(QStringLiteral(" HH:mm"));
}

// A readable date becomes day, month and time. Anything else is shown as text, cut to the minute:
// one that starts with 2026-01-05T10:20 but does not parse gives "2026-01-05 10:20", since date, T
// and time take 16 characters.
QString shortDate(const QJsonValue& value) {
  if (const auto at = serverTime(value)) return dayMonthTime(*at);
  const QString text = textForm(value);
  // Too short to hold a date and time, so it is shown whole.
  if (text.size() < 16) return text;
  QString cut = text.left(16);
  const qsizetype t = cut.indexOf(QLatin1Char('T'));
  if (t >= 0) cut[t] = QLatin1Char(' ');
  return cut;
}

// From a minute on, both parts are written, even a zero: 59 gives seconds alone, 60 gives 1 min 0
// and 125 gives 2 min 5, each with the seconds suffix.
QString formatRetry(const L& l, qint64 seconds) {
  if (seconds < 60) return QString::number(seconds) + l.pick(texts::kS);
  return QString::number(seconds / 60) + l.pick(" min ", " мин ") + QString::number(seconds % 60) +
         l.pick(texts::kS);
}

// Picks a text by the error's code; wait is in seconds and matters only for too_many_attempts.
QString loginErrorText(const L& l, const Failure& error, qint64 wait) {
  // Only an IPC failure's code is compared. Other kinds get an empty code, match none of the cases
  // and end with their own text.
  const QString code = error.isIpc() ? error.code.value_or(QString()) : QString();
  if (code == QStringLiteral("invalid_credentials"))
    return l.pick("Wrong login or password", "Неверный логин или пароль");
  if (code == QStringLiteral("account_locked"))
    return l.pick("The account is locked. Contact your administrator",
                  "Учётная запись заблокирована. Обратитесь к администратору");
  if (code == QStringLiteral("too_many_attempts")) {
    // With no time left to wait, the text invites a retry at once instead of naming zero seconds.
    if (wait < 1)
      return l.pick("Too many attempts. Try again", "Слишком много попыток. Попробуйте ещё раз");
    return l.pick("Too many attempts. Try again in ",
                  "Слишком много попыток. Повторить можно через ") +
           formatRetry(l, wait);
  }
  if (code == QStringLiteral("invalid_code"))
    return l.pick("Wrong code. Try again", "Неверный код. Попробуйте ещё раз");
  if (code == QStringLiteral("tenant_required")) return l.pick(texts::kEnterTheOrganizationThis);
  if (code == QStringLiteral("server_unavailable"))
    return l.pick("The server is temporarily unavailable: ", "Сервер временно недоступен: ") +
           error.text;
  // An unknown code also ends here, so a new one shows the failure's own text until it gets a case
  // above.
  return error.text;
}

// Takes the first letters of the first two pieces: "first.last@host" splits into three and gives
// "FL". A name that is empty or made of separators alone gives "?".
QString initialsOf(const QString& name) {
  static const QRegularExpression separators(QStringLiteral("[\\s@._-]+"));
  const QStringList pieces = name.trimmed().split(separators, Qt::SkipEmptyParts);
  QString out;
  for (qsizetype i = 0; i < pieces.size() && i < 2; ++i) out += pieces[i].left(1).toUpper();
  return out.isEmpty() ? QStringLiteral("?") : out;
}

QString stripScheme(const QString& text) {
  for (const char* scheme : {"http://", "https://"})
    if (text.startsWith(QLatin1String(scheme))) return text.mid(qsizetype(qstrlen(scheme)));
  return text;
}

QString bareServer(const QString& server) {
  QString out = stripScheme(server);
  if (out.endsWith(QLatin1Char('/'))) out.chop(1);
  return out;
}

// The first matching case wins, so the order of the checks is the priority: a stop that needs
// review, the user's pause, work in progress, the last error, the first comparison, and in sync as
// what remains. A pair with both pending work and an old error therefore shows as syncing. A pair
// without a status object has no work, error or cycles and, unless paused, counts as waiting for
// its first comparison.
SyncInfo syncStateOf(const L& l, const QJsonObject& pair) {
  const QJsonValue statusValue = pair.value(QStringLiteral("status"));
  const QJsonObject status = statusValue.isObject() ? statusValue.toObject() : QJsonObject();
  const qint64 total = whole(status.value(QStringLiteral("work_total"))).value_or(0);
  const qint64 done = whole(status.value(QStringLiteral("work_done"))).value_or(0);
  const QJsonValue reason = status.value(QStringLiteral("paused_reason"));
  std::optional<QString> checked;
  // The core writes null for a value it does not have: that is missing, as an absent key.
  const auto has = [&status](const char* key) {
    const QJsonValue value = status.value(QLatin1String(key));
    return !value.isUndefined() && !value.isNull();
  };
  if (has("last_cycle_at"))
    checked = l.pick("Checked ", "Проверено ") + shortDate(status.value("last_cycle_at"));

  // Any string counts as a stop, and it is passed on as the detail line; null or a missing key
  // does not.
  if (reason.isString())
    return {reason.toString(),
            l.pick("The app noticed unusually many deletions at once and stopped so nothing is "
                   "lost (this happens after an accidental folder deletion or ransomware). Check "
                   "the folder. If the deletions are right, press Resume and they will be applied "
                   "once.",
                   "Приложение заметило необычно много удалений за раз и остановилось, чтобы "
                   "ничего не потерять (так бывает при случайном удалении папки или при работе "
                   "вируса-шифровальщика). Проверьте папку. Если удаления правильные, нажмите "
                   "«Продолжить» — они будут перенесены один раз."),
            SyncState::Stopped,
            l.pick("Stopped: needs your review", "Остановлено: нужна ваша проверка")};
  if (pair.value(QStringLiteral("paused")).toBool(false) &&
      pair.value(QStringLiteral("paused")).isBool())
    return {checked,
            l.pick("You paused syncing. Changes accumulate and will be carried over when you "
                   "press Resume.",
                   "Вы поставили синхронизацию на паузу. Изменения копятся и будут перенесены, "
                   "когда нажмёте «Продолжить»."),
            SyncState::Paused, l.pick("Paused", "На паузе")};
  // Being above zero here also gives std::clamp below a valid range. The clamp keeps the counter
  // sensible when the two numbers disagree: 12 done of 10 shows as 10 of 10.
  if (total > 0)
    return {std::nullopt,
            l.pick("The app is carrying changes over: uploading new and changed files and "
                   "downloading what changed on the server. You can keep working.",
                   "Приложение переносит изменения: загружает новые и изменённые файлы на сервер "
                   "и скачивает то, что изменилось на сервере. Можно продолжать работать."),
            SyncState::Syncing,
            l.pick("Syncing: ", "Синхронизация: ") +
                QString::number(std::clamp(done, qint64(0), total)) + l.pick(" of ", " из ") +
                QString::number(total)};
  if (has("last_error"))
    return {textForm(status.value(QStringLiteral("last_error"))),
            l.pick("Some files could not be carried over, for example a file was open in another "
                   "program or the network dropped. The app retries on the next check; if the "
                   "error stays, open Diagnostics.",
                   "Часть файлов не удалось перенести, например файл был открыт в другой программе "
                   "или пропала сеть. Приложение повторит само при следующей сверке; если ошибка "
                   "не уходит, откройте раздел «Проверка»."),
            SyncState::Error,
            l.pick("Some errors, will retry automatically", "Есть ошибки, повторим автоматически")};
  // Reached only without work or an error, so zero or missing cycles means that no comparison has
  // been counted yet.
  if (whole(status.value(QStringLiteral("cycles"))).value_or(0) == 0)
    return {std::nullopt,
            l.pick("The pair was just created: the app is comparing the local folder with the "
                   "server folder. This may take a while if there are many files.",
                   "Пара только что создана: приложение сравнивает папку на компьютере с папкой "
                   "на сервере. Это может занять время, если файлов много."),
            SyncState::First,
            l.pick("First comparison with the server…", "Первая сверка с сервером…")};
  return {checked,
          l.pick("The folder on this computer and the folder on the server match. Changes in "
                 "either are carried over automatically, usually within seconds.",
                 "Файлы в папке на компьютере и в папке на сервере совпадают. Изменения в любой "
                 "из них переносятся в другую сами, обычно за несколько секунд."),
          SyncState::Ok, l.pick("Everything is in sync", "Всё синхронизировано")};
}

QString buildLabel(const L& l) {
  return l.pick(texts::kVersion) + QString::fromLatin1(build::kVersion) +
         l.pick(", build ", ", сборка ") + QString::fromLatin1(build::kCommit) +
         l.pick(" of ", " от ") + QString::fromLatin1(build::kDate);
}

// Keeps the first two parts of the version: "2.5.1" gives "2.5", and a lone "3" stays "3".
std::optional<QString> contractLabel(const QJsonObject& status) {
  const QString contract = str(status, "contract");
  if (contract.isEmpty()) return std::nullopt;
  return contract.split(QLatin1Char('.')).mid(0, 2).join(QLatin1Char('.'));
}

std::optional<QRgb> brandColor(const QJsonObject& storage) {
  const QJsonValue branding = storage.value(QStringLiteral("branding"));
  if (!branding.isObject()) return std::nullopt;
  const QJsonValue color = branding.toObject().value(QStringLiteral("color"));
  if (!color.isString()) return std::nullopt;
  // Exactly six hex digits, with or without the hash; short three-digit forms and forms with alpha
  // are refused.
  static const QRegularExpression six(QStringLiteral("^#?([0-9A-Fa-f]{6})$"));
  const auto match = six.match(color.toString().trimmed());
  if (!match.hasMatch()) return std::nullopt;
  // Sets full opacity above the parsed digits: "#1A2B3C" gives 0xFF1A2B3C.
  return 0xFF000000u | match.captured(1).toUInt(nullptr, 16);
}

QString brandTitle(const QJsonObject& storage, const QString& fallback) {
  const QJsonValue branding = storage.value(QStringLiteral("branding"));
  const QString title =
      branding.isObject() ? str(branding.toObject(), "title").trimmed() : QString();
  // A title of blanks alone is trimmed to nothing and gives way to the fallback too.
  return title.isEmpty() ? fallback : title;
}

namespace {

// The path decides whether there is a file at all; the stamp is secondary. A missing, non-numeric
// or fractional stamp becomes 0 and the path is still returned.
std::optional<FileStamp> fileStamp(const QJsonObject& storage, const char* pathKey,
                                   const char* stampKey) {
  const QString path = str(storage, pathKey);
  if (path.isEmpty()) return std::nullopt;
  const QJsonValue stamp = storage.value(QLatin1String(stampKey));
  const bool integral = stamp.isDouble() && std::trunc(stamp.toDouble()) == stamp.toDouble();
  return FileStamp{path, integral ? whole(stamp).value_or(0) : 0};
}

}  // namespace

std::optional<FileStamp> brandIcon(const QJsonObject& storage) {
  return fileStamp(storage, "branding_icon", "branding_icon_mtime");
}

std::optional<FileStamp> userAvatar(const QJsonObject& storage) {
  return fileStamp(storage, "user_avatar", "user_avatar_mtime");
}

// Unlike str, this keeps an empty string apart from a missing one: the former is returned as a
// value.
std::optional<QString> lastLoginUser(const QJsonObject& storage) {
  const QJsonValue value = storage.value(QStringLiteral("last_login_user"));
  if (!value.isString()) return std::nullopt;
  return value.toString();
}

namespace {

// One row serves both lookups, by extension in fileKind and by kind in fileKindColor. Extensions
// must be in lower case and without a dot, since fileKind lowers the name's extension before
// comparing; if one stood in two rows, the earlier row would win.
struct KindRow {
  FileKind kind;
  QRgb color;
  const char* extensions;  // blank-separated
};

// In lookup order; the folder and the fallback come first and last.
const KindRow kKinds[] = {
    {FileKind::Folder, kMacLightBlue, ""},
    {FileKind::Image, kMacPurple, "png jpg jpeg gif webp heic bmp svg tiff"},
    {FileKind::Video, kMacLightPink, "mp4 mov mkv avi webm m4v"},
    {FileKind::Audio, kMacLightTeal, "mp3 m4a wav flac aac ogg"},
    {FileKind::Pdf, kMacLightRed, "pdf"},
    {FileKind::Sheet, kMacLightGreen, "xls xlsx csv ods numbers"},
    {FileKind::Doc, kMacIndigo, "doc docx odt rtf pages"},
    {FileKind::Slides, kMacLightOrange, "ppt pptx odp key"},
    {FileKind::Archive, kMacGrey, "zip rar 7z tar gz bz2 xz dmg"},
    {FileKind::Code, kMacLightBlue, "json xml yaml yml py rs dart js ts html css sh sql swift kt"},
    {FileKind::Text, kMacLightGrey2, "txt md"},
    {FileKind::Other, kMacGrey, ""},
};

// Only what follows the last dot: "a.tar.gz" gives "gz". Without a dot, or with one at the very
// end, the result is empty.
QString extensionOf(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  return dot < 0 ? QString() : name.mid(dot + 1);
}

}  // namespace

FileKind fileKind(const QString& name, bool folder) {
  if (folder) return FileKind::Folder;
  const QString extension = extensionOf(name).toLower();
  // Must come before the loop: splitting the Folder row's empty list gives one empty piece, which
  // would match an empty extension and make a plain file a folder.
  if (extension.isEmpty()) return FileKind::Other;
  for (const KindRow& row : kKinds)
    if (QString::fromLatin1(row.extensions).split(QLatin1Char(' ')).contains(extension))
      return row.kind;
  return FileKind::Other;
}

bool isImageName(const QString& name) {
  return fileKind(name) == FileKind::Image;
}

QRgb fileKindColor(FileKind kind) {
  for (const KindRow& row : kKinds)
    if (row.kind == kind) return row.color;
  // For a kind without a row in the table; the same grey as Other.
  return kMacGrey;
}

// At most four capitals: "photo.jpeg" gives "JPEG" and "budget.numbers" gives "NUMB".
QString fileTypeLabel(const QString& name) {
  if (!name.contains(QLatin1Char('.'))) return {};
  return extensionOf(name).toUpper().left(4);
}

// Only the marker's existence counts; the time written in it is not read here.
bool onboardingDone(const QString& instanceRoot) {
  return QFile::exists(instanceRoot + QStringLiteral("/onboarding-done"));
}

// Failures are silent and leave no new marker, so onboardingDone keeps answering as before. The
// folder is made first because QSaveFile does not create it.
void markOnboardingDone(const QString& instanceRoot) {
  if (!QDir().mkpath(instanceRoot)) return;
  QSaveFile file(instanceRoot + QStringLiteral("/onboarding-done"));
  if (!file.open(QIODevice::WriteOnly)) return;
  // Local time without a zone.
  file.write(
      QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toUtf8());
  // QSaveFile writes to a temporary file and puts it in place only here; without this call the
  // marker would never appear.
  file.commit();
}

// 96 dots per inch count as scale 1, so 144 gives 1.5.
DisplayContext displayContextOf(const QWidget& widget) {
  return {widget.logicalDpiY() / 96.0, widget.layoutDirection()};
}

bool largeText(const DisplayContext& context) {
  // True for a scale above 1.3: 1.25 gives 12.5 and stays normal, 1.5 gives 15 and is large.
  return 10 * context.textScale > 13;
}

// None means that the tile needs no special padding: the text is of normal size and on a single
// line.
std::optional<QMargins> tilePadding(const DisplayContext& context, TilePaddingFlags flags) {
  if (!largeText(context) && !flags.multiline) return std::nullopt;
  const int start = flags.notched ? kTilePaddingNotched : kTilePaddingStart;
  const int end = kTilePaddingEnd;
  // QMargins takes left, top, right, bottom, so the start side moves to the right: without a
  // notch, left 14 and right 20 instead of left 20 and right 14.
  if (context.direction == Qt::RightToLeft)
    return QMargins(end, kTilePaddingY, start, kTilePaddingY);
  return QMargins(start, kTilePaddingY, end, kTilePaddingY);
}

// Accepts both spellings of the code, but only from a host failure; the same code from elsewhere
// stays a real error. The check of error.code guards the dereferences after it.
bool isUserCancel(const Failure& error) {
  return error.kind == Failure::Kind::Host && error.code &&
         (*error.code == QStringLiteral("CANCELED") || *error.code == QStringLiteral("CANCELLED"));
}

ByteCache& ByteCache::shared() {
  static ByteCache cache;
  return cache;
}

// The stamp stands for the file's version: the same path and stamp give the stored bytes without
// touching the disk, so changed contents are seen only under a new stamp.
QByteArray ByteCache::bytes(const QString& path, qint64 stamp) {
  // The separator ends the path, so dropping old entries of "/a/icon" leaves those of "/a/icon2"
  // alone.
  const QString prefix = path + QLatin1Char('#');
  const QString key = prefix + QString::number(stamp);
  if (auto found = entries_.constFind(key); found != entries_.constEnd()) return *found;
  // Older stamps of this path go before the new one is stored, so replaced icons and avatars do
  // not pile up in memory.
  entries_.removeIf([&](const auto& entry) { return entry.key().startsWith(prefix); });
  QFile file(path);
  // A file that cannot be opened is stored as empty bytes too, and is not tried again while that
  // entry stays.
  const QByteArray read = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  entries_.insert(key, read);
  return read;
}

}  // namespace app
