// Build step: decodes a PNG into a C++ source holding its pixels as 8-bit RGBA, rows top to
// bottom, so the program carries the default window icon without reading a file or linking
// an image decoder.
//
//   icon_rgba <input.png> <output.cpp> <symbol>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: icon_rgba <input.png> <output.cpp> <symbol>\n");
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(argv[1], &error);
  if (!pixbuf) {
    std::fprintf(stderr, "icon_rgba: %s\n", error->message);
    return 1;
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  const int width = gdk_pixbuf_get_width(rgba), height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);

  std::ofstream out(argv[2]);
  const char* symbol = argv[3];
  out << "// generated from " << argv[1] << " by icon_rgba\n#include <cstddef>\n#include <cstdint>\n"
      << "extern const std::uint8_t " << symbol << "[];\n"
      << "extern const std::uint32_t " << symbol << "_width, " << symbol << "_height;\n"
      << "const std::uint32_t " << symbol << "_width = " << width << ", " << symbol << "_height = " << height << ";\n"
      << "const std::uint8_t " << symbol << "[] = {\n";
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width * 4; ++x) out << unsigned(pixels[y * stride + x]) << ',';
    out << '\n';
  }
  out << "};\n";
  g_object_unref(rgba);
  g_object_unref(pixbuf);
  return out.good() ? 0 : 1;
}
