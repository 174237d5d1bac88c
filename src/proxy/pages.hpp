#pragma once
// The gateway's built-in HTML pages, compiled into the program from pages/*.html.
// Each is one self-contained UTF-8 document (inline style and script, nothing fetched).

#include <string>
#include <string_view>

#include "proxy/answer.hpp"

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

namespace zelto {

// The page answers. `html_response` (answer.hpp) wraps every one of them.
Answer setup_page();
Answer sso_wait_page();
Answer quick_add_page();
// Under /api/, /uploads/ and /_nuxt/ a short 502 text (scripts and images cannot show a page);
// elsewhere the unreachable page with 200.
Answer unreachable_response(std::string_view path);
// The filled result page, status 200 also for a failure.
Answer sso_result_page(bool french, bool success);

}  // namespace zelto
