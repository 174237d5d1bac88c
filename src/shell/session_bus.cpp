/*
 * Looks up the session bus address and opens a private connection to it, blocking on both steps.
 * The caller owns the returned reference and closes the connection.
 */
#include "shell/session_bus.hpp"

#include <gio/gio.h>

namespace zelto {

GDBusConnection* open_session_bus(GError** error) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (!address) return nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  g_free(address);
  return bus;
}

}  // namespace zelto
