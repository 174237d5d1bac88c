/*
 * Reads JSON from the server and keeps the offline cache in step with it. While online, a 2xx body
 * is stored under its path and then parsed; when the server turns out to be unreachable, the
 * gateway is switched offline and the stored body for the same path answers instead. Other
 * failures give none and leave both the cache and the online state alone.
 */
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

// The records of {"workspaces": [record, …]} are objects at depth 2.
constexpr int kRecordDepth = 2;

std::optional<nlohmann::json> parse(std::string_view body, const ApiRead& read) {
  if (read.records) return parse_json_marking_repeats(body, kRecordDepth);
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> from_cache(const Proxy& proxy, std::string_view path, const ApiRead& read) {
  auto cached = read_cached(proxy.offline, path);
  if (!cached) return std::nullopt;
  // The cache holds the body as text, so the caller's own `read` decides again how repeated
  // members are treated.
  return parse(cached->body, read);
}

bool unreachable_status(unsigned status) { return status >= 502 && status <= 504; }

}  // namespace

boost::asio::awaitable<std::optional<nlohmann::json>> api_get(Proxy& proxy, std::string_view path, ApiRead read) {
  const auto server = server_url(proxy);
  if (!server) co_return std::nullopt;
  if (!proxy.offline.online) co_return from_cache(proxy, path, read);

  http::Request request;
  request.url = server->origin() + std::string(path);
  request.timeout = read.limit;
  auto result = co_await proxy.client->send(std::move(request));
  if (auto* error = std::get_if<http::Error>(&result)) {
    // Errors of kind `other` are not taken as a sign that the server is unreachable: no switch to
    // offline, and no cached answer that would hide the failure.
    if (error->kind == http::ErrorKind::other) co_return std::nullopt;
    set_online(proxy.offline, false);
    co_return from_cache(proxy, path, read);
  }
  auto& response = std::get<http::Response>(result);
  if (unreachable_status(response.status)) {
    // The body is not read on this path, so it is closed before the cache answers.
    if (response.body) response.body->close();
    set_online(proxy.offline, false);
    co_return from_cache(proxy, path, read);
  }
  if (response.status < 200 || response.status > 299) {
    if (response.body) response.body->close();
    co_return std::nullopt;
  }
  std::string body;
  if (response.body) {
    // This `read` hides the parameter only inside the block; the parse at the end uses the
    // caller's options again.
    auto read = co_await http::read_all(*response.body);
    if (auto* text = std::get_if<std::string>(&read))
      body = std::move(*text);
    else
      co_return std::nullopt;
  }
  write_cached(proxy.offline, path, "application/json", body);
  co_return parse(body, read);
}

}  // namespace zelto
