// outbox.json as an earlier run, or a damaged disk, left it.

#include <string_view>

#include "offline/outbox.hpp"
#include "support.hpp"

using namespace zelto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = outbox_from_json(text);
  // The outbox is saved again at the next change and must load the same.
  auto again = outbox_from_json(outbox_to_json(entries));
  ZELTO_FUZZ_CHECK(again.size() == entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) ZELTO_FUZZ_CHECK(again[i].same_change(entries[i]));
  return 0;
}
