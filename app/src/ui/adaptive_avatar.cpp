/*
 * Draws a round avatar with a person's initials, or a people glyph for a group, in white on a
 * coloured disc. New values cause a repaint only when one of them differs. Painting works out the
 * initials and the colour, builds a key from them and gets the disc from macKeptPicture(), so
 * whatever changes the drawing has to be part of that key.
 */
#include "ui/adaptive_avatar.h"

#include <QPainter>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include "ui/macos/widgets_glyphs.h"
#include "ui/macos/widgets_style.h"

namespace app {

QString avatarInitials(const QString& name) {
  // Asked on every paint of every avatar: compiled once.
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  const QStringList words = name.trimmed().split(blanks, Qt::SkipEmptyParts);
  QString out;
  // "anna maria schmidt" gives "AM": the third word is not used, and a single word gives a single
  // initial.
  for (int i = 0; i < std::min<qsizetype>(2, words.size()); ++i) {
    const QString& word = words[i];
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, word);
    // A grapheme can take several QChars, such as a letter followed by a combining accent, so
    // cutting after the first one could split it.
    const qsizetype end = finder.toNextBoundary();
    out += word.left(end > 0 ? end : word.size()).toUpper();
  }
  return out;
}

AdaptiveAvatar::AdaptiveAvatar(const QString& name, bool group, bool amber, QWidget* parent)
    : QWidget(parent), name_(name), group_(group), amber_(amber) {
  setFixedSize(mac::kAdaptiveAvatar, mac::kAdaptiveAvatar);
}

void AdaptiveAvatar::set(const QString& name, bool group, bool amber) {
  if (name_ == name && group_ == group && amber_ == amber) return;
  name_ = name;
  group_ = group;
  amber_ = amber;
  update();
}

QColor AdaptiveAvatar::discColor() const {
  if (amber_) return QColor::fromRgba(kAdaptiveAmber);
  if (group_) return QColor::fromRgba(kAdaptiveIndigo);
  return MacColors::of(this).accent;
}

// A list shows the same initials in the same colour many times: each disc is drawn once.
void AdaptiveAvatar::paintEvent(QPaintEvent*) {
  using namespace mac;
  const QString initials = this->initials();
  const QColor color = discColor();
  const qreal ratio = devicePixelRatioF();
  // Groups of one colour share a key, since their names are not drawn. The pixel ratio is included
  // because a disc drawn for one screen scale would look blurred or oversized on another.
  const QString key = QStringLiteral("sk-avatar:%1:%2:%3:%4")
                          .arg(group_ ? QStringLiteral("group") : initials)
                          .arg(color.rgba(), 0, 16)
                          .arg(ratio)
                          .arg(width());
  const QPixmap disc = macKeptPicture(key, size(), ratio, [&](QPainter& painter) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, kAdaptiveAvatar, kAdaptiveAvatar));
    if (group_) {
      paintMacGlyph(painter, MacGlyph::People,
                    QRectF(kAdaptiveGroupGlyphInset, kAdaptiveGroupGlyphInset, kAdaptiveGroupGlyph,
                           kAdaptiveGroupGlyph),
                    Qt::white);
    } else {
      painter.setFont(MacText::font(kAdaptiveInitialsSize, QFont::DemiBold));
      painter.setPen(Qt::white);
      painter.drawText(rect(), Qt::AlignCenter, initials);
    }
  });
  QPainter(this).drawPixmap(0, 0, disc);
}

}  // namespace app
