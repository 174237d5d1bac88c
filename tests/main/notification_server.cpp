/*
 * Answers notification calls over D-Bus on a loop thread while the test thread reads what was
 * recorded. The constructor connects, registers the object and requests the bus name from within
 * the loop. Each Notify call is unpacked into a NotifyCall, numbered and stored under mutex_, then
 * waiters are woken and the caller gets the id. In the other direction, a test passes such an id
 * back and emit() broadcasts the matching signal.
 */
#include "main/notification_server.hpp"

#include <gio/gio.h>

#include <stdexcept>

namespace zelto::testing {
namespace {

// GDBus checks calls against this description before on_method sees them, so a change to the
// Notify arguments must also be made in the format string there.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

}  // namespace

NotificationServer::NotificationServer(const PrivateBus& bus) {
  // GDBus dispatches method calls in the main context of the registering thread, hence the
  // registration inside the loop's own start function.
  loop_.start([&] {
    connection_ = bus.connect();
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&NotificationServer::on_method, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // The name comes last: a client that sees it must already find the object registered.
    request_name(connection_, "org.freedesktop.Notifications");
  });
}

NotificationServer::~NotificationServer() {
  // The loop stops before the connection is released, since on_method uses this object through its
  // data pointer.
  loop_.stop();
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

void NotificationServer::on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                   GVariant* parameters, GDBusMethodInvocation* invocation, void* data) {
  auto* self = static_cast<NotificationServer*>(data);
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    const gchar* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    return;
  }
  // The description declares just two methods, so what gets here is Notify.
  NotifyCall call;
  const gchar *app, *icon, *summary, *body;
  GVariantIter *actions, *hints;
  // The & strings point into parameters and are copied below; the two iterators are allocated and
  // must be freed.
  g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &call.replaces_id, &icon, &summary, &body, &actions, &hints,
                &call.expire_timeout);
  call.app_name = app;
  call.icon = icon;
  call.summary = summary;
  call.body = body;
  const gchar* action;
  while (g_variant_iter_next(actions, "&s", &action)) call.actions.emplace_back(action);
  const gchar* key;
  GVariant* value;
  while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
    // A value that is not a string is kept as its type in angle brackets: a byte becomes "<y>".
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) call.hints[key] = g_variant_get_string(value, nullptr);
    else call.hints[key] = "<" + std::string(g_variant_get_type_string(value)) + ">";
    g_variant_unref(value);
  }
  g_variant_iter_free(actions);
  g_variant_iter_free(hints);
  {
    std::lock_guard lock(self->mutex_);
    // Ids follow the order of arrival from 1, as entries are not removed. A call that names a
    // replaces_id gets a new id too.
    call.id = std::uint32_t(self->calls_.size() + 1);
    self->calls_.push_back(call);
  }
  self->changed_.notify_all();
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
}

::testing::AssertionResult NotificationServer::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before waiting, so calls that came earlier count, and more than count
  // also succeed.
  if (changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << calls_.size() << " Notify call(s), wanted " << count;
}

std::vector<NotifyCall> NotificationServer::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void NotificationServer::emit(const char* member, GVariant* parameters) {
  g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                "org.freedesktop.Notifications", member, parameters, nullptr);
  // Emitting only queues the signal; the flush sends it before the test goes on.
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

void NotificationServer::invoke_action(std::uint32_t id, const std::string& key) {
  emit("ActionInvoked", g_variant_new("(us)", id, key.c_str()));
}

void NotificationServer::close(std::uint32_t id, std::uint32_t reason) {
  emit("NotificationClosed", g_variant_new("(uu)", id, reason));
}

}  // namespace zelto::testing
