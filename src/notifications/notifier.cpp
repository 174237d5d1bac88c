/*
 * Drives the desktop's notification service over D-Bus from a private GLib main loop on one
 * thread. `send` posts each notification into that loop, where `pump` connects, asks once how the
 * server reads bodies, and issues Notify calls up to the limit. The id in each reply files the
 * handler in `waiting`, and the first answer signal for that id takes it out and calls it. The
 * queue, counters and handlers are touched only on the loop's thread, so they need no lock. Two
 * epoch counters expose replies that belong to an earlier connection or server.
 */
#include "notifications/notifier.hpp"

#include <gio/gio.h>
#include <pthread.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <thread>
#include <unordered_map>

#include "platform/log.hpp"
#include "shell/session_bus.hpp"

namespace zelto {
namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// A Notify waits only behind the few others in flight, so a slow server delays it but never
// makes it time out; a server that goes away fails the calls it still holds.
constexpr int kNotifyTimeout = G_MAXINT;

// One notification not yet sent; its handler moves on to a `NotifyCall`, then to `waiting`.
struct Pending {
  std::string title, body;
  std::vector<NotificationAction> actions;
  NotificationHandler on_answer;
};

}  // namespace

struct Notifier::State {
  // A limit of 0 becomes 1, since `pump` would otherwise never send anything.
  explicit State(std::size_t max) : max_in_flight(max ? max : 1) {}

  const std::size_t max_in_flight;
  // A context of its own, not the default one, keeps D-Bus callbacks off the main thread. It is
  // declared before `loop`, whose initialiser uses it.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  // The rest is touched only on the notifier's thread.
  enum class Markup { unknown, asking, escape, plain };
  GDBusConnection* bus = nullptr;
  guint answers = 0, owner_changes = 0;
  // Goes from unknown to asking, then to escape or plain; losing the connection or a change of
  // server sets it back to unknown.
  Markup markup = Markup::unknown;
  unsigned capabilities_epoch = 0;  // moves on whenever the answer may have changed
  unsigned owner_epoch = 0;         // moves on when the server holding our notifications is gone
  std::deque<Pending> queue;
  // `asking` can pass 1: when the server changes during a GetCapabilities call, a second one may
  // go out before the first returns. Shutdown waits for all of them.
  std::size_t in_flight = 0, asking = 0;
  std::unordered_map<std::uint32_t, NotificationHandler> waiting;
  bool stopping = false;

  // Travels as the call's user data and is freed in `on_sent`, which also runs when the call
  // fails. The epoch is the one at the time of sending.
  struct NotifyCall {
    State* state;
    NotificationHandler on_answer;
    unsigned owner_epoch;
  };
  struct CapabilitiesCall {
    State* state;
    unsigned epoch;
  };

  void run() {
    pthread_setname_np(pthread_self(), "zelto-notifier");
    // GDBus delivers replies and signals to the context that is the thread's default when the call
    // or subscription is made, so this has to come before any use of the bus.
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    // Set before the draining below, because the callbacks that run there call `pump`, which must
    // send nothing more.
    stopping = true;
    queue.clear();
    drop_bus();
    // The calls still out end with the connection; their callbacks come here.
    while (in_flight > 0 || asking > 0) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
  }

  // Forgets all that depends on the connection. The epochs move even when there is no bus, and
  // replies still on their way then count as outdated.
  void drop_bus() {
    waiting.clear();
    markup = Markup::unknown;
    ++capabilities_epoch;
    ++owner_epoch;
    if (!bus) return;
    // Signals and the "closed" handler are detached before the close, so neither can call back
    // into this state for a connection already given up.
    g_dbus_connection_signal_unsubscribe(bus, answers);
    g_dbus_connection_signal_unsubscribe(bus, owner_changes);
    g_signal_handlers_disconnect_by_data(bus, this);
    g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
    g_object_unref(bus);
    bus = nullptr;
  }

  // A connection of our own: the process's shared one ends the process when the bus goes away.
  bool ensure_bus(std::string& failure) {
    // A closed connection is still a non-null pointer, hence the second test; the next
    // notification then opens a new one.
    if (bus && !g_dbus_connection_is_closed(bus)) return true;
    drop_bus();
    GError* error = nullptr;
    bus = open_session_bus(&error);
    if (!bus) {
      failure = error ? error->message : "no session bus";
      if (error) g_error_free(error);
      return false;
    }
    // Subscribed before anything is sent, so that an answer that comes at once is not missed.
    answers = g_dbus_connection_signal_subscribe(bus, kBusName, kInterface, nullptr, kObjectPath, nullptr,
                                                 G_DBUS_SIGNAL_FLAGS_NONE, &State::on_answer, this, nullptr);
    // The bus daemon itself announces owner changes; the `kBusName` argument narrows them to the
    // notification service.
    owner_changes = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kBusName,
        G_DBUS_SIGNAL_FLAGS_NONE, &State::on_owner_changed, this, nullptr);
    g_signal_connect(bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                       // No answer can come any more for what waits.
                       static_cast<State*>(data)->waiting.clear();
                     }),
                     this);
    return true;
  }

  void pump() {
    // With a limit of 16 and 20 queued, 16 go out and 4 stay; each finished call comes back here
    // and lets the next one go.
    while (!stopping && !queue.empty() && in_flight < max_in_flight) {
      std::string failure;
      if (!ensure_bus(failure)) {
        log::warn(target::tray, "notification: {}", failure);
        // Without a bus the notification is dropped, not kept for later; the next in the queue
        // makes its own attempt to connect.
        queue.pop_front();
        continue;
      }
      // The queue rests until `on_capabilities` calls `pump` again.
      if (markup == Markup::asking) return;
      if (markup == Markup::unknown) {
        ask_capabilities();
        return;
      }
      send_front();
    }
  }

  void ask_capabilities() {
    markup = Markup::asking;
    ++asking;
    // The timeout of -1 is GDBus's default, so a silent server cannot hold the queue for good.
    g_dbus_connection_call(bus, kBusName, kObjectPath, kInterface, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &State::on_capabilities,
                           new CapabilitiesCall{this, capabilities_epoch});
  }

  static void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<CapabilitiesCall*>(data);
    State& self = *call->state;
    // If the call left at epoch 3 and the server changed since, the epoch is 4 and this reply must
    // not set `markup`. Computed before `call` is deleted.
    const bool current = call->epoch == self.capabilities_epoch;
    delete call;
    --self.asking;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (current) {
      // Unknown capabilities are read as markup: escaped text is only less pretty.
      bool markup = true;
      if (reply) {
        GVariantIter* caps = nullptr;
        // The strings read with "&s" below are borrowed from `reply`, which is therefore released
        // only after the loop.
        g_variant_get(reply, "(as)", &caps);
        markup = false;
        const gchar* cap = nullptr;
        while (g_variant_iter_next(caps, "&s", &cap))
          if (g_strcmp0(cap, "body-markup") == 0) markup = true;
        g_variant_iter_free(caps);
      }
      self.markup = markup ? Markup::escape : Markup::plain;
    }
    if (reply) g_variant_unref(reply);
    // Runs for outdated and failed replies too, so the queue moves on in either case.
    self.pump();
  }

  void send_front() {
    Pending next = std::move(queue.front());
    queue.pop_front();
    // A server that doesn't read markup would show the escapes literally, so it gets the raw text.
    const std::string body = markup == Markup::plain ? next.body : escape_body_markup(next.body);
    GVariantBuilder action_list;
    g_variant_builder_init(&action_list, G_VARIANT_TYPE("as"));
    // The protocol wants one flat list of ids and labels in turn: "default", "Open", "done", "Mark
    // as done".
    for (const auto& action : next.actions) {
      g_variant_builder_add(&action_list, "s", action.id.c_str());
      g_variant_builder_add(&action_list, "s", action.label.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("zelto"));
    ++in_flight;
    // The 0 asks for a new notification instead of replacing one, and the final -1 leaves the
    // display time to the server. `g_variant_new` consumes both builders, so they need no
    // clearing.
    g_dbus_connection_call(
        bus, kBusName, kObjectPath, kInterface, "Notify",
        g_variant_new("(susssasa{sv}i)", "Zelto", 0u, "zelto", next.title.c_str(), body.c_str(), &action_list,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyTimeout, nullptr, &State::on_sent,
        new NotifyCall{this, std::move(next.on_answer), owner_epoch});
  }

  static void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<NotifyCall*>(data);
    State& self = *call->state;
    // Frees the slot on success and failure alike; the `pump` at the end fills it.
    --self.in_flight;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
      // During shutdown the calls fail because the connection was closed, which is not worth a
      // warning.
      if (!self.stopping) log::warn(target::tray, "notification: {}", error->message);
      g_error_free(error);
    } else {
      guint32 id = 0;
      g_variant_get(reply, "(u)", &id);
      g_variant_unref(reply);
      // An id from a server that has gone since will never be answered.
      if (call->owner_epoch == self.owner_epoch && call->on_answer)
        self.waiting.insert_or_assign(id, std::move(call->on_answer));
    }
    delete call;
    self.pump();
  }

  static void on_answer(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                        GVariant* parameters, gpointer data) {
    State& self = *static_cast<State*>(data);
    guint32 id = 0;
    NotificationAnswer answer;
    // The types are checked first because `g_variant_get` requires a value that matches its
    // format. `key` is borrowed from `parameters` and copied into the answer.
    if (g_strcmp0(member, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      const gchar* key = nullptr;
      g_variant_get(parameters, "(u&s)", &id, &key);
      answer = {NotificationAnswer::Kind::action, key};
    } else if (g_strcmp0(member, "NotificationClosed") == 0 &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      guint32 reason = 0;
      // `answer` keeps its default kind, closed; the reason is read but not passed on.
      g_variant_get(parameters, "(uu)", &id, &reason);
    } else {
      return;
    }
    const auto found = self.waiting.find(id);
    // Ids that are not ours, or were answered before, end here.
    if (found == self.waiting.end()) return;
    // Taken out before the call, so each handler runs at most once: if ActionInvoked for id 7 is
    // followed by NotificationClosed for 7, the second finds nothing.
    NotificationHandler handler = std::move(found->second);
    self.waiting.erase(found);
    // An exception must not unwind through GLib's C frames, which called this function.
    try {
      handler(answer);
    } catch (const std::exception& error) {
      log::warn(target::tray, "notification: {}", error.what());
    }
  }

  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer data) {
    State& self = *static_cast<State*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (g_strcmp0(name, kBusName) != 0) return;
    // Another server may read the body otherwise; the one gone took its notifications along.
    self.markup = Markup::unknown;
    ++self.capabilities_epoch;
    // An empty old owner means a server has just appeared, so no handlers are lost and only the
    // capabilities are asked again. Otherwise the epoch also moves, which keeps ids still in
    // flight from the old server out of `waiting`.
    if (*old_owner) {
      self.waiting.clear();
      ++self.owner_epoch;
    }
    self.pump();
  }
};

Notifier::Notifier(std::size_t max_in_flight) : state_(std::make_unique<State>(max_in_flight)) {
  // The thread uses a plain pointer to the state, which stays valid because the destructor joins
  // before `state_` is released.
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

Notifier::~Notifier() {
  // Quit from inside the loop: a quit before the thread runs it would be lost.
  g_main_context_invoke(
      state_->context, +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  // `run` returns only after the outstanding calls have ended, so once joined no callback can
  // reach the loop, the context or the state.
  state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

void Notifier::send(std::string title, std::string body, std::vector<NotificationAction> actions,
                    NotificationHandler on_answer) {
  // GLib passes only a raw pointer, so the data lives on the heap until the destroy callback below
  // frees it, after the notification has been moved into the queue.
  auto* pending = new Pending{std::move(title), std::move(body), std::move(actions), std::move(on_answer)};
  struct Post {
    State* state;
    Pending* pending;
  };
  // Posts of equal priority run in the order they were made, which keeps notifications in turn.
  // Called from a handler, on the notifier's own thread, the function runs directly, before `send`
  // returns.
  g_main_context_invoke_full(
      state_->context, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* post = static_cast<Post*>(data);
        post->state->queue.push_back(std::move(*post->pending));
        post->state->pump();
        return G_SOURCE_REMOVE;
      },
      new Post{state_.get(), pending}, +[](gpointer data) {
        auto* post = static_cast<Post*>(data);
        delete post->pending;
        delete post;
      });
}

Notifier& notifier() {
  static Notifier* instance = new Notifier();  // lives until the process ends
  return *instance;
}

std::string escape_body_markup(const std::string& body) {
  std::string out;
  out.reserve(body.size());
  // A single pass over the input never escapes its own output again: "R&D" becomes "R&amp;D".
  // Bytes of multi-byte UTF-8 characters match no case and pass unchanged.
  for (char c : body) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace zelto
