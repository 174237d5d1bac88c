#pragma once
// What one launch asks for, read from its command line or from the arguments a later launch
// hands over. The parsing is pure: any list of texts gives an intent, never an error.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelto {

namespace intent {
struct Plain {
  bool operator==(const Plain&) const = default;
};
struct QuickAdd {
  bool operator==(const QuickAdd&) const = default;
};
struct NewTask {
  std::optional<std::string> title;  // at most 255 characters
  bool operator==(const NewTask&) const = default;
};
struct ShowPage {
  std::string page;  // "inbox" or "my-tasks"
  bool operator==(const ShowPage&) const = default;
};
struct OpenLink {
  std::string path;  // in-app path starting "/w/"
  bool operator==(const OpenLink&) const = default;
};
}  // namespace intent

using LaunchIntent = std::variant<intent::Plain, intent::QuickAdd, intent::NewTask, intent::ShowPage, intent::OpenLink>;

// The full argument list, program path first. The first argument that asks for something
// wins; a rejected zelto:// link logs a warning and reading goes on.
LaunchIntent parse_launch_intent(const std::vector<std::string>& args);

// A zelto:// link or a bare in-app path, as the path to open: only pages under "/w/" made of
// plain characters, shorter than 2,048 bytes with the query and fragment. None when rejected.
std::optional<std::string> normalise_link(std::string_view text);

// Hidden when any argument (the program path included) is exactly "--hidden", or the launch
// asks for the quick-add window.
bool starts_hidden(const std::vector<std::string>& args, const LaunchIntent& intent);

}  // namespace zelto
