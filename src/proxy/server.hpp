#pragma once
// The gateway's HTTP server task (internal to the gateway).

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

namespace zelto {

struct Proxy;

// Accepts connections on `listener` for the rest of the process, one task per connection and
// one `handle_request` per request. A connection whose request head is not complete
// `head_timeout` after it opened or after its last answer is closed. Returns at once; the task
// runs on the shared runtime.
void serve_proxy(std::shared_ptr<Proxy> proxy, boost::asio::ip::tcp::acceptor listener,
                 std::chrono::milliseconds head_timeout);

}  // namespace zelto
