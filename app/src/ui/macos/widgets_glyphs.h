#pragma once

// The set's glyphs, the widget that shows one, and the glyph of each file kind.

#include <QColor>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <optional>

#include "display.h"
#include "ui/macos/widgets_style.h"

class QPainter;
class QRectF;

namespace app {

// The set's own line-art symbols, drawn at any size in one colour.
enum class MacGlyph {
  None,
  Cloud,
  Folder,
  FolderOutline,
  FolderMinus,
  House,
  ArrowsCircle,  // two circling arrows
  Shield,
  ShieldCheck,
  Gear,
  ChevronRight,
  ChevronLeft,
  ChevronUpDown,
  Check,
  Plus,
  PlusCircleFill,
  MinusCircleFill,
  CheckCircleFill,
  Circle,  // an empty ring
  XCircleFill,
  ExclamationCircleFill,
  InfoCircleFill,
  QuestionCircle,
  PersonCircleFill,
  WarningFill,  // a filled triangle with an exclamation mark
  OctagonX,
  OctagonExclamation,  // a filled octagon with an exclamation mark
  Clock,
  Person,
  People,
  Globe,
  Building,
  Padlock,
  Number,
  QrCode,
  Link,
  ArrowsLeftRight,
  ArrowDown,
  ArrowDownCircle,  // an arrow down in a ring (updates)
  ArrowUp,
  Pause,
  Trash,
  Wrench,
  Power,
  Sidebar,
  Document,
  Book,
  ArrowUpRightSquare,
  Bell,
  Key,
  XMark,
  Magnifier,
  Sparkles,  // a large and a small four-pointed star
  Star,
  StarSlash,  // a star crossed out
  Eye,
  Pencil,
  TwoPages,
  Tag,
  ArrowUturn,      // a U-turn arrow (restore)
  ArrowTurnRight,  // an arrow turning right
  ArrowTurnUpRight,
  PersonPlus,
  PersonX,
  PersonCard,
  Clipboard,
  Trays,  // stacked trays
  BellOutline,
  SpeechBubble,   // a filled speech bubble with lines of text cut out
  CheckSquare,    // a check mark in a rounded square
  TrayArrowDown,  // an open tray with an arrow down into it
  // File kinds.
  Photo,
  Film,
  Music,
  RichText,
  Table,
  TextPage,
  Slides,
  Archive,
  CodeBrackets,
  PlainText,
  BlankPage,
};

// How many glyphs there are: one past the last of them above (a glyph added at the end takes
// its place here).
inline constexpr std::size_t kMacGlyphCount = std::size_t(MacGlyph::BlankPage) + 1;

// Draws the glyph centred in the box, as large as the box's smaller side.
void paintMacGlyph(QPainter& painter, MacGlyph glyph, const QRectF& box, const QColor& color);

// A glyph as a widget: size × size, in a colour (none: the label colour).
class MacGlyphView : public QWidget {
  Q_OBJECT
 public:
  explicit MacGlyphView(MacGlyph glyph, int size = 14, std::optional<QColor> color = std::nullopt,
                        QWidget* parent = nullptr);
  MacGlyph glyph() const { return glyph_; }
  void setGlyph(MacGlyph glyph);
  void setColor(std::optional<QColor> color);
  // A colour resolved against the appearance at paint time (when no fixed colour is set).
  void setColorRole(std::function<QColor(const MacColors&)> role);

  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  MacGlyph glyph_;
  int size_;
  std::optional<QColor> color_;
  std::function<QColor(const MacColors&)> role_;
};

// The kind's glyph (the file-kind table: folder, photo, film …).
MacGlyph macGlyphOf(FileKind kind);

}  // namespace app
