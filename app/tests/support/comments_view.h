#pragma once

// The comments page in a view of its own, with the user's gestures on its field and its own
// comments: shared by the tests against the scripted core and those against the real one.

#include <QJsonObject>
#include <QtTest>

#include "files/comments_page.h"
#include "support/page_view.h"
#include "support/views.h"
#include "support/wait.h"
#include "ui/adaptive_ui.h"

namespace app::test {

struct CommentsView : PageView {
  explicit CommentsView(bool ru = false) : PageView(ru, {560, 640}) {}

  void open(AppState& state, const QJsonObject& node, bool macStyle = true) {
    page = show(new CommentsPage(state, node, macStyle, l->pick("Info", "Сведения"), lang()));
  }
  MacTextField* field() const { return find<MacTextField>(QStringLiteral("comment-field")); }
  QAbstractButton* send() const { return find<QAbstractButton>(QStringLiteral("comment-send")); }
  // The keys of the listed comments, in order.
  QStringList rows() const { return keys(QStringLiteral("comment-list")); }
  // Opens the menu of the user's own comment and picks the entry.
  void own(const QString& rowKey, const QString& entry) const {
    if (!waitFor(QStringLiteral("the comment %1").arg(rowKey),
                 [&] { return tile(rowKey) != nullptr; }))
      return;
    click(tile(rowKey));
    if (QTest::currentTestFailed()) return;
    pick(*this, entry);
  }
  // Types the text into the comment field as a user does and sends it.
  void write(const QString& text) const {
    focusField(field());
    if (QTest::currentTestFailed()) return;
    typeKeys(text);
    WAIT_FOR(send()->isEnabled());
    click(send());
  }

  CommentsPage* page = nullptr;
};

}  // namespace app::test
