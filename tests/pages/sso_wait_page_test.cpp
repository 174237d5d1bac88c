/*
 * Tests the page that waits for a sign-in by polling a status address. The status route reads its
 * reply from a script shared with the test; answer_status swaps that reply while the page is
 * running, and more_polls shows that the page met the new answer and carried on. Depending on the
 * reply the page stays, shows an error, or moves on to the redirect address, the app root or the
 * login page.
 */
#include <memory>
#include <mutex>
#include <string>

#include "pages/page_fixture.hpp"
#include "proxy/pages.hpp"

namespace zelto {
namespace {

using testing::PageTest;
using testing::RecordedRequest;
using testing::Reply;

class SsoWaitPage : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    if (IsSkipped()) return;
    server.on("GET", "/__zelto/sso-wait", Reply::html(std::string(pages::sso_wait_html())));
    // These are the places the page may move on to, served so that each navigation ends on a real
    // page.
    for (const char* path : {"/", "/login", "/w/9/inbox"}) {
      server.on("GET", path, Reply::html("<!doctype html><title>app</title>"));
    }
    // The status follows what the test sets in `status`.
    server.on("GET", "/__zelto/sso-status", [script = script](const RecordedRequest&) {
      // The handler runs on the server's thread while the test may be swapping the reply, so the
      // copy is made under the lock.
      std::lock_guard lock(script->mutex);
      return script->reply;
    });
  }
  // Works from the next poll the handler answers; a poll answered earlier keeps the old reply.
  void answer_status(Reply reply) {
    std::lock_guard lock(script->mutex);
    script->reply = std::move(reply);
  }
  std::size_t polls() const { return requests_to("GET", "/__zelto/sso-status").size(); }
  // Waits for `n` more polls than there were so far.
  ::testing::AssertionResult more_polls(std::size_t n) {
    // The target is worked out once, on entry. With 3 polls logged and n = 2 it waits for the
    // fifth; counting afresh inside the loop would move the goal with each poll.
    const std::size_t target = polls() + n;
    return eventually([&] { return polls() >= target; });
  }

  // Shared with the server's thread, which may still answer a poll while the test ends.
  struct Script {
    std::mutex mutex;
    // Until a test changes it, the sign-in is pending, so the page keeps polling and stays where
    // it is.
    Reply reply = Reply::json(R"({"done":false,"error":null,"pending":true,"redirect":"/w/9/inbox"})");
  };
  std::shared_ptr<Script> script = std::make_shared<Script>();
};

TEST_F(SsoWaitPage, polls_through_failures_and_errors_until_the_sign_in_is_done) {
  open("/__zelto/sso-wait");
  ASSERT_TRUE(more_polls(2));  // waiting
  EXPECT_EQ(view->eval("document.getElementById('e').hidden"), "true");

  answer_status(Reply::html("<h1>Bad gateway</h1>", 502));  // not JSON: ignored
  // Two polls are needed: the first gets the bad answer and the second shows that the page went on
  // after it.
  ASSERT_TRUE(more_polls(2));
  answer_status(Reply::dropped());  // no answer: ignored
  ASSERT_TRUE(more_polls(2));
  EXPECT_EQ(view->uri(), server.url("/__zelto/sso-wait"));

  answer_status(Reply::json(R"({"done":false,"error":"exchange_failed","pending":true,"redirect":"/w/9/inbox"})"));
  ASSERT_TRUE(view->wait_until("!document.getElementById('e').hidden"));
  EXPECT_EQ(text("e"), "exchange_failed");
  ASSERT_TRUE(more_polls(1));  // polling goes on after an error

  answer_status(Reply::json(R"({"done":true,"error":null,"pending":false,"redirect":"/w/9/inbox"})"));
  EXPECT_TRUE(view->wait_for_uri(server.url("/w/9/inbox")));

  for (const auto& poll : requests_to("GET", "/__zelto/sso-status")) EXPECT_EQ(poll.body, "");
}

TEST_F(SsoWaitPage, a_done_sign_in_without_redirect_opens_the_app_root) {
  // Set before the page opens, so that the very first poll gets it. The empty redirect stands for
  // no target, and the page falls back to the root.
  answer_status(Reply::json(R"({"done":true,"error":null,"pending":false,"redirect":""})"));
  open("/__zelto/sso-wait");
  EXPECT_TRUE(view->wait_for_uri(server.url("/")));
}

TEST_F(SsoWaitPage, no_sign_in_at_all_goes_to_the_login_page) {
  // Neither done nor pending means there is nothing to wait for. The error and redirect keys are
  // missing here, so the page has to manage without them.
  answer_status(Reply::json(R"({"done":false,"pending":false})"));
  open("/__zelto/sso-wait");
  EXPECT_TRUE(view->wait_for_uri(server.url("/login")));
}

TEST_F(SsoWaitPage, reopen_asks_the_client_without_a_body) {
  server.on("POST", "/__zelto/sso-reopen", Reply::status_only(204));
  open("/__zelto/sso-wait");
  view->eval("document.getElementById('reopen').click()");
  RecordedRequest reopen;
  ASSERT_TRUE(request_arrives("POST", "/__zelto/sso-reopen", &reopen));
  EXPECT_EQ(reopen.body, "");
  EXPECT_EQ(view->uri(), server.url("/__zelto/sso-wait"));
  EXPECT_TRUE(no_script_errors());
}

TEST_F(SsoWaitPage, the_other_choices_are_plain_links) {
  server.on("GET", "/__zelto/sso-cancel", Reply::redirect("/login", 303));
  open("/__zelto/sso-wait");
  // getAttribute returns the link as written; the href property would give it resolved against the
  // server's address.
  EXPECT_EQ(view->eval("document.getElementById('inapp').getAttribute('href')"), "/__zelto/sso-inapp");
  view->eval("document.getElementById('cancel').click()");
  EXPECT_TRUE(view->wait_for_uri(server.url("/login")));
  EXPECT_EQ(requests_to("GET", "/__zelto/sso-cancel").size(), 1u);
}

}  // namespace
}  // namespace zelto
