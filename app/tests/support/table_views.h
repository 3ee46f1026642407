#pragma once

// Helpers of the files-table tests: an item of the table found by its key and clicked where it is
// drawn, as a user clicks it.

#include <QApplication>
#include <QtTest>

#include "ui/macos/files/files_table.h"

namespace app::test {

// The place of the item with the key in the table's viewport, scrolled into view; fails the test
// when the table shows no such item.
inline QRect itemRect(MacFilesTable* table, const QString& key) {
  if (table == nullptr) {
    QTest::qFail("no files table", __FILE__, __LINE__);
    return {};
  }
  const QRect box = table->keyRect(key);
  if (box.isEmpty()) QTest::qFail(qPrintable(QStringLiteral("no item ") + key), __FILE__, __LINE__);
  return box;
}

// Clicks the middle of the item with the button and modifiers.
inline void clickItem(MacFilesTable* table, const QString& key,
                      Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                      Qt::MouseButton button = Qt::LeftButton) {
  const QRect box = itemRect(table, key);
  if (box.isEmpty()) return;
  QTest::mouseClick(table->viewport(), button, modifiers, box.center());
}

inline void doubleClickItem(MacFilesTable* table, const QString& key) {
  const QRect box = itemRect(table, key);
  if (box.isEmpty()) return;
  QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, box.center());
}

}  // namespace app::test
