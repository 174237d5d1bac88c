#pragma once
// The client's own texts exist in French and English; the locale environment chooses. Asked each
// time a text is built, so nothing caches the choice.

namespace zelto {

// The first set, valid UTF-8 and non-empty of LC_ALL, LC_MESSAGES, LANG decides alone: French when
// it begins "fr". Any thread.
bool is_french();

}  // namespace zelto
