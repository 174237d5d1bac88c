/*
 * Lets the first process claim a bus name and later ones pass their arguments to it. The claim
 * runs on a private connection with a main context of its own; the winner keeps both in `g_owner`,
 * and the others close them. Nothing iterates that context until serve_forwarded_launches() starts
 * its thread, so calls that arrive during start-up wait there. Each call then goes through the
 * launch parser to the intent handler.
 */
#include "shell/single_instance.hpp"

#include <gio/gio.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/log.hpp"
#include "shell/intent_actions.hpp"
#include "shell/session_bus.hpp"

namespace zelto {
namespace {

constexpr const char* kBusName = "app.zelto.desktop.SingleInstance";
constexpr const char* kObjectPath = "/app/zelto/desktop/SingleInstance";
constexpr const char* kInterface = "org.SingleInstance.DBus";
constexpr const char* kIntrospection =
    "<node><interface name='org.SingleInstance.DBus'><method name='ExecuteCallback'>"
    "<arg name='args' type='as' direction='in'/><arg name='working_directory' type='s' direction='in'/>"
    "</method></interface></node>";

// A running instance answers at once, or after its start-up when it is still starting.
constexpr int kHandOverTimeoutMs = 10000;

// RequestName's answers.
constexpr guint32 kPrimaryOwner = 1, kExists = 3, kAlreadyOwner = 4;

enum class Claim { owned, taken, unavailable };

// The connection that owns the name and the context its calls wait in until served.
struct Owner {
  GDBusConnection* bus = nullptr;
  GMainContext* context = nullptr;
};
// Written once by a successful claim, before the serving thread starts and takes its copy.
Owner g_owner;

// GDBus has already answered calls of another method or signature with an error; the strings
// of a D-Bus message are valid UTF-8.
void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                    GDBusMethodInvocation* invocation, gpointer data) {
  gchar** raw = nullptr;
  const gchar* directory = nullptr;
  g_variant_get(parameters, "(^as&s)", &raw, &directory);
  std::vector<std::string> args(raw, raw + g_strv_length(raw));
  // `raw` is an allocated copy, but `directory` points into the call's parameters. Both are copied
  // before the reply, which gives up the invocation and may free those parameters.
  const std::string working_directory = directory;
  g_strfreev(raw);
  // Answered before acting, so the waiting process can end without waiting for the windows.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  on_second_instance(*static_cast<App*>(data), args, working_directory);
}

bool register_object(GDBusConnection* bus, App& app, GError** error) {
  static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, error);
  if (!node) return false;
  const guint id = g_dbus_connection_register_object(bus, kObjectPath, node->interfaces[0], &vtable, &app, nullptr,
                                                     error);
  // The registration holds its own reference to the interface description, so the node can go.
  g_dbus_node_info_unref(node);
  return id != 0;
}

// Without queueing, the bus answers at once that the name is taken; this process never waits in
// line to inherit it. No reply, or an unexpected answer, counts as unavailable.
Claim request_name(GDBusConnection* bus, GError** error) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kBusName, guint32(G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE)), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  if (!reply) return Claim::unavailable;
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  if (answer == kPrimaryOwner || answer == kAlreadyOwner) return Claim::owned;
  return answer == kExists ? Claim::taken : Claim::unavailable;
}

// The empty text when the working directory cannot be read; a name that is not UTF-8 is
// converted as the arguments are.
std::string working_directory() {
  std::error_code error;
  const std::string path = std::filesystem::current_path(error).string();
  gchar* text = g_utf8_make_valid(path.c_str(), gssize(path.size()));
  std::string valid = text;
  g_free(text);
  return valid;
}

void hand_over(GDBusConnection* bus, const std::vector<std::string>& args) {
  std::vector<const gchar*> list;
  for (const auto& arg : args) list.push_back(arg.c_str());
  // The "^as" format reads up to a null pointer; the entries borrow from `args` for the length of
  // the call.
  list.push_back(nullptr);
  GError* error = nullptr;
  // Blocks for at most the hand-over timeout, and the bus is told not to start a service for the
  // name. A failure is only logged.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kBusName, kObjectPath, kInterface, "ExecuteCallback",
      g_variant_new("(^ass)", list.data(), working_directory().c_str()), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kHandOverTimeoutMs, nullptr, &error);
  if (reply) {
    log::debug(target::app, "launch handed to the running instance");
    g_variant_unref(reply);
  } else {
    log::debug(target::app, "the running instance did not take the launch: {}", error->message);
    g_error_free(error);
  }
}

void close_bus(GDBusConnection* bus) {
  // The name and the object belong to the connection, so closing it gives up both.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace

bool hand_over_to_running_instance(App& app, const std::vector<std::string>& args) {
  // Pushed before the connection opens, because the object's calls are dispatched in the context
  // that is the thread's default when it is registered. In the main context they could run in the
  // middle of start-up.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  GDBusConnection* bus = open_session_bus(&error);
  Claim claim = Claim::unavailable;
  // The object is there before the name, so no call can find the name without it.
  if (bus && register_object(bus, app, &error)) claim = request_name(bus, &error);
  if (claim == Claim::taken) hand_over(bus, args);
  g_main_context_pop_thread_default(context);

  if (claim == Claim::owned) {
    // Ownership of the connection and the context passes to `g_owner`, so the releases below are
    // skipped.
    g_owner = {bus, context};
    return false;
  }
  if (claim == Claim::unavailable)
    log::debug(target::app, "running as the only instance: {}", error ? error->message : "the name is not ours");
  if (error) g_error_free(error);
  if (bus) close_bus(bus);
  g_main_context_unref(context);
  // A taken name gives true even when the hand-over failed, so two clients do not run side by
  // side.
  return claim == Claim::taken;
}

void serve_forwarded_launches() {
  // Without an owned name there is nothing to serve.
  if (!g_owner.bus) return;
  try {
    // The thread makes the context its default and blocks in it until a call arrives; the loop
    // ends once the connection is closed. handle_intent() therefore starts on this thread, and the
    // window operations move to the main one.
    std::thread([owner = g_owner] {
      g_main_context_push_thread_default(owner.context);
      while (!g_dbus_connection_is_closed(owner.bus)) g_main_context_iteration(owner.context, TRUE);
    }).detach();
  } catch (const std::system_error& error) {
    log::warn(target::app, "later launches cannot be taken: {}", error.what());
  }
}

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string&) {
  handle_intent(app, parse_launch_intent(args));
}

}  // namespace zelto
