#include "tray/tray_icon_image.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace zelto {

TrayImage tray_icon_image(const RgbaImage& icon, std::int64_t unread) {
  TrayImage image{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
  if (unread > 0) paint_unread_dot(image);
  return image;
}

// Single precision throughout, the inner radius fused, so the dot's edge pixels come out the
// same on every machine.
void paint_unread_dot(TrayImage& image) {
  const std::uint32_t w = image.width, h = image.height;
  if (w == 0 || h == 0 || image.rgba.size() != std::size_t(w) * h * 4) return;
  const float r = float(std::min(w, h)) * 0.24f;
  const float inner = std::fmaf(r, -0.18f, r);
  const float cx = float(w) - r - 1.0f;
  const float cy = 1.0f + r;
  static constexpr std::uint8_t kRed[4] = {229, 72, 77, 255};
  static constexpr std::uint8_t kWhite[4] = {255, 255, 255, 255};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const float dx = float(x) + 0.5f - cx;
      const float dy = float(y) + 0.5f - cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      const std::uint8_t* colour = inner >= d ? kRed : r >= d ? kWhite : nullptr;
      if (colour) std::copy(colour, colour + 4, image.rgba.begin() + (std::size_t(y) * w + x) * 4);
    }
  }
}

std::vector<std::uint8_t> argb_pixels(const TrayImage& image) {
  if (image.rgba.size() != std::size_t(image.width) * image.height * 4) return {};
  std::vector<std::uint8_t> argb(image.rgba.size());
  for (std::size_t i = 0; i < argb.size(); i += 4) {
    argb[i] = image.rgba[i + 3];
    argb[i + 1] = image.rgba[i];
    argb[i + 2] = image.rgba[i + 1];
    argb[i + 3] = image.rgba[i + 2];
  }
  return argb;
}

std::string tray_tooltip(std::int64_t unread, bool french) {
  if (unread <= 0) return "Zelto";
  return fmt::format("Zelto \u2014 {} {}", unread, french ? "non lue(s)" : "unread");
}

}  // namespace zelto
