#pragma once
// UTF-8 checks over bytes that came from outside (answers, program output, files).

#include <string>
#include <string_view>

namespace zelto {

bool is_utf8(std::string_view bytes);
// `bytes` as UTF-8, each ill-formed sequence replaced by U+FFFD (maximal subparts).
std::string utf8_lossy(std::string_view bytes);

}  // namespace zelto
