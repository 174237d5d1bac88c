# The default window icon: icons/32x32.png decoded into RGBA pixels when the program is built.
pkg_check_modules(PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(zelto_icon_rgba tools/icon_rgba.cpp)
target_link_libraries(zelto_icon_rgba PRIVATE PkgConfig::PIXBUF)
set(ZELTO_ICON_SOURCE "${PROJECT_BINARY_DIR}/generated/default_window_icon.cpp")
add_custom_command(OUTPUT "${ZELTO_ICON_SOURCE}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/generated"
  COMMAND zelto_icon_rgba "${PROJECT_SOURCE_DIR}/icons/32x32.png" "${ZELTO_ICON_SOURCE}" zelto_default_window_icon
  DEPENDS zelto_icon_rgba "${PROJECT_SOURCE_DIR}/icons/32x32.png"
  COMMENT "Decoding the default window icon")
target_sources(zelto_core PRIVATE "${ZELTO_ICON_SOURCE}")
