#pragma once

// Small stateless helpers that turn the core's raw values into what the user reads.

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QMargins>
#include <QPair>
#include <QRgb>
#include <QString>

#include <optional>

class QWidget;

#include "l10n/app_localizations.h"
#include "result.h"

namespace app {

QString humanSize(double bytes, const L& l);

// A time the server sent, in local time: an ISO 8601 text, a date alone or with a time, with or
// without a zone or an offset; none for anything else.
std::optional<QDateTime> serverTime(const QJsonValue& value);
// The same with blanks around the text accepted. Both take a blank in place of the "T".
std::optional<QDateTime> lenientServerTime(const QJsonValue& value);
// A time as milliseconds since the epoch; none stays none.
std::optional<qint64> epochMs(const std::optional<QDateTime>& at);
// The forms a screen shows a time in, each part two digits and the year in full.
QString dayMonth(const QDateTime& at);          // 13.11
QString dayMonthTime(const QDateTime& at);      // 13.11 09:05
QString dayMonthYear(const QDateTime& at);      // 13.11.2026
QString dayMonthYearTime(const QDateTime& at);  // 13.11.2026 09:05
// Day, month, hour and minute in local time ("13.11 09:05"); a text that is no date comes back
// as it is, cut to 16 characters with its first "T" made a blank.
QString shortDate(const QJsonValue& value);
QString formatRetry(const L& l, qint64 seconds);
// The user's text for a failed sign-in; wait is the remaining wait in whole seconds.
QString loginErrorText(const L& l, const Failure& error, qint64 wait);
QString initialsOf(const QString& name);
QString stripScheme(const QString& text);
// A server address as the registry keeps it: without scheme and without one trailing "/".
QString bareServer(const QString& server);

enum class SyncState { Ok, Syncing, First, Paused, Stopped, Error };
struct SyncInfo {
  std::optional<QString> detail;
  QString explanation;
  SyncState state = SyncState::Ok;
  QString label;
};
SyncInfo syncStateOf(const L& l, const QJsonObject& pair);

QString buildLabel(const L& l);
// The first two parts of the status's "contract" ("1.4.2" gives "1.4"); none when empty.
std::optional<QString> contractLabel(const QJsonObject& status);

// Branding and people, from one storage entry of the status (an empty object when absent).
std::optional<QRgb> brandColor(const QJsonObject& storage);
QString brandTitle(const QJsonObject& storage, const QString& fallback);
// The file's path and its modification stamp.
using FileStamp = QPair<QString, qint64>;
std::optional<FileStamp> brandIcon(const QJsonObject& storage);
std::optional<FileStamp> userAvatar(const QJsonObject& storage);
std::optional<QString> lastLoginUser(const QJsonObject& storage);

enum class FileKind {
  Folder,
  Image,
  Video,
  Audio,
  Pdf,
  Sheet,
  Doc,
  Slides,
  Archive,
  Code,
  Text,
  Other
};
FileKind fileKind(const QString& name, bool folder = false);
bool isImageName(const QString& name);
QRgb fileKindColor(FileKind kind);
// The extension band of a file card: up to 4 upper-case characters; empty without a point.
QString fileTypeLabel(const QString& name);

// The first-run marker "onboarding-done" in an instance folder.
bool onboardingDone(const QString& instanceRoot);
void markOnboardingDone(const QString& instanceRoot);

// A cancellation the user made in a host or system dialog.
bool isUserCancel(const Failure& error);

// Where a view is drawn: the system's text scale (1 at its standard size) and the reading
// direction.
struct DisplayContext {
  qreal textScale = 1;
  Qt::LayoutDirection direction = Qt::LeftToRight;
};
// The text scale and direction where the widget is drawn. The desktops carry their text scale in
// the font resolution they give the display (96 dots per inch at the standard size).
DisplayContext displayContextOf(const QWidget& widget);
// The system text is large: 10 points come out above 13.
bool largeText(const DisplayContext& context);
struct TilePaddingFlags {
  bool multiline = false;
  bool notched = false;
};
// The inner spacing of a row that must grow with the text or hold two lines (start 20, or 14
// when notched; end 14; 10 above and below; start and end by the reading direction); none where
// the row keeps its standard spacing.
std::optional<QMargins> tilePadding(const DisplayContext& context, TilePaddingFlags flags = {});

// The bytes of icon and photo files by path and stamp, each read at most once; a new stamp of a
// path drops the older ones. An unreadable file is kept as no bytes.
class ByteCache {
 public:
  static ByteCache& shared();
  QByteArray bytes(const QString& path, qint64 stamp);
  int size() const { return int(entries_.size()); }

 private:
  QHash<QString, QByteArray> entries_;
};

}  // namespace app
