/*
 * Builds the settings page once and then refreshes its texts and values from the application
 * state. The controls report through callbacks that become an Action, which _guard runs and whose
 * failure it shows; a success needs no handling there, since the new values arrive with the next
 * render. Service autostart is the exception: it is not in the state, so _checkAutostart asks the
 * launcher, stores the answer and renders again. The network, agent and update groups are given
 * the state at construction and are not touched by render.
 */
#include "ui/macos/settings_page.h"

#include <QHBoxLayout>
#include <QJsonObject>
#include <QPointer>
#include <QVBoxLayout>

#include "build_info.h"
#include "display.h"
#include "l10n/app_localizations.h"
#include "platform_bridge.h"
#include "state.h"
#include "ui/macos/mcp_settings.h"
#include "ui/macos/network.h"
#include "ui/macos/update_group.h"
#include "ui/macos/window_base.h"
#include "ui/policy_notices.h"

namespace app {

namespace {

constexpr int kBadge = mac::kRowBadge;
// The mark of a row that opens the web site.
constexpr int kLinkGlyph = 14;

// The licences sheet: its width, margins and gap, and the room above the list and the button.
constexpr int kLicensesWidth = 480;
constexpr QMargins kLicensesMargins{24, 20, 24, 20};
constexpr int kLicensesGap = 8;
constexpr int kLicensesListAbove = 4;
constexpr int kLicensesActionsAbove = 8;
// Decides two things at once: it is the mode sent when the sidebar is chosen, and the mode for
// which render hides the mount switch.
const QString kFileProvider = QStringLiteral("file_provider");

// A missing key or a value of another type gives an empty text, which firstOf then passes over.
QString text(const QJsonObject& object, const char* key) {
  const QJsonValue value = object.value(QLatin1String(key));
  return value.isString() ? value.toString() : QString();
}

// The first non-empty text, else the fallback.
QString firstOf(const QStringList& texts, const QString& fallback) {
  for (const QString& t : texts)
    if (!t.isEmpty()) return t;
  return fallback;
}

QString rights(const L& l) {
  return l.pick(build::kRightsEn, build::kRightsRu);
}

QString developerLine(const L& l) {
  return l.pick("Developer: ", "Разработчик: ") + QString::fromUtf8(build::kDeveloper);
}

// The open components the application is built with and their licences, one line each.
QStringList openComponents() {
  // Each entry is exactly a name and a licence, as the structured binding below expects; {"zlib",
  // "Zlib"} becomes the line "zlib — Zlib".
  static const char* const kComponents[][2] = {
      {"Qt 6", "LGPL-3.0"},
      {"Boost (Asio, Beast, URL)", "BSL-1.0"},
      {"libcurl", "curl"},
      {"nghttp2", "MIT"},
      {"OpenSSL 3", "Apache-2.0"},
      {"libsodium", "ISC"},
      {"zlib", "Zlib"},
      {"SQLite", "Public Domain"},
      {"nlohmann/json", "MIT"},
      {"{fmt}", "MIT"},
      {"date", "MIT"},
      {"utf8proc", "MIT"},
      {"libidn2", "LGPL-3.0-or-later"},
      {"pugixml", "MIT"},
      {"libsecret", "LGPL-2.1-or-later"},
      {"libqrencode", "LGPL-2.1-or-later"},
  };
  QStringList out;
  for (const auto& [name, licence] : kComponents)
    out << QString::fromUtf8(name) + QStringLiteral(" — ") + QString::fromUtf8(licence);
  return out;
}

}  // namespace

// Puts the groups on the page from top to bottom, mostly with empty texts, and leaves the wording
// to render so that a change of language needs no rebuilding. The callbacks capture this, which
// outlives the child widgets holding them.
MacSettingsPage::MacSettingsPage(AppState& state, QWidget* parent)
    : MacPage({}, parent), state_(state) {
  setObjectName(QStringLiteral("settings-page"));

  // Drive.
  drive_ = new MacGroup;
  drive_->setObjectName(QStringLiteral("settings-drive"));
  modeRow_ = new MacRow;
  modeRow_->setObjectName(QStringLiteral("settings-drive-mode"));
  modeRow_->setLeading(
      new MacBadgeIcon(MacGlyph::Sidebar, QColor::fromRgba(kMacDefaultAccent), kBadge));
  mode_ = new MacPopup({}, {}, [this](const QVariant& mode) {
    _guard(command(QStringLiteral("disk_mode_set"), {{QStringLiteral("mode"), mode.toString()}}));
  });
  mode_->setObjectName(QStringLiteral("disk-mode"));
  modeRow_->setTrailing(mode_);
  drive_->addRow(modeRow_);
  mountRow_ = new MacRow;
  mountRow_->setObjectName(QStringLiteral("settings-mount"));
  mountRow_->setLeading(new MacBadgeIcon(MacGlyph::Folder, QColor::fromRgba(kMacCyan), kBadge));
  // The switch sends a command right away, while render sets its position from mount_on_start in
  // the disk status.
  mount_ = new MacSwitch(false, [this](bool on) {
    _guard(command(on ? QStringLiteral("mount") : QStringLiteral("unmount")));
  });
  mount_->setObjectName(QStringLiteral("settings-mount-switch"));
  mountRow_->setTrailing(mount_);
  drive_->addRow(mountRow_);
  autostartRow_ = new MacRow;
  autostartRow_->setObjectName(QStringLiteral("settings-autostart"));
  autostartRow_->setLeading(new MacBadgeIcon(MacGlyph::Power, QColor::fromRgba(kMacGreen), kBadge));
  autostartSwitch_ = new MacSwitch(false, [this](bool on) {
    const QStringList args{QStringLiteral("service"),
                           on ? QStringLiteral("install") : QStringLiteral("uninstall")};
    // args is captured by value because the launcher's work may end after this handler has
    // returned.
    _guard([this, args](std::function<void(Result<Done>)> done) {
      // The exit code is not looked at: the status read afterwards shows what took effect.
      state_.launcher().control(args, this, [this, done](Result<int> ran) {
        // A failure is reported first, then the status is read in either case. After a failed
        // change, a successful read puts the switch back to what the service reports.
        done(ran ? Result<Done>(Done{}) : Result<Done>(ran.failure()));
        _checkAutostart();
      });
    });
  });
  autostartSwitch_->setObjectName(QStringLiteral("settings-autostart-switch"));
  autostartRow_->setTrailing(autostartSwitch_);
  drive_->addRow(autostartRow_);
  addContent(drive_);

  // General.
  general_ = new MacGroup;
  general_->setObjectName(QStringLiteral("settings-general"));
  languageRow_ = new MacRow;
  languageRow_->setObjectName(QStringLiteral("settings-language-row"));
  languageRow_->setLeading(new MacBadgeIcon(MacGlyph::Globe, QColor::fromRgba(kMacOrange), kBadge));
  language_ = new MacPopup({}, {}, [this](const QVariant& code) {
    const QString chosen = code.toString();
    _guard([this, chosen](std::function<void(Result<Done>)> done) {
      // The empty code is the "Same as system" item; it is passed on as no language at all, not as
      // an empty language name.
      state_.setLanguage(
          chosen.isEmpty() ? std::nullopt : std::optional<QString>(chosen), this,
          [done](const Reply& reply) { reply ? done(Done{}) : done(reply.failure()); });
    });
  });
  language_->setObjectName(QStringLiteral("settings-language"));
  languageRow_->setTrailing(language_);
  general_->addRow(languageRow_);
  addContent(general_);

  // Network, AI agents, updates.
  network_ = new MacNetworkGroups(state_);
  addContent(network_);
  // The host is given a way to make the group for a model instead of a finished group.
  mcp_ = new McpHost(state_, [this](McpModel& model) { return new MacMcpGroup(state_, model); });
  addContent(mcp_);
  updates_ = new MacUpdateGroup(state_, false);
  addContent(updates_);

  // About.
  about_ = new MacGroup;
  about_->setObjectName(QStringLiteral("settings-about"));
  version_ = new MacRow;
  version_->setObjectName(QStringLiteral("settings-version"));
  version_->setLeading(new MacBrand(kBadge));
  about_->addRow(version_);
  rights_ = new MacRow;
  rights_->setObjectName(QStringLiteral("settings-rights"));
  rights_->setLeading(new MacGlyphView(MacGlyph::Document, mac::kRowGlyph));
  about_->addRow(rights_);
  // The address is the same in both languages, so this title is set here once and render leaves
  // the row alone.
  site_ = new MacRow(QString::fromUtf8(build::kWebSite));
  site_->setObjectName(QStringLiteral("settings-site"));
  site_->setLeading(new MacGlyphView(MacGlyph::Globe, mac::kRowGlyph));
  site_->setTrailing(new MacGlyphView(MacGlyph::ArrowUpRightSquare, kLinkGlyph));
  site_->setOnTap([] { openWebAddress(QString::fromUtf8(build::kWebSite)); });
  about_->addRow(site_);
  licenses_ = new MacRow;
  licenses_->setObjectName(QStringLiteral("settings-licenses"));
  licenses_->setLeading(new MacGlyphView(MacGlyph::Book, mac::kRowGlyph));
  licenses_->setOnTap([this] { showLicenses(); });
  about_->addRow(licenses_);
  addContent(about_);

  connect(&state_, &AppState::changed, this, &MacSettingsPage::render);
  render();
  // The launcher is asked only after the first render, which can draw the row without an answer:
  // as long as autostart_ is empty the switch is off and disabled.
  _checkAutostart();
}

// Safe to call repeatedly: it only sets values on existing widgets and sends no command of its
// own. It runs on each change of the state and after each successful autostart check.
void MacSettingsPage::render() {
  const L& l = windowL(state_);
  if (title() != l.pick(texts::kSettings)) setTitle(l.pick(texts::kSettings));
  const QJsonObject disk = state_.disk();
  // The presence of the key, not its value, tells whether there is a choice of modes. Without it
  // the mode row and the footer go away, and the mount row depends on mountable alone.
  const bool hasMode = disk.contains(QStringLiteral("mode"));
  const QString mode = textForm(disk.value(QStringLiteral("mode")));

  // Drive.
  drive_->setHeader(l.pick(texts::kDrive));
  drive_->setFooter(hasMode
                        ? l.pick("In the Finder sidebar, files download when you open them and "
                                 "show status icons; no mounting needed. The network drive is "
                                 "the previous method, in case the first one does not suit you.",
                                 "В боковой панели Finder файлы скачиваются, когда их "
                                 "открывают, и видны со значками состояния; диск не нужно "
                                 "монтировать. Сетевой диск — прежний способ, если первый не "
                                 "подходит.")
                        : QString());
  modeRow_->setVisible(hasMode);
  modeRow_->setTitle(l.pick("How to connect the drive", "Как подключать диск"));
  mode_->setItems(
      {{kFileProvider, l.pick("In the Finder sidebar", "В боковой панели Finder")},
       {QStringLiteral("webdav"), l.pick("Network drive (WebDAV)", "Сетевой диск (WebDAV)")}});
  mode_->setValue(mode);
  // A core that cannot mount (no mounter on this system, or started without mounting) is not
  // offered a switch that could only fail.
  const bool mountable = disk.value(QStringLiteral("mountable")) != QJsonValue(false);
  // With "webdav" the mount row is shown, with "file_provider" it is hidden, and without a mode it
  // is shown. In each case an explicit false for mountable hides it; a missing value counts as
  // mountable.
  mountRow_->setVisible((mode != kFileProvider || !hasMode) && mountable);
  mountRow_->setTitle(l.pick("Mount drive on start", "Монтировать диск при запуске"));
  // The disk's label comes first, then its volume name, then the fixed name, so the subtitle is
  // never empty.
  mountRow_->setSubtitle(
      firstOf({text(disk, "label"), text(disk, "volume")}, QStringLiteral("Skerry")));
  const QJsonValue onStart = disk.value(QStringLiteral("mount_on_start"));
  // Only a JSON true turns the switch on; a missing or other value reads as off.
  mount_->setValue(onStart.isBool() && onStart.toBool());
  autostartRow_->setTitle(l.pick("Service autostart", "Автозапуск службы"));
  autostartRow_->setSubtitle(autostart_.value_or(QString()));
  // The state is recognised by this Russian word in the service's status output, whatever the
  // interface language. If that output is ever reworded or translated, this test must change with
  // it, or the switch will stay off.
  autostartSwitch_->setValue(autostart_ && autostart_->contains(QStringLiteral("включён")));
  // Until a status has been read, the position means nothing, so the switch cannot be used.
  autostartSwitch_->setEnabled(autostart_.has_value());

  // General.
  general_->setHeader(l.pick("General", "Общие"));
  languageRow_->setTitle(l.pick("Interface language", "Язык интерфейса"));
  // The codes here are what the popup's callback receives. The empty one also matches the value
  // set below when no language is chosen, so the popup then stands on "Same as system".
  language_->setItems({{QString(), l.pick("Same as system", "Как в системе")},
                       {QStringLiteral("ru"), QStringLiteral("Русский")},
                       {QStringLiteral("en"), QStringLiteral("English")}});
  language_->setValue(state_.locale().value_or(QString()));

  // About.
  about_->setHeader(l.pick("About", "О приложении"));
  version_->setTitle(buildLabel(l));
  // There may be no status yet; an empty object stands in for it.
  const QJsonObject status = state_.status().value_or(QJsonObject());
  QStringList parts;
  // The protocol part is left out when no label can be made from the status. The instance part is
  // added in any case, so the subtitle has at least one part.
  if (const auto contract = contractLabel(status))
    parts << l.pick("Client protocol ", "Протокол клиента ") + *contract;
  parts << l.pick("Instance: ", "Инстанс: ") + state_.instance().id();
  version_->setSubtitle(parts.join(QStringLiteral("  ·  ")));
  rights_->setTitle(rights(l));
  rights_->setSubtitle(developerLine(l));
  licenses_->setTitle(l.pick(texts::kOpenSourceLicenses));
}

// Starts the action at once and gives it the callback to report to. The callback may run after the
// page is destroyed, hence the guarded pointer: a late failure is then dropped instead of reaching
// a dead page.
void MacSettingsPage::_guard(Action action) {
  action([alive = QPointer<MacSettingsPage>(this)](Result<Done> outcome) {
    if (alive && !outcome) macError(alive, outcome.failure());
  });
}

// Sends nothing itself: the call goes out when the returned Action is run. The name and parameters
// are copied into it, but the page is held as a plain pointer, so it must be run while the page
// exists, as _guard does immediately.
MacSettingsPage::Action MacSettingsPage::command(const QString& name, const Params& params) {
  return [this, name, params](std::function<void(Result<Done>)> done) {
    state_.call(name, params, this, [done = std::move(done)](const Reply& reply) {
      // Reduces the reply to success or failure; its content is not passed on.
      reply ? done(Done{}) : done(reply.failure());
    });
  };
}

// Returns before the answer is there. A successful run replaces the stored text and renders, while
// a failed one leaves the last known text and switch position as they were.
void MacSettingsPage::_checkAutostart() {
  state_.launcher().run({QStringLiteral("service"), QStringLiteral("status")}, this,
                        [this](Result<RunOutput> ran) {
                          if (ran) {
                            // Trimmed because the text is shown as it is in the row's subtitle,
                            // where a trailing line break would count.
                            autostart_ = ran->out.trimmed();
                            render();
                          }
                          // Emitted after a failure as well, so that whoever waits for the check
                          // to end is not left waiting.
                          Q_EMIT autostartChecked();
                        });
}

// The platform has no standard licences page: a sheet lists the open components under the build
// label and the legal notice.
void MacSettingsPage::showLicenses() {
  // The texts are taken once, when the sheet is opened; unlike the page, an open sheet is not
  // rendered again when the language changes.
  const L& l = windowL(state_);
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("settings-licenses-sheet"));
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(kLicensesMargins);
  layout->setSpacing(kLicensesGap);
  layout->addWidget(new MacLabel(l.pick(texts::kOpenSourceLicenses), MacTextStyle::Emphasized));
  auto* version = new MacLabel(buildLabel(l), MacTextStyle::Body);
  version->setObjectName(QStringLiteral("licenses-version"));
  layout->addWidget(version);
  auto* notice =
      new MacLabel(rights(l) + QLatin1Char('\n') + developerLine(l), MacTextStyle::Caption);
  notice->setObjectName(QStringLiteral("licenses-notice"));
  layout->addWidget(notice);
  auto* list = new MacLabel(openComponents().join(QLatin1Char('\n')), MacTextStyle::Body);
  list->setObjectName(QStringLiteral("licenses-list"));
  layout->addSpacing(kLicensesListAbove);
  layout->addWidget(list);
  auto* actions = new QHBoxLayout;
  actions->addStretch();
  // The sheet does not exist yet when this button is made, as showMacSheet comes last. The
  // callback therefore captures the content and looks up its sheet at the press, doing nothing if
  // there is none.
  auto* close = new MacButton(l.pick(texts::kDone), MacButtonKind::Primary, MacButtonSize::Regular,
                              [content] {
                                if (MacSheet* sheet = MacSheet::of(content)) sheet->finish();
                              });
  close->setObjectName(QStringLiteral("licenses-done"));
  actions->addWidget(close);
  layout->addSpacing(kLicensesActionsAbove);
  layout->addLayout(actions);
  showMacSheet(this, content, kLicensesWidth);
}

}  // namespace app
