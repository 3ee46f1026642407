#pragma once

// The system's named colours the interface draws with, as plain values, so that a model (a file
// kind's colour) names the same colour as the pages. What each one means on a page is named in
// ui/macos/widgets_style.h.

#include <QRgb>

namespace app {

// The system's dark-appearance status colours; the pages keep them in both appearances.
inline constexpr QRgb kMacGreen = 0xFF30D158;
inline constexpr QRgb kMacOrange = 0xFFFF9F0A;
inline constexpr QRgb kMacRed = 0xFFFF453A;
inline constexpr QRgb kMacGrey = 0xFF8E8E93;
inline constexpr QRgb kMacCyan = 0xFF32ADE6;
inline constexpr QRgb kMacDefaultAccent = 0xFF0A7AFF;
inline constexpr QRgb kMacBlue = 0xFF0A84FF;
inline constexpr QRgb kMacPurple = 0xFFAF52DE;
// The system's colours of the light appearance, kept in both appearances.
inline constexpr QRgb kMacLightRed = 0xFFFF3B30;
inline constexpr QRgb kMacLightOrange = 0xFFFF9500;
inline constexpr QRgb kMacLightGreen = 0xFF34C759;
inline constexpr QRgb kMacIndigo = 0xFF5856D6;
inline constexpr QRgb kMacLightBlue = 0xFF007AFF;
inline constexpr QRgb kMacLightPink = 0xFFFF2D55;
inline constexpr QRgb kMacLightTeal = 0xFF5AC8FA;
inline constexpr QRgb kMacLightGrey2 = 0xFFAEAEB2;

}  // namespace app
