// The window's appearance from the desktop's colour scheme: the scheme read from a recording
// settings portal on the private session bus, its changes followed, and the appearance of the
// components following both; without a portal nothing changes.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QtTest>

#include "platform/color_scheme.h"
#include "support/screenshot.h"
#include "support/wait.h"
#include "ui/app_root.h"
#include "ui/macos/widgets.h"

using app::ColorScheme;
using app::DesktopColorScheme;
using app::MacAppearance;
using app::test::until;

Q_DECLARE_METATYPE(app::ColorScheme)

namespace {

const char* kService = "org.freedesktop.portal.Desktop";
const char* kPath = "/org/freedesktop/portal/desktop";
const char* kInterface = "org.freedesktop.portal.Settings";

// The desktop's settings portal as the freedesktop protocol describes it, on a bus connection of
// its own: it answers "Read" with its scheme, records what was read, and announces changes.
class Portal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
 public:
  explicit Portal(uint scheme)
      : scheme(scheme), bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "portal")) {
    started_ = bus_.registerObject(kPath, this, QDBusConnection::ExportAllSlots) &&
               bus_.registerService(kService);
  }
  ~Portal() override {
    bus_.unregisterService(kService);
    bus_.unregisterObject(kPath);
    QDBusConnection::disconnectFromBus("portal");
  }
  bool started() const { return started_; }
  void announce(const QString& group, const QString& key, uint value) {
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, "SettingChanged");
    signal << group << key << QVariant::fromValue(QDBusVariant(value));
    bus_.send(signal);
  }

  uint scheme;
  QStringList reads;

 public Q_SLOTS:
  // The value comes wrapped in one variant more, as the portal's "Read" gives it.
  QDBusVariant Read(const QString& group, const QString& key) {
    reads << group + " " + key;
    return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme)));
  }

 private:
  QDBusConnection bus_;
  bool started_ = false;
};

// A round trip of this process's own over the session bus: what the bus had for the scheme
// before it has been handled once this returns.
void roundTrip() {
  QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"));
  QCoreApplication::processEvents();
}

}  // namespace

class ColorSchemeTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void initTestCase() { QVERIFY(QDBusConnection::sessionBus().isConnected()); }
  void cleanup() { app::setMacAppearance(std::nullopt); }

  // Dark at start; each change of the scheme, and only of the scheme, is followed; no preference
  // hands the appearance back to the palette.
  void followsThePortal() {
    Portal portal(1);
    QVERIFY(portal.started());
    QWidget place;
    // A page of the component set, pictured in each appearance the portal gives.
    app::MacPage page(QStringLiteral("Settings"));
    auto* group = new app::MacGroup(QStringLiteral("General"));
    auto* row = new app::MacRow(QStringLiteral("Interface language"));
    row->setLeading(new app::MacBadgeIcon(app::MacGlyph::Globe, QColor(0xFF, 0x9F, 0x0A), 26));
    group->addRow(row);
    page.addContent(group);
    page.resize(640, 260);
    DesktopColorScheme scheme(QDBusConnection::sessionBus());
    QList<ColorScheme> seen;
    connect(&scheme, &DesktopColorScheme::changed, [&](ColorScheme s) { seen << s; });
    app::followDesktopAppearance(scheme);
    QVERIFY(until([&] { return scheme.scheme().has_value(); }));
    QCOMPARE(portal.reads, QStringList{"org.freedesktop.appearance color-scheme"});
    QCOMPARE(*scheme.scheme(), ColorScheme::Dark);
    QCOMPARE(app::macAppearanceOverride(), std::optional<MacAppearance>(MacAppearance::Dark));
    QVERIFY(app::MacColors::isDark(&place));
    QVERIFY(!app::test::saveScreenshot(&page, "portal-appearance").isEmpty());

    portal.announce("org.freedesktop.appearance", "color-scheme", 2);
    QVERIFY(until([&] { return seen.size() == 2; }));
    QCOMPARE(app::macAppearanceOverride(), std::optional<MacAppearance>(MacAppearance::Light));
    QVERIFY(!app::MacColors::isDark(&place));
    QVERIFY(!app::test::saveScreenshot(&page, "portal-appearance").isEmpty());

    portal.announce("org.freedesktop.appearance", "accent-color", 1);
    portal.announce("org.gnome.desktop.interface", "color-scheme", 1);
    portal.announce("org.freedesktop.appearance", "color-scheme", 7);  // unknown: no preference
    QVERIFY(until([&] { return seen.size() == 3; }));
    QCOMPARE(seen, (QList<ColorScheme>{ColorScheme::Dark, ColorScheme::Light,
                                       ColorScheme::NoPreference}));
    QCOMPARE(app::macAppearanceOverride(), std::nullopt);

    portal.announce("org.freedesktop.appearance", "color-scheme", 1);
    QVERIFY(until([&] { return seen.size() == 4; }));
    QVERIFY(app::MacColors::isDark(&place));
    QCOMPARE(portal.reads.size(), 1);
  }

  // A desktop without the portal: the scheme stays unknown and the appearance as it was.
  void withoutAPortal() {
    app::setMacAppearance(MacAppearance::Light);
    DesktopColorScheme scheme(QDBusConnection::sessionBus());
    int changes = 0;
    connect(&scheme, &DesktopColorScheme::changed, [&] { ++changes; });
    app::followDesktopAppearance(scheme);
    roundTrip();
    QVERIFY(!scheme.scheme().has_value());
    QCOMPARE(changes, 0);
    QCOMPARE(app::macAppearanceOverride(), std::optional<MacAppearance>(MacAppearance::Light));
  }
};

QTEST_MAIN(ColorSchemeTest)
#include "color_scheme_test.moc"
