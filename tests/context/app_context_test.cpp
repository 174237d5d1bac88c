/*
 * Generates a fresh context in each test and compares it with literal values: the client's
 * identity, the icon paths in order and the pixels of the default window icon. The version is
 * spelled out as text, as three numbers and inside the user agent, so a version change has to
 * touch all of them. Pixels are read straight from a row-major buffer of four bytes each, red,
 * green, blue, alpha.
 */
#include "context/app_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zelto {
namespace {

TEST(AppContext, carries_the_identity_the_client_announces) {
  const AppContext context = generate_context();
  EXPECT_EQ(context.identity.product_name, "Zelto");
  EXPECT_EQ(context.identity.executable, "zelto");
  EXPECT_EQ(context.identity.identifier, "app.zelto.desktop");
  EXPECT_EQ(context.identity.version, "0.7.1");
  EXPECT_EQ(context.identity.semver.major, 0u);
  EXPECT_EQ(context.identity.semver.minor, 7u);
  EXPECT_EQ(context.identity.semver.patch, 1u);
  EXPECT_EQ(context.identity.package_name, "zelto-desktop");
  EXPECT_EQ(user_agent(), "Zelto-Desktop/0.7.1");
}

TEST(AppContext, lists_the_icons_in_order) {
  const AppContext context = generate_context();
  // Collected as string views so that text, order and count are all compared at once.
  const std::vector<std::string_view> icons(context.icons.begin(), context.icons.end());
  EXPECT_EQ(icons, (std::vector<std::string_view>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                  "icons/icon.png", "icons/icon.ico"}));
}

TEST(AppContext, default_window_icon_is_32_by_32_rgba_with_transparent_corners) {
  const AppContext context = generate_context();
  ASSERT_TRUE(context.default_window_icon);
  const RgbaImage& icon = *context.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // The indexing below is unchecked, so a wrong size must stop the test here: alpha(31, 31) reads
  // byte (31 * 32 + 31) * 4 + 3 = 4095, the last one.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto alpha = [&](unsigned x, unsigned y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 0), 0);
  EXPECT_EQ(alpha(0, 31), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  // The middle is the opaque star.
  EXPECT_EQ(alpha(16, 16), 255);
  const auto* centre = &icon.rgba[(16 * 32 + 16) * 4];
  EXPECT_GT(centre[0], 0xE0);
  EXPECT_GT(centre[2], 0xE0);
}

TEST(AppContext, default_window_icon_is_indigo_inside_the_square) {
  const AppContext context = generate_context();
  const auto* pixel = &context.default_window_icon->rgba[(6 * 32 + 16) * 4];  // above the star
  EXPECT_EQ(pixel[3], 255);
  EXPECT_GT(pixel[2], pixel[0]);  // more blue than red
  EXPECT_GT(pixel[2], pixel[1]);
}

}  // namespace
}  // namespace zelto
