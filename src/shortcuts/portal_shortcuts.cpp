#include "shortcuts/portal_shortcuts.hpp"

#include <gio/gio.h>

#include <algorithm>

#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "shell/session_bus.hpp"

namespace zelto {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

// A fresh object-path element: letters, digits and "_".
std::string make_token() { return "zelto_" + crypto::hex_lower(crypto::random_bytes(8)); }

// ":1.42" → "1_42", the form the portal puts in its object paths.
std::string sender_element(const char* unique_name) {
  std::string sender = unique_name && unique_name[0] == ':' ? unique_name + 1 : (unique_name ? unique_name : "");
  std::replace(sender.begin(), sender.end(), '.', '_');
  return sender;
}

std::string error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// One Response signal: its code, or why it could not be read.
struct Response {
  bool arrived = false;
  guint32 code = 2;
  GVariant* results = nullptr;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  auto* response = static_cast<Response*>(data);
  if (response->arrived) return;
  response->arrived = true;
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
    g_variant_get(parameters, "(u@a{sv})", &response->code, &response->results);
}

void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                  gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
  const gchar* id = nullptr;
  g_variant_get(parameters, "(o&sta{sv})", nullptr, &id, nullptr, nullptr);
  (*static_cast<const ShortcutActivated*>(data))(id);
}

// The session bus on a connection and a main context of the conversation's own: its signals
// are dispatched only while this thread waits for them.
class Conversation {
 public:
  Conversation() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~Conversation() {
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  std::optional<std::string> connect() {
    GError* error = nullptr;
    bus_ = open_session_bus(&error);
    if (!bus_) return error_text(error);
    sender_ = sender_element(g_dbus_connection_get_unique_name(bus_));
    return std::nullopt;
  }

  const std::string& sender() const { return sender_; }

  guint subscribe(const char* interface, const char* member, const std::string& path, GDBusSignalCallback callback,
                  gpointer data) {
    const guint id = g_dbus_connection_signal_subscribe(bus_, kPortal, interface, member, path.c_str(), nullptr,
                                                        G_DBUS_SIGNAL_FLAGS_NONE, callback, data, nullptr);
    subscriptions_.push_back(id);
    return id;
  }

  void unsubscribe(guint id) {
    g_dbus_connection_signal_unsubscribe(bus_, id);
    std::erase(subscriptions_, id);
  }

  // Calls `method` of the interface and waits for the Response of the request `token`; the
  // results, owned by the caller, when the code is 0. Subscribed before the call, so an
  // answer that comes at once is not missed.
  std::optional<std::string> request(const char* method, GVariant* parameters, const std::string& token,
                                     GVariant** results) {
    Response response;
    const guint id = subscribe(kRequestInterface, "Response",
                               std::string(kPortalPath) + "/request/" + sender_ + "/" + token, on_response, &response);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kPortal, kPortalPath, kInterface, method, parameters,
                                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
      unsubscribe(id);
      return error_text(error);
    }
    g_variant_unref(reply);
    while (!response.arrived && wait()) {
    }
    unsubscribe(id);
    if (!response.arrived) return std::string(method) + ": the session bus closed";
    if (response.code == 0 && response.results) {
      *results = response.results;
      return std::nullopt;
    }
    if (response.results) g_variant_unref(response.results);
    return std::string(method) + (response.code == 1 ? ": cancelled by the user" : ": refused by the portal") +
           " (response " + std::to_string(response.code) + ")";
  }

  // Dispatches what arrives; false once the connection has closed.
  bool wait() {
    if (g_dbus_connection_is_closed(bus_)) return false;
    g_main_context_iteration(context_, TRUE);
    return true;
  }

 private:
  GMainContext* context_;
  GDBusConnection* bus_ = nullptr;
  std::string sender_;
  std::vector<guint> subscriptions_;
};

// The session's object path into `session`, once checked against the one its token gives.
std::optional<std::string> create_session(Conversation& conversation, std::string& session) {
  const std::string handle_token = make_token(), session_token = make_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
  GVariant* results = nullptr;
  if (auto error = conversation.request("CreateSession", g_variant_new("(a{sv})", &options), handle_token, &results))
    return error;
  // Answered as a string by some portals, as an object path by others.
  const gchar* handle = nullptr;
  if (!g_variant_lookup(results, "session_handle", "&s", &handle) &&
      !g_variant_lookup(results, "session_handle", "&o", &handle))
    handle = nullptr;
  const std::string expected = std::string(kPortalPath) + "/session/" + conversation.sender() + "/" + session_token;
  const std::string got = handle ? handle : "none";
  g_variant_unref(results);
  if (got != expected) return "CreateSession: unexpected session handle " + got;
  session = expected;
  return std::nullopt;
}

std::optional<std::string> bind_shortcuts(Conversation& conversation, const std::string& session,
                                          const std::vector<Shortcut>& shortcuts) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (const auto& shortcut : shortcuts) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(shortcut.description.c_str()));
    g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                          g_variant_new_string(shortcut.preferred_trigger.c_str()));
    g_variant_builder_add(&list, "(sa{sv})", shortcut.id.c_str(), &properties);
  }
  const std::string handle_token = make_token();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(handle_token.c_str()));
  GVariant* results = nullptr;
  if (auto error = conversation.request(
          "BindShortcuts", g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &list, "", &options), handle_token,
          &results))
    return error;
  g_variant_unref(results);  // the triggers as bound: the desktop shows them, the client needs none
  return std::nullopt;
}

}  // namespace

std::optional<std::string> register_portal_shortcuts(const std::vector<Shortcut>& shortcuts,
                                                     const ShortcutActivated& activated) {
  Conversation conversation;
  if (auto error = conversation.connect()) return error;
  // Before the first call: the bus takes the match rule ahead of the calls that follow it on
  // this connection, so no activation after the binding can pass unheard.
  conversation.subscribe(kInterface, "Activated", kPortalPath, on_activated, const_cast<ShortcutActivated*>(&activated));
  std::string session;
  if (auto error = create_session(conversation, session)) return error;
  if (auto error = bind_shortcuts(conversation, session, shortcuts)) return error;
  log::info(target::shortcuts, "global shortcuts registered");
  while (conversation.wait()) {
  }
  return std::nullopt;
}

}  // namespace zelto
