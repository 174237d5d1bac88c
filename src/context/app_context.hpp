#pragma once
// The application's compiled-in identity and icons. Everything here is fixed when the
// program is built: nothing is read from disk or the environment at run time.
//
// Pages get no bridge into the client: no window registers a script message handler or any
// other command channel, so a page reaches the client only through the gateway's routes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zelto {

struct Version {
  unsigned major, minor, patch;
};

struct Identity {
  std::string_view product_name;  // "Zelto"
  std::string_view executable;    // "zelto"
  std::string_view identifier;    // "app.zelto.desktop"; names the single-instance bus service
  std::string_view version;       // "0.7.1"
  Version semver;
  std::string_view description;
  std::string_view package_name;
};

// Raw pixels: 8-bit red, green, blue, alpha; rows from top to bottom.
struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::span<const std::uint8_t> rgba;
};

struct AppContext {
  Identity identity;
  // Paths relative to the project, in the order the desktop expects them.
  std::span<const std::string_view> icons;
  // The picture of icons/32x32.png; the tray draws from it.
  std::optional<RgbaImage> default_window_icon;
};

// Assembled from constants; cannot fail. Built once at start-up on the context thread.
AppContext generate_context();

// The user agent of every request the client makes itself: "Zelto-Desktop/0.7.1".
std::string_view user_agent();

}  // namespace zelto
