#pragma once
// What one launch asks for. Only the start-hidden decision reads the command line so far;
// the options, zelto:// links and the forwarding of later launches build on this type.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zelto {

namespace intent {
struct Plain {};
struct QuickAdd {};
struct NewTask {
  std::optional<std::string> title;  // at most 255 characters
};
struct ShowPage {
  std::string page;  // "inbox" or "my-tasks"
};
struct OpenLink {
  std::string path;  // in-app path starting "/w/"
};
}  // namespace intent

using LaunchIntent = std::variant<intent::Plain, intent::QuickAdd, intent::NewTask, intent::ShowPage, intent::OpenLink>;

// The full argument list, program path first.
LaunchIntent parse_launch_intent(const std::vector<std::string>& args);

// Hidden when any argument (the program path included) is exactly "--hidden", or the launch
// asks for the quick-add window.
bool starts_hidden(const std::vector<std::string>& args, const LaunchIntent& intent);

}  // namespace zelto
