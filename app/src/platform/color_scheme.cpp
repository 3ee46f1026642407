/*
 * Turns the settings portal's values into the desktop's colour scheme and contrast. A
 * PortalSetting asks for one key and follows its changes; the two Desktop classes map what it
 * emits, remember the last result and announce it only when it differs. Nothing arrives before
 * start is called, and replies and signals both come through the event loop.
 */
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

// "Read" wraps the value in one variant more than the signal does.
QVariant unwrapped(QVariant value) {
  // Peels off however many wrappers there are, so a reply and a signal end as the same plain
  // value.
  while (value.metaType() == QMetaType::fromType<QDBusVariant>())
    value = value.value<QDBusVariant>().variant();
  return value;
}

std::optional<uint> numberOf(const QVariant& value) {
  bool number = false;
  // The flag tells a real 0 from a value that does not convert, which also gives 0.
  const uint n = unwrapped(value).toUInt(&number);
  if (!number) return std::nullopt;
  return n;
}

}  // namespace

ColorScheme colorSchemeOf(const QVariant& value) {
  const auto scheme = numberOf(value);
  // An empty optional equals no number, so an unreadable value ends as no preference, just as 0 or
  // 3 does.
  if (scheme == 1u) return ColorScheme::Dark;
  if (scheme == 2u) return ColorScheme::Light;
  return ColorScheme::NoPreference;
}

Contrast contrastOf(const QVariant& value) {
  return numberOf(value) == 1u ? Contrast::High : Contrast::Normal;
}

PortalSetting::PortalSetting(QDBusConnection bus, QString key, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), key_(std::move(key)) {}

void PortalSetting::start() {
  // Subscribed before asking, so a change made while the read is under way is not missed.
  bus_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
               SLOT(settingChanged(QDBusMessage)));
  QDBusMessage read =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
  read << kGroup << key_;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(read), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
    watcher->deleteLater();
    const QDBusMessage reply = watcher->reply();
    // No portal, or one without the setting: nothing is known.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
    if (!known_) take(reply.arguments().first());
  });
}

void PortalSetting::settingChanged(const QDBusMessage& change) {
  const QVariantList args = change.arguments();
  // The signal also comes for other keys and groups, which are dropped here; the size is tested
  // before any argument is indexed.
  if (args.size() == 3 && args[0].toString() == kGroup && args[1].toString() == key_) take(args[2]);
}

void PortalSetting::take(const QVariant& value) {
  known_ = true;
  // The parameter hides the signal of the same name, hence this->.
  Q_EMIT this->value(unwrapped(value));
}

DesktopColorScheme::DesktopColorScheme(QDBusConnection bus, QObject* parent)
    : QObject(parent), setting_(std::move(bus), QStringLiteral("color-scheme")) {
  connect(&setting_, &PortalSetting::value, this, [this](const QVariant& value) {
    const ColorScheme scheme = colorSchemeOf(value);
    // The member starts empty, so the first answer is announced even when it is NoPreference.
    if (scheme_ == scheme) return;
    scheme_ = scheme;
    Q_EMIT changed(scheme);
  });
}

DesktopContrast::DesktopContrast(QDBusConnection bus, QObject* parent)
    : QObject(parent), setting_(std::move(bus), QStringLiteral("contrast")) {
  connect(&setting_, &PortalSetting::value, this, [this](const QVariant& value) {
    const Contrast contrast = contrastOf(value);
    if (contrast_ == contrast) return;
    contrast_ = contrast;
    Q_EMIT changed(contrast);
  });
}

}  // namespace app
