// The updates block against the updater's phases, driven by the scripted core's "update_check"
// and "update_download": the compact form of the overview and the full form of the settings page
// side by side, found by their keys.

#include <QApplication>
#include <QHBoxLayout>
#include <QtTest>

#include "support/screenshot.h"
#include "support/state_fixture.h"
#include "ui/macos/overview.h"
#include "ui/macos/update_group.h"
#include "ui/macos/widgets.h"
#include "update/updater.h"

using app::MacBadgeIcon;
using app::MacButton;
using app::MacRow;
using app::MacUpdateGroup;
using app::UpdatePhase;
using app::test::Answer;
using app::test::commands;
using app::test::object;
using app::test::StateFixture;

namespace {

const Answer kOffer =
    Answer::ok(object(R"({"available":true,"version":"0.2.0","current":"0.1.95"})"));
const Answer kLatest = Answer::ok(object(R"({"available":false,"version":"0.1.95"})"));
const Answer kPackage = Answer::ok(object(R"({"path":"/tmp/Skerry-0.2.1.dmg","version":"0.2.1"})"));
const QString kCatalogue = QStringLiteral("https://updates.orlenta.ru/skerry/");
const QString kNoInstall =
    QStringLiteral("установка обновления есть только на macOS: пакет /tmp/Skerry-0.2.1.dmg");

// What one form shows: nothing (an empty title), or its row's texts, button and colours.
struct Shown {
  Shown() = default;
  Shown(QString title, QString subtitle = {}, QString button = {}, bool primary = false,
        bool red = false)
      : title(std::move(title)),
        subtitle(std::move(subtitle)),
        button(std::move(button)),
        primary(primary),
        red(red) {}
  QString title;
  QString subtitle;
  QString button;  // empty while the indicator turns
  bool primary = false;
  bool red = false;
  bool operator==(const Shown&) const = default;
};

char* toString(const Shown& s) {
  return QTest::toString(
      QStringLiteral("{%1 | %2 | %3 %4 %5}")
          .arg(s.title, s.subtitle, s.button, s.primary ? "primary" : "", s.red ? "red" : ""));
}

// The two forms on two pages of one window, as the overview and the settings page place them.
struct Forms {
  explicit Forms(StateFixture& f) {
    window.resize(1040, 380);
    auto* layout = new QHBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (bool isCompact : {true, false}) {
      auto* accent = new app::MacAccent;
      auto* page = new app::MacPage;
      accent->setContent(page);
      auto* form = new MacUpdateGroup(*f.state, isCompact);
      page->addContent(form);
      layout->addWidget(accent, 1);
      (isCompact ? compact : full) = form;
      (isCompact ? overview : settings) = page;
    }
    window.show();
  }

  static Shown shown(const MacUpdateGroup* form) {
    auto* row = form->findChild<MacRow*>("mac-update-row");
    if (!row->isVisibleTo(form->window())) return {};
    auto* button = form->findChild<MacButton*>("mac-update-button");
    const bool turning = form->findChild<QWidget*>("mac-update-spinner")->isVisibleTo(row);
    if (turning == button->isVisibleTo(row)) return {QStringLiteral("spinner and button both")};
    const auto* icon = static_cast<MacBadgeIcon*>(row->leading());
    return {row->title(), row->subtitle(), turning ? QString() : button->text(),
            !turning && button->kind() == app::MacButtonKind::Primary,
            icon->color() == QColor::fromRgba(app::kMacRed)};
  }
  Shown compactShown() const { return shown(compact); }
  Shown fullShown() const { return shown(full); }
  void click(MacUpdateGroup* form) const {
    auto* button = form->findChild<MacButton*>("mac-update-button");
    QVERIFY(button->isVisible());
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
  }

  QWidget window;
  MacUpdateGroup* compact = nullptr;
  MacUpdateGroup* full = nullptr;
  app::MacPage* overview = nullptr;
  app::MacPage* settings = nullptr;
};

}  // namespace

class UpdateGroupTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void init() { app::setMacAnimations(false); }

  // Every phase in both forms, reached by the buttons of the rows. The compact form takes no room
  // until an update is offered, and keeps showing a failure only while a version is known.
  void phasesInBothForms() {
    StateFixture f;
    f.core.script("update_check",
                  {Answer::hold(), Answer::error("нет сети"), kLatest, Answer::error("нет сети")});
    f.core.script("update_download", {Answer::hold()});
    Forms forms(f);
    app::Updater& updater = f.state->updater();
    // Every phase as the forms show it at once (the forms render before this listener runs).
    QList<QPair<UpdatePhase, Shown>> seen;
    QObject::connect(&updater, &app::Updater::changed, [&] {
      seen.append({updater.phase(), forms.fullShown()});
    });

    const Shown idle{"Check for updates", "Updates: " + kCatalogue, "Check for updates"};
    QCOMPARE(forms.compactShown(), Shown());
    QCOMPARE(forms.compact->height(), 0);
    QCOMPARE(forms.fullShown(), idle);

    forms.click(forms.full);
    QCOMPARE(updater.phase(), UpdatePhase::Checking);
    QCOMPARE(forms.fullShown(), (Shown{"Check for updates", "Checking..."}));
    QCOMPARE(forms.compactShown(), Shown());
    WAIT_FOR(f.core.held() == 1);
    f.core.answerHeld(0, kOffer);
    WAIT_FOR(updater.phase() == UpdatePhase::Available);
    const Shown offer{"Version 0.2.0 is available", "Version 0.2.0 is available", "Update", true};
    QCOMPARE(forms.compactShown(), offer);
    QCOMPARE(forms.fullShown(), offer);
    QVERIFY(forms.compact->height() > 0);

    forms.click(forms.compact);
    QCOMPARE(updater.phase(), UpdatePhase::Downloading);
    const Shown downloading{"Version 0.2.0 is available", "Downloading the update..."};
    QCOMPARE(forms.compactShown(), downloading);
    QCOMPARE(forms.fullShown(), downloading);
    WAIT_FOR(f.core.held() == 1);
    seen.clear();
    f.core.answerHeld(0, kPackage);
    // This system cannot swap the bundle: the install fails with the updater's text.
    WAIT_FOR(updater.phase() == UpdatePhase::Failed);
    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen[0].first, UpdatePhase::Installing);
    QCOMPARE(seen[0].second,
             (Shown{"Version 0.2.1 is available", "Installing, the app will restart"}));
    const Shown installFailed{"Check for updates", "Update failed: " + kNoInstall,
                              "Check for updates", false, true};
    QCOMPARE(forms.compactShown(), installFailed);
    QCOMPARE(forms.fullShown(), installFailed);

    // A failed check after the offer keeps the version: still shown in the compact form.
    forms.click(forms.compact);
    WAIT_FOR(updater.phase() == UpdatePhase::Failed && seen.size() == 4);
    const Shown checkFailed{"Check for updates", "Update failed: нет сети", "Check for updates",
                            false, true};
    QCOMPARE(forms.compactShown(), checkFailed);

    forms.click(forms.compact);
    WAIT_FOR(updater.phase() == UpdatePhase::UpToDate);
    QCOMPARE(forms.compactShown(), Shown());
    QCOMPARE(forms.fullShown(),
             (Shown{"Check for updates", "You have the latest version", "Check for updates"}));

    // A failure with no version known: only the full form shows it.
    forms.click(forms.full);
    WAIT_FOR(updater.phase() == UpdatePhase::Failed);
    QCOMPARE(forms.compactShown(), Shown());
    QCOMPARE(forms.fullShown(), checkFailed);
    QCOMPARE(commands(f.core).count("update_check"), 4);
    QCOMPARE(commands(f.core).count("update_download"), 1);
  }

  // The switch shows the status's "enabled" and stores a change; the compact form has none.
  void automaticCheckSwitch() {
    StateFixture f;
    f.core.script("status",
                  {Answer::ok(object("{\"update\":{\"enabled\":false,\"url\":\"https://u/\"}}")),
                   Answer::ok(object(R"({"update":{"enabled":true}})"))});
    f.core.script("set_update", {Answer::ok(object("{}"))});
    f.core.script("update_check", {kLatest});
    QVERIFY(f.refresh().ok());
    Forms forms(f);
    QVERIFY(forms.compact->findChild<QWidget*>("mac-update-auto") == nullptr);
    auto* row = forms.full->findChild<MacRow*>("mac-update-auto");
    QCOMPARE(row->title(), QStringLiteral("Check for updates automatically"));
    auto* toggle = forms.full->findChild<app::MacSwitch*>("mac-update-auto-switch");
    QVERIFY(!toggle->value());
    QCOMPARE(forms.fullShown().subtitle, QStringLiteral("Updates: https://u/"));
    QTest::mouseClick(toggle, Qt::LeftButton, {}, toggle->rect().center());
    WAIT_FOR(toggle->value());
    WAIT_FOR(commands(f.core).contains("update_check"));
    QCOMPARE(commands(f.core), (QStringList{"status", "set_update", "status", "update_check"}));
    QCOMPARE(f.core.requests()[1], QByteArray("{\"cmd\":\"set_update\",\"enabled\":true}\n"));
  }

  // The overview places the compact form first, above the notices.
  void overviewShowsTheOffer() {
    StateFixture f;
    f.core.script("status", {Answer::ok(object(R"({"version":"0.1.95","storages":[]})"))});
    f.core.script("activity", {Answer::ok(QJsonArray())});
    f.core.script("update_check", {kOffer});
    f.start();
    app::MacOverviewPage page(*f.state);
    page.resize(720, 700);
    page.show();
    auto* form = page.findChild<MacUpdateGroup*>("mac-update-group");
    QVERIFY(form != nullptr && form->compact());
    QCOMPARE(page.contentAt(0), form);
    QVERIFY(!form->findChild<MacRow*>("mac-update-row")->isVisible());
    f.state->updater().check(true);
    WAIT_FOR(f.state->updater().phase() == UpdatePhase::Available);
    QVERIFY(form->findChild<MacRow*>("mac-update-row")->isVisible());
  }

  // Both forms in both languages and appearances: the offer, the download, the failed install
  // and the idle full form.
  void screenshots() {
    StateFixture f;
    f.core.script("update_check", {kOffer});
    f.core.script("update_download", {Answer::hold(), kPackage});
    Forms forms(f);
    app::Updater& updater = f.state->updater();
    auto look = [&](const char* name) {
      app::test::forEachLook([&](const app::L& l) {
        f.core.script("status", {Answer::ok(QJsonObject{{"ui_language", l.localeName()}})});
        QVERIFY(f.refresh().ok());
        forms.overview->setTitle(l.pick("Overview", "Обзор"));
        forms.settings->setTitle(l.pick("Settings", "Настройки"));
        if (l.isRu()) {
          QCOMPARE(forms.full->findChild<MacRow*>("mac-update-auto")->title(),
                   QStringLiteral("Проверять обновления"));
        }
        QVERIFY(!app::test::saveScreenshot(&forms.window, name).isEmpty());
        QCOMPARE(app::test::cutLabels(&forms.window).join(u'\n'), QString());
      });
    };
    look("update-group-idle");
    updater.check(true);
    WAIT_FOR(updater.phase() == UpdatePhase::Available);
    look("update-group-offer");
    updater.install();
    WAIT_FOR(f.core.held() == 1);
    look("update-group-downloading");
    f.core.answerHeld(0, Answer::error("подпись пакета неверна"));
    WAIT_FOR(updater.phase() == UpdatePhase::Failed);
    updater.install();
    WAIT_FOR(updater.phase() == UpdatePhase::Failed && updater.version() == "0.2.1");
    look("update-group-install-failed");
  }
};

QTEST_MAIN(UpdateGroupTest)
#include "update_group_test.moc"
