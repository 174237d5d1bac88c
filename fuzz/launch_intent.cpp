// A launch's command line, and the arguments a later launch hands to the running client:
// options, zelto:// links and bare in-app paths.
// Input: the arguments, program path first, each ended by a NUL byte (argv and the bus carry
// none inside an argument).

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "shell/launch_intent.hpp"
#include "support.hpp"

using namespace zelto;

namespace {

bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
         c == '_' || c == '.';
}

// What the window opens: a page under /w/ of plain characters, the same when read again.
void check_link(const std::string& link) {
  ZELTO_FUZZ_CHECK(link.starts_with("/w/") && link.size() < 2048);
  std::string_view path = std::string_view(link).substr(0, link.find_first_of("?#"));
  ZELTO_FUZZ_CHECK(std::all_of(path.begin(), path.end(), plain));
  ZELTO_FUZZ_CHECK(path.find("..") == std::string_view::npos && path.find("//") == std::string_view::npos);
  ZELTO_FUZZ_CHECK(normalise_link(link) == link);
}

std::size_t characters(std::string_view text) {
  return std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!input.empty()) {
    auto end = std::min(input.find('\0'), input.size());
    args.emplace_back(input.substr(0, end));
    input.remove_prefix(std::min(end + 1, input.size()));
  }

  for (const auto& arg : args) {
    if (auto link = normalise_link(arg)) check_link(*link);
  }
  auto intent = parse_launch_intent(args);
  if (auto* open = std::get_if<intent::OpenLink>(&intent)) check_link(open->path);
  if (auto* page = std::get_if<intent::ShowPage>(&intent)) ZELTO_FUZZ_CHECK(page->page == "inbox" || page->page == "my-tasks");
  if (auto* task = std::get_if<intent::NewTask>(&intent); task && task->title) {
    ZELTO_FUZZ_CHECK(characters(*task->title) <= 255);
    ZELTO_FUZZ_CHECK(std::any_of(args.begin(), args.end(), [&](const auto& arg) { return arg.starts_with(*task->title); }));
  }
  (void)starts_hidden(args, intent);
  return 0;
}
