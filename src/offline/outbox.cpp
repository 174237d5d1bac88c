#include "offline/outbox.hpp"

#include <atomic>

#include "offline/cache_store.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace zelto {
namespace {

std::uint64_t next_seq() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

// Two edits of the same object in a row become one request: the later members win, whole.
bool merge_into_last(std::vector<Queued>& outbox, const Queued& entry) {
  if (entry.method != "PUT" || entry.path.ends_with("/toggle_validation") || outbox.empty()) return false;
  Queued& last = outbox.back();
  if (last.in_flight || last.method != "PUT" || last.path != entry.path) return false;
  if (!last.body || !entry.body || !last.body->is_object() || !entry.body->is_object()) return false;
  for (auto& [name, value] : entry.body->items()) (*last.body)[name] = value;
  return true;
}

// Element members must each appear once; nlohmann keeps the last of repeated members, so
// repeats are caught while parsing.
bool has_repeated_member(std::string_view text) {
  bool repeated = false;
  std::vector<std::vector<std::string>> seen;  // member names of each open object
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      seen.emplace_back();
    } else if (event == Event::object_end) {
      if (!seen.empty()) seen.pop_back();
    } else if (event == Event::key && seen.size() == 1 && parsed.is_string()) {
      auto& names = seen.back();
      auto& name = parsed.get_ref<const std::string&>();
      for (auto& n : names) repeated |= (n == name);
      names.push_back(name);
    }
    return true;
  };
  auto value = nlohmann::json::parse(text, callback, false);
  return value.is_discarded() || repeated;
}

const std::string* string_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::string outbox_to_json(const std::vector<Queued>& entries) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (auto& entry : entries) {
    nlohmann::ordered_json element;
    element["method"] = entry.method;
    element["path"] = entry.path;
    element["body"] = entry.body ? nlohmann::ordered_json(*entry.body) : nlohmann::ordered_json(nullptr);
    element["label"] = entry.label;
    array.push_back(std::move(element));
  }
  // Paths may carry bytes that are not UTF-8; the outbox must be saved all the same.
  return json_text(array);
}

std::vector<Queued> outbox_from_json(std::string_view text) {
  if (has_repeated_member(text)) return {};
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_array()) return {};
  std::vector<Queued> entries;
  entries.reserve(value.size());
  for (auto& element : value) {
    if (!element.is_object()) return {};
    auto* method = string_member(element, "method");
    auto* path = string_member(element, "path");
    auto* label = string_member(element, "label");
    if (!method || !path || !label) return {};
    Queued entry{*method, *path, std::nullopt, *label};
    auto body = element.find("body");
    if (body != element.end() && !body->is_null()) entry.body = std::move(*body);
    entry.seq = next_seq();
    entries.push_back(std::move(entry));
  }
  return entries;
}

void push_outbox(OfflineState& state, Queued entry) {
  {
    auto outbox = state.outbox.lock();
    if (!merge_into_last(*outbox, entry)) {
      entry.seq = next_seq();
      entry.in_flight = false;
      outbox->push_back(std::move(entry));
    }
  }
  save_outbox(state);
}

void save_outbox(OfflineState& state) {
  // `dir` is held over the write: saves land in order, and never inside a wipe.
  auto dir = state.dir.lock();
  if (!*dir) return;
  std::string text = outbox_to_json(*state.outbox.lock());
  // Unlike the cache, the outbox cannot be fetched again: it must survive a power loss.
  (void)files::write_durable(**dir / "outbox.json", text);
}

std::size_t pending_count(const OfflineState& state) { return state.outbox.lock()->size(); }

nlohmann::json net_status(const OfflineState& state) {
  std::vector<RefusedChange> refused = *state.refused.lock();
  nlohmann::json failed = nlohmann::json::array();
  for (auto& change : refused) failed.push_back({{"label", change.label}, {"status", change.status}});
  return {{"failed", std::move(failed)},
          {"online", state.online.load()},
          {"pending", pending_count(state)},
          {"syncing", state.syncing.load()}};
}

void clear_failed(OfflineState& state) { state.refused.lock()->clear(); }

void set_online(OfflineState& state, bool online) {
  if (state.online.exchange(online) != online)
    log::info(target::offline, "server {}", online ? "reachable again" : "unreachable: offline mode");
}

FirstEntry take_first_entry(OfflineState& state, const std::filesystem::path& root) {
  // `dir` held while taking: the store swaps root and outbox together under both locks.
  auto dir = state.dir.lock();
  if (*dir != root) return {.other_server = true};
  auto outbox = state.outbox.lock();
  if (outbox->empty()) return {};
  outbox->front().in_flight = true;
  return {.entry = outbox->front()};
}

void finish_entry(OfflineState& state, std::uint64_t seq) {
  {
    auto outbox = state.outbox.lock();
    if (outbox->empty() || outbox->front().seq != seq) return;
    outbox->erase(outbox->begin());
  }
  save_outbox(state);
}

void release_entry(OfflineState& state, std::uint64_t seq) {
  auto outbox = state.outbox.lock();
  if (!outbox->empty() && outbox->front().seq == seq) outbox->front().in_flight = false;
}

}  // namespace zelto
