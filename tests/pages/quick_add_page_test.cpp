/*
 * Drives the quick-add page in a web view against a scripted server and checks both what the user
 * sees and what the page sends. The fixture registers the page and the API answers it needs; most
 * tests open the page, wait for the board list, change fields or submit through script, then read
 * the logged requests. A successful submit asks for the chosen board's columns, creates the task
 * and then posts to the done address, in that order. The failure cases reuse the same routes and
 * replace one of them to bring out an error message.
 */
#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

#include "pages/page_fixture.hpp"
#include "proxy/pages.hpp"

namespace zelto {
namespace {

using nlohmann::json;
using testing::PageTest;
using testing::RecordedRequest;
using testing::Reply;

// The quick-add window is small: 460 by 210.
const testing::PageViewOptions kWindow{.width = 460, .height = 210};

// The three workspaces differ on purpose: w1 has two boards, w2 has none and w3 has markup in its
// name. One load therefore covers grouping, leaving out an empty group and showing markup as text.
class QuickAddPage : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    // A skip in the base set-up returns only from that function, so it has to be checked here
    // before going on with the routes.
    if (IsSkipped()) return;
    server.on("GET", "/__zelto/quick-add", Reply::html(std::string(pages::quick_add_html())));
    server.on("POST", "/__zelto/quick-add/done", Reply::status_only(204));
    server.on("POST", "/__zelto/quick-add/close", Reply::status_only(204));
    server.on("GET", "/api/auth/me", Reply::json(R"({"authenticated":true,"user":{"id":"u-7","name":"Ada"}})"));
    server.on("GET", "/api/workspaces",
              Reply::json(R"({"workspaces":[{"id":"w1","name":"Alpha"},{"id":"w2","name":"Empty"},)"
                          R"({"id":"w3","name":"<b>Gamma</b>"}]})"));
    server.on("GET", "/api/workspaces/w1/boards", Reply::json(R"([{"id":"b1","name":"Roadmap"},{"id":"b2","name":"Bugs"}])"));
    server.on("GET", "/api/workspaces/w2/boards", Reply::json("[]"));
    server.on("GET", "/api/workspaces/w3/boards", Reply::json(R"([{"id":"b3","name":"Ops"}])"));
    // The columns are listed out of order: by position c4 (1.5) comes before c7 (2) and c9 (3),
    // although c9 is listed first. A page that took the first array entry would post to c9, which
    // has no route here.
    server.on("GET", "/api/boards/b2",
              Reply::json(R"({"id":"b2","columns":[{"id":"c9","position":3},{"id":"c4","position":1.5},)"
                          R"({"id":"c7","position":2}]})"));
    // The saved title differs from the one sent, so the done request shows which of the two the
    // page passes on.
    server.on("POST", "/api/boards/columns/c4/tasks", Reply::json(R"({"id":"t1","title":"Buy milk, as saved"})", 201));
  }

  ::testing::AssertionResult boards_loaded() {
    // Ends on either outcome, a filled list or an error text, so the failure cases can use it too.
    // Success here does not by itself prove that there are boards.
    return view->wait_until("document.getElementById('board').options.length > 0 || "
                            "document.getElementById('err').textContent !== ''");
  }
  void choose_board(const std::string& id) {
    // The id is pasted into the script as it is, so it must not contain a quote or a backslash.
    // Setting the value this way fires no change event.
    view->eval("document.getElementById('board').value = '" + id + "'");
  }
  // requestSubmit validates the form and fires its submit event, as pressing the button does; the
  // form's own submit() would skip both.
  void submit() { view->eval("document.getElementById('f').requestSubmit()"); }
  // eval hands its result back as text, hence the comparison with a string.
  bool go_enabled() { return view->eval("document.getElementById('go').disabled") == "false"; }
  // Gives one [label, [[value, text], ...]] entry per group in document order, so a single
  // comparison covers order, grouping, ids and names.
  json board_list() {
    return json::parse(view->eval(
        "JSON.stringify(Array.from(document.querySelectorAll('#board optgroup')).map(g => "
        "[g.label, Array.from(g.querySelectorAll('option')).map(o => [o.value, o.textContent])]))"));
  }
};

TEST_F(QuickAddPage, lists_the_boards_of_each_workspace_in_order_and_takes_the_title_from_the_address) {
  // The title is form-encoded: each + stands for a space and %C3%A9 is the UTF-8 form of é.
  open("/__zelto/quick-add?title=Buy+milk+%C3%A9", kWindow);
  ASSERT_TRUE(boards_loaded());
  EXPECT_EQ(board_list(), json::parse(R"([["Alpha",[["b1","Roadmap"],["b2","Bugs"]]],["<b>Gamma</b>",[["b3","Ops"]]]])"));
  EXPECT_EQ(view->eval("document.getElementById('title').value"), "Buy milk é");
  EXPECT_EQ(view->eval("document.getElementById('mine').checked"), "true");
  EXPECT_EQ(text("err"), "");
  EXPECT_TRUE(go_enabled());
  EXPECT_TRUE(no_script_errors());
  // Markup in a name stays text.
  EXPECT_EQ(view->eval("document.querySelectorAll('#board b').length"), "0");
}

TEST_F(QuickAddPage, creates_the_task_in_the_first_column_and_remembers_the_board) {
  // The title has a blank at each end, and the body expected below has none: the page trims it
  // before sending.
  open("/__zelto/quick-add?title=%20Buy%20milk%20", kWindow);
  ASSERT_TRUE(boards_loaded());
  choose_board("b2");
  view->eval("document.getElementById('due').value = '2026-12-24'");
  submit();

  RecordedRequest create;
  ASSERT_TRUE(request_arrives("POST", "/api/boards/columns/c4/tasks", &create));
  EXPECT_EQ(create.header("content-type"), "application/json");
  // u-7 is the id given by /api/auth/me, sent because the assign box starts out checked. The
  // chosen day becomes noon UTC of that same day. Comparing parsed JSON leaves the order of the
  // keys open.
  EXPECT_EQ(json::parse(create.body),
            json::parse(R"({"title":"Buy milk","assignees":["u-7"],"due_date":"2026-12-24T12:00:00.000Z"})"));

  RecordedRequest done;
  ASSERT_TRUE(request_arrives("POST", "/__zelto/quick-add/done", &done));
  EXPECT_EQ(done.header("content-type"), "application/json");
  EXPECT_EQ(json::parse(done.body), json::parse(R"({"title":"Buy milk, as saved"})"));
  EXPECT_TRUE(no_script_errors());

  // The next quick-add starts on the same board.
  ASSERT_TRUE(view->load(server.url("/__zelto/quick-add")));
  // The remembered board can only be selected once its option exists, so the list must be there
  // before the value is read. b2 is the second option; a page that had forgotten it would show b1.
  ASSERT_TRUE(boards_loaded());
  EXPECT_EQ(view->eval("document.getElementById('board').value"), "b2");
  EXPECT_EQ(view->eval("document.getElementById('title').value"), "");
}

TEST_F(QuickAddPage, without_assign_to_me_or_a_date_the_task_has_neither) {
  open("/__zelto/quick-add?title=Call", kWindow);
  ASSERT_TRUE(boards_loaded());
  choose_board("b2");
  view->eval("document.getElementById('mine').checked = false");
  submit();
  RecordedRequest create;
  ASSERT_TRUE(request_arrives("POST", "/api/boards/columns/c4/tasks", &create));
  // The two absences look different: assignees stays as an empty array, while due_date is left
  // out. Comparing the whole body would also catch a null or empty date.
  EXPECT_EQ(json::parse(create.body), json::parse(R"({"title":"Call","assignees":[]})"));
}

struct FailureCase {
  const char* name;
  const char* language;
  const char* method;
  const char* path;
  Reply reply;
  bool on_submit;     // the failure comes when the task is created, not while the list loads
  const char* shown;
  // False only in the two cases without a board, where there is nothing to submit to. After a
  // failed load or a refused task the button stays usable.
  bool go_enabled;
};
// Lets gtest name the case in its output instead of dumping the bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class QuickAddFailure : public QuickAddPage, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(QuickAddFailure, shows_its_message) {
  const FailureCase& c = GetParam();
  // The route registered last wins, so this overrides the answer from SetUp. It has to come before
  // the page is opened, because some cases fail while the list loads.
  server.on(c.method, c.path, c.reply);
  open("/__zelto/quick-add?title=Call", {.languages = {c.language}, .width = 460, .height = 210});
  ASSERT_TRUE(boards_loaded());
  if (c.on_submit) {
    // An error left over from loading would satisfy the wait below and hide what the submit did.
    ASSERT_EQ(text("err"), "");
    choose_board("b2");
    submit();
  }
  // boards_loaded may have returned because of a filled list, so the message is awaited
  // separately.
  ASSERT_TRUE(view->wait_until("document.getElementById('err').textContent !== ''"));
  EXPECT_EQ(text("err"), c.shown);
  EXPECT_EQ(go_enabled(), c.go_enabled);
  EXPECT_TRUE(requests_to("POST", "/__zelto/quick-add/done").empty());
  EXPECT_TRUE(no_script_errors());
}

// fr-FR, fr-CA and plain fr must all give French. In one_board_list_fails the other two lists
// still answer, yet the failure is reported. The two cases without columns differ in form: one
// answer has no columns key, the other an empty array.
INSTANTIATE_TEST_SUITE_P(
    Failures, QuickAddFailure,
    ::testing::Values(
        FailureCase{"no_board_anywhere", "en-US", "GET", "/api/workspaces",
                    Reply::json(R"({"workspaces":[{"id":"w2","name":"Empty"}]})"), false, "No board available.",
                    false},
        FailureCase{"no_board_in_french", "fr-FR", "GET", "/api/workspaces", Reply::json(R"({"workspaces":[]})"),
                    false, "Aucun tableau disponible.", false},
        FailureCase{"workspaces_fail", "en-US", "GET", "/api/workspaces", Reply::json(R"({"error":"x"})", 500),
                    false, "Cannot reach the server.", true},
        FailureCase{"one_board_list_fails", "fr-CA", "GET", "/api/workspaces/w3/boards", Reply::dropped(), false,
                    "Connexion au serveur impossible.", true},
        FailureCase{"board_without_columns", "en-US", "GET", "/api/boards/b2", Reply::json(R"({"id":"b2"})"), true,
                    "This board has no column.", true},
        FailureCase{"board_without_columns_in_french", "fr", "GET", "/api/boards/b2",
                    Reply::json(R"({"id":"b2","columns":[]})"), true, "Ce tableau n’a pas de colonne.", true},
        FailureCase{"task_refused", "en-US", "POST", "/api/boards/columns/c4/tasks",
                    Reply::json(R"({"error":"bad"})", 422), true, "Could not create the task.", true},
        FailureCase{"task_refused_in_french", "fr-FR", "POST", "/api/boards/columns/c4/tasks",
                    Reply::status_only(500), true, "Création impossible.", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuickAddPage, escape_or_cancel_closes_the_window_without_a_body) {
  open("/__zelto/quick-add", kWindow);
  view->eval("document.getElementById('cancel').click()");
  ASSERT_TRUE(eventually([&] { return requests_to("POST", "/__zelto/quick-add/close").size() == 1; }));
  // The page is still loaded after the first close, since the server merely answers 204, so the
  // second way can be tried on it. The event starts at the date field and bubbles, so Escape has
  // to work from inside a field.
  view->eval("document.getElementById('due').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))");
  ASSERT_TRUE(eventually([&] { return requests_to("POST", "/__zelto/quick-add/close").size() == 2; }));
  for (const auto& close : requests_to("POST", "/__zelto/quick-add/close")) EXPECT_EQ(close.body, "");
  EXPECT_TRUE(requests_to("POST", "/__zelto/quick-add/done").empty());
}

TEST_F(QuickAddPage, typing_stops_at_255_characters) {
  open("/__zelto/quick-add", kWindow);
  EXPECT_EQ(view->eval("document.getElementById('title').value"), "");
  view->eval("document.getElementById('title').focus()");
  // In HTML a length limit on a field holds back typing but not a value set from script, so the
  // text is typed. Of the 300 characters the last 45 are dropped.
  view->type_text(std::string(300, 'x'));
  EXPECT_EQ(view->eval("document.getElementById('title').value.length"), "255");
}

}  // namespace
}  // namespace zelto
