/*
 * Applies offline page and comment changes to the cached server answers and hands back the answer
 * the caller returns in the server's place. Each cached operation reads a JSON answer by its key,
 * edits the copy in memory and writes it back under the same key. A page can be cached twice, as
 * an entry in its workspace listing and under its own key, so creating or updating one has to
 * touch both. New pages and comments need a string "id" in the body and a known user; both are
 * checked before anything is written.
 */
#include "offline/page_patches.hpp"

#include <algorithm>
#include <array>

#include "offline/board_cache.hpp"
#include "offline/cache_store.hpp"
#include "offline/task_patches.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace zelto {
namespace {

using nlohmann::json;

// Acts as an allowlist: other body members, such as "id" or "created_by", never reach the page
// through an update.
constexpr std::array<std::string_view, 5> kPageUpdateFields = {"title", "icon", "parent_id", "content",
                                                               "position"};

// Used for the first page and as the step after the last sibling: a sibling at 65536 puts the next
// page at 131072.
constexpr double kPagePositionGap = 65536.0;

std::string listing_key(std::string_view workspace_id) {
  return "/api/workspaces/" + std::string(workspace_id) + "/pages";
}

std::string page_key(std::string_view workspace_id, std::string_view page_id) {
  return listing_key(workspace_id) + "/" + std::string(page_id);
}

// The pointer leads into `list`, so edits through it change the list itself; it stays valid only
// until the list grows, shrinks or is destroyed.
json* find_by_id(json& list, std::string_view id) {
  if (!list.is_array()) return nullptr;
  for (auto& item : list) {
    if (has_id(item, id)) return &item;
  }
  return nullptr;
}

}  // namespace

// Starting from 0 means negative positions have no effect: siblings at -5 and 300 give 300, and a
// lone sibling at -5 gives 0.
double max_sibling_position(const json& items, const json& parent_id) {
  double largest = 0.0;
  if (!items.is_array()) return largest;
  for (const auto& item : items) {
    if (!item.is_object() || !json_equal(json_member(item, "parent_id"), parent_id)) continue;
    if (auto p = numeric_position(item)) largest = std::max(largest, *p);
  }
  return largest;
}

json new_page(std::string_view workspace_id, const json& body, const std::string& user_id, double position,
              const std::string& time) {
  const json& title = json_member(body, "title");
  json page = json::object();
  page["id"] = json_member(body, "id");
  page["workspace_id"] = workspace_id;
  page["parent_id"] = json_member(body, "parent_id");
  page["icon"] = json_member(body, "icon");
  // Keeps "title" a string even when the body has none or sends another type.
  page["title"] = title.is_string() ? title : json("");
  page["content"] = json_member(body, "content");
  page["created_by"] = user_id;
  page["updated_by"] = user_id;
  page["position"] = position;
  page["created_at"] = time;
  page["updated_at"] = time;
  page["share_token"] = nullptr;
  page["is_public"] = false;
  page["is_favorite"] = false;
  page["total_view_count"] = 0;
  page["can_edit"] = true;
  return page;
}

json new_comment(std::string_view task_id, const json& body, const std::string& user_id, const std::string& time) {
  json comment = json::object();
  comment["id"] = json_member(body, "id");
  comment["task_id"] = task_id;
  comment["user_id"] = user_id;
  comment["content"] = json_member(body, "content");
  comment["created_at"] = time;
  comment["updated_at"] = time;
  return comment;
}

// `page` must be an object, because the member assignments throw on an array or a scalar. The
// timestamp is renewed even when the body changes no field.
void apply_page_update(json& page, const json& body, PageCopy copy, const std::string& time) {
  if (body.is_object()) {
    for (auto field : kPageUpdateFields) {
      if (copy == PageCopy::without_content && field == "content") continue;
      // Presence decides, not value: a null in the body is copied too, so {"parent_id": null}
      // moves the page to the top level.
      if (auto it = body.find(field); it != body.end()) page[std::string(field)] = *it;
    }
  }
  page["updated_at"] = time;
}

std::optional<LocalAnswer> add_cached_page(const OfflineState& state, std::string_view workspace_id,
                                           const json& body) {
  if (!json_member(body, "id").is_string()) return std::nullopt;
  const auto user = current_user_id(state);
  if (!user) return std::nullopt;
  json listing = read_cached_json(state, listing_key(workspace_id)).value_or(json::array());
  // A workspace with pages but none under this parent also gives 65536, since the largest sibling
  // position is then 0.
  const double position =
      listing.is_array() && !listing.empty()
          ? kPagePositionGap + max_sibling_position(listing, json_member(body, "parent_id"))
          : kPagePositionGap;
  json page = new_page(workspace_id, body, *user, position, now_rfc3339());
  // A cached listing that is not an array is written back unchanged; the page still gets its own
  // cache entry.
  if (listing.is_array()) {
    // Works on a copy so that "content" is blanked in the listing only, while the cached page and
    // the answer keep it.
    json entry = page;
    entry["content"] = nullptr;
    listing.push_back(std::move(entry));
  }
  write_cached_json(state, listing_key(workspace_id), listing);
  // The string check at the top is what makes get_ref valid here. This write must also come before
  // `page` is moved into the answer.
  write_cached_json(state, page_key(workspace_id, page["id"].get_ref<const std::string&>()), page);
  return LocalAnswer{201, std::move(page)};
}

std::optional<LocalAnswer> update_cached_page(const OfflineState& state, std::string_view workspace_id,
                                              std::string_view page_id, const json& body) {
  // Taken once so that the listing entry and the cached page carry the same "updated_at".
  const std::string time = now_rfc3339();
  auto listing = read_cached_json(state, listing_key(workspace_id));
  if (listing) {
    if (json* entry = find_by_id(*listing, page_id)) apply_page_update(*entry, body, PageCopy::without_content, time);
    write_cached_json(state, listing_key(workspace_id), *listing);
  }
  auto page = read_cached_json(state, page_key(workspace_id, page_id));
  if (!page) {
    // Only the listing knows the page: the cached page starts from its (already edited) entry.
    json* entry = listing ? find_by_id(*listing, page_id) : nullptr;
    if (!entry) return std::nullopt;
    page = *entry;
  }
  if (!page->is_object()) return std::nullopt;
  // For a page started from its listing entry this repeats the same values and adds the "content"
  // that the listing edit skipped.
  apply_page_update(*page, body, PageCopy::with_content, time);
  write_cached_json(state, page_key(workspace_id, page_id), *page);
  return LocalAnswer{200, std::move(*page)};
}

// The comment is returned even when no list is cached, so the caller can still show it.
std::optional<LocalAnswer> add_cached_comment(const OfflineState& state, std::string_view task_id,
                                              const json& body) {
  if (!json_member(body, "id").is_string()) return std::nullopt;
  const auto user = current_user_id(state);
  if (!user) return std::nullopt;
  json comment = new_comment(task_id, body, *user, now_rfc3339());
  const std::string key = "/api/boards/tasks/" + std::string(task_id) + "/comments";
  // A comment list that was never cached is not created: the page loads it whole when online.
  if (auto comments = read_cached_json(state, key); comments && comments->is_array()) {
    comments->push_back(comment);
    write_cached_json(state, key, *comments);
  }
  return LocalAnswer{200, std::move(comment)};
}

// Also empty when the entry's "title" is not a string, so callers need no type check of their own.
std::string page_title(const OfflineState& state, std::string_view workspace_id, std::string_view page_id) {
  auto listing = read_cached_json(state, listing_key(workspace_id));
  if (!listing) return {};
  const json* entry = find_by_id(*listing, page_id);
  if (!entry) return {};
  const json& title = json_member(*entry, "title");
  return title.is_string() ? title.get<std::string>() : std::string();
}

}  // namespace zelto
