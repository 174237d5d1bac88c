/*
 * Checks how page and comment changes are applied to cached answers, with the caller getting the
 * answer a server would have given. A page lives in two places, its own answer and the workspace
 * listing, and the tests hold both to one rule: they agree in everything but the content, which is
 * null in the listing. When the cache lacks what a change needs, the functions return nothing and
 * the tests check that no answer was made up.
 */
#include "offline/page_patches.hpp"

#include <gtest/gtest.h>

#include "cached_answers.hpp"

namespace zelto {
namespace {

using nlohmann::json;

constexpr const char* kListing = "/api/workspaces/W/pages";

class CachedPages : public testing::CachedAnswers {
 protected:
  // Creating pages and comments needs a known user, so each test starts signed in; "u1" is the id
  // expected later in created_by and user_id.
  CachedPages() { sign_in("u1"); }
};

// An absent parent_id counts as null, so the entry at 900000 is found for nullptr. The text "9e9"
// is no number and "junk" is no object, so both are passed over. With no sibling at all, as for
// "R", the result is 0.
TEST(MaxSiblingPosition, counts_only_pages_under_the_same_parent) {
  const json pages = json::parse(R"([{"parent_id":"P","position":65536},{"parent_id":"P","position":131072.0},
      {"parent_id":"Q","position":500000},{"position":900000},{"parent_id":"P","position":"9e9"},"junk"])");
  EXPECT_EQ(max_sibling_position(pages, "P"), 131072.0);
  EXPECT_EQ(max_sibling_position(pages, nullptr), 900000.0);
  EXPECT_EQ(max_sibling_position(pages, "R"), 0.0);
}

TEST_F(CachedPages, a_new_page_goes_after_its_siblings) {
  put(kListing, json::parse(R"([{"id":"a","parent_id":"P","position":65536},
      {"id":"b","parent_id":"P","position":131072},{"id":"c","parent_id":"Q","position":500000}])"));
  auto answer = add_cached_page(state, "W", {{"id", "n"}, {"parent_id", "P"}, {"title", 42}, {"content", "<p>x</p>"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 201);
  const json& page = *answer->body;
  // The highest sibling under "P" is 131072, and 131072 + 65536 = 196608; the 500000 under "Q"
  // plays no part. Comparing the dumped text also pins the float form, which a numeric comparison
  // would not.
  EXPECT_EQ(page["position"].dump(), "196608.0");
  // The title 42 is not a string and becomes empty instead of failing the creation.
  EXPECT_EQ(page["title"], "");
  EXPECT_EQ(page["created_by"], "u1");
  EXPECT_EQ(page["workspace_id"], "W");
  EXPECT_EQ(page["created_at"], page["updated_at"]);
  json entry = page;
  entry["content"] = nullptr;
  // Index 3 means appended after the three existing entries.
  EXPECT_EQ((*get(kListing))[3], entry);
  EXPECT_EQ(*get("/api/workspaces/W/pages/n"), page);
}

TEST_F(CachedPages, the_first_page_creates_the_listing) {
  auto answer = add_cached_page(state, "W", {{"id", "n"}, {"title", "Notes"}, {"content", "body"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(stored("/api/workspaces/W/pages/n"), answer->body->dump());
  const json listing = *get(kListing);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_TRUE(listing[0]["content"].is_null());
  EXPECT_TRUE(listing[0]["parent_id"].is_null());
  // Without siblings the maximum is 0, so the first page gets 0 + 65536.
  EXPECT_EQ(listing[0]["position"].dump(), "65536.0");
  EXPECT_TRUE(listing[0]["total_view_count"].is_number_integer());
}

TEST_F(CachedPages, creation_needs_an_id_and_a_signed_in_user) {
  EXPECT_FALSE(add_cached_page(state, "W", {{"id", 1}, {"title", "x"}}));
  // Replaces the user answer with one that has no id. The next two calls have valid ids, so only
  // the missing user can be why they are declined.
  put("/api/auth/me", json::object());
  EXPECT_FALSE(add_cached_page(state, "W", {{"id", "n"}}));
  EXPECT_FALSE(add_cached_comment(state, "T", {{"id", "c"}}));
  EXPECT_FALSE(get(kListing));
}

TEST_F(CachedPages, an_update_gives_the_listing_all_but_the_content) {
  put(kListing, json::parse(R"([{"id":"p","title":"Old","content":null,"extra":1}])"));
  put("/api/workspaces/W/pages/p", json::parse(R"({"id":"p","title":"Old","content":"old text"})"));
  // "unknown" must be dropped from the update, whereas "extra", already in the listing, must
  // survive it.
  auto answer = update_cached_page(state, "W", "p", {{"title", "New"}, {"content", "new text"}, {"unknown", 1}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  const json entry = (*get(kListing))[0];
  EXPECT_EQ(entry["title"], "New");
  EXPECT_TRUE(entry["content"].is_null());
  EXPECT_EQ(entry["extra"], 1);
  EXPECT_EQ(entry["updated_at"], (*answer->body)["updated_at"]);
  EXPECT_EQ(*get("/api/workspaces/W/pages/p"), *answer->body);
  EXPECT_EQ((*answer->body)["content"], "new text");
  EXPECT_FALSE(answer->body->contains("unknown"));
}

TEST_F(CachedPages, an_update_of_a_page_only_the_listing_holds_creates_the_page_answer) {
  put(kListing, json::parse(R"([{"id":"p","title":"Old","content":null,"position":3}])"));
  auto answer = update_cached_page(state, "W", "p", {{"content", "text"}, {"parent_id", nullptr}});
  ASSERT_TRUE(answer);
  // The expected page is the patched listing entry plus the content, so position and update time
  // have to be carried over from the listing.
  json expected = (*get(kListing))[0];
  expected["content"] = "text";
  EXPECT_EQ(*answer->body, expected);
  EXPECT_EQ(*get("/api/workspaces/W/pages/p"), expected);
}

TEST_F(CachedPages, an_update_of_an_unknown_page_is_declined) {
  EXPECT_FALSE(update_cached_page(state, "W", "p", {{"title", "x"}}));
  EXPECT_FALSE(get(kListing));
  put(kListing, json::parse(R"([{"id":"q"}])"));
  // A cached listing is not enough; it has to contain the page.
  EXPECT_FALSE(update_cached_page(state, "W", "p", {{"title", "x"}}));
  EXPECT_FALSE(get("/api/workspaces/W/pages/p"));
}

TEST_F(CachedPages, page_title_reads_the_listing) {
  put(kListing, json::parse(R"([{"id":"p","title":7},{"id":"q","title":"Plan"}])"));
  // A title that is no string and a workspace without a listing both give an empty title, not an
  // error.
  EXPECT_EQ(page_title(state, "W", "q"), "Plan");
  EXPECT_EQ(page_title(state, "W", "p"), "");
  EXPECT_EQ(page_title(state, "X", "q"), "");
}

TEST_F(CachedPages, a_comment_joins_the_cached_list) {
  put("/api/boards/tasks/T/comments", json::parse(R"([{"id":"c0"}])"));
  auto answer = add_cached_comment(state, "T", {{"id", "c1"}, {"content", "Done?"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ((*answer->body)["user_id"], "u1");
  EXPECT_EQ((*answer->body)["task_id"], "T");
  EXPECT_EQ(*get("/api/boards/tasks/T/comments"), json::array({{{"id", "c0"}}, *answer->body}));
}

TEST_F(CachedPages, a_comment_on_an_uncached_task_writes_no_file) {
  // Counted before the call. The comment is still answered, but no one-item list may be stored
  // that would pass for the task's full comments.
  const auto files = file_count();
  auto answer = add_cached_comment(state, "T", {{"id", "c1"}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE((*answer->body)["content"].is_null());
  EXPECT_EQ(file_count(), files);
}

}  // namespace
}  // namespace zelto
