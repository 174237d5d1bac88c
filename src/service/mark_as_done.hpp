#pragma once
// "Mark as done" from a notification or the tray: the server toggles the task's validation, or,
// while it cannot be reached or earlier changes wait in the outbox, the change is queued behind
// them. The poll loop is woken afterwards in every case.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace zelto {

struct Service;

// Reports nothing; its starter keeps no handle.
boost::asio::awaitable<void> toggle_validation(std::string task_id, std::shared_ptr<Service> service);

}  // namespace zelto
