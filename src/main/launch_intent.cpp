/*
 * Reads every launch as Plain for now, and starts hidden for a quick-add or new-task intent or an
 * exact "--hidden" argument.
 */
#include "main/launch_intent.hpp"

#include <algorithm>

namespace zelto {

LaunchIntent parse_launch_intent(const std::vector<std::string>&) { return intent::Plain{}; }

bool starts_hidden(const std::vector<std::string>& args, const LaunchIntent& intent) {
  if (std::holds_alternative<intent::QuickAdd>(intent) || std::holds_alternative<intent::NewTask>(intent))
    return true;
  return std::find(args.begin(), args.end(), "--hidden") != args.end();
}

}  // namespace zelto
