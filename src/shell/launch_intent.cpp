/*
 * Scans the arguments from left to right and returns an intent at the first one that settles it,
 * falling back to Plain. Links pass through one normaliser, whether they follow an option or stand
 * alone, so an OpenLink built here holds a checked path.
 */
#include "shell/launch_intent.hpp"

#include <algorithm>

#include "platform/log.hpp"

namespace zelto {
namespace {

constexpr std::string_view kScheme = "zelto://";
constexpr std::size_t kMaxTitleCharacters = 255;
constexpr std::size_t kMaxLinkBytes = 2048;

bool is_path_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
         c == '_' || c == '.';
}

// The first `count` characters of UTF-8 text; a character starts at every byte that is not a
// continuation byte.
std::string first_characters(std::string_view text, std::size_t count) {
  // Stops where character `count` + 1 starts, so no character is split: one character of "éa" ends
  // at byte 2, after both bytes of "é".
  std::size_t end = 0;
  for (std::size_t characters = 0; end < text.size(); ++end) {
    const bool starts = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
    if (starts && characters++ == count) break;
  }
  return std::string(text.substr(0, end));
}

intent::NewTask new_task(const std::vector<std::string>& args, std::size_t next) {
  // Another option is no title: "--new-task --hidden" gives none, while a single "-" is taken as
  // text.
  if (next >= args.size() || (args[next].size() >= 2 && args[next].starts_with("--"))) return {};
  return {first_characters(args[next], kMaxTitleCharacters)};
}

}  // namespace

LaunchIntent parse_launch_intent(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--open") {
      // The value is consumed even when it is rejected, so "--open --inbox" ends as Plain.
      if (++i == args.size()) break;
      if (auto path = normalise_link(args[i])) return intent::OpenLink{std::move(*path)};
    } else if (arg == "--inbox") {
      return intent::ShowPage{"inbox"};
    } else if (arg == "--my-tasks") {
      return intent::ShowPage{"my-tasks"};
    } else if (arg == "--new-task") {
      return new_task(args, i + 1);
    } else if (arg == "--quick-add") {
      return intent::QuickAdd{};
    } else if (arg.starts_with(kScheme)) {
      if (auto path = normalise_link(arg)) return intent::OpenLink{std::move(*path)};
      log::warn(target::app, "ignored zelto:// link (only Zelto pages can be opened)");
    }
  }
  return intent::Plain{};
}

std::optional<std::string> normalise_link(std::string_view text) {
  std::string link;
  if (text.starts_with(kScheme)) {
    std::string_view rest = text.substr(kScheme.size());
    rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
    link = "/" + std::string(rest);
  } else {
    link = text;
  }
  // The character checks see only this part, but the returned link keeps its query and fragment.
  const std::string_view path = std::string_view(link).substr(0, link.find_first_of("?#"));
  if (!path.starts_with("/w/") || path.find("..") != std::string_view::npos ||
      path.find("//") != std::string_view::npos || !std::all_of(path.begin(), path.end(), is_path_character) ||
      link.size() >= kMaxLinkBytes)
    return std::nullopt;
  return link;
}

bool starts_hidden(const std::vector<std::string>& args, const LaunchIntent& intent) {
  if (std::holds_alternative<intent::QuickAdd>(intent) || std::holds_alternative<intent::NewTask>(intent))
    return true;
  return std::find(args.begin(), args.end(), "--hidden") != args.end();
}

}  // namespace zelto
