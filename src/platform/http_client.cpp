#include "platform/http_client.hpp"

#include "platform/http_target.hpp"
#include "platform/http_transports.hpp"
#include "platform/proxy_env.hpp"
#include "platform/tls_roots.hpp"

namespace asio = boost::asio;

namespace zelto::http {
namespace {

// Requests that a proxy of the environment applies to go by libcurl; all others by the
// direct client.
class Combined final : public Client {
 public:
  Combined(std::shared_ptr<Client> curl, std::shared_ptr<Client> direct, ProxyEnvironment proxies)
      : curl_(std::move(curl)), direct_(std::move(direct)), proxies_(std::move(proxies)) {
    any_proxy_ = !proxies_.http.empty() || !proxies_.https.empty() || !proxies_.all.empty();
  }

  asio::awaitable<std::variant<Response, Error>> send(Request request) override {
    if (any_proxy_ && goes_through_proxy(request.url)) return curl_->send(std::move(request));
    return direct_->send(std::move(request));
  }

 private:
  bool goes_through_proxy(const std::string& url) const {
    auto target = parse_target(url);
    // A URL the direct client cannot take is refused by it all the same.
    return target && !proxies_.proxy_for(target->origin.tls ? "https" : "http", target->origin.host).empty();
  }

  std::shared_ptr<Client> curl_, direct_;
  ProxyEnvironment proxies_;
  bool any_proxy_ = false;
};

}  // namespace

std::shared_ptr<Client> Client::create(Options options) {
  // One parse of the roots for both ways out.
  auto roots =
      std::make_shared<tls::LazyStore>(options.trusted_roots.empty() ? tls::root_bundle() : options.trusted_roots);
  auto curl = create_curl_client(options, roots);
  if (!curl) return nullptr;
  auto direct = create_direct_client(options, roots);
  return std::make_shared<Combined>(std::move(curl), std::move(direct), ProxyEnvironment::from_process());
}

asio::awaitable<std::variant<FullResponse, Error>> Client::fetch(Request request) {
  auto sent = co_await send(std::move(request));
  if (auto* error = std::get_if<Error>(&sent)) co_return *error;
  auto& response = std::get<Response>(sent);
  auto body = co_await read_all(*response.body);
  if (auto* error = std::get_if<Error>(&body)) co_return *error;
  co_return FullResponse{response.status, std::move(response.headers), std::move(std::get<std::string>(body))};
}

}  // namespace zelto::http
