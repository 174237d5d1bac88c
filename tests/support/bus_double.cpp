#include "support/bus_double.hpp"

#include <gio/gio.h>

#include <stdexcept>

namespace zelto::testing {
namespace {

std::runtime_error failure(const char* what, GError* error) {
  std::runtime_error failure(std::string(what) + ": " + (error ? error->message : "unknown error"));
  if (error) g_error_free(error);
  return failure;
}

}  // namespace

BusDouble::BusDouble(const PrivateBus& bus, const std::string& name, const std::string& path,
                     const char* introspection, Handler handler)
    : handler_(std::move(handler)), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  // Calls are dispatched in the context that is the thread default when the object is
  // registered: the double's own, run by its thread.
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  connection_ = bus.connect();
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, &error);
  if (!node) throw failure("bad introspection", error);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* parameters,
         GDBusMethodInvocation* invocation,
         gpointer data) { static_cast<BusDouble*>(data)->handler_(sender, method, parameters, invocation); },
      nullptr, nullptr, {}};
  const guint id =
      g_dbus_connection_register_object(connection_, path.c_str(), node->interfaces[0], &vtable, this, nullptr, &error);
  g_dbus_node_info_unref(node);
  if (!id) throw failure("cannot register the object", error);
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  if (!reply) throw failure("cannot own the name", error);
  g_variant_unref(reply);
  g_main_context_pop_thread_default(context_);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

BusDouble::~BusDouble() {
  // Quit from inside the loop: a quit before the thread started running it would be lost.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
  g_source_attach(quit, context_);
  g_source_unref(quit);
  thread_.join();
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void BusDouble::emit(const std::string& destination, const std::string& path, const char* interface,
                     const char* member, GVariant* parameters) {
  g_dbus_connection_emit_signal(connection_, destination.empty() ? nullptr : destination.c_str(), path.c_str(),
                                interface, member, parameters, nullptr);
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

}  // namespace zelto::testing
