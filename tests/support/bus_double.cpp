/*
 * Answers D-Bus calls for a test from a thread of its own. The constructor does its whole setup on
 * the loop thread, so calls made to the object later reach the handler there, while signals go out
 * over the same connection from whichever thread emits them. Teardown runs the other way: the loop
 * stops first, so no handler is running when the connection closes.
 */
#include "support/bus_double.hpp"

#include <gio/gio.h>

#include <stdexcept>

namespace zelto::testing {
namespace {

// Takes over `error`: its message is copied before the free, and null gives a generic text.
std::runtime_error failure(const char* what, GError* error) {
  std::runtime_error failure(std::string(what) + ": " + (error ? error->message : "unknown error"));
  if (error) g_error_free(error);
  return failure;
}

}  // namespace

BusDouble::BusDouble(const PrivateBus& bus, const std::string& name, const std::string& path,
                     const char* introspection, Handler handler)
    : handler_(std::move(handler)) {
  // Calls are dispatched in the context that is the thread default when the object is
  // registered: the loop thread's own.
  loop_.start([&] {
    GError* error = nullptr;
    connection_ = bus.connect();
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, &error);
    if (!node) throw failure("bad introspection", error);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* parameters,
           GDBusMethodInvocation* invocation,
           gpointer data) { static_cast<BusDouble*>(data)->handler_(sender, method, parameters, invocation); },
        nullptr, nullptr, {}};
    // Registered before the name is requested, so a client that sees the name appear finds the
    // object in place.
    const guint id = g_dbus_connection_register_object(connection_, path.c_str(), node->interfaces[0], &vtable, this,
                                                       nullptr, &error);
    // The registration holds its own reference to the interface description, so the node can go on
    // both outcomes.
    g_dbus_node_info_unref(node);
    if (!id) throw failure("cannot register the object", error);
    request_name(connection_, name);
  });
}

BusDouble::~BusDouble() {
  loop_.stop();
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

void BusDouble::emit(const std::string& destination, const std::string& path, const char* interface,
                     const char* member, GVariant* parameters) {
  g_dbus_connection_emit_signal(connection_, destination.empty() ? nullptr : destination.c_str(), path.c_str(),
                                interface, member, parameters, nullptr);
  // Emitting just queues the message; the flush blocks until it has been written out.
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

}  // namespace zelto::testing
