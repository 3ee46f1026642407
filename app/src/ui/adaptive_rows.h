#pragma once

// What the adaptive layer's rows and lists share: a row's inner spacing, and how a list keeps its
// rows and a slot its widget from one render to the next.

#include <QList>
#include <QMargins>
#include <QPointer>
#include <QWidget>

class QBoxLayout;

namespace app {

// The inner spacing of a row where it is drawn: the display helpers' padding for a row with a
// subtitle or large text, the standard row spacing (20 before, 14 after) otherwise.
QMargins rowPadding(const QWidget& row, bool multiline);

// Keeps the widgets of `wanted` in `layout` in that order: kept ones move, missing ones are
// deleted, new ones are added (and parented to the owner). Other layout items (spacers) stay after
// the rows. Whether anything changed.
bool syncRows(QBoxLayout* layout, QWidget* owner, const QList<QWidget*>& wanted);

// Replaces a taken widget in a slot: the same pointer keeps it, another deletes the previous one.
// Whether it changed.
bool replaceWidget(QPointer<QWidget>& slot, QWidget* widget);

}  // namespace app
