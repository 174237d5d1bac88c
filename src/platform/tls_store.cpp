/*
 * Reads PEM certificates one by one from memory into a new OpenSSL store, handed out only if at
 * least one went in.
 */
#include "platform/tls_store.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

namespace zelto::tls {

Store make_store(std::string_view pem) {
  Store store(X509_STORE_new(), X509_STORE_free);
  if (!store) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    added += X509_STORE_add_cert(store.get(), cert) == 1;
    // The store holds a reference of its own, so ours is dropped whether or not the add succeeded.
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the bundle reads as an error
  if (added == 0) return nullptr;
  return store;
}

}  // namespace zelto::tls
