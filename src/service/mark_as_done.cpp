/*
 * Sends a task's validation toggle to the server, or puts it in the offline queue when it cannot
 * go out now. toggle_validation first decides whether sending is allowed at all; send_toggle then
 * reports only whether the server was reached, and an unreachable server turns the gateway offline
 * and the change into a queued one.
 */
#include "service/mark_as_done.hpp"

#include <variant>

#include "offline/change_recognition.hpp"
#include "offline/outbox.hpp"
#include "offline/server_api.hpp"
#include "platform/http_client.hpp"
#include "proxy/proxy.hpp"
#include "service/service.hpp"

namespace zelto {
namespace {

using boost::asio::awaitable;

// `done` means there is nothing to queue, not that the server agreed: a 404 is `done` too, while
// 502 to 504 are `unreachable`.
enum class Sent { done, unreachable };

awaitable<Sent> send_toggle(Proxy& proxy, const Url& server, const std::string& path) {
  http::Request request;
  request.method = "PUT";
  request.url = server.origin() + path;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = "{}";
  auto result = co_await proxy.client->send(std::move(request));
  if (auto* error = std::get_if<http::Error>(&result))
    co_return error->kind == http::ErrorKind::other ? Sent::done : Sent::unreachable;
  auto& response = std::get<http::Response>(result);
  if (response.body) response.body->close();
  co_return response.status >= 502 && response.status <= 504 ? Sent::unreachable : Sent::done;
}

}  // namespace

awaitable<void> toggle_validation(std::string task_id, std::shared_ptr<Service> service) {
  Proxy& proxy = *service->proxy;
  const std::string path = server_api::toggle_validation(task_id);
  if (const auto server = server_url(proxy)) {
    // With changes still pending, a direct send would overtake them, so this one joins the queue
    // even while online.
    bool queue = !proxy.offline.online || pending_count(proxy.offline) != 0;
    if (!queue && co_await send_toggle(proxy, *server, path) == Sent::unreachable) {
      set_online(proxy.offline, false);
      queue = true;
    }
    // A change the cache cannot take is declined; it is dropped without notice.
    if (queue) (void)queue_offline_change(proxy.offline, "PUT", path, std::nullopt);
  }
  service->wake.notify_one();
}

}  // namespace zelto
