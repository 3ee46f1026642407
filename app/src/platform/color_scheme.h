#pragma once

// The desktop's appearance preferences, as the freedesktop settings portal tells them over the
// D-Bus session bus (keys of "org.freedesktop.appearance"): the colour scheme ("color-scheme")
// and the contrast ("contrast"), each read once at start and followed as the desktop changes it.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariant>

#include <optional>

namespace app {

enum class ColorScheme { NoPreference, Dark, Light };
enum class Contrast { Normal, High };

// The scheme of the portal's value: 1 dark, 2 light, anything else no preference.
ColorScheme colorSchemeOf(const QVariant& value);
// The contrast of the portal's value: 1 high, anything else normal.
Contrast contrastOf(const QVariant& value);

// One key of the portal's appearance group.
class PortalSetting : public QObject {
  Q_OBJECT
 public:
  PortalSetting(QDBusConnection bus, QString key, QObject* parent = nullptr);

  // Asks the portal once and listens for its changes; without a portal nothing ever comes.
  void start();

 Q_SIGNALS:
  // The portal's answer (unless a change came first, which is newer) and then every change.
  void value(const QVariant& value);

 private Q_SLOTS:
  // "SettingChanged" (group, key, value) of the portal.
  void settingChanged(const QDBusMessage& change);

 private:
  void take(const QVariant& value);

  QDBusConnection bus_;
  QString key_;
  bool known_ = false;
};

class DesktopColorScheme : public QObject {
  Q_OBJECT
 public:
  explicit DesktopColorScheme(QDBusConnection bus, QObject* parent = nullptr);

  void start() { setting_.start(); }
  // None until the portal has answered.
  std::optional<ColorScheme> scheme() const { return scheme_; }

 Q_SIGNALS:
  void changed(app::ColorScheme scheme);

 private:
  PortalSetting setting_;
  std::optional<ColorScheme> scheme_;
};

class DesktopContrast : public QObject {
  Q_OBJECT
 public:
  explicit DesktopContrast(QDBusConnection bus, QObject* parent = nullptr);

  void start() { setting_.start(); }
  // None until the portal has answered.
  std::optional<Contrast> contrast() const { return contrast_; }

 Q_SIGNALS:
  void changed(app::Contrast contrast);

 private:
  PortalSetting setting_;
  std::optional<Contrast> contrast_;
};

}  // namespace app
