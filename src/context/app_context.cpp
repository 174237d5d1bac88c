/*
 * Builds the application's identity and icons from the version macro, literals and pixel data
 * linked in under C names. generate_context splits the version into numbers, while user_agent puts
 * the same version text behind a product prefix, so both report one version.
 */
#include "context/app_context.hpp"

#include <string>

extern const std::uint8_t zelto_default_window_icon[];
extern const std::uint32_t zelto_default_window_icon_width, zelto_default_window_icon_height;

namespace zelto {
namespace {

constexpr std::string_view kVersion = ZELTO_VERSION;

// For "0.7.1" and index 1, the first dot lowers index to 0, 7 is read, and the second dot returns
// it. The last part has no closing dot, so it is returned after the loop; a missing part gives 0.
constexpr unsigned version_part(std::string_view text, int index) {
  unsigned value = 0;
  for (char c : text) {
    if (c == '.') {
      if (index-- == 0) return value;
      value = 0;
    } else {
      value = value * 10 + unsigned(c - '0');
    }
  }
  return index == 0 ? value : 0;
}

constexpr std::array<std::string_view, 5> kIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png", "icons/icon.ico"};

}  // namespace

AppContext generate_context() {
  AppContext context;
  context.identity = Identity{
      .product_name = "Zelto",
      .executable = "zelto",
      .identifier = "app.zelto.desktop",
      .version = kVersion,
      .semver = {version_part(kVersion, 0), version_part(kVersion, 1), version_part(kVersion, 2)},
      .description = "Zelto desktop app",
      .package_name = "zelto-desktop",
  };
  context.icons = kIcons;
  // Four bytes per pixel. The cast widens the product before it is multiplied out.
  const std::size_t size = std::size_t(zelto_default_window_icon_width) * zelto_default_window_icon_height * 4;
  context.default_window_icon = RgbaImage{zelto_default_window_icon_width, zelto_default_window_icon_height,
                                          {zelto_default_window_icon, size}};
  return context;
}

std::string_view user_agent() {
  // Built on the first call and kept, so the returned view stays valid.
  static const std::string agent = "Zelto-Desktop/" + std::string(kVersion);
  return agent;
}

}  // namespace zelto
