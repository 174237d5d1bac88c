#include "shell/opener.hpp"

#include <glib.h>

namespace zelto {

void open_in_browser(const std::string& url) {
  // An argument vector, no shell: the URL cannot become part of a command.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL),
                nullptr, nullptr, nullptr, nullptr);
}

}  // namespace zelto
