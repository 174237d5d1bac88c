#pragma once
// The gateway's built-in HTML pages, compiled into the program from pages/*.html.
// Each is one self-contained UTF-8 document (inline style and script, nothing fetched).

#include <string>
#include <string_view>

namespace zelto::pages {

std::string_view setup_html();
std::string_view unreachable_html();
std::string_view sso_wait_html();
std::string_view quick_add_html();

// The sign-in result page with its placeholders "{{title}}", "{{text}}" and "{{ok}}".
std::string_view sso_result_template();
// The result page filled in one language; it is shown in the system browser.
std::string sso_result_html(bool french, bool success);

// `text` with &, <, >, " and ' written as character references, safe in element content
// and in quoted attribute values.
std::string html_escape(std::string_view text);

}  // namespace zelto::pages
