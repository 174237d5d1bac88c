#pragma once
// The system opener: the desktop's default handler for a URL or a folder (xdg-open).

#include <string>

namespace zelto {

// Starts the opener and returns; whether it succeeds is not reported. Any thread.
void open_in_browser(const std::string& url);

}  // namespace zelto
