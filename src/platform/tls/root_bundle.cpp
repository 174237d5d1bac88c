// Compiled twice (see CMakeLists.txt): ZELTO_ROOTS names the embedded PEM bundle.
#include <cstddef>

#include "platform/tls_roots.hpp"

#define ZELTO_CAT2(a, b) a##b
#define ZELTO_CAT(a, b) ZELTO_CAT2(a, b)

extern const unsigned char ZELTO_ROOTS[];
extern const std::size_t ZELTO_CAT(ZELTO_ROOTS, _size);

namespace zelto::tls {

std::string_view root_bundle() {
  return {reinterpret_cast<const char*>(ZELTO_ROOTS), ZELTO_CAT(ZELTO_ROOTS, _size)};
}

}  // namespace zelto::tls
