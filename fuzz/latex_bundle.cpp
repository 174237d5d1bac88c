// The LaTeX compile request a page posts, and the path rules every entry of it must pass
// before anything is written below the work directory.
// Input: the request body.

#include <string>
#include <string_view>

#include "latex/bundle.hpp"
#include "platform/crypto.hpp"
#include "support.hpp"

using namespace zelto;

namespace {

// A path that passes may be joined below the work directory name by name: it has a first
// name, and none of its names climbs out or holds a NUL byte.
void check_path(std::string_view path) {
  auto names = latex::path_names(path);
  for (auto name : names) ZELTO_FUZZ_CHECK(!name.empty() && name != ".");
  if (!latex::safe_relative_path(path)) return;
  ZELTO_FUZZ_CHECK(!names.empty());
  for (auto name : names) ZELTO_FUZZ_CHECK(name != ".." && name.find('\0') == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  check_path(body);
  auto bundle = latex::read_bundle(body);
  if (!bundle) return 0;
  check_path(bundle->main);
  ZELTO_FUZZ_CHECK(!latex::tex_stem(bundle->main).empty());
  for (const auto& file : bundle->files) {
    check_path(file.path);
    if (auto bytes = crypto::base64_decode(file.data)) ZELTO_FUZZ_CHECK(crypto::base64(*bytes) == file.data);
  }
  return 0;
}
