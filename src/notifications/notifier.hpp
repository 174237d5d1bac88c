#pragma once
// The desktop notifier: org.freedesktop.Notifications over one session-bus connection of its
// own, with one subscription to the answer signals. Notify calls go out asynchronously, a few at
// a time, the rest queued; a notification waiting for its answer is a record keyed by the id the
// server gave it, not a thread. Everything on the bus happens on the notifier's one thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelto {

struct NotificationAction {
  std::string id;  // "default" is the click and the "Open" button
  std::string label;
  bool operator==(const NotificationAction&) const = default;
};

struct NotificationAnswer {
  enum class Kind { action, closed };
  Kind kind = Kind::closed;
  std::string action;  // the action key; "default" for a click
};

using NotificationHandler = std::function<void(const NotificationAnswer&)>;

class Notifier {
 public:
  // At most `max_in_flight` Notify calls wait for their reply at one time.
  explicit Notifier(std::size_t max_in_flight = 16);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Returns at once. The notification is sent in its turn; its first answer calls `on_answer`
  // once, on the notifier's thread. A failed send logs WARN "notification: {}" and calls nothing.
  void send(std::string title, std::string body, std::vector<NotificationAction> actions,
            NotificationHandler on_answer);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process's notifier, started on first use and never destroyed.
Notifier& notifier();

// The body as a server that reads it as markup shows the text itself: &, < and > escaped.
std::string escape_body_markup(const std::string& body);

}  // namespace zelto
