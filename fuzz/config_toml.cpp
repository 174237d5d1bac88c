// config.toml as the user or another version of the client left it.

#include <string_view>

#include "config/config.hpp"
#include "support.hpp"

using namespace zelto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = config_from_toml(text);
  if (!config) return 0;
  // A loaded configuration is saved whole at the next change and must load the same.
  ZELTO_FUZZ_CHECK(config_from_toml(config_to_toml(*config)) == config);
  return 0;
}
