#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace zelto {

// What the page receives in place of the server's answer to a change applied offline.
struct LocalAnswer {
  std::uint16_t status = 0;
  std::optional<nlohmann::json> body;  // none: an empty body
};

}  // namespace zelto
