/*
 * Paints small demo pictures from formulas and returns them as PNG bytes, with no image files
 * needed. Each picture is a function from a point to a colour; draw() samples it over a 128 x 128
 * grid, averages the samples, compresses the rows with zlib and wraps them in PNG chunks. Shapes
 * are layered with over(), so the order of the tests inside a picture decides what covers what.
 * Coordinates start at the top left, with y growing downwards.
 */
#include "demo_pictures.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

namespace sk::fake {

namespace {

constexpr int kSide = 128;

struct Rgba {
  double r = 0, g = 0, b = 0, a = 0;
};

Rgba rgb(std::uint32_t hex, double alpha = 1) {
  return {double((hex >> 16) & 0xFF), double((hex >> 8) & 0xFF), double(hex & 0xFF), alpha};
}

// A share of 0 gives `from` and 1 gives `to`; values outside that range are not clamped.
Rgba mix(const Rgba& from, const Rgba& to, double share) {
  return {from.r + (to.r - from.r) * share, from.g + (to.g - from.g) * share,
          from.b + (to.b - from.b) * share, from.a + (to.a - from.a) * share};
}

// Paints `top` over `under` (straight alpha).
Rgba over(const Rgba& under, const Rgba& top) {
  // Half-opaque over half-opaque gives 0.5 + 0.5 * 0.5 = 0.75. A result of zero returns early, as
  // the channels are divided by it.
  const double a = top.a + under.a * (1 - top.a);
  if (a <= 0) return {};
  const auto channel = [&](double t, double u) {
    return (t * top.a + u * under.a * (1 - top.a)) / a;
  };
  return {channel(top.r, under.r), channel(top.g, under.g), channel(top.b, under.b), a};
}

bool inCircle(double x, double y, double cx, double cy, double r) {
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

bool inRoundedSquare(double x, double y, double inset, double radius) {
  // The corner centres lie at lo and hi, and dx and dy are the distances beyond them, zero in
  // between. With inset 4 and radius 28 they are 32 and 96; the point (6, 6) has dx = dy = 26, and
  // 1352 > 784 puts it outside the rounded corner.
  const double lo = inset + radius, hi = kSide - inset - radius;
  const double dx = std::max({lo - x, 0.0, x - hi});
  const double dy = std::max({lo - y, 0.0, y - hi});
  return x >= inset && x <= kSide - inset && y >= inset && y <= kSide - inset &&
         dx * dx + dy * dy <= radius * radius;
}

void appendBig(std::string& out, std::uint32_t value) {
  // Most significant byte first, as PNG requires: 128 becomes 00 00 00 80.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((value >> shift) & 0xFF));
}

// The length counts the data alone, while the CRC covers the type and the data. `type` must have
// at least four characters.
void chunk(std::string& png, const char* type, const std::string& data) {
  appendBig(png, std::uint32_t(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  appendBig(
      png, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// Draws the picture with 4 x 4 samples a pixel and encodes it as an RGBA PNG.
std::string draw(const std::function<Rgba(double, double)>& paint) {
  std::string rows;
  for (int y = 0; y < kSide; ++y) {
    rows.push_back('\0');  // no filter
    for (int x = 0; x < kSide; ++x) {
      Rgba sum;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          // Samples sit at the centres of a 4 x 4 grid, at offsets 0.125, 0.375, 0.625 and 0.875.
          const Rgba c = paint(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4);
          // Colours are weighted by alpha so that transparent samples do not darken the edges.
          // Eight opaque white and eight clear samples give pure white with alpha 0.5, stored as
          // 128.
          sum = {sum.r + c.r * c.a, sum.g + c.g * c.a, sum.b + c.b * c.a, sum.a + c.a};
        }
      const double a = sum.a / 16;
      const auto byte = [](double v) { return char(std::lround(std::clamp(v, 0.0, 255.0))); };
      rows.push_back(byte(a > 0 ? sum.r / sum.a : 0));
      rows.push_back(byte(a > 0 ? sum.g / sum.a : 0));
      rows.push_back(byte(a > 0 ? sum.b / sum.a : 0));
      rows.push_back(byte(a * 255));
    }
  }
  // The bound is the worst case; compress2 replaces it with the real size, to which the buffer is
  // then cut.
  uLongf size = compressBound(uLong(rows.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                reinterpret_cast<const Bytef*>(rows.data()), uLong(rows.size()), 9) != Z_OK)
    throw std::runtime_error("demo picture: compression failed");
  packed.resize(size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  appendBig(header, kSide);
  appendBig(header, kSide);
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  header +=
      std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", {});
  return png;
}

}  // namespace

// A rock in the sea under the sun on a sea-green tile.
std::string demo_icon_png() {
  return draw([](double x, double y) {
    // Points outside the tile stay fully transparent, which leaves the icon with rounded corners.
    if (!inRoundedSquare(x, y, 4, 28)) return Rgba{};
    Rgba c = mix(rgb(0x1FB5B0), rgb(0x0B5E78), y / kSide);
    if (inCircle(x, y, 86, 40, 15)) c = over(c, rgb(0xFFD76A));
    // The rock: the top of a wide circle, cut by the sea line.
    if (y < 84 && inCircle(x, y, 56, 108, 44)) c = over(c, rgb(0xF4F1EA));
    // Translucent and painted after the rock, so the rock's lowest two rows, 82 and 83, show
    // through the water.
    if (y >= 82) c = over(c, rgb(0x0A4F66, 0.55));
    // Two white wave lines.
    for (const double line : {92.0, 104.0}) {
      const double wave = line + 3 * std::sin(x / 7.0);
      if (std::abs(y - wave) < 2.2 && x > 18 && x < 110) c = over(c, rgb(0xFFFFFF, 0.9));
    }
    return c;
  });
}

// Head and shoulders on a warm background.
std::string demo_photo_png() {
  return draw([](double x, double y) {
    Rgba c = mix(rgb(0xF6D5B8), rgb(0xE9A97E), (x + y) / (2.0 * kSide));
    // Shoulders in a blue jacket.
    if (((x - 64) * (x - 64)) / (50.0 * 50.0) + ((y - 132) * (y - 132)) / (46.0 * 46.0) <= 1)
      c = over(c, rgb(0x2F4E86));
    // The shirt narrows downwards: its half-width is 9 at y = 92 and nearly 5.4 at y = 116.
    if (y > 92 && std::abs(x - 64) < 9 - (y - 92) * 0.15 && y < 116) c = over(c, rgb(0xFFFFFF));
    // Hair behind the head, then the face.
    if (inCircle(x, y, 64, 50, 27) && y < 58) c = over(c, rgb(0x5A3825));
    if (((x - 64) * (x - 64)) / (21.0 * 21.0) + ((y - 56) * (y - 56)) / (25.0 * 25.0) <= 1)
      c = over(c, rgb(0xF1C3A0));
    // Painted after the face, whose top is at y = 31, so the hair covers the forehead down to y =
    // 38.
    if (inCircle(x, y, 64, 44, 23) && y < 38) c = over(c, rgb(0x5A3825));
    return c;
  });
}

// Green hills under an evening sky.
std::string demo_landscape_png() {
  return draw([](double x, double y) {
    // The share is 1 at the top, so the second colour is the upper sky and the first one the
    // horizon.
    Rgba c = mix(rgb(0xF7B267), rgb(0x6C8EBF), 1 - y / kSide);
    if (inCircle(x, y, 40, 58, 14)) c = over(c, rgb(0xFFF1C1));
    if (y > 78 + 10 * std::sin(x / 19.0)) c = over(c, rgb(0x5B8C51));
    // The nearer hill comes last so that it covers the farther one where they overlap.
    if (y > 96 + 8 * std::cos(x / 13.0)) c = over(c, rgb(0x3E6B3A));
    return c;
  });
}

// Four bars of a sales chart on white.
std::string demo_chart_png() {
  return draw([](double x, double y) {
    Rgba c = rgb(0xFFFFFF);
    if (std::abs(y - 112) < 1 && x > 14 && x < 114) c = rgb(0x8A8A8A);
    const double heights[] = {38, 62, 50, 84};
    const std::uint32_t colours[] = {0x4C9BE8, 0x4C9BE8, 0x4C9BE8, 0xE8744C};
    for (int i = 0; i < 4; ++i) {
      // Bars start at x = 20, 44, 68 and 92, each 16 wide with a gap of 8. They stand on y = 112,
      // so the height of 84 reaches up to y = 28.
      const double left = 20 + i * 24;
      if (x >= left && x < left + 16 && y < 112 && y >= 112 - heights[i]) c = rgb(colours[i]);
    }
    return c;
  });
}

}  // namespace sk::fake
