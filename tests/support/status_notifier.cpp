/*
 * Plays both sides of the tray protocol for tests: a watcher that items register with, and a
 * client that reads an item's properties and menu and clicks in it. The watcher answers on its
 * loop thread and shares its item list and registration count with the waiting test through one
 * mutex and condition variable. wait_for_item hands out the address that StatusNotifierItem takes.
 * From there get fetches single properties, and menu turns the tree from GetLayout into entries
 * for click, labels and find_entry. The client calls block, so the item must be served by another
 * thread or process.
 */
#include "support/status_notifier.hpp"

#include <gio/gio.h>

#include <stdexcept>

namespace zelto::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Recurses into the children, so one call on the root gives the whole tree. A property that is
// missing or of another type leaves the entry's default in place.
DbusMenuEntry parse_layout(GVariant* node) {
  DbusMenuEntry entry;
  GVariant* properties = nullptr;
  GVariantIter* children = nullptr;
  g_variant_get(node, "(i@a{sv}av)", &entry.id, &properties, &children);
  const gchar* text = nullptr;
  if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
  if (g_variant_lookup(properties, "type", "&s", &text)) entry.type = text;
  gboolean flag = TRUE;
  if (g_variant_lookup(properties, "enabled", "b", &flag)) entry.enabled = flag;
  if (g_variant_lookup(properties, "visible", "b", &flag)) entry.visible = flag;
  // An empty toggle-type counts as no toggle. A toggle without a state gets 0, so toggle_state is
  // set for toggles only.
  if (g_variant_lookup(properties, "toggle-type", "&s", &text) && *text) {
    gint32 state = 0;
    g_variant_lookup(properties, "toggle-state", "i", &state);
    entry.toggle_state = state;
  }
  GVariant* child = nullptr;
  while (g_variant_iter_next(children, "v", &child)) {
    entry.children.push_back(parse_layout(child));
    g_variant_unref(child);
  }
  g_variant_iter_free(children);
  g_variant_unref(properties);
  return entry;
}

}  // namespace

StatusNotifierWatcher::StatusNotifierWatcher(const PrivateBus& bus, Answer answer) : answer_(answer) {
  loop_.start([&] {
    connection_ = bus.connect();
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&StatusNotifierWatcher::on_method,
                                                &StatusNotifierWatcher::on_property, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // The name comes last, so whoever waits for it finds the object already registered.
    request_name(connection_, "org.kde.StatusNotifierWatcher");
  });
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
  // The loop's thread has to end first, as its handlers use the connection and this object.
  loop_.stop();
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

// An item names its object path (its service being the caller) or its bus name.
void StatusNotifierWatcher::on_method(GDBusConnection* connection, const char* sender, const char*, const char*,
                                      const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                      void* data) {
  auto* self = static_cast<StatusNotifierWatcher*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    {
      std::lock_guard lock(self->mutex_);
      // Counted before the answer is chosen, so wait_for_registrations also sees refused attempts,
      // while wait_for_item sees accepted ones only.
      ++self->registrations_;
    }
    self->changed_.notify_all();
    if (self->answer_ == Answer::refuse) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "not now");
      return;
    }
    const gchar* name = nullptr;
    g_variant_get(parameters, "(&s)", &name);
    // From sender ":1.7", "/Tray" gives {":1.7", "/Tray"}; "org.example.App" gives
    // {"org.example.App", "/StatusNotifierItem"}.
    ItemAddress item = name[0] == '/' ? ItemAddress{sender, name} : ItemAddress{name, "/StatusNotifierItem"};
    {
      std::lock_guard lock(self->mutex_);
      self->items_.push_back(item);
    }
    self->changed_.notify_all();
    // Broadcast with service and path joined, such as ":1.7/Tray", the form
    // RegisteredStatusNotifierItems lists too.
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (item.service + item.path).c_str()), nullptr);
  }
  // Registering a host also ends here: it is acknowledged and leaves no record.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifierWatcher::on_property(GDBusConnection*, const char*, const char*, const char*,
                                             const char* name, GError**, void* data) {
  auto* self = static_cast<StatusNotifierWatcher*>(data);
  // A host is reported even when none has registered, so items see a tray that can show them.
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  std::lock_guard lock(self->mutex_);
  for (const ItemAddress& item : self->items_) g_variant_builder_add(&builder, "s", (item.service + item.path).c_str());
  return g_variant_builder_end(&builder);
}

::testing::AssertionResult StatusNotifierWatcher::wait_for_item(ItemAddress* item, std::chrono::milliseconds timeout) {
  // The predicate is checked before sleeping, so an item that registered earlier is found at once.
  // With several, the first one is given.
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return !items_.empty(); }))
    return ::testing::AssertionFailure() << "no item registered with the watcher";
  *item = items_.front();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult StatusNotifierWatcher::wait_for_registrations(std::size_t n,
                                                                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return registrations_ >= n; }))
    return ::testing::AssertionFailure() << registrations_ << " registrations, not " << n;
  return ::testing::AssertionSuccess();
}

StatusNotifierItem::StatusNotifierItem(const PrivateBus& bus, ItemAddress address)
    : connection_(bus.connect()), address_(std::move(address)) {}

StatusNotifierItem::~StatusNotifierItem() {
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

// Gives null when the call fails, times out after 10 s or the property is missing; otherwise the
// unboxed value, which the caller must unref.
GVariant* StatusNotifierItem::get(const std::string& name) const {
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, address_.service.c_str(), address_.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

namespace {
std::vector<Pixmap> read_pixmaps(GVariant* array) {
  std::vector<Pixmap> out;
  if (!array || !g_variant_is_of_type(array, G_VARIANT_TYPE("a(iiay)"))) return out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  while (g_variant_iter_next(&iter, "(ii@ay)", &w, &h, &bytes)) {
    gsize n = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    out.push_back({w, h, {data, data + n}});
    g_variant_unref(bytes);
  }
  return out;
}
}  // namespace

bool StatusNotifierItem::flag(const std::string& name) const {
  GVariant* value = get(name);
  const bool set = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  return set;
}

std::vector<Pixmap> StatusNotifierItem::pixmaps(const std::string& name) const {
  GVariant* value = get(name);
  std::vector<Pixmap> out = read_pixmaps(value);
  if (value) g_variant_unref(value);
  return out;
}

Tooltip StatusNotifierItem::tooltip() const {
  Tooltip tooltip;
  GVariant* value = get("ToolTip");
  if (!value) return tooltip;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    const gchar *icon = nullptr, *title = nullptr, *body = nullptr;
    GVariant* pixmaps = nullptr;
    g_variant_get(value, "(&s@a(iiay)&s&s)", &icon, &pixmaps, &title, &body);
    // The strings are borrowed from value and have to be copied before it is released below.
    tooltip = {icon, read_pixmaps(pixmaps), title, body};
    g_variant_unref(pixmaps);
  }
  g_variant_unref(value);
  return tooltip;
}

// Counts exact matches of one opaque color in A, R, G, B byte order; a blended shade does not
// count. An incomplete trailing pixel is left out: with 10 bytes, i takes 0 and 4, and 8 ends the
// loop because 11 < 10 is false.
int red_pixels(const Pixmap& pixmap) {
  int red = 0;
  for (std::size_t i = 0; i + 3 < pixmap.argb.size(); i += 4)
    if (pixmap.argb[i] == 255 && pixmap.argb[i + 1] == 229 && pixmap.argb[i + 2] == 72 && pixmap.argb[i + 3] == 77)
      ++red;
  return red;
}

std::string StatusNotifierItem::property(const std::string& name) const {
  GVariant* value = get(name);
  if (!value) return "";
  std::string text;
  // Object paths are let through as well, since menu reads "Menu" this way. Other types give an
  // empty string.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return text;
}

std::vector<DbusMenuEntry> StatusNotifierItem::menu() const {
  const std::string path = property("Menu");
  if (path.empty()) return {};
  // Asks for the tree below entry 0, the root, to any depth (-1) and, by an empty list, with every
  // property.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, address_.service.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (!reply) return {};
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  DbusMenuEntry root = parse_layout(layout);
  g_variant_unref(layout);
  g_variant_unref(reply);
  // The root is only a container. An empty result can mean an empty menu as well as a failed call.
  return root.children;
}

::testing::AssertionResult StatusNotifierItem::click(const std::string& label) const {
  // entry points into this vector, so it has to stay alive until the Event is sent. Reading the
  // menu anew takes the id from the item's current layout.
  const std::vector<DbusMenuEntry> entries = menu();
  const DbusMenuEntry* entry = find_entry(entries, label);
  if (!entry) return ::testing::AssertionFailure() << "no menu entry \"" << label << "\"";
  GError* error = nullptr;
  // Success means the item answered Event; its effect may come later, which wait_for_menu can wait
  // for.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, address_.service.c_str(), property("Menu").c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", entry->id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
      10000, nullptr, &error);
  if (!reply) {
    const std::string message = error->message;
    g_error_free(error);
    return ::testing::AssertionFailure() << "Event failed: " << message;
  }
  g_variant_unref(reply);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult StatusNotifierItem::wait_for_menu(
    const std::function<bool(const std::vector<DbusMenuEntry>&)>& ready, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::vector<DbusMenuEntry> entries;
  while (std::chrono::steady_clock::now() < end) {
    entries = menu();
    // ready also gets an empty list while the menu cannot be read, so it must cope with that.
    if (ready(entries)) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(100ms);
  }
  ::testing::AssertionResult failure = ::testing::AssertionFailure() << "the menu reads:";
  for (const std::string& label : labels(entries)) failure << " [" << label << "]";
  return failure;
}

// Hidden entries are left out and separators become "---": Open, a separator and a hidden Quit
// give {"Open", "---"}.
std::vector<std::string> labels(const std::vector<DbusMenuEntry>& entries) {
  std::vector<std::string> out;
  for (const DbusMenuEntry& entry : entries)
    if (entry.visible) out.push_back(entry.type == "separator" ? "---" : entry.label);
  return out;
}

// Searches depth first, a parent before its children, and gives the first match. Hidden and
// disabled entries match as well. The pointer is good only while entries lives unchanged.
const DbusMenuEntry* find_entry(const std::vector<DbusMenuEntry>& entries, const std::string& label) {
  for (const DbusMenuEntry& entry : entries) {
    if (entry.label == label) return &entry;
    if (const DbusMenuEntry* found = find_entry(entry.children, label)) return found;
  }
  return nullptr;
}

}  // namespace zelto::testing
