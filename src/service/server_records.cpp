/*
 * Turns JSON answers into workspaces and tasks, refusing a value as a whole rather than filling
 * gaps. A record is first reduced to pointers to its members in a fixed order, whether it came as
 * an object or an array, and then type-checked and copied. Due dates go through a small parser
 * that moves one position through the text and ends in a UTC instant. Failure travels upward as an
 * empty optional, so one bad date refuses its task and with it the whole list.
 */
#include "service/server_records.hpp"

#include <array>
#include <cstddef>

namespace zelto {
namespace {

using nlohmann::json;
using namespace std::chrono;

// The record's members in order, picked from an object or an array of exactly their values.
template <std::size_t N>
std::optional<std::array<const json*, N>> members(const json& value, const std::array<const char*, N>& names) {
  // The pointers lead into `value`, so they are valid only while the caller keeps it alive.
  std::array<const json*, N> picked{};
  if (value.is_array()) {
    // An array has no names to match, so its length is the only check that the positions mean what
    // the names say.
    if (value.size() != N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) picked[i] = &value[i];
    return picked;
  }
  if (!value.is_object()) return std::nullopt;  // a repeated member made it a binary value
  static const json absent;
  for (std::size_t i = 0; i < N; ++i) {
    auto it = value.find(names[i]);
    // A missing member is read as null. That refuses a text member, but for "due_date" it means
    // the same as an explicit null: no due date.
    picked[i] = it == value.end() ? &absent : &*it;
  }
  return picked;
}

// Returns a pointer into the JSON value, without a copy, or null for a value that is not a string.
const std::string* text(const json* value) {
  return value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

template <typename T, typename Read>
std::optional<std::vector<T>> read_list(const json& value, Read read) {
  if (!value.is_array()) return std::nullopt;
  std::vector<T> list;
  list.reserve(value.size());
  for (const auto& element : value) {
    auto record = read(element);
    // All or nothing: one unreadable element refuses the list, while an empty array gives an empty
    // list.
    if (!record) return std::nullopt;
    list.push_back(std::move(*record));
  }
  return list;
}

// Reads exactly `count` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // On failure `pos` stays where it was. Callers ask for at most four digits, so the int cannot
  // overflow.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// The zone at `pos` to the end: its offset east of UTC.
std::optional<minutes> zone_offset(std::string_view rest) {
  // An empty rest matches no form here, so a date-time without a zone is refused.
  if (rest == "Z" || rest == "z" || rest == "UTC" || rest == " UTC") return minutes(0);
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return std::nullopt;
  std::size_t pos = 1;
  auto hours_part = digits(rest, pos, 2);
  // Steps over the colon already checked at index 3.
  ++pos;
  auto minutes_part = digits(rest, pos, 2);
  if (!hours_part || !minutes_part || *hours_part > 23 || *minutes_part > 59) return std::nullopt;
  // "+05:30" gives 330 minutes and "-05:30" gives -330; the sign covers hours and minutes
  // together.
  const minutes offset(*hours_part * 60 + *minutes_part);
  return rest[0] == '-' ? -offset : offset;
}

}  // namespace

// Reads left to right, then checks ranges, then converts. 00:30:00+02:00 becomes 22:30:00 UTC of
// the day before.
std::optional<Instant> parse_due_date(std::string_view s) {
  std::size_t pos = 0;
  auto y = digits(s, pos, 4);
  if (!y || !expect(s, pos, '-')) return std::nullopt;
  auto mo = digits(s, pos, 2);
  if (!mo || !expect(s, pos, '-')) return std::nullopt;
  auto d = digits(s, pos, 2);
  if (!d || pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  auto h = digits(s, pos, 2);
  if (!h || !expect(s, pos, ':')) return std::nullopt;
  auto mi = digits(s, pos, 2);
  if (!mi || !expect(s, pos, ':')) return std::nullopt;
  auto sec = digits(s, pos, 2);
  if (!sec) return std::nullopt;
  microseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    // The first digit counts 100,000 microseconds, so ".25" adds 200,000 and 50,000. After six
    // digits the scale is 0 and further digits are consumed without effect.
    long long scale = 100'000;  // digits past the sixth are dropped
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fraction += microseconds((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    // A point must be followed by at least one digit.
    if (pos == first) return std::nullopt;
  }
  const auto offset = zone_offset(s.substr(pos));
  // Building the date checks nothing; ok() below refuses a 30 February before sys_days converts
  // it.
  const year_month_day date{year(*y), month(unsigned(*mo)), day(unsigned(*d))};
  // Second 60 is a leap second: it names the instant one second after :59.
  if (!offset || !date.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  const auto local = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*sec);
  // The offset is east of UTC, so it is subtracted to get from local time to UTC.
  return Instant(local - *offset + fraction);
}

std::optional<Workspace> read_workspace(const json& value) {
  auto m = members<2>(value, {"id", "name"});
  if (!m) return std::nullopt;
  const std::string* id = text((*m)[0]);
  const std::string* name = text((*m)[1]);
  if (!id || !name) return std::nullopt;
  return Workspace{*id, *name};
}

std::optional<MyTask> read_my_task(const json& value) {
  auto m = members<5>(value, {"id", "title", "due_date", "board_id", "board_name"});
  if (!m) return std::nullopt;
  const std::string* id = text((*m)[0]);
  const std::string* title = text((*m)[1]);
  const std::string* board_id = text((*m)[3]);
  const std::string* board_name = text((*m)[4]);
  if (!id || !title || !board_id || !board_name) return std::nullopt;
  MyTask task{*id, *title, std::nullopt, *board_id, *board_name};
  const json& due = *(*m)[2];
  if (due.is_string()) {
    task.due_date = parse_due_date(due.get_ref<const std::string&>());
    // An unreadable date refuses the task instead of passing it off as one without a due date.
    if (!task.due_date) return std::nullopt;
  } else if (!due.is_null()) {
    return std::nullopt;
  }
  return task;
}

std::optional<std::vector<Workspace>> read_workspaces(const json& value) {
  return read_list<Workspace>(value, read_workspace);
}

std::optional<std::vector<MyTask>> read_my_tasks(const json& value) { return read_list<MyTask>(value, read_my_task); }

}  // namespace zelto
