/*
 * Compares, serialises and reads nlohmann JSON values. json_equal picks a comparison by type and
 * recurses through objects_equal and arrays_equal, so its number rules hold at any depth. The
 * parser watches one nesting level through a callback and swaps an object that repeats a member
 * for a binary value as that object closes.
 */
#include "platform/json.hpp"

#include <cstdint>
#include <set>
#include <string>

namespace zelto {
namespace {

using nlohmann::json;

bool is_integer(const json& v) { return v.is_number_integer(); }  // signed or unsigned

bool integers_equal(const json& a, const json& b) {
  if (a.is_number_unsigned() == b.is_number_unsigned()) {
    return a.is_number_unsigned() ? a.get<std::uint64_t>() == b.get<std::uint64_t>()
                                  : a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  const json& s = a.is_number_unsigned() ? b : a;
  const json& u = a.is_number_unsigned() ? a : b;
  const auto signed_value = s.get<std::int64_t>();
  // The sign is tested before the cast: -1 cast to 64 unsigned bits is 18446744073709551615 and
  // would equal that unsigned value.
  return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
}

bool objects_equal(const json& a, const json& b) {
  if (a.size() != b.size()) return false;
  // Names are unique within an object, so with equal sizes it is enough to find a's members in b;
  // b needs no second pass.
  for (auto it = a.begin(); it != a.end(); ++it) {
    auto other = b.find(it.key());
    if (other == b.end() || !json_equal(it.value(), *other)) return false;
  }
  return true;
}

bool arrays_equal(const json& a, const json& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!json_equal(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

bool json_equal(const json& a, const json& b) {
  // Must precede the type test: signed and unsigned integers have different types, so a 5 stored
  // both ways would fail there.
  if (is_integer(a) && is_integer(b)) return integers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::object: return objects_equal(a, b);
    case json::value_t::array: return arrays_equal(a, b);
    case json::value_t::number_float: return a.get<double>() == b.get<double>();
    default: return a == b;  // null, boolean, string, binary
  }
}

const json& json_member(const json& value, std::string_view key) {
  // Static, so that the returned reference outlives the call; the reference to a found member
  // depends on `value` staying alive.
  static const json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

std::string json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<json> parse_json_marking_repeats(std::string_view text, int depth) {
  // One set is enough, as objects at the same depth never nest in each other. At depth 1,
  // [{"a":1,"a":2},{"b":3}] marks the first object; the second clears the set and stays as it is.
  std::set<std::string, std::less<>> names;  // member names of the open object at `depth`
  bool repeated = false;
  auto callback = [&](int at, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        if (at == depth) {
          names.clear();
          repeated = false;
        }
        break;
      case json::parse_event_t::key:  // a key's depth is that of its object's members
        if (at == depth + 1 && !repeated && !names.insert(parsed.get_ref<const std::string&>()).second)
          repeated = true;
        break;
      case json::parse_event_t::object_end:
        if (at == depth && repeated) parsed = json::binary({});
        break;
      default:
        break;
    }
    return true;
  };
  json value = json::parse(text, callback, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace zelto
