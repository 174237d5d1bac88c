/*
 * Stands in for the desktop's notification service on a private bus: it answers Notify and
 * GetCapabilities and can send the two signals back. Depending on the options, a Notify call is
 * refused, answered at once, or queued for a timer that answers one call per tick; it enters
 * calls_ once answered. Bus methods and the timer run on the loop's thread while tests use the
 * accessors, so the shared lists and counters are behind mutex_.
 */
#include "support/notification_server.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <stdexcept>

namespace zelto::testing {
namespace {

// The Notify argument types must agree with the format string that on_method unpacks them with.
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

NotificationServer::NotificationServer(const PrivateBus& bus, NotificationServerOptions options)
    : options_(std::move(options)) {
  loop_.start([&] {
    connection_ = bus.connect();
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&NotificationServer::on_method, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // Claimed last, so that a client that sees the name finds the object already registered.
    request_name(connection_, "org.freedesktop.Notifications");
  });
}

NotificationServer::~NotificationServer() {
  // Stopped first, so that no callback touches the timer or the queue during the cleanup.
  loop_.stop();
  if (timer_) {
    g_source_destroy(timer_);
    g_source_unref(timer_);
  }
  // Answering an invocation gives up its reference; those still queued have to be released here.
  for (auto& entry : outstanding_) g_object_unref(entry.first);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

void NotificationServer::on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                   GVariant* parameters, GDBusMethodInvocation* invocation, void* data) {
  auto* self = static_cast<NotificationServer*>(data);
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    GVariantBuilder caps;
    g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
    for (const auto& cap : self->options_.capabilities) g_variant_builder_add(&caps, "s", cap.c_str());
    {
      std::lock_guard lock(self->mutex_);
      ++self->capability_calls_;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    return;
  }
  NotifyCall call;
  const gchar *app, *icon, *summary, *body;
  GVariantIter *actions, *hints;
  // The & forms borrow their strings from parameters, so they are copied into call; the two
  // iterators are owned here and must be freed.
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
    // String hints keep their text; others are reduced to their type string in angle brackets,
    // with y for a byte.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) call.hints[key] = g_variant_get_string(value, nullptr);
    else call.hints[key] = "<" + std::string(g_variant_get_type_string(value)) + ">";
    g_variant_unref(value);
  }
  g_variant_iter_free(actions);
  g_variant_iter_free(hints);
  // A refused call takes no id and does not enter calls_.
  if (self->options_.refuse) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused by the test");
    return;
  }
  call.id = ++self->next_id_;
  if (self->options_.notify_time.count() == 0) {
    self->answer(invocation, std::move(call));
    return;
  }
  {
    std::lock_guard lock(self->mutex_);
    self->outstanding_.emplace_back(invocation, std::move(call));
    self->most_outstanding_ = std::max(self->most_outstanding_, self->outstanding_.size());
  }
  // One timer serves the whole queue: at 50 ms, three calls that arrive together are answered
  // after about 50, 100 and 150 ms. timer_ needs no lock, as the loop's thread alone uses it while
  // the loop runs.
  if (!self->timer_) {
    self->timer_ = g_timeout_source_new(guint(self->options_.notify_time.count()));
    g_source_set_callback(
        self->timer_, +[](gpointer data) -> gboolean {
          static_cast<NotificationServer*>(data)->answer_next();
          return G_SOURCE_CONTINUE;
        },
        self, nullptr);
    g_source_attach(self->timer_, g_main_context_get_thread_default());
  }
}

// Recorded once answered, as a real server can only answer to an id it has returned.
void NotificationServer::answer(GDBusMethodInvocation* invocation, NotifyCall call) {
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  changed_.notify_all();
}

// Answers the oldest queued call. The lock is released first, because answer takes mutex_ itself.
// Once the queue is empty the timer is destroyed, and the next queued call starts a new one with a
// full interval.
void NotificationServer::answer_next() {
  std::pair<GDBusMethodInvocation*, NotifyCall> next;
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    next = std::move(outstanding_.front());
    outstanding_.pop_front();
    last = outstanding_.empty();
  }
  answer(next.first, std::move(next.second));
  if (last) {
    g_source_destroy(timer_);
    g_source_unref(timer_);
    timer_ = nullptr;
  }
}

::testing::AssertionResult NotificationServer::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The wait gives up the lock and holds it again on return, so the size in the failure text is
  // read under it. Calls dropped by forget no longer count.
  if (changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << calls_.size() << " Notify call(s), wanted " << count;
}

std::vector<NotifyCall> NotificationServer::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t NotificationServer::call_count() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

std::size_t NotificationServer::capability_calls() const {
  std::lock_guard lock(mutex_);
  return capability_calls_;
}

std::size_t NotificationServer::most_outstanding() const {
  std::lock_guard lock(mutex_);
  return most_outstanding_;
}

void NotificationServer::emit(const char* member, GVariant* parameters) {
  // A null destination broadcasts the signal, and the call takes over the floating parameters.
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

// Works on the calls recorded at this moment and leaves them in calls_, so a second run closes the
// same ids again.
void NotificationServer::close_all() {
  // The ids alone: a copy of every record would weigh on a burst's memory figures.
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard lock(mutex_);
    ids.reserve(calls_.size());
    for (const auto& call : calls_) ids.push_back(call.id);
  }
  // Each signal is out before the next is made: thousands queued at once would be memory of
  // this process, which a benchmark counts as the client's.
  for (const std::uint32_t id : ids) close(id);
}

// Swapping leaves calls_ without its old capacity, which clear would keep, and the records are
// freed after the lock is released. Ids go on from where they were.
void NotificationServer::forget() {
  std::vector<NotifyCall> gone;
  {
    std::lock_guard lock(mutex_);
    gone.swap(calls_);
  }
}

}  // namespace zelto::testing
