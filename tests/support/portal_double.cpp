/*
 * Answers CreateSession and BindShortcuts on a bus double and keeps what the code under test sent.
 * on_call does the work: under the mutex it picks the response code, updates the session or the
 * bound shortcuts and records the call, then wakes waiters, returns the request path and emits
 * Response on it. The test's thread shares that state through the same mutex, so response codes
 * and handle overrides must be set before the call they should affect. activate depends on an
 * earlier CreateSession, which supplies the session and its owner.
 */
#include "support/portal_double.hpp"

#include <gio/gio.h>

#include <algorithm>

namespace zelto::testing {
namespace {

constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";

// on_call relies on this argument order: it finds the options by position and unpacks
// BindShortcuts with a matching format string.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/><arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
    </signal>
  </interface>
</node>)xml";

// ":1.42" → "1_42".
std::string sender_element(const std::string& unique_name) {
  std::string sender = unique_name.substr(unique_name.starts_with(':') ? 1 : 0);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return sender;
}

std::map<std::string, std::string> string_options(GVariant* options) {
  std::map<std::string, std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, options);
  const gchar* key;
  GVariant* value;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) out[key] = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
  }
  return out;
}

std::string option(GVariant* dictionary, const char* key) {
  const gchar* value = nullptr;
  return g_variant_lookup(dictionary, key, "&s", &value) ? value : "";
}

}  // namespace

// double_ is the last member, so the mutex and the records it guards exist before the callback can
// run.
PortalDouble::PortalDouble(const PrivateBus& bus)
    : double_(std::make_unique<BusDouble>(
          bus, "org.freedesktop.portal.Desktop", kPath, kIntrospection,
          [this](const char* sender, const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
            on_call(sender, method, parameters, invocation);
          })) {}

void PortalDouble::on_call(const char* sender, const char* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation) {
  const bool create = g_strcmp0(method, "CreateSession") == 0;
  GVariant* options = g_variant_get_child_value(parameters, create ? 0 : 3);
  PortalCall call{method, string_options(options)};
  g_variant_unref(options);
  // Sender ":1.42" with handle_token "t1" gives "/org/freedesktop/portal/desktop/request/1_42/t1",
  // a path the caller can work out and subscribe to before it calls.
  const std::string request =
      std::string(kPath) + "/request/" + sender_element(sender) + "/" + call.options["handle_token"];

  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  std::uint32_t code = 0;
  {
    std::lock_guard lock(mutex_);
    if (create) {
      code = create_code_;
      session_ = session_override_.value_or(std::string(kPath) + "/session/" + sender_element(sender) + "/" +
                                            call.options["session_handle_token"]);
      session_owner_ = sender;
      // An object path value must hold a valid path, so an override that is not one goes out as a
      // string whatever handle_as_string_ says.
      g_variant_builder_add(&results, "{sv}", "session_handle",
                            handle_as_string_ || !g_variant_is_object_path(session_.c_str())
                                ? g_variant_new_string(session_.c_str())
                                : g_variant_new_object_path(session_.c_str()));
    } else {
      code = bind_code_;
      const gchar* parent = nullptr;
      GVariantIter* shortcuts = nullptr;
      // The null targets skip the session handle and the options. The iterator is ours to free,
      // while parent and id point into the message and are copied into strings.
      g_variant_get(parameters, "(oa(sa{sv})&sa{sv})", nullptr, &shortcuts, &parent, nullptr);
      parent_window_ = parent;
      const gchar* id;
      GVariant* properties;
      while (g_variant_iter_next(shortcuts, "(&s@a{sv})", &id, &properties)) {
        bound_.push_back({id, option(properties, "description"), option(properties, "preferred_trigger")});
        g_variant_unref(properties);
      }
      g_variant_iter_free(shortcuts);
    }
    // Recorded last under the lock: when wait_for_calls sees the call, its session or shortcuts
    // are readable too, though the reply may still be on its way.
    calls_.push_back(std::move(call));
  }
  changed_.notify_all();
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
  // Sent after the method's reply on the same connection, so the caller learns the request path
  // first. Only the sender receives it; for BindShortcuts the results are empty.
  g_dbus_connection_emit_signal(g_dbus_method_invocation_get_connection(invocation), sender, request.c_str(),
                                "org.freedesktop.portal.Request", "Response", g_variant_new("(ua{sv})", code, &results),
                                nullptr);
}

void PortalDouble::set_create_response(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  create_code_ = code;
}

void PortalDouble::set_bind_response(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  bind_code_ = code;
}

void PortalDouble::set_session_handle(std::string handle) {
  std::lock_guard lock(mutex_);
  session_override_ = std::move(handle);
}

void PortalDouble::set_session_handle_as_string(bool as_string) {
  std::lock_guard lock(mutex_);
  handle_as_string_ = as_string;
}

::testing::AssertionResult PortalDouble::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << calls_.size() << " portal call(s), wanted " << count;
}

std::vector<PortalCall> PortalDouble::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<BoundShortcut> PortalDouble::bound() const {
  std::lock_guard lock(mutex_);
  return bound_;
}

std::optional<std::string> PortalDouble::parent_window() const {
  std::lock_guard lock(mutex_);
  return parent_window_;
}

void PortalDouble::activate(const std::string& id) {
  std::string session, owner;
  {
    std::lock_guard lock(mutex_);
    // The "o" in the signal cannot carry an invalid path, so a handle that is not one, such as an
    // odd override, is replaced by the portal's own path.
    session = g_variant_is_object_path(session_.c_str()) ? session_ : kPath;
    owner = session_owner_;
  }
  // guint64(1) makes the timestamp 64 bits wide, as "t" reads it from the variable arguments.
  double_->emit(owner, kPath, kInterface, "Activated",
                g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), guint64(1), g_variant_new("a{sv}", nullptr)));
}

}  // namespace zelto::testing
