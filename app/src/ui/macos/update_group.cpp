/*
 * Shows the update row drawn from the updater's phase and, in the full form, a switch for the
 * automatic checks. The constructor builds the widgets once and connects the change signals of the
 * updater and the state to render, which rewrites texts, colours, visibility and the button's
 * action in place. Presses go the other way: the button and the switch call the updater, and the
 * new state shows when a signal brings render round again. The compact form has no switch row, so
 * render tests that pointer before it uses it.
 */
#include "ui/macos/update_group.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "l10n/app_localizations.h"
#include "state.h"
#include "ui/macos/window_base.h"
#include "update/updater.h"

namespace app {

namespace {

// Compares before it sets, so a render that brings no news does not touch the row's texts or the
// subtitle's visibility.
void setRowText(MacRow* row, const QString& title, const QString& subtitle) {
  if (row->title() != title) row->setTitle(title);
  if (row->subtitle() != subtitle) row->setSubtitle(subtitle);
}

// An unknown version arrives as an empty string, and a failure without an error text ends after
// the colon. The return after the switch covers a value outside the enumerators.
QString subtitleOf(const Updater& updater, const QString& version, const L& l) {
  switch (updater.phase()) {
    case UpdatePhase::Idle:
      return l.pick("Updates: ", "Обновления: ") + updater.url();
    case UpdatePhase::Checking:
      return l.pick("Checking...", "Проверяем...");
    case UpdatePhase::Available:
      return l.pick(texts::kVersion1IsAvailable).arg(version);
    case UpdatePhase::Downloading:
      return l.pick("Downloading the update...", "Скачиваем обновление...");
    case UpdatePhase::Installing:
      return l.pick("Installing, the app will restart",
                    "Ставим обновление, приложение перезапустится");
    case UpdatePhase::UpToDate:
      return l.pick("You have the latest version", "Установлена последняя версия");
    case UpdatePhase::Failed:
      return l.pick("Update failed: ", "Не удалось обновить: ") +
             updater.error().value_or(QString());
  }
  return {};
}

}  // namespace

MacUpdateGroup::MacUpdateGroup(AppState& state, bool compact, QWidget* parent)
    : QWidget(parent), state_(state), compact_(compact) {
  setObjectName(QStringLiteral("mac-update-group"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  group_ = new MacGroup({}, this);
  layout->addWidget(group_);

  row_ = new MacRow;
  row_->setObjectName(QStringLiteral("mac-update-row"));
  icon_ = new MacBadgeIcon(MacGlyph::ArrowDownCircle, QColor::fromRgba(kMacDefaultAccent),
                           mac::kRowBadge);
  row_->setLeading(icon_);
  // The button and the indicator share the trailing place; one of them shows.
  auto* trailing = new QWidget;
  auto* box = new QHBoxLayout(trailing);
  box->setContentsMargins(0, 0, 0, 0);
  button_ = new MacButton({}, MacButtonKind::Secondary, MacButtonSize::Regular, {}, trailing);
  button_->setObjectName(QStringLiteral("mac-update-button"));
  spinner_ = new MacSpinner(mac::kRowSpinner, trailing);
  spinner_->setObjectName(QStringLiteral("mac-update-spinner"));
  box->addWidget(button_);
  box->addWidget(spinner_);
  row_->setTrailing(trailing);
  group_->addRow(row_);

  if (!compact_) {
    autoRow_ = new MacRow;
    autoRow_->setObjectName(QStringLiteral("mac-update-auto"));
    // The switch does not flip itself: on is the opposite of the value it shows, and the knob
    // moves when render hands back updater.enabled(). A failed call is therefore only reported,
    // with no value to roll back.
    autoSwitch_ = new MacSwitch(false, [this](bool on) {
      state_.updater().setEnabled(on, this, [this](Result<Done> done) {
        if (!done) macError(this, done.failure());
      });
    });
    autoSwitch_->setObjectName(QStringLiteral("mac-update-auto-switch"));
    autoRow_->setTrailing(autoSwitch_);
    group_->addRow(autoRow_);
  }

  Updater& updater = state_.updater();
  connect(&updater, &Updater::changed, this, &MacUpdateGroup::render);
  connect(&state_, &AppState::changed, this, &MacUpdateGroup::render);
  // The signals report changes only, so the first drawing is asked for here, after the widgets it
  // fills exist.
  render();
}

void MacUpdateGroup::render() {
  const L& l = windowL(state_);
  Updater& updater = state_.updater();
  const UpdatePhase phase = updater.phase();
  // The two flags overlap: Checking is busy alone, Available is offered alone, Downloading and
  // Installing are both, and the other phases are neither.
  const bool offered = phase == UpdatePhase::Available || phase == UpdatePhase::Downloading ||
                       phase == UpdatePhase::Installing;
  const bool busy = phase == UpdatePhase::Checking || phase == UpdatePhase::Downloading ||
                    phase == UpdatePhase::Installing;
  // The compact form shows only an offer, or a failure after one (a version is known).
  const bool shown =
      !compact_ || offered || (phase == UpdatePhase::Failed && updater.version().has_value());
  group_->setVisible(shown);
  if (!shown) return;

  const QString version = updater.version().value_or(QString());
  const QString title =
      offered ? l.pick(texts::kVersion1IsAvailable).arg(version) : l.pick(texts::kCheckForUpdates);
  setRowText(row_, title, subtitleOf(updater, version, l));
  icon_->setColor(QColor::fromRgba(phase == UpdatePhase::Failed ? kMacRed : kMacDefaultAccent));
  spinner_->setVisible(busy);
  // While the updater is busy the spinner takes the button's place, so this row cannot start a
  // second check or install.
  button_->setVisible(!busy);
  const QString label = offered ? l.pick(texts::kUpdate) : l.pick(texts::kCheckForUpdates);
  if (button_->text() != label) button_->setText(label);
  button_->setKind(offered ? MacButtonKind::Primary : MacButtonKind::Secondary);
  // The same flag picks label, kind and action, so a press does what the label says. After a
  // failure offered is false and the button checks again.
  if (offered) {
    button_->setAction([this] { state_.updater().install(); });
  } else {
    button_->setAction([this] { state_.updater().check(true); });
  }

  if (autoRow_ != nullptr) {
    const QString header = l.pick("Updates", "Обновления");
    if (group_->header() != header) group_->setHeader(header);
    setRowText(autoRow_, l.pick("Check for updates automatically", "Проверять обновления"),
               l.pick("The package is installed only if the vendor signature is valid.",
                      "Пакет ставится, только если подпись производителя верна."));
    autoSwitch_->setValue(updater.enabled());
  }
}

}  // namespace app
