#pragma once
// The two ways out of the HTTP client: libcurl, which also goes through the proxies of the
// environment, and an HTTP/1.1 client of our own for requests that go straight to their
// server, the gateway's hot path. Client::create uses the second whenever no proxy applies.
// Tests hold each on its own to the same behaviour.

#include <memory>

#include "platform/http_client.hpp"
#include "platform/tls_store.hpp"

namespace zelto::http {

// Every request through libcurl. None when libcurl cannot be set up.
std::shared_ptr<Client> create_curl_client(Options options, std::shared_ptr<tls::LazyStore> roots = nullptr);
// Every request straight to its server: the environment's proxies are not looked at.
std::shared_ptr<Client> create_direct_client(Options options, std::shared_ptr<tls::LazyStore> roots = nullptr);

}  // namespace zelto::http
