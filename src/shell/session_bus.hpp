#pragma once
// A session-bus connection of the caller's own. The process's shared one ends the process when
// the bus goes away; one of our own only closes. Its signals and served calls are dispatched in
// the thread-default main context of the thread that opens it.

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GError GError;

namespace zelto {

// Null with `error` set when there is no usable session bus.
GDBusConnection* open_session_bus(GError** error);

}  // namespace zelto
