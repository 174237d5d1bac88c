#pragma once
// What the tray icon shows for a state: the application icon, with a red dot in its top right
// corner while there are unread notifications, and the tooltip with the count.

#include <cstdint>
#include <string>
#include <vector>

#include "context/app_context.hpp"

namespace zelto {

// Owned pixels in the layout of `RgbaImage`.
struct TrayImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// A fresh copy of `icon`, dotted when `unread` is above 0; the application's icon stays as it is.
TrayImage tray_icon_image(const RgbaImage& icon, std::int64_t unread);

// Paints the dot into `image` in place (nothing for an empty image).
void paint_unread_dot(TrayImage& image);

// The pixels as a StatusNotifierItem pixmap wants them: ARGB32 in network byte order, that is
// alpha, red, green, blue for each pixel. Empty for an image whose buffer does not fit its size.
std::vector<std::uint8_t> argb_pixels(const TrayImage& image);

// "Zelto", or "Zelto — 3 unread" / "Zelto — 3 non lue(s)".
std::string tray_tooltip(std::int64_t unread, bool french);

}  // namespace zelto
