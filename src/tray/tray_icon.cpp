#include "tray/tray_icon.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

#include "platform/log.hpp"

namespace zelto {

// The few entry points we call, as the libraries export them.
struct IndicatorLibrary {
  using New = void* (*)(const char* id, const char* icon_name, int category, const char* icon_theme_path);
  using SetInt = void (*)(void*, int);
  using SetMenu = void (*)(void*, GtkMenu*);
  using SetIcon = void (*)(void*, const char* icon_name, const char* description);
  using SetText = void (*)(void*, const char*);

  New make = nullptr;
  SetInt set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetIcon set_icon = nullptr;
  SetText set_title = nullptr;  // optional: older libraries have none

  static constexpr int kApplicationStatus = 0;
  static constexpr int kActive = 1;
};

namespace {

namespace fs = std::filesystem;

template <typename F>
bool bind(void* handle, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(handle, name));
  return function != nullptr;
}

// Loaded once per process; the error text of every attempt when none loads.
const IndicatorLibrary* load_library(std::string& error) {
  static IndicatorLibrary library;
  static std::string failure;
  static const bool loaded = [] {
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      void* handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
      if (!handle) {
        failure += (failure.empty() ? "" : "; ") + std::string(dlerror());
        continue;
      }
      if (bind(handle, "app_indicator_new_with_path", library.make) &&
          bind(handle, "app_indicator_set_status", library.set_status) &&
          bind(handle, "app_indicator_set_menu", library.set_menu) &&
          bind(handle, "app_indicator_set_icon_full", library.set_icon)) {
        bind(handle, "app_indicator_set_title", library.set_title);
        return true;
      }
      failure += (failure.empty() ? "" : "; ") + std::string(name) + ": missing entry points";
      dlclose(handle);
    }
    return false;
  }();
  if (!loaded) error = failure;
  return loaded ? &library : nullptr;
}

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr unsigned kRegistrationWait = 10;  // seconds: reaching the host is a few calls
constexpr int kRemakes = 3;

// Whether the indicator reached the tray host (its "connected"); true for a library that does
// not tell, which is then trusted.
bool reached_host(void* indicator) {
  if (!indicator || !g_object_class_find_property(G_OBJECT_GET_CLASS(indicator), "connected")) return true;
  gboolean connected = FALSE;
  g_object_get(indicator, "connected", &connected, nullptr);
  return connected;
}

// Private to the user: the desktop's tray host reads it, nobody else needs to.
std::string make_directory(std::string& error) {
  std::string pattern = (fs::path(g_get_user_runtime_dir()) / "zelto-tray-XXXXXX").string();
  if (!g_mkdtemp_full(pattern.data(), 0700)) {
    error = "cannot create " + pattern + ": " + g_strerror(errno);
    return {};
  }
  return pattern;
}

// Drops our reference. The library can hold one of its own past ours: for a registration the
// host has not answered yet, and for good when it learned of the host before its bus connection
// came (it never lets go of what it took for the proxy it could not make). Such an item would
// stay exported at the object path the next indicator needs, so it is disposed now; and kept,
// since the library's dispose cannot run a second time (it unreferences the menu server twice).
void drop(void* indicator) {
  void* alive = indicator;
  g_object_add_weak_pointer(G_OBJECT(indicator), &alive);
  g_object_unref(indicator);
  if (!alive) return;
  g_object_remove_weak_pointer(G_OBJECT(alive), &alive);
  g_object_ref(alive);  // never released
  g_object_run_dispose(G_OBJECT(alive));
}

bool save_png(const TrayImage& image, const std::string& path) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t(image.width) * image.height * 4)
    return false;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                               int(image.height), int(image.width * 4), nullptr, nullptr);
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

}  // namespace

std::variant<std::shared_ptr<TrayIcon>, std::string> TrayIcon::create(const std::string& id, const TrayImage& icon,
                                                                       const std::string& tooltip, GtkMenu* menu) {
  g_object_ref_sink(menu);
  std::string error;
  const IndicatorLibrary* library = load_library(error);
  std::string directory = library ? make_directory(error) : std::string();
  if (directory.empty()) {
    gtk_widget_destroy(GTK_WIDGET(menu));
    g_object_unref(menu);
    return error;
  }
  std::shared_ptr<TrayIcon> tray(new TrayIcon(*library, std::move(directory)));
  tray->menu_ = menu;
  tray->id_ = id;
  tray->title_ = tooltip;
  tray->icon_name_ = tray->write_picture(icon);
  if (tray->icon_name_.empty()) return "cannot write the tray picture in " + tray->directory_;
  // The indicator starts watching for the tray host before it asks for its bus connection,
  // and when the host's answer comes first it registers on no connection at all: the item
  // never shows. With the connection already open, its answer nearly always comes second.
  tray->bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Where no tray host runs, the indicator falls back to a status icon and looks for its
  // picture directory in GTK's icon search path, reading past the end of that list when the
  // directory is not in it (then it appends it). Appended first, it is found within the list.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), tray->directory_.c_str());
  if (!tray->make_indicator()) return std::string("the indicator library made no indicator");
  // The race above is still lost now and then on a loaded machine (at login, say): the item
  // then never reaches the host, and is made again.
  if (tray->bus_)
    tray->host_watch_ = g_bus_watch_name_on_connection(tray->bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                       &TrayIcon::on_host, &TrayIcon::on_no_host, tray.get(), nullptr);
  return tray;
}

bool TrayIcon::make_indicator() {
  // The old one goes first: the new one exports its item at the same object path.
  if (indicator_) drop(indicator_);
  indicator_ = library_.make(id_.c_str(), icon_name_.c_str(), IndicatorLibrary::kApplicationStatus, directory_.c_str());
  if (!indicator_) return false;
  library_.set_status(indicator_, IndicatorLibrary::kActive);
  set_tooltip(title_);
  library_.set_menu(indicator_, menu_);
  return true;
}

void TrayIcon::on_host(GDBusConnection*, const char*, const char*, void* data) {
  auto* self = static_cast<TrayIcon*>(data);
  if (self->check_) g_source_remove(self->check_);
  self->check_ = g_timeout_add_seconds(kRegistrationWait, &TrayIcon::check_registered, self);
}

void TrayIcon::on_no_host(GDBusConnection*, const char*, void* data) {
  auto* self = static_cast<TrayIcon*>(data);
  if (self->check_) g_source_remove(self->check_);
  self->check_ = 0;  // the library falls back to a status icon on its own
}

int TrayIcon::check_registered(void* data) {
  auto* self = static_cast<TrayIcon*>(data);
  if (reached_host(self->indicator_) || self->remade_ >= kRemakes || !self->make_indicator()) {
    self->check_ = 0;
    return G_SOURCE_REMOVE;
  }
  ++self->remade_;
  log::info(target::app, "the tray item did not register with the tray host: made again");
  return G_SOURCE_CONTINUE;  // the new one is checked in its turn
}

TrayIcon::~TrayIcon() {
  if (host_watch_) g_bus_unwatch_name(host_watch_);
  if (check_) g_source_remove(check_);
  if (indicator_) drop(indicator_);  // the item leaves the tray
  if (bus_) g_object_unref(bus_);
  if (menu_) {
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
  }
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

void TrayIcon::set_menu(GtkMenu* menu) {
  g_object_ref_sink(menu);
  if (indicator_) library_.set_menu(indicator_, menu);
  if (menu_) {
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
  }
  menu_ = menu;
}

bool TrayIcon::set_icon(const TrayImage& image) {
  const std::string name = write_picture(image);
  if (name.empty()) return false;
  if (indicator_) library_.set_icon(indicator_, name.c_str(), "Zelto");
  if (!icon_name_.empty()) ::unlink((fs::path(directory_) / (icon_name_ + ".png")).c_str());
  icon_name_ = name;
  return true;
}

void TrayIcon::set_tooltip(const std::string& text) {
  title_ = text;
  if (indicator_ && library_.set_title) library_.set_title(indicator_, text.c_str());
}

std::string TrayIcon::write_picture(const TrayImage& image) {
  const std::string name = "icon-" + std::to_string(++pictures_);
  return save_png(image, (fs::path(directory_) / (name + ".png")).string()) ? name : std::string();
}

}  // namespace zelto
