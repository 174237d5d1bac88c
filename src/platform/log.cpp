/*
 * Filters log records by target and level, then writes them to standard output and to registered
 * sinks. One process-wide State holds the filter, the colour choice and the sinks; changes take
 * its mutex exclusively, while enabled and write share it. State starts with the default filter,
 * so logging works before init, which applies the environment. write does not filter: callers ask
 * enabled first, as the log template does.
 */
#include "platform/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/ascii.hpp"
#include "platform/held_sigpipe.hpp"

namespace zelto::log {
namespace {

std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = ascii_lower(text);
  static const std::pair<std::string_view, Level> names[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},   {"warn", Level::warn},
      {"warning", Level::warn}, {"error", Level::error}, {"off", Level::off}};
  for (auto& [name, level] : names)
    if (lower == name) return level;
  return std::nullopt;
}

// The match must end at a `::` boundary: "zelto" covers "zelto" and "zelto::proxy" but not
// "zeltox".
bool is_target_prefix(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

struct State {
  std::shared_mutex mutex;
  Filter filter = Filter::default_filter();
  bool colour = true;
  std::map<int, Sink> sinks;
  int next_sink = 1;
};

State& state() {
  static State* s = new State;  // never destroyed: threads may log during exit
  return *s;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
    case Level::off: break;
  }
  return "";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

std::string utc_now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  // Seconds and microseconds come from the same clock reading, so the fraction belongs to the
  // second printed before it.
  auto secs = time_point_cast<seconds>(now);
  auto micros = duration_cast<microseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// A reader of standard output that went away must not end the client: the line is just lost.
void write_stdout(std::string_view line) {
  // Held until after the flush, since the buffered line may reach the pipe only there.
  HeldSigpipe held;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// For example "zelto=info,zelto::proxy=debug,warn" gives two directives and the fallback warn.
// Empty parts are skipped, so a trailing comma is harmless, but text with nothing else in it
// yields none, and one malformed part rejects the whole text.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = trim_blanks(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is either a level for everything or a target enabled at every level.
      if (auto level = parse_level(part)) {
        // With several bare levels the last one stands.
        filter.fallback_ = *level;
      } else if (part.find_first_of(" \t") == std::string_view::npos) {
        filter.directives_.emplace_back(std::string(part), Level::trace);
      } else {
        return std::nullopt;
      }
    } else {
      auto target = trim_blanks(part.substr(0, eq));
      auto level = parse_level(trim_blanks(part.substr(eq + 1)));
      if (target.empty() || !level) return std::nullopt;
      filter.directives_.emplace_back(std::string(target), *level);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  // Longest target first, so the most specific directive is found first.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](auto& a, auto& b) { return a.first.size() > b.first.size(); });
  return filter;
}

// Dereferenced unchecked: kDefaultFilter must stay parseable. It gives info for zelto and its
// children and warn for other targets.
Filter Filter::default_filter() { return *parse(kDefaultFilter); }

Level Filter::level_for(std::string_view target) const {
  for (auto& [prefix, level] : directives_)
    if (is_target_prefix(prefix, target)) return level;
  return fallback_;
}

void init() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  const char* spec = std::getenv("ZELTO_LOG");
  auto parsed = spec ? Filter::parse(spec) : std::nullopt;
  // An unset or malformed ZELTO_LOG falls back to the default filter, also replacing one set
  // earlier by set_filter.
  s.filter = parsed ? *parsed : Filter::default_filter();
  const char* no_colour = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset and keeps the colours.
  s.colour = !(no_colour && *no_colour);
}

void set_filter(const Filter& filter) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.filter = filter;
}

int add_sink(Sink sink) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  int id = s.next_sink++;
  s.sinks.emplace(id, std::move(sink));
  return id;
}

void remove_sink(int id) {
  auto& s = state();
  // The exclusive lock waits for writes in progress, so once this returns the sink is no longer
  // running and what it refers to may go away.
  std::unique_lock lock(s.mutex);
  s.sinks.erase(id);
}

bool enabled(Level level, std::string_view target) {
  // Without this, a record at level off would pass even a filter set to off, since the comparison
  // below is >=.
  if (level == Level::off) return false;
  auto& s = state();
  std::shared_lock lock(s.mutex);
  // Levels are ordered by severity: under info (2), warn (3) passes and debug (1) does not.
  return level >= s.filter.level_for(target);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  std::string line = s.colour ? fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", utc_now(),
                                            level_colour(level), level_name(level), target, message)
                              : fmt::format("{} {} {}: {}\n", utc_now(), level_name(level), target, message);
  // The line goes out in a single fwrite, because threads sharing the lock can be here at the same
  // time.
  write_stdout(line);
  // Sinks get the bare message without time or colour codes. They run under the shared lock and
  // possibly on several threads at once, so a sink must not log, change the filter, or add or
  // remove sinks: that would lock the mutex again on the same thread.
  for (auto& [id, sink] : s.sinks) sink(level, target, message);
}

}  // namespace zelto::log
