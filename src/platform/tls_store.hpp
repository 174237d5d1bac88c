#pragma once
// Root authorities parsed once into an OpenSSL certificate store that many TLS contexts
// share. Parsing the built-in bundle costs ~18 ms; done per connection it stalled the worker.

#include <openssl/types.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace zelto::tls {

using Store = std::shared_ptr<X509_STORE>;

// Every certificate of `pem`; none when it holds none.
Store make_store(std::string_view pem);

// A client's roots: the PEM text, parsed on its first TLS connection and then shared by all.
class LazyStore {
 public:
  explicit LazyStore(std::string_view pem) : pem_(pem) {}
  std::string_view pem() const { return pem_; }
  X509_STORE* get() {
    std::call_once(parsed_, [this] { store_ = make_store(pem_); });
    return store_.get();
  }

 private:
  std::string_view pem_;
  std::once_flag parsed_;
  Store store_;
};

}  // namespace zelto::tls
