#include "tray/tray_icon.hpp"

#include <gtk/gtk.h>

#include "tray/dbus_menu.hpp"
#include "tray/status_notifier_item.hpp"

namespace zelto {
namespace {

constexpr const char* kMenuPath = "/MenuBar";

bool fits(const TrayImage& image) { return image.rgba.size() == std::size_t(image.width) * image.height * 4; }

GdkPixbuf* make_pixbuf(const TrayImage& image) {
  if (image.width == 0 || image.height == 0) return nullptr;
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                                int(image.height), int(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

std::variant<std::shared_ptr<TrayIcon>, std::string> TrayIcon::create(const std::string& id, const std::string& title,
                                                                       const TrayImage& icon, const std::string& tooltip,
                                                                       std::vector<MenuEntry> menu,
                                                                       MenuHandler on_click) {
  if (!fits(icon)) return std::string("the icon's pixels do not fit its size");
  std::shared_ptr<TrayIcon> tray(new TrayIcon());
  tray->entries_ = std::move(menu);
  tray->on_click_ = std::move(on_click);
  tray->image_ = icon;
  tray->tooltip_ = tooltip;
  // The shared session connection: the menu's library exports on it too, and the item's menu
  // must live under the item's own name.
  tray->bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!tray->bus_) {
    tray->update_status_icon();
    return tray;
  }
  tray->menu_ = std::make_unique<DbusMenu>(kMenuPath, tray->on_click_);
  tray->menu_->set(tray->entries_);
  TrayIcon* self = tray.get();
  tray->item_ = std::make_unique<NotifierItem>(tray->bus_, id, title, kMenuPath,
                                               [self](bool hosted) { self->on_hosted(hosted); });
  tray->item_->set_icon(icon);
  tray->item_->set_tooltip(tooltip);
  return tray;
}

TrayIcon::~TrayIcon() {
  item_.reset();  // the item leaves the host first, then its menu
  menu_.reset();
  if (popup_) {
    gtk_widget_destroy(GTK_WIDGET(popup_));
    g_object_unref(popup_);
  }
  if (status_icon_) {
    g_signal_handlers_disconnect_by_data(status_icon_, this);
    g_object_unref(status_icon_);
  }
  if (bus_) g_object_unref(bus_);
}

void TrayIcon::set_menu(std::vector<MenuEntry> menu) {
  entries_ = std::move(menu);
  if (menu_) menu_->set(entries_);
}

bool TrayIcon::set_icon(const TrayImage& image) {
  if (!fits(image)) return false;
  image_ = image;
  if (item_) item_->set_icon(image_);
  update_status_icon();
  return true;
}

void TrayIcon::set_tooltip(const std::string& text) {
  tooltip_ = text;
  if (item_) item_->set_tooltip(text);
  update_status_icon();
}

std::string TrayIcon::bus_name() const { return item_ ? item_->bus_name() : std::string(); }

void TrayIcon::on_hosted(bool hosted) {
  hosted_ = hosted;
  update_status_icon();
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GtkStatusIcon is what XEmbed trays speak

bool TrayIcon::status_icon_visible() const {
  return status_icon_ && gtk_status_icon_get_visible(status_icon_);
}

// Shown only while no watcher holds the item, so no panel shows it twice.
void TrayIcon::update_status_icon() {
  if (hosted_) {
    if (status_icon_) gtk_status_icon_set_visible(status_icon_, FALSE);
    return;
  }
  if (!status_icon_) {
    status_icon_ = gtk_status_icon_new();
    gtk_status_icon_set_title(status_icon_, "Zelto");
    g_signal_connect(status_icon_, "activate", G_CALLBACK(&TrayIcon::on_status_click), this);
    g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(&TrayIcon::on_status_menu), this);
  }
  if (GdkPixbuf* pixbuf = make_pixbuf(image_)) {
    gtk_status_icon_set_from_pixbuf(status_icon_, pixbuf);
    g_object_unref(pixbuf);
  }
  gtk_status_icon_set_tooltip_text(status_icon_, tooltip_.c_str());
  gtk_status_icon_set_visible(status_icon_, TRUE);
}

void TrayIcon::on_status_click(GtkStatusIcon* icon, void* self) {
  on_status_menu(icon, 0, gtk_get_current_event_time(), self);
}

// A fresh menu from the current entries each time it opens.
void TrayIcon::on_status_menu(GtkStatusIcon* icon, unsigned button, unsigned time, void* data) {
  auto* self = static_cast<TrayIcon*>(data);
  if (self->popup_) {
    gtk_widget_destroy(GTK_WIDGET(self->popup_));
    g_object_unref(self->popup_);
  }
  self->popup_ = GTK_MENU(g_object_ref_sink(render_menu(self->entries_, self->on_click_)));
  gtk_menu_popup(self->popup_, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace zelto
