#pragma once
// Root authorities parsed once into an OpenSSL certificate store that many TLS contexts
// share. Parsing the built-in bundle costs ~18 ms; done per connection it stalled the worker.

#include <openssl/types.h>

#include <memory>
#include <string_view>

namespace zelto::tls {

using Store = std::shared_ptr<X509_STORE>;

// Every certificate of `pem`; none when it holds none.
Store make_store(std::string_view pem);

}  // namespace zelto::tls
