#pragma once
// The pages (documents) and comments that offline changes create or edit.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "offline/local_answer.hpp"
#include "offline/offline_state.hpp"

namespace zelto {

// The largest of 0 and the numeric "position" of the items under `parent_id` (an item without
// "parent_id" is a top-level page, parent null).
double max_sibling_position(const nlohmann::json& items, const nlohmann::json& parent_id);

// The page the server would create in workspace `workspace_id` for `user_id`.
nlohmann::json new_page(std::string_view workspace_id, const nlohmann::json& body, const std::string& user_id,
                        double position, const std::string& time);
// The comment the server would add to task `task_id` for `user_id`.
nlohmann::json new_comment(std::string_view task_id, const nlohmann::json& body, const std::string& user_id,
                           const std::string& time);

// Copies the page members an update may change; the listing entries leave "content" out.
enum class PageCopy { with_content, without_content };
void apply_page_update(nlohmann::json& page, const nlohmann::json& body, PageCopy copy, const std::string& time);

// Creates the page in the cached listing of the workspace (creating the listing when it was never
// cached) and caches the page itself; none without an "id" or a signed-in user.
std::optional<LocalAnswer> add_cached_page(const OfflineState& state, std::string_view workspace_id,
                                           const nlohmann::json& body);
// Edits the listing entry (all but "content") and the cached page (everything); none when the
// cache holds the page nowhere.
std::optional<LocalAnswer> update_cached_page(const OfflineState& state, std::string_view workspace_id,
                                              std::string_view page_id, const nlohmann::json& body);
// Appends the comment to the task's cached comments, when they are cached; none without an "id"
// or a signed-in user.
std::optional<LocalAnswer> add_cached_comment(const OfflineState& state, std::string_view task_id,
                                              const nlohmann::json& body);

// The title of the page in the cached listing of its workspace; empty when it is not there.
std::string page_title(const OfflineState& state, std::string_view workspace_id, std::string_view page_id);

}  // namespace zelto
