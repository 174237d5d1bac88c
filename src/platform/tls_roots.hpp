#pragma once
// The root authorities the program trusts for TLS, built in at compile time from Mozilla's
// list (the system's certificate store is never read at run time). Test programs link a
// variant that also trusts the test authority of tests/support/tls.

#include <string_view>

namespace zelto::tls {

// PEM certificates, one after the other.
std::string_view root_bundle();

}  // namespace zelto::tls
