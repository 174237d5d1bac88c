#include "tray/status_notifier_item.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace zelto {
namespace {

constexpr const char* kInterface = "org.kde.StatusNotifierItem";
constexpr const char* kPath = "/StatusNotifierItem";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* interface_info() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node->interfaces[0];
}

// One pixmap at the picture's own size; none for a picture without pixels.
GVariant* make_pixmaps(const TrayImage& image) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  const std::vector<std::uint8_t> argb = argb_pixels(image);
  if (!argb.empty())
    g_variant_builder_add(&builder, "(ii@ay)", gint32(image.width), gint32(image.height),
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

// Unique within the process, as the item convention asks of a second item.
std::string make_bus_name() {
  static unsigned items = 0;
  return fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++items);
}

}  // namespace

NotifierItem::NotifierItem(GDBusConnection* bus, const std::string& id, const std::string& title,
                           const std::string& menu_path, HostedHandler on_hosted)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      id_(id),
      title_(title),
      menu_path_(menu_path),
      tooltip_(title),
      bus_name_(make_bus_name()),
      on_hosted_(std::move(on_hosted)),
      pixmaps_(make_pixmaps(image_)) {
  static const GDBusInterfaceVTable vtable = {&NotifierItem::on_method, &NotifierItem::on_property, nullptr, {}};
  object_ = g_dbus_connection_register_object(bus_, kPath, interface_info(), &vtable, this, nullptr, nullptr);
  // Sent before any registration below, so the watcher finds the name owned when it looks.
  name_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
                                       nullptr, nullptr, nullptr);
  watch_ = g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, &NotifierItem::on_watcher,
                                          &NotifierItem::on_no_watcher, this, nullptr);
}

NotifierItem::~NotifierItem() {
  if (registering_) {
    g_cancellable_cancel(registering_);
    g_object_unref(registering_);
  }
  g_bus_unwatch_name(watch_);
  g_bus_unown_name(name_);  // the host drops the item as the name goes
  if (object_) g_dbus_connection_unregister_object(bus_, object_);
  g_variant_unref(pixmaps_);
  g_object_unref(bus_);
}

void NotifierItem::set_icon(const TrayImage& image) {
  if (image.width == image_.width && image.height == image_.height && image.rgba == image_.rgba) return;
  image_ = image;
  g_variant_unref(pixmaps_);
  pixmaps_ = make_pixmaps(image_);
  emit("NewIcon");
  emit("NewToolTip");  // the tooltip shows the icon too
}

void NotifierItem::set_tooltip(const std::string& title) {
  if (title == tooltip_) return;
  tooltip_ = title;
  emit("NewToolTip");
}

void NotifierItem::emit(const char* signal) {
  g_dbus_connection_emit_signal(bus_, nullptr, kPath, kInterface, signal, nullptr, nullptr);
}

GVariant* NotifierItem::tooltip_value() const {
  return g_variant_new("(s@a(iiay)ss)", "", pixmaps_, tooltip_.c_str(), "");
}

// The host shows the menu itself (ItemIsMenu): clicks on the icon have nothing more to do.
void NotifierItem::on_method(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                             GDBusMethodInvocation* invocation, void*) {
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* NotifierItem::on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                    GError** error, void* data) {
  const auto* self = static_cast<const NotifierItem*>(data);
  const std::string_view property = name;
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return g_variant_new_string(self->id_.c_str());
  if (property == "Title") return g_variant_new_string(self->title_.c_str());
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "IconName") return g_variant_new_string("");
  if (property == "IconPixmap") return g_variant_ref(self->pixmaps_);
  if (property == "ToolTip") return self->tooltip_value();
  if (property == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (property == "Menu") return g_variant_new_object_path(self->menu_path_.c_str());
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// Called again each time the watcher's name gets a new owner.
void NotifierItem::on_watcher(GDBusConnection*, const char*, const char* owner, void* data) {
  auto* self = static_cast<NotifierItem*>(data);
  if (self->registering_) {
    g_cancellable_cancel(self->registering_);
    g_object_unref(self->registering_);
  }
  self->registering_ = g_cancellable_new();
  g_dbus_connection_call(self->bus_, owner, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                         self->registering_, &NotifierItem::on_registered, self);
}

void NotifierItem::on_no_watcher(GDBusConnection*, const char*, void* data) {
  auto* self = static_cast<NotifierItem*>(data);
  if (self->registering_) {
    g_cancellable_cancel(self->registering_);
    g_object_unref(self->registering_);
    self->registering_ = nullptr;
  }
  self->on_hosted_(false);
}

void NotifierItem::on_registered(GObject* bus, GAsyncResult* result, void* data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {  // the item, or this call, is gone
    g_error_free(error);
    return;
  }
  auto* self = static_cast<NotifierItem*>(data);
  g_clear_object(&self->registering_);
  if (reply) {
    g_variant_unref(reply);
    self->on_hosted_(true);
    return;
  }
  // Tried again when the watcher changes; once in the log is enough.
  if (!self->refusal_logged_) log::warn(target::app, "the tray host refused the tray item: {}", error->message);
  self->refusal_logged_ = true;
  g_error_free(error);
  self->on_hosted_(false);
}

}  // namespace zelto
