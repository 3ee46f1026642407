#include "platform/color_scheme.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

namespace app {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// "Read" wraps the value in one variant more than the signal does.
QVariant unwrapped(QVariant value) {
  while (value.metaType() == QMetaType::fromType<QDBusVariant>())
    value = value.value<QDBusVariant>().variant();
  return value;
}

}  // namespace

ColorScheme colorSchemeOf(const QVariant& value) {
  const QVariant plain = unwrapped(value);
  bool number = false;
  const uint scheme = plain.toUInt(&number);
  if (!number) return ColorScheme::NoPreference;
  if (scheme == 1) return ColorScheme::Dark;
  if (scheme == 2) return ColorScheme::Light;
  return ColorScheme::NoPreference;
}

DesktopColorScheme::DesktopColorScheme(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {}

void DesktopColorScheme::start() {
  bus_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
               SLOT(settingChanged(QDBusMessage)));
  QDBusMessage read =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
  read << kGroup << kKey;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(read), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
    watcher->deleteLater();
    const QDBusMessage reply = watcher->reply();
    // No portal, or one without the setting: the palette decides.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
    // A change that came first is newer than this answer.
    if (!scheme_) take(colorSchemeOf(reply.arguments().first()));
  });
}

void DesktopColorScheme::settingChanged(const QDBusMessage& change) {
  const QVariantList args = change.arguments();
  if (args.size() == 3 && args[0].toString() == kGroup && args[1].toString() == kKey)
    take(colorSchemeOf(args[2]));
}

void DesktopColorScheme::take(ColorScheme scheme) {
  if (scheme_ == scheme) return;
  scheme_ = scheme;
  Q_EMIT changed(scheme);
}

}  // namespace app
