/*
 * Serves the built-in HTML pages from byte arrays linked into the program, and the answer for when
 * the server cannot be reached. Fixed pages go out as they are, wrapped by one helper that sets
 * status and headers. The sign-in result page is a template: its texts are picked by language and
 * outcome, escaped, then put in place of the placeholders. Nothing here keeps state between calls.
 */
#include "proxy/pages.hpp"

#include <algorithm>
#include <cstddef>

// Declared outside the namespace to match global definitions. The bound is unknown here, so each
// array needs its own size variable.
extern const unsigned char page_setup_html[];
extern const std::size_t page_setup_html_size;
extern const unsigned char page_unreachable_html[];
extern const std::size_t page_unreachable_html_size;
extern const unsigned char page_sso_wait_html[];
extern const std::size_t page_sso_wait_html_size;
extern const unsigned char page_sso_result_html[];
extern const std::size_t page_sso_result_html_size;
extern const unsigned char page_quick_add_html[];
extern const std::size_t page_quick_add_html_size;

namespace zelto::pages {
namespace {

// Copies nothing: the view points into static data, and the explicit size means no closing null
// byte is needed.
std::string_view text_of(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

struct ResultTexts {
  std::string_view title;
  std::string_view text;
};

// Plain text, not HTML; sso_result_html escapes it. The views point at string literals, so they
// outlive the call.
ResultTexts result_texts(bool french, bool success) {
  if (success) {
    if (french) return {"Connecté à Zelto", "Vous pouvez fermer cet onglet et revenir à l’application."};
    return {"Signed in to Zelto", "You can close this tab and return to the app."};
  }
  if (french) {
    return {"Connexion impossible",
            "Ce lien a expiré ou a déjà servi. Relancez la connexion depuis l’application."};
  }
  return {"Sign-in failed", "This link has expired or was already used. Start again from the app."};
}

}  // namespace

std::string_view setup_html() { return text_of(page_setup_html, page_setup_html_size); }
std::string_view unreachable_html() { return text_of(page_unreachable_html, page_unreachable_html_size); }
std::string_view sso_wait_html() { return text_of(page_sso_wait_html, page_sso_wait_html_size); }
std::string_view quick_add_html() { return text_of(page_quick_add_html, page_quick_add_html_size); }
std::string_view sso_result_template() { return text_of(page_sso_result_html, page_sso_result_html_size); }

// Each input byte is looked at once, so the "&" of an entity is not escaped again: "a<b" becomes
// "a&lt;b". Bytes of multi-byte UTF-8 characters match no case and pass unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string sso_result_html(bool french, bool success) {
  const ResultTexts texts = result_texts(french, success);
  const std::string title = html_escape(texts.title);
  const std::string text = html_escape(texts.text);
  const std::string_view ok = success ? "ok" : "err";

  // One pass over the template, so a filled-in value is never scanned for placeholders.
  const std::string_view page = sso_result_template();
  std::string out;
  out.reserve(page.size() + 256);
  std::size_t pos = 0;
  while (pos < page.size()) {
    const std::size_t open = page.find("{{", pos);
    if (open == std::string_view::npos) break;
    out.append(page, pos, open - pos);
    const std::string_view rest = page.substr(open);
    if (rest.starts_with("{{title}}")) {
      out += title;
      pos = open + 9;
    } else if (rest.starts_with("{{text}}")) {
      out += text;
      pos = open + 8;
    } else if (rest.starts_with("{{ok}}")) {
      out += ok;
      pos = open + 6;
    } else {
      // An unknown "{{" is kept as text and the search resumes right after it: "{{{{ok}}" gives
      // "{{" and then the filled-in value.
      out += "{{";
      pos = open + 2;
    }
  }
  // A placeholder at the very end leaves pos equal to the size, which appends nothing; substr
  // would throw beyond that.
  out.append(page.substr(std::min(pos, page.size())));
  return out;
}

}  // namespace zelto::pages

namespace zelto {

Answer html_response(std::string_view page) {
  Answer answer;
  answer.status = 200;
  answer.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  answer.body = std::string(page);
  return answer;
}

Answer setup_page() { return html_response(pages::setup_html()); }
Answer sso_wait_page() { return html_response(pages::sso_wait_html()); }
Answer quick_add_page() { return html_response(pages::quick_add_html()); }

// Requests under these prefixes get a plain 502 rather than a page with status 200. The closing
// slash counts: "/api" alone gets the page.
Answer unreachable_response(std::string_view path) {
  if (path.starts_with("/api/") || path.starts_with("/uploads/") || path.starts_with("/_nuxt/")) {
    Answer answer;
    answer.status = 502;
    answer.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    answer.body = "Zelto server unreachable";
    return answer;
  }
  return html_response(pages::unreachable_html());
}

Answer sso_result_page(bool french, bool success) {
  return html_response(pages::sso_result_html(french, success));
}

}  // namespace zelto
