/*
 * Keeps pages in a stacked layout beside a list of entries, the last entry being the page shown. A
 * push adds to both; a pop takes the entry off, drops its page, shows the one below and only then
 * hands the value to the callback given at the push. Content inside a page finds its navigator by
 * walking up the parents, so it needs no pointer of its own.
 */
#include "ui/adaptive_navigator.h"

#include <QEasingCurve>
#include <QStackedLayout>
#include <QVariantAnimation>

#include "ui/macos/widgets_style.h"

namespace app {

AdaptiveNavigator::AdaptiveNavigator(QWidget* root, QWidget* parent) : QWidget(parent) {
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  if (root) push(root);
}

AdaptiveNavigator* AdaptiveNavigator::of(const QWidget* page) {
  for (const QWidget* at = page; at; at = at->parentWidget())
    if (auto* navigator = qobject_cast<const AdaptiveNavigator*>(at))
      return const_cast<AdaptiveNavigator*>(navigator);
  return nullptr;
}

void AdaptiveNavigator::push(QWidget* page, std::function<void(std::optional<QVariant>)> done) {
  entries_ << Entry{page, std::move(done)};
  stack_->addWidget(page);
  stack_->setCurrentWidget(page);
  if (entries_.size() > 1 && macAnimations() && isVisible()) {
    // Slides in from the right.
    auto* slide = new QVariantAnimation(page);
    slide->setStartValue(width());
    slide->setEndValue(0);
    slide->setDuration(mac::kAdaptivePushMs);
    slide->setEasingCurve(QEasingCurve::OutCubic);
    QPointer<QWidget> moving = page;
    connect(slide, &QVariantAnimation::valueChanged, page, [moving](const QVariant& x) {
      if (moving) moving->move(x.toInt(), 0);
    });
    slide->start(QAbstractAnimation::DeleteWhenStopped);
  }
}

void AdaptiveNavigator::pop(std::optional<QVariant> value) {
  if (entries_.isEmpty()) return;
  Entry entry = entries_.takeLast();
  if (entry.page) {
    stack_->removeWidget(entry.page);
    entry.page->hide();
    entry.page->setParent(nullptr);
    // A pop can come from a click inside this very page, so the deletion waits for the event loop.
    entry.page->deleteLater();
  }
  if (!entries_.isEmpty() && entries_.last().page) stack_->setCurrentWidget(entries_.last().page);
  if (entry.done) entry.done(std::move(value));
  // Tested after the callback, which may push a new page: the stack is then not empty and no
  // signal goes out.
  if (entries_.isEmpty()) Q_EMIT emptied();
}

QWidget* AdaptiveNavigator::top() const {
  return entries_.isEmpty() ? nullptr : entries_.last().page.data();
}

int AdaptiveNavigator::depth() const {
  return int(entries_.size());
}

}  // namespace app
