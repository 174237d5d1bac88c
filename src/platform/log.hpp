#pragma once
// Structured log lines: "<UTC time> <LEVEL> <target>: <message>" on standard output.
// Each target (`zelto`, `zelto::proxy`, …) gets its level from the filter of ZELTO_LOG.

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelto::log {

enum class Level { trace = 0, debug, info, warn, error, off };

inline constexpr std::string_view kDefaultFilter = "zelto=info,warn";

// A parsed filter such as "zelto=info,zelto::proxy=debug,warn".
class Filter {
 public:
  // None when the text does not parse.
  static std::optional<Filter> parse(std::string_view text);
  static Filter default_filter();

  // The most specific directive whose target is `target` or one of its `::` parents wins.
  Level level_for(std::string_view target) const;

 private:
  Level fallback_ = Level::error;
  std::vector<std::pair<std::string, Level>> directives_;
};

// Reads ZELTO_LOG and NO_COLOR; safe to call again (tests do).
void init();
// Replaces the filter (tests that read DEBUG lines).
void set_filter(const Filter& filter);

// Sends records to `sink` as well as standard output (tests read the lines there).
// Returns a handle; pass it to remove_sink.
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;
int add_sink(Sink sink);
void remove_sink(int id);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::trace, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::debug, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::info, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::warn, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::error, target, f, std::forward<Args>(a)...); }

}  // namespace zelto::log

namespace zelto::target {
inline constexpr std::string_view app = "zelto";
inline constexpr std::string_view config = "zelto::config";
inline constexpr std::string_view proxy = "zelto::proxy";
inline constexpr std::string_view offline = "zelto::offline";
inline constexpr std::string_view service = "zelto::service";
inline constexpr std::string_view tray = "zelto::tray";
inline constexpr std::string_view shortcuts = "zelto::shortcuts::portal";
}  // namespace zelto::target
