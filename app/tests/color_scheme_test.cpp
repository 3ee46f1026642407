// The window's appearance from the desktop's colour scheme and contrast: each read from a
// recording settings portal on the private session bus, its changes followed, and the components
// following both; without a portal, or a portal without the key, nothing changes.

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVBoxLayout>
#include <QtTest>

#include "platform/color_scheme.h"
#include "support/screenshot.h"
#include "support/wait.h"
#include "ui/adaptive_ui.h"
#include "ui/app_root.h"
#include "ui/macos/widgets.h"

using app::ColorScheme;
using app::Contrast;
using app::DesktopColorScheme;
using app::DesktopContrast;
using app::MacAppearance;

Q_DECLARE_METATYPE(app::ColorScheme)
Q_DECLARE_METATYPE(app::Contrast)

namespace {

const char* kService = "org.freedesktop.portal.Desktop";
const char* kPath = "/org/freedesktop/portal/desktop";
const char* kInterface = "org.freedesktop.portal.Settings";

// The desktop's settings portal as the freedesktop protocol describes it, on a bus connection of
// its own: it answers "Read" with its values of the appearance keys (a key it lacks with the
// portal's "not found"), records what was read, and announces changes.
class Portal : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
 public:
  explicit Portal(QMap<QString, uint> values)
      : values(std::move(values)),
        bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "portal")) {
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

  QMap<QString, uint> values;
  QStringList reads;

 public Q_SLOTS:
  // The value comes wrapped in one variant more, as the portal's "Read" gives it.
  QDBusVariant Read(const QString& group, const QString& key) {
    reads << group + " " + key;
    if (group != "org.freedesktop.appearance" || !values.contains(key)) {
      sendErrorReply("org.freedesktop.portal.Error.NotFound", "Requested setting not found");
      return {};
    }
    return QDBusVariant(QVariant::fromValue(QDBusVariant(values[key])));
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
  void cleanup() {
    app::setMacAppearance(std::nullopt);
    app::setMacHighContrast(false);
  }

  // Dark at start; each change of the scheme, and only of the scheme, is followed; no preference
  // hands the appearance back to the palette.
  void followsThePortal() {
    Portal portal({{"color-scheme", 1}});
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
    WAIT_FOR(scheme.scheme().has_value());
    QCOMPARE(portal.reads, QStringList{"org.freedesktop.appearance color-scheme"});
    QCOMPARE(*scheme.scheme(), ColorScheme::Dark);
    QCOMPARE(app::macAppearanceOverride(), std::optional<MacAppearance>(MacAppearance::Dark));
    QVERIFY(app::MacColors::isDark(&place));
    QVERIFY(!app::test::saveScreenshot(&page, "portal-appearance").isEmpty());

    portal.announce("org.freedesktop.appearance", "color-scheme", 2);
    WAIT_FOR(seen.size() == 2);
    QCOMPARE(app::macAppearanceOverride(), std::optional<MacAppearance>(MacAppearance::Light));
    QVERIFY(!app::MacColors::isDark(&place));
    QVERIFY(!app::test::saveScreenshot(&page, "portal-appearance").isEmpty());

    portal.announce("org.freedesktop.appearance", "accent-color", 1);
    portal.announce("org.gnome.desktop.interface", "color-scheme", 1);
    portal.announce("org.freedesktop.appearance", "color-scheme", 7);  // unknown: no preference
    WAIT_FOR(seen.size() == 3);
    QCOMPARE(seen, (QList<ColorScheme>{ColorScheme::Dark, ColorScheme::Light,
                                       ColorScheme::NoPreference}));
    QCOMPARE(app::macAppearanceOverride(), std::nullopt);

    portal.announce("org.freedesktop.appearance", "color-scheme", 1);
    WAIT_FOR(seen.size() == 4);
    QVERIFY(app::MacColors::isDark(&place));
    QCOMPARE(portal.reads.size(), 1);
  }

  // High contrast at start, in both appearances; the contrast's changes, and only its, are
  // followed, and the secondary text of a details page follows them. Pictured in both contrasts.
  void followsTheContrast() {
    Portal portal({{"color-scheme", 2}, {"contrast", 1}});
    QVERIFY(portal.started());
    std::unique_ptr<app::L> l = app::makeLEn();
    QWidget page;
    app::AdaptiveUi ui(&page, [&]() -> const app::L& { return *l; });
    auto* version = ui.tile(QStringLiteral("Version 3"),
                            {.subtitle = QStringLiteral("Anna Petrova · 12 March 2026, 14:05"),
                             .value = QStringLiteral("1.2 MB")});
    auto* checksum = ui.tile(QStringLiteral("SHA-256"), {.value = QStringLiteral("9f86d081…")});
    auto* layout = new QVBoxLayout(&page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(ui.scaffold(QStringLiteral("Files"), nullptr,
                                  {ui.section({version, checksum}, QStringLiteral("Versions"),
                                              QStringLiteral("Older versions are kept 30 days."))},
                                  QStringLiteral("Report 2024.docx"), nullptr));
    page.resize(520, 300);
    auto secondaryIs = [&](QRgb light, QRgb dark) {
      for (bool isDark : {false, true}) {
        app::setMacAppearance(isDark ? MacAppearance::Dark : MacAppearance::Light);
        const QColor want = QColor::fromRgba(isDark ? dark : light);
        if (ui.secondary() != want || version->valueLabel()->currentColor() != want) return false;
      }
      return true;
    };
    auto picture = [&](const QString& name) {
      for (bool isDark : {false, true}) {
        app::setMacAppearance(isDark ? MacAppearance::Dark : MacAppearance::Light);
        QVERIFY(!app::test::saveScreenshot(&page, name).isEmpty());
      }
    };

    DesktopContrast contrast(QDBusConnection::sessionBus());
    QList<Contrast> seen;
    connect(&contrast, &DesktopContrast::changed, [&](Contrast c) { seen << c; });
    app::followDesktopContrast(contrast);
    WAIT_FOR(contrast.contrast().has_value());
    QCOMPARE(portal.reads, QStringList{"org.freedesktop.appearance contrast"});
    QCOMPARE(*contrast.contrast(), Contrast::High);
    QVERIFY(app::macHighContrast());
    QVERIFY(secondaryIs(0xAD3C3C43, 0xADEBEBF5));
    picture("portal-contrast-high");

    portal.announce("org.freedesktop.appearance", "color-scheme", 0);
    portal.announce("org.gnome.desktop.a11y.interface", "contrast", 0);
    portal.announce("org.freedesktop.appearance", "contrast", 0);
    WAIT_FOR(seen.size() == 2);
    QVERIFY(!app::macHighContrast());
    QVERIFY(secondaryIs(0x993C3C43, 0x99EBEBF5));
    picture("portal-contrast-normal");

    portal.announce("org.freedesktop.appearance", "contrast", 1);
    WAIT_FOR(seen.size() == 3);
    QCOMPARE(seen, (QList<Contrast>{Contrast::High, Contrast::Normal, Contrast::High}));
    QVERIFY(app::macHighContrast());
    QCOMPARE(portal.reads.size(), 1);
  }

  // A portal without the contrast key (an older desktop): its "not found" is no value, and a
  // later change is followed. The portal's answer comes before its signal, so the first value
  // seen is the change.
  void aPortalWithoutTheContrast() {
    Portal portal({{"color-scheme", 1}});
    QVERIFY(portal.started());
    DesktopContrast contrast(QDBusConnection::sessionBus());
    QList<Contrast> seen;
    connect(&contrast, &DesktopContrast::changed, [&](Contrast c) { seen << c; });
    app::followDesktopContrast(contrast);
    WAIT_FOR(portal.reads.size() == 1);
    QVERIFY(!app::macHighContrast());
    portal.announce("org.freedesktop.appearance", "contrast", 1);
    WAIT_FOR(!seen.isEmpty());
    QCOMPARE(seen, QList<Contrast>{Contrast::High});
    QVERIFY(app::macHighContrast());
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
