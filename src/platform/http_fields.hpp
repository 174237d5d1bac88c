#pragma once
// What may stand in a request's method, header names and values.

#include <string_view>

namespace zelto::http {

bool is_token(std::string_view text);
// A value that could end the header line early or smuggle another one is refused.
bool is_field_value(std::string_view value);

}  // namespace zelto::http
