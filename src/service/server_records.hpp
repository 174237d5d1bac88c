#pragma once
// The two records the service reads from the server, read strictly: an object (members not named
// are ignored; a missing, repeated or mistyped member refuses it) or an array of exactly its
// members' values in order. A list is an array in which every element reads.
//
// Pure functions of the JSON value: parse answers with parse_json_marking_repeats at the records'
// depth so that a repeated member is seen.

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto {

struct Workspace {
  std::string id;
  std::string name;
  bool operator==(const Workspace&) const = default;
};

// Microseconds: the whole range of four-digit years fits.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

struct MyTask {
  std::string id;
  std::string title;
  std::optional<Instant> due_date;
  std::string board_id;
  std::string board_name;
  bool operator==(const MyTask&) const = default;
};

std::optional<Workspace> read_workspace(const nlohmann::json& value);
std::optional<MyTask> read_my_task(const nlohmann::json& value);
std::optional<std::vector<Workspace>> read_workspaces(const nlohmann::json& value);
std::optional<std::vector<MyTask>> read_my_tasks(const nlohmann::json& value);

// An RFC 3339 date-time with its zone (Z or ±hh:mm, fractional seconds allowed); the date and time
// may also be parted by a space or "t", and the zone written "UTC". Nothing may follow.
std::optional<Instant> parse_due_date(std::string_view text);

}  // namespace zelto
