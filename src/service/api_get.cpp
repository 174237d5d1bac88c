#include "service/api_get.hpp"

#include <string>
#include <variant>

#include "offline/cache_store.hpp"
#include "offline/outbox.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "proxy/proxy.hpp"

namespace zelto {
namespace {

std::optional<nlohmann::json> from_cache(const Proxy& proxy, std::string_view path) {
  auto cached = read_cached(proxy.offline, path);
  if (!cached) return std::nullopt;
  return parse_json_marking_repeats(cached->body);
}

bool unreachable_status(unsigned status) { return status >= 502 && status <= 504; }

}  // namespace

boost::asio::awaitable<std::optional<nlohmann::json>> api_get(Proxy& proxy, std::string_view path) {
  const auto server = server_url(proxy);
  if (!server) co_return std::nullopt;
  if (!proxy.offline.online) co_return from_cache(proxy, path);

  http::Request request;
  request.url = server->origin() + std::string(path);
  request.timeout = kApiGetLimit;
  auto result = co_await proxy.client->send(std::move(request));
  if (auto* error = std::get_if<http::Error>(&result)) {
    if (error->kind == http::ErrorKind::other) co_return std::nullopt;
    set_online(proxy.offline, false);
    co_return from_cache(proxy, path);
  }
  auto& response = std::get<http::Response>(result);
  if (unreachable_status(response.status)) {
    if (response.body) response.body->close();
    set_online(proxy.offline, false);
    co_return from_cache(proxy, path);
  }
  if (response.status < 200 || response.status > 299) {
    if (response.body) response.body->close();
    co_return std::nullopt;
  }
  std::string body;
  if (response.body) {
    auto read = co_await http::read_all(*response.body);
    if (auto* text = std::get_if<std::string>(&read))
      body = std::move(*text);
    else
      co_return std::nullopt;
  }
  write_cached(proxy.offline, path, "application/json", body);
  co_return parse_json_marking_repeats(body);
}

}  // namespace zelto
