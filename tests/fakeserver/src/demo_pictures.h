#pragma once

#include <string>

namespace sk::fake {

// The demo organisation's icon and a user's photo: small drawn PNG pictures (128 x 128), so the
// demo shows what a user would see where the server's pictures go.
std::string demo_icon_png();
std::string demo_photo_png();
// Pictures among the demo files, for the thumbnails of a folder in icon view.
std::string demo_landscape_png();
std::string demo_chart_png();

}  // namespace sk::fake
