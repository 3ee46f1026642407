/*
 * Finds the window a widget stands in by climbing its parents, and shows a page's failure as an
 * alert in that window's language, or in English when no such window is found.
 */
#include "ui/macos/window_base.h"

#include <memory>

#include "l10n/app_localizations.h"
#include "state.h"
#include "ui/macos/widgets.h"

namespace app {

const L& windowL(const AppState& state) {
  return windowL(state.locale());
}

const MacWindowBase* MacWindowBase::of(const QWidget* place) {
  for (const QWidget* w = place; w != nullptr; w = w->parentWidget())
    if (const auto* window = qobject_cast<const MacWindowBase*>(w)) return window;
  return nullptr;
}

void macError(QWidget* context, const Failure& error, std::function<void()> done) {
  // A failure may arrive after its page was hidden; the alert is then skipped and `done` is not
  // called either.
  if (context == nullptr || !context->isVisible()) return;
  const MacWindowBase* window = MacWindowBase::of(context);
  static const std::unique_ptr<L> en = makeLEn();
  const L& l = window != nullptr ? window->l() : *en;
  showMacAlert(
      context,
      new MacGlyphView(MacGlyph::WarningFill, mac::kAlertGlyph, QColor::fromRgba(kWarningSign)),
      l.pick("Error", "Ошибка"), error.text,
      {{QStringLiteral("OK"), true, true, false, QStringLiteral("alert-ok")}},
      [done = std::move(done)](const QVariant&) {
        if (done) done();
      });
}

}  // namespace app
