/*
 * Builds the list of spell-check codes from the locale environment and hands it to a view's web
 * context. The variables are read afresh at each call and in a fixed order, so codes found first
 * stay first. The app's windows share one context, so setting it through one view serves them all.
 */
#include "shell/language.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace zelto {
namespace {

// The variable's value when set and valid UTF-8.
std::optional<std::string_view> locale_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !g_utf8_validate(value, -1, nullptr)) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::vector<std::string> spellcheck_languages() {
  std::vector<std::string> codes;
  auto add = [&codes](std::string_view code) {
    // The length test drops "C" and the empty piece in "fr::en"; "C.UTF-8" has already been cut to
    // "C".
    if (code.size() <= 1 || code == "POSIX") return;
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.emplace_back(code);
  };
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = locale_var(name);
    if (!value) continue;
    std::string_view rest = *value;
    // "fr_CA.UTF-8:en" adds "fr_CA", then "en"; without a colon the first pass takes the whole
    // value.
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view piece = rest.substr(0, colon);
      add(piece.substr(0, piece.find_first_of(".@")));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (std::find(codes.begin(), codes.end(), "fr_FR") == codes.end()) codes.emplace_back("fr_FR");
  if (std::find(codes.begin(), codes.end(), "en_US") == codes.end()) codes.emplace_back("en_US");
  return codes;
}

void set_spellcheck_languages(WebKitWebView* view) {
  WebKitWebContext* context = view ? webkit_web_view_get_context(view) : nullptr;
  if (!context) return;
  const std::vector<std::string> codes = spellcheck_languages();
  std::vector<const gchar*> list;
  for (const auto& code : codes) list.push_back(code.c_str());
  // WebKit expects a null-terminated array; its pointers borrow from `codes`.
  list.push_back(nullptr);
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
  webkit_web_context_set_spell_checking_languages(context, list.data());
}

}  // namespace zelto
