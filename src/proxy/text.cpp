#include "proxy/text.hpp"

#include "platform/http_fields.hpp"

namespace zelto {

bool is_header_text(std::string_view value) { return http::is_ascii_field_value(value); }

}  // namespace zelto
