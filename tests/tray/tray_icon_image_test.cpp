/*
 * Paints the unread dot onto flat-coloured RGBA icons and inspects the result pixel by pixel, then
 * checks the ARGB conversion and the tooltip text. Because the painting tests start from one
 * colour, whatever differs from it afterwards belongs to the dot. Buffers too short for their
 * stated size must stay unpainted, or convert to nothing.
 */
#include "tray/tray_icon_image.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace zelto {
namespace {

using Pixel = std::array<std::uint8_t, 4>;
// Four different channel values, so that a pixel with swapped channels cannot pass for an
// untouched one.
constexpr Pixel kBase{10, 20, 30, 40};
constexpr Pixel kRed{229, 72, 77, 255};
constexpr Pixel kWhite{255, 255, 255, 255};

std::vector<std::uint8_t> filled(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t i = 0; i < w * h; ++i) rgba.insert(rgba.end(), kBase.begin(), kBase.end());
  return rgba;
}

// Rows are packed at four bytes a pixel: in a 32-wide image, (23, 8) starts at byte (8 * 32 + 23)
// * 4 = 1116. There is no bounds check, so x and y must lie inside a full buffer.
Pixel at(const TrayImage& image, std::uint32_t x, std::uint32_t y) {
  const auto* p = &image.rgba[(y * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(TrayIconImage, unread_paints_the_dot_in_the_top_right_corner) {
  const std::vector<std::uint8_t> pixels = filled(32, 32);
  const RgbaImage icon{32, 32, pixels};
  const TrayImage image = tray_icon_image(icon, 3);
  int red = 0, white = 0, other = 0;
  for (std::uint32_t y = 0; y < 32; ++y)
    for (std::uint32_t x = 0; x < 32; ++x) {
      const Pixel p = at(image, x, y);
      if (p == kRed) ++red;
      else if (p == kWhite) ++white;
      else if (p != kBase) ++other;
    }
  // 127 + 56 = 183 of the 1024 pixels are painted. With no other colour allowed, a blended or
  // anti-aliased edge fails the test.
  EXPECT_EQ(red, 127);
  EXPECT_EQ(white, 56);
  EXPECT_EQ(other, 0);
  for (std::uint32_t i = 0; i < 32; ++i) {
    EXPECT_EQ(at(image, i, 0), kBase) << "row 0, x " << i;
    EXPECT_EQ(at(image, 31, i), kBase) << "column 31, y " << i;
  }
  EXPECT_EQ(at(image, 23, 8), kRed);  // the centre (23.32, 8.68)
  EXPECT_EQ(pixels, filled(32, 32)) << "the application's icon itself is never changed";
}

// The dot comes with the first unread notification.
TEST(TrayIconImage, dotted_from_one_unread_on) {
  const std::vector<std::uint8_t> pixels = filled(32, 32);
  const struct {
    std::int64_t unread;
    bool dotted;
  } cases[] = {{-1, false}, {0, false}, {1, true}, {3, true}};
  for (const auto& c : cases) {
    const TrayImage image = tray_icon_image({32, 32, pixels}, c.unread);
    EXPECT_EQ(image.rgba != pixels, c.dotted) << c.unread << " unread";
    EXPECT_EQ(at(image, 23, 8), c.dotted ? kRed : kBase) << c.unread << " unread";
  }
}

TEST(TrayIconImage, pixmap_pixels_are_argb_in_network_order) {
  const TrayImage image{2, 1, {1, 2, 3, 4, 229, 72, 77, 255}};
  EXPECT_EQ(argb_pixels(image), (std::vector<std::uint8_t>{4, 1, 2, 3, 255, 229, 72, 77}));
  EXPECT_TRUE(argb_pixels({2, 2, {1, 2, 3, 4}}).empty()) << "a buffer that does not fit its size";
  EXPECT_TRUE(argb_pixels({}).empty());
}

TEST(TrayIconImage, empty_or_short_images_are_left_alone) {
  TrayImage empty{0, 32, {}};
  paint_unread_dot(empty);
  EXPECT_TRUE(empty.rgba.empty());
  // Two rows give 256 bytes where 32 by 32 needs 4096, so painting by the stated size would write
  // past the end.
  TrayImage short_buffer{32, 32, filled(32, 2)};
  paint_unread_dot(short_buffer);
  EXPECT_EQ(short_buffer.rgba, filled(32, 2));
}

TEST(TrayTooltip, carries_the_unread_count_in_both_languages) {
  EXPECT_EQ(tray_tooltip(0, false), "Zelto");
  EXPECT_EQ(tray_tooltip(-2, true), "Zelto");
  EXPECT_EQ(tray_tooltip(3, false), "Zelto \u2014 3 unread");
  EXPECT_EQ(tray_tooltip(3, true), "Zelto \u2014 3 non lue(s)");
}

}  // namespace
}  // namespace zelto
