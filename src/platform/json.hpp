#pragma once
// JSON helpers shared by the code that rewrites cached answers.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zelto {

// Deep equality as the cached answers need it: objects member by member regardless of order,
// arrays item by item, and numbers by kind and value, so the integer 1 and the float 1.0 differ.
// nlohmann's operator== treats those two as equal, which a board comparison must not.
// A non-negative signed integer and the same unsigned integer are equal (the parser stores
// positive integers as unsigned, code that builds values stores them as signed).
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of an exception, so
// one odd byte from outside never stops a save or an answer.
std::string json_text(const nlohmann::json& value);
std::string json_text(const nlohmann::ordered_json& value);

// The member `key` of an object, or null for a missing member or a value that is no object.
const nlohmann::json& json_member(const nlohmann::json& value, std::string_view key);

// Parses `text`; none when it is not JSON. Of a member given more than once the last counts, as
// nlohmann and browsers' JSON.parse read it; but an object at `depth` (0: the whole value, 1: an
// element or member of it, …) that repeats a member comes out as an empty binary value instead,
// which no JSON text can produce, so that the strict record readers refuse it as a value of the
// wrong type.
std::optional<nlohmann::json> parse_json_marking_repeats(std::string_view text, int depth);

}  // namespace zelto
