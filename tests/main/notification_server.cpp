#include "main/notification_server.hpp"

#include <gio/gio.h>

#include <stdexcept>

namespace zelto::testing {
namespace {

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
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  GError* error = nullptr;
  g_main_context_push_thread_default(context_);
  connection_ = g_dbus_connection_new_for_address_sync(
      bus.address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection_) throw std::runtime_error(error->message);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {&NotificationServer::on_method, nullptr, nullptr, {}};
  g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                    this, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, &error);
  if (!reply) throw std::runtime_error(error->message);
  g_variant_unref(reply);
  g_main_context_pop_thread_default(context_);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

NotificationServer::~NotificationServer() {
  // Quit from inside the loop: a quit before the thread started running it would be lost.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(quit, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, loop_, nullptr);
  g_source_attach(quit, context_);
  g_source_unref(quit);
  thread_.join();
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void NotificationServer::on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                   GVariant* parameters, GDBusMethodInvocation* invocation, void* data) {
  auto* self = static_cast<NotificationServer*>(data);
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    const gchar* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    return;
  }
  NotifyCall call;
  const gchar *app, *icon, *summary, *body;
  GVariantIter *actions, *hints;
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
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) call.hints[key] = g_variant_get_string(value, nullptr);
    else call.hints[key] = "<" + std::string(g_variant_get_type_string(value)) + ">";
    g_variant_unref(value);
  }
  g_variant_iter_free(actions);
  g_variant_iter_free(hints);
  {
    std::lock_guard lock(self->mutex_);
    call.id = std::uint32_t(self->calls_.size() + 1);
    self->calls_.push_back(call);
  }
  self->changed_.notify_all();
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
}

::testing::AssertionResult NotificationServer::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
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
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

void NotificationServer::invoke_action(std::uint32_t id, const std::string& key) {
  emit("ActionInvoked", g_variant_new("(us)", id, key.c_str()));
}

void NotificationServer::close(std::uint32_t id, std::uint32_t reason) {
  emit("NotificationClosed", g_variant_new("(uu)", id, reason));
}

}  // namespace zelto::testing
