#pragma once
// The client's own texts exist in French and English; the locale environment chooses.
// Asked each time a text is built, so nothing caches the choice.

#include <string>
#include <vector>

#include "platform/locale.hpp"  // is_french

typedef struct _WebKitWebView WebKitWebView;

namespace zelto {

// The spell-check codes of LANGUAGE, LC_ALL, LC_MESSAGES and LANG ("fr_FR.UTF-8" → "fr_FR",
// "sr_RS@latin" → "sr_RS"), without one-byte codes, "POSIX" and repeats, then fr_FR and en_US.
std::vector<std::string> spellcheck_languages();

// Main thread: switches spell checking on in the view's context with those languages.
void set_spellcheck_languages(WebKitWebView* view);

}  // namespace zelto
