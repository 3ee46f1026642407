#pragma once

// The style of the desktop component set: the appearance, the palette, the text styles and every
// size, radius, gap and duration the components draw with. Sizes are in logical pixels (the
// platform's points), durations in milliseconds.
//
// Where a number or a colour stands:
// - the component set's metrics and colours, and any that more than one page uses, are named here
//   (the system's colours in palette.h);
// - a page's, sheet's or view's own metrics are named in one block at the head of its source;
// - no layout number (a margin, a spacing, a size, a fixed width or height, a font size) stands
//   in a function body; 0 and 1 as "none" and "one" (no margins, a stretch of 1) are not metrics;
// - a colour is named by its role where a role is meant (an error's text, not the red).

#include <QColor>
#include <QFont>
#include <QMargins>
#include <QPixmap>
#include <QPointer>
#include <QRgb>
#include <QSize>
#include <QWidget>

#include <functional>
#include <optional>

#include "palette.h"

class QPainter;
class QPainterPath;

namespace app {

// ---------------------------------------------------------------------------------------------
// Appearance

enum class MacAppearance { Light, Dark };

// Sets the appearance of the whole process (the desktop's colour scheme, tests and screenshots);
// none follows the palette (a dark window colour means dark). Every widget is repainted when it
// changes.
void setMacAppearance(std::optional<MacAppearance> appearance);
std::optional<MacAppearance> macAppearanceOverride();
// The desktop's contrast preference for the whole process; normal until set. Every widget is
// repainted when it changes.
void setMacHighContrast(bool high);
bool macHighContrast();
// Slides and fades run instantly when off (screenshots); on by default.
void setMacAnimations(bool on);
bool macAnimations();

// ---------------------------------------------------------------------------------------------
// Colours

// A folder's icon, in the sidebar and on a folder's information page.
inline constexpr QRgb kFolderBlue = 0xFF5AB0F5;
// A tag whose colour cannot be read, and the ring of a tag that is not attached.
inline constexpr QRgb kTagGrey = 0xFF9B9B9B;
inline constexpr QRgb kTagUncheckedRing = 0xFFC7C7CC;
// The system's colours are in palette.h; the status colours are its dark-appearance ones, which
// the pages keep in both appearances. The adaptive pages draw with its light-appearance red,
// orange, green and indigo, as do the overview's policy notices and its pairs' badge.
// Their roles on the adaptive pages: a destructive row's title and an error note, a
// counterparty's avatar and a group's avatar.
inline constexpr QRgb kAdaptiveDestructive = kMacLightRed;
inline constexpr QRgb kAdaptiveAmber = kMacLightOrange;
inline constexpr QRgb kAdaptiveIndigo = kMacIndigo;
// The status colours' roles on the set's pages: an error's text, a warning's sign (in an alert and
// on a row) and the text of a step that is done.
inline constexpr QRgb kErrorText = kMacRed;
inline constexpr QRgb kWarningSign = kMacOrange;
inline constexpr QRgb kDoneText = kMacGreen;

namespace mac {

// One colour of the palette in the light and in the dark appearance.
struct Tone {
  QRgb light;
  QRgb dark;
};

inline constexpr Tone kLabel{0xFF1D1D1F, 0xFFF5F5F7};
inline constexpr Tone kSecondaryLabel{0x993C3C43, 0x99EBEBF5};
inline constexpr Tone kSecondaryLabelHighContrast{0xAD3C3C43, 0xADEBEBF5};
inline constexpr Tone kTertiaryLabel{0x4D3C3C43, 0x4DEBEBF5};
inline constexpr Tone kControlFill{0xFFFFFFFF, 0xFF5C5C60};
inline constexpr Tone kHairline{0x16000000, 0x26FFFFFF};
inline constexpr Tone kHoverTint{0x0C000000, 0x14FFFFFF};
inline constexpr Tone kGroupFill{0xFFFFFFFF, 0xFF2C2C2E};
inline constexpr Tone kGroupSeparator{0x10000000, 0x1AFFFFFF};
inline constexpr Tone kFieldFill{0xFFFFFFFF, 0xFF1C1C1E};
inline constexpr Tone kSegmentTrack{0x0F000000, 0x1FFFFFFF};
inline constexpr Tone kMenuFill{0xFFF6F6F8, 0xFF323234};
inline constexpr Tone kAlertFill{0xFFEDEDEF, 0xFF2E2E30};
inline constexpr Tone kSheetFill{0xFFF2F2F4, 0xFF2A2A2C};
inline constexpr Tone kDanger{kMacRed, kMacRed};
inline constexpr Tone kWindowFill{0xFFECECEC, 0xFF1E1E1E};
// The off track of a switch.
inline constexpr Tone kSwitchTrackOff{0xFFE3E3E6, 0xFF48484A};

// A shadow: its colour and how far it falls below the shape.
struct Shadow {
  QRgb color;
  qreal offset;
};

// Under secondary buttons and pop-up buttons, light appearance only.
inline constexpr Shadow kLightShadow{0x14000000, 0.5};
// Under a group's box, light appearance only.
inline constexpr Shadow kGroupShadow{0x0A000000, 1};
// Under the selected segment, light appearance only.
inline constexpr Shadow kSegmentShadow{0x1F000000, 0.5};
inline constexpr Shadow kBadgeShadow{0x1A000000, 0.5};
inline constexpr Shadow kBrandShadow{0x33000000, 1};
inline constexpr Shadow kSwitchKnobShadow{0x26000000, 0.75};
// The open menu's shadow: its colour spread over a number of layers, each one lower.
inline constexpr QRgb kMenuShadow = 0x66000000;
inline constexpr int kMenuShadowLayers = 6;
inline constexpr int kMenuShadowDrop = 6;
inline constexpr int kMenuShadowShares = 12;

// The brand mark's diagonal gradient.
inline constexpr QRgb kBrandTop = 0xFF5AA0FF;
inline constexpr QRgb kBrandBottom = 0xFF0A6CFF;

// What covers the window under an alert and under a sheet, and their soft shadows.
inline constexpr QRgb kAlertBarrier = 0x33000000;
inline constexpr QRgb kSheetBarrier = 0x26000000;
inline constexpr QRgb kOverlayShadow = 0x55000000;

// ---------------------------------------------------------------------------------------------
// Common metrics

inline constexpr int kHairlineWidth = 1;
// Lines a band of paintMacInBands holds for an antialiased rounded shape: its corners give a
// line up to a dozen spans.
inline constexpr int kShapeBandLines = 16;
// A component without an action shows at this opacity.
inline constexpr qreal kDisabledOpacity = 0.45;

// ---------------------------------------------------------------------------------------------
// Text styles: sizes, and the line height as a multiple of the size for body and caption.

inline constexpr qreal kBodySize = 13;
inline constexpr qreal kCaptionSize = 11;
inline constexpr qreal kTitleSize = 22;
inline constexpr qreal kTitleLetterSpacing = -0.3;
inline constexpr qreal kHeaderSize = 13;
inline constexpr qreal kEmphasizedSize = 15;
inline constexpr qreal kLineHeight = 1.3;
// The ellipsis a cut text ends in.
inline constexpr char16_t kEllipsis = 0x2026;

// ---------------------------------------------------------------------------------------------
// Buttons

struct ButtonMetrics {
  int height;
  int label;
  int glyph;
  int padding;  // left and right
};
inline constexpr ButtonMetrics kButtonSmall{22, 11, 12, 10};
inline constexpr ButtonMetrics kButtonRegular{28, 13, 14, 14};
inline constexpr ButtonMetrics kButtonLarge{32, 13, 14, 14};
inline constexpr int kButtonGlyphGap = 6;
// Pressed: the fill mixed this share towards black; hovered: towards white (dark) or black.
inline constexpr qreal kButtonPressedMix = 0.18;
inline constexpr qreal kButtonHoverMix = 0.07;
inline constexpr int kButtonFillMs = 90;

inline constexpr int kIconButtonWidth = 36;
inline constexpr int kIconButtonHeight = 28;
inline constexpr qreal kIconButtonRadius = 7;
inline constexpr qreal kIconButtonGlyph = 15;
// The count badge over an icon button's top right corner.
inline constexpr qreal kBadgeHeight = 16;
inline constexpr qreal kBadgeMinWidth = 16;
inline constexpr qreal kBadgeRadius = 8;
inline constexpr qreal kBadgePadding = 4;
inline constexpr int kBadgeOverlap = 5;
inline constexpr qreal kBadgeTextSize = 10;

inline constexpr qreal kLinkTextSize = 13;
inline constexpr int kLinkPaddingX = 4;
inline constexpr int kLinkPaddingY = 6;

// ---------------------------------------------------------------------------------------------
// Segmented control and switch

inline constexpr int kSegmentedHeight = 28;
inline constexpr qreal kSegmentedRadius = 7;
inline constexpr int kSegmentedPadding = 2;
inline constexpr qreal kSegmentRadius = 5;
inline constexpr qreal kSegmentGlyph = 14;
inline constexpr int kSegmentGlyphPadding = 9;
inline constexpr qreal kSegmentLabelSize = 12;
inline constexpr int kSegmentLabelPadding = 12;

inline constexpr int kSwitchWidth = 38;
inline constexpr int kSwitchHeight = 22;
inline constexpr qreal kSwitchKnobInset = 2;

// ---------------------------------------------------------------------------------------------
// Text field

inline constexpr qreal kFieldRadius = 7;
// The focus outline spreads this far around the box; the widget keeps that room on every side.
inline constexpr int kFieldRing = 3;
inline constexpr qreal kFieldRingRadius = 8;
inline constexpr qreal kFieldRingOpacity = 0.35;
inline constexpr int kFieldRingMs = 120;
// The border's opacity in the accent colour while focused.
inline constexpr qreal kFieldFocusBorderOpacity = 0.6;
// The selection: the accent mixed this share towards transparent.
inline constexpr qreal kFieldSelectionMix = 0.6;
inline constexpr int kFieldPaddingX = 9;
inline constexpr int kFieldPaddingY = 6;
inline constexpr int kFieldGlyph = 14;
inline constexpr int kFieldGlyphLeft = 8;
inline constexpr int kFieldGlyphGap = 6;
// Without a width: the width asked for and the least one.
inline constexpr int kFieldDefaultWidth = 200;
inline constexpr int kFieldMinWidth = 60;

// ---------------------------------------------------------------------------------------------
// Pop-up button and its menu

inline constexpr int kPopupHeight = 24;
inline constexpr int kPopupPaddingLeft = 10;
inline constexpr int kPopupPaddingRight = 4;
inline constexpr qreal kPopupRadius = 7;
inline constexpr int kPopupGap = 10;
inline constexpr int kPopupSquare = 16;
inline constexpr qreal kPopupSquareRadius = 4;
inline constexpr int kPopupChevron = 10;

inline constexpr int kMenuOffset = 4;
inline constexpr int kMenuPadding = 5;
inline constexpr qreal kMenuRadius = 9;
// Keeps the menu this far inside the window.
inline constexpr int kMenuWindowMargin = 4;
inline constexpr int kMenuItemMinWidth = 160;
inline constexpr int kMenuItemHeight = 26;
inline constexpr int kMenuItemPadding = 8;
inline constexpr qreal kMenuItemRadius = 5;
inline constexpr int kMenuCheckColumn = 16;
inline constexpr qreal kMenuCheckGlyph = 11;
inline constexpr int kMenuCheckGap = 4;
inline constexpr qreal kMenuTextSize = 13;
// The context menu: entries with a glyph before the label.
inline constexpr int kContextItemMinWidth = 200;
inline constexpr int kContextItemHeight = 24;
inline constexpr qreal kContextGlyph = 14;
inline constexpr int kContextGlyphGap = 8;

// ---------------------------------------------------------------------------------------------
// Rows and groups

inline constexpr int kRowMinHeight = 44;
inline constexpr int kRowPaddingX = 14;
inline constexpr int kRowPaddingY = 9;
inline constexpr int kRowLeadingSlot = 28;
inline constexpr int kRowLeadingGap = 10;
inline constexpr int kRowTrailingGap = 12;
inline constexpr int kRowSubtitleGap = 1;
inline constexpr int kRowTitleLines = 2;
inline constexpr int kRowSubtitleLines = 3;
inline constexpr int kRowChevron = 13;

inline constexpr qreal kGroupRadius = 12;
inline constexpr int kGroupHeaderInset = 4;
inline constexpr int kGroupHeaderGap = 7;
inline constexpr int kGroupFooterInset = 4;
inline constexpr int kGroupFooterGap = 6;
inline constexpr int kGroupSpaceBelow = 20;
inline constexpr int kGroupSeparatorInset = 14;

// ---------------------------------------------------------------------------------------------
// Adaptive pages: the file-details and sharing pages, in the look of the system's grouped settings
// pages. Where that look differs from the set's, its own tones and sizes are here; the rest (the
// secondary label, the hover tint, a row's least height, the chevron) are the set's.

// The page's background, its groups' fill (a file card's too) and the lines between their rows.
// The set's groups are lighter in the dark appearance (kGroupFill) and their lines fainter
// (kGroupSeparator).
inline constexpr Tone kAdaptiveBackground{0xFFF2F2F7, 0xFF000000};
inline constexpr Tone kAdaptiveGroupFill{0xFFFFFFFF, 0xFF1C1C1E};
inline constexpr Tone kAdaptiveSeparator{0x2E3C3C43, 0x66545458};
// The system's opaque separator grey: the full-width button without an action, a file card's
// border.
inline constexpr Tone kSeparatorGrey{0xFFD1D1D6, 0xFF3A3A3C};
// A file card's shadow, and the branded cover's fill and the square in its middle.
inline constexpr Shadow kFileCardShadow{0x14000000, 1};
inline constexpr QRgb kCoverFill = 0xFF101418;
inline constexpr QRgb kCoverSquare = 0xFF2F6FED;
// The cover's square (the cloud with its padding, the corner), the gap to the name below it and
// the name's size; a file card's label as a part of the band it stands in.
inline constexpr int kCoverGlyph = 44;
inline constexpr int kCoverPadding = 14;
inline constexpr int kCoverRadius = 18;
inline constexpr int kCoverGap = 12;
inline constexpr int kCoverTitleSize = 18;
inline constexpr qreal kFileCardLabelShare = 0.62;
// The groups of an action sheet (what covers the window under it is kAlertBarrier).
inline constexpr Tone kAdaptiveSheetFill{0xFFF9F9F9, 0xFF2C2C2E};

// A row: its title and value size, the gap between its parts and between title and subtitle, its
// line limits, the share of the window's width a value may take, and its padding where the display
// helpers give none (before and after).
inline constexpr qreal kAdaptiveTextSize = 15;
inline constexpr int kAdaptiveTileGap = 12;
inline constexpr int kAdaptiveSubtitleGap = 2;
inline constexpr int kAdaptiveTitleLines = 3;
inline constexpr int kAdaptiveSubtitleLines = 4;
inline constexpr qreal kAdaptiveValueShare = 0.45;
inline constexpr int kAdaptivePaddingStart = 20;
inline constexpr int kAdaptivePaddingEnd = 14;
// A check row's mark, and the box it stands in, blank when not selected.
inline constexpr int kAdaptiveCheckMark = 17;
inline constexpr int kAdaptiveCheckBox = 24;

// The avatar's disc, its initials and its group icon (inset from the disc's corner).
inline constexpr int kAdaptiveAvatar = 34;
inline constexpr qreal kAdaptiveInitialsSize = 13;
inline constexpr qreal kAdaptiveGroupGlyph = 18;
inline constexpr qreal kAdaptiveGroupGlyphInset = 8;

// The full-width button.
inline constexpr int kAdaptiveButtonWidth = 200;
inline constexpr int kAdaptiveButtonHeight = 50;
inline constexpr qreal kAdaptiveButtonRadius = 12;
inline constexpr qreal kAdaptiveButtonTextSize = 17;
inline constexpr int kAdaptiveButtonPadding = 12;
// A text field's line edit keeps this much of its own before the text.
inline constexpr int kAdaptiveFieldEditInset = 2;

// A section: its box's corners, where the lines between rows start (a row's 14 and 42 of leading
// part), the header's and footer's margins (at the sides, above, below), and the section's own
// (at the sides, below, and above without a header).
inline constexpr int kAdaptiveSectionRadius = 10;
inline constexpr int kAdaptiveSeparatorStart = 14 + 42;
inline constexpr int kAdaptiveHeaderInset = 16;
inline constexpr int kAdaptiveHeaderAbove = 16;
inline constexpr int kAdaptiveHeaderBelow = 6;
inline constexpr int kAdaptiveFooterAbove = 6;
inline constexpr int kAdaptiveSectionSides = 20;
inline constexpr int kAdaptiveSectionBelow = 10;
inline constexpr int kAdaptiveSectionAbove = 20;

// The page frame: the navigation bar, its back control (inset, chevron, gap to the title), its
// title, the trailing end's margin, the free space below the last row, and the push's slide.
inline constexpr int kAdaptiveBarHeight = 44;
inline constexpr int kAdaptiveBackInset = 8;
inline constexpr int kAdaptiveBackChevronWidth = 12;
inline constexpr int kAdaptiveBackChevronHeight = 18;
inline constexpr int kAdaptiveBackGap = 6;
inline constexpr qreal kAdaptiveBackPressedOpacity = 0.5;
inline constexpr qreal kAdaptiveBarTextSize = 17;
inline constexpr int kAdaptiveTrailingMargin = 12;
inline constexpr int kAdaptiveListBelow = 24;
inline constexpr int kAdaptivePushMs = 300;

// The action sheet: a choice's height, text size and padding; a group's corners and the line
// between choices; the sheet's margin from the window's edges, its widest, the gap between its
// groups; the heading's padding (at the sides, above and below), line gap and title size.
inline constexpr int kAdaptiveChoiceHeight = 50;
inline constexpr qreal kAdaptiveChoiceTextSize = 17;
inline constexpr int kAdaptiveChoicePadding = 12;
inline constexpr qreal kAdaptiveSheetRadius = 13;
inline constexpr int kAdaptiveSheetLine = 1;
inline constexpr int kAdaptiveSheetMargin = 8;
inline constexpr int kAdaptiveSheetMaxWidth = 420;
inline constexpr int kAdaptiveSheetGap = 8;
inline constexpr int kAdaptiveHeadingPaddingX = 16;
inline constexpr int kAdaptiveHeadingPaddingY = 14;
inline constexpr int kAdaptiveHeadingGap = 4;
inline constexpr qreal kAdaptiveHeadingSize = 13;
// The space above each field of a form.
inline constexpr int kAdaptiveFormGap = 8;

// ---------------------------------------------------------------------------------------------
// Labels, badges and marks

inline constexpr qreal kPillRadius = 20;
inline constexpr int kPillPaddingX = 9;
inline constexpr int kPillPaddingY = 4;
inline constexpr qreal kPillDot = 7;
inline constexpr int kPillGap = 6;
inline constexpr qreal kPillTextSize = 11;
inline constexpr qreal kPillFillOpacity = 0.14;
inline constexpr qreal kPillInkMix = 0.35;

// Badge icons and the brand mark, as shares of their size.
inline constexpr qreal kBadgeIconRadius = 0.26;
inline constexpr qreal kBadgeIconGlyph = 0.58;
inline constexpr qreal kBadgeIconTopMix = 0.18;
inline constexpr qreal kBrandGlyph = 0.55;

inline constexpr int kSpinnerSpokes = 12;
inline constexpr int kSpinnerStepMs = 80;

// ---------------------------------------------------------------------------------------------
// Page frame

inline constexpr int kPagePaddingX = 28;
inline constexpr int kPagePaddingTop = 36;
inline constexpr int kPagePaddingBottom = 28;
inline constexpr int kPageMaxWidth = 680;
inline constexpr int kPageHeaderInset = 2;
inline constexpr int kPageHeaderBelow = 22;
inline constexpr int kPageActionGap = 8;

inline constexpr int kScrollBarThickness = 3;
inline constexpr qreal kScrollBarRadius = 1.5;
inline constexpr int kScrollBarInset = 3;
inline constexpr int kScrollBarMinLength = 18;
inline constexpr int kScrollBarLingerMs = 1200;
inline constexpr int kScrollBarFadeMs = 250;
inline constexpr qreal kScrollBarOpacity = 0.45;

// ---------------------------------------------------------------------------------------------
// Alerts and sheets

inline constexpr int kAlertWidth = 270;
// The glyph an alert shows above its title (a warning sign, a bin).
inline constexpr int kAlertGlyph = 44;
inline constexpr int kAlertPaddingX = 18;
inline constexpr int kAlertPaddingTop = 20;
inline constexpr int kAlertPaddingBottom = 16;
inline constexpr qreal kAlertRadius = 14;
inline constexpr int kAlertIconGap = 12;
inline constexpr qreal kAlertTitleSize = 13;
inline constexpr int kAlertMessageGap = 6;
inline constexpr qreal kAlertMessageSize = 11;
inline constexpr int kAlertButtonsGap = 16;
inline constexpr int kAlertButtonGap = 6;
inline constexpr qreal kAlertShadowDrop = 12;
inline constexpr qreal kAlertShadowBlur = 30;
inline constexpr int kAlertButtonHeight = 28;
inline constexpr qreal kAlertButtonRadius = 14;
inline constexpr qreal kAlertButtonTextSize = 13;
inline constexpr int kAlertButtonPaddingX = 12;

inline constexpr int kSheetDefaultWidth = 560;
inline constexpr int kSheetTop = 28;
inline constexpr qreal kSheetRadius = 14;
inline constexpr qreal kSheetShadowDrop = 14;
inline constexpr qreal kSheetShadowBlur = 30;
inline constexpr int kSheetSlideMs = 280;

}  // namespace mac

// The colour context of one place in the window.
struct MacColors {
  bool dark = false;
  bool highContrast = false;
  QColor accent = QColor::fromRgba(kMacDefaultAccent);

  static MacColors of(const QWidget* place);
  static bool isDark(const QWidget* place);

  // A palette colour in this appearance.
  QColor tone(mac::Tone tone) const { return QColor::fromRgba(dark ? tone.dark : tone.light); }

  QColor label() const { return tone(mac::kLabel); }
  QColor secondaryLabel() const {
    return tone(highContrast ? mac::kSecondaryLabelHighContrast : mac::kSecondaryLabel);
  }
  QColor tertiaryLabel() const { return tone(mac::kTertiaryLabel); }
  QColor controlFill() const { return tone(mac::kControlFill); }
  QColor hairline() const { return tone(mac::kHairline); }
  QColor hoverTint() const { return tone(mac::kHoverTint); }
  QColor groupFill() const { return tone(mac::kGroupFill); }
  QColor groupSeparator() const { return tone(mac::kGroupSeparator); }
  QColor fieldFill() const { return tone(mac::kFieldFill); }
  QColor segmentTrack() const { return tone(mac::kSegmentTrack); }
  QColor menuFill() const { return tone(mac::kMenuFill); }
  QColor alertFill() const { return tone(mac::kAlertFill); }
  QColor sheetFill() const { return tone(mac::kSheetFill); }
  QColor danger() const { return tone(mac::kDanger); }
  // The window's background behind pages.
  QColor windowFill() const { return tone(mac::kWindowFill); }
};

// Mixes a colour the given share (0..1) towards another one.
QColor macMix(const QColor& from, const QColor& to, double share);

// Fills the shape's shadow under it (before the shape itself is filled).
void paintMacShadow(QPainter& painter, const QPainterPath& shape, mac::Shadow shadow);
// The light shadow of secondary controls, drawn in the light appearance only.
void paintMacLightShadow(QPainter& painter, const QPainterPath& shape, const MacColors& colors);
// The box of an open menu with its layered shadow.
void paintMacMenuBox(QPainter& painter, const QRectF& box, const MacColors& colors);
// The picture of the key from the process's pixmap cache, drawn the first time (antialiased, on a
// transparent ground, at the device pixel ratio): lists paint the same discs and glyphs row after
// row, and copying a picture costs far less than filling its shapes again.
QPixmap macKeptPicture(const QString& key, QSize size, qreal ratio,
                       const std::function<void(QPainter&)>& draw);
// Runs draw once per band of the area, clipped to it, the same pixels as one draw. The raster
// engine hands a fill of more than 95 spans (a translucent one of that many lines, an antialiased
// shape a few dozen high) to its thread pool and waits for it; the pool's threads, started for
// the first frame's few such fills, held that frame by milliseconds. Bands of lines × spans per
// line under that stay on the painting thread.
void paintMacInBands(QPainter& painter, const QRect& area, int lines,
                     const std::function<void()>& draw);
// The shape's one-point border over the area, in bands: a pen that thin is drawn pixel by pixel,
// so one long edge alone is more spans than a band may hold; its outline, filled, is a span a
// line along the edges (the corners' antialiasing a shade off the pen's).
void paintMacBorder(QPainter& painter, const QRect& area, const QPainterPath& shape,
                    const QColor& ink);

// Carries an accent colour to everything inside it (the main window puts one around its content
// with the first storage's branding colour). Alerts and sheets of the window take it too.
class MacAccent : public QWidget {
  Q_OBJECT
 public:
  explicit MacAccent(QWidget* parent = nullptr);
  ~MacAccent() override;
  // None: the default accent. Repaints the content only when the colour changes.
  void setColor(std::optional<QColor> color);
  std::optional<QColor> color() const { return color_; }
  // The single child that fills it; the previous one is deleted.
  void setContent(QWidget* content);
  QWidget* content() const { return content_; }

  // The colour of the nearest enclosing MacAccent (or the window's, for overlays); none without.
  static std::optional<QColor> maybeOf(const QWidget* place);

 private:
  std::optional<QColor> color_;
  QPointer<QWidget> content_;
};

// ---------------------------------------------------------------------------------------------
// Text styles

enum class MacTextStyle { Body, Caption, Title, Header, Emphasized };

struct MacText {
  static QFont font(MacTextStyle style);
  // The style's colour: the label colour, the secondary label colour for captions.
  static QColor color(MacTextStyle style, const MacColors& colors);
  // A font of the set's family at a pixel size and weight (for components' own texts).
  static QFont font(qreal size, QFont::Weight weight = QFont::Normal);
  // The height of a line of body text.
  static int bodyLineHeight();
};

}  // namespace app

// ---------------------------------------------------------------------------------------------
// Metrics the pages share

namespace app::mac {

// The sheet the share dialog opens in, from the files page and from a command.
inline constexpr QSize kShareSheet{620, 640};
// Around the bar at the foot of the people and link pages.
inline constexpr QMargins kShareBarMargins{16, 10, 16, 16};
// Around the column of a sheet over the window (adding a pair, the exclusions).
inline constexpr QMargins kSheetMargins{24, 22, 24, 18};
// Around a pair's summary line on the overview and the pairs page.
inline constexpr QMargins kSummaryRowMargins{14, 9, 14, 11};
// What leads a row on the desktop pages: a glyph, the larger glyph of a row that tells a state
// (nothing yet, a warning, a failure), a badge icon; and the spinner of a row or list that loads.
inline constexpr int kRowGlyph = 18;
inline constexpr int kStateGlyph = 22;
inline constexpr int kRowBadge = 26;
inline constexpr int kRowSpinner = 8;

}  // namespace app::mac
