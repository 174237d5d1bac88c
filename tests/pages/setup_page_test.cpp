/*
 * Tests the form that asks for the server's address: what it posts, where it goes after success,
 * and how it shows errors and its busy state. The fixture serves the page and a minimal app root,
 * while the tests that need an answer to the post register it themselves before submitting. submit
 * fills in the address and sends the form, and error_shown waits for the message, after which the
 * button must be back in its first state.
 */
#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

#include "pages/page_fixture.hpp"
#include "proxy/pages.hpp"

namespace zelto {
namespace {

using testing::PageTest;
using testing::RecordedRequest;
using testing::Reply;

class SetupPage : public PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    if (IsSkipped()) return;
    server.on("GET", "/__zelto/setup", Reply::html(std::string(pages::setup_html())));
    // This is where the page goes after success; without the route that navigation would end in a
    // 404.
    server.on("GET", "/", Reply::html("<!doctype html><title>app</title>"));
  }

  void submit(const std::string& address) {
    // dump() gives a quoted and escaped JSON string, which is also a valid script literal, so
    // blanks, slashes or quotes in the address reach the field unchanged.
    view->eval("document.getElementById('server').value = " + nlohmann::json(address).dump() +
               "; document.getElementById('f').requestSubmit()");
  }
  ::testing::AssertionResult error_shown() {
    return view->wait_until("document.getElementById('err').textContent !== ''");
  }
  std::string button() { return text("go"); }
  bool button_enabled() { return view->eval("document.getElementById('go').disabled") == "false"; }
};

TEST_F(SetupPage, posts_the_address_as_typed_and_opens_the_app_on_success) {
  server.on("POST", "/__zelto/setup", Reply::json(R"({"server":"https://zelto.example.com"})"));
  open("/__zelto/setup");
  submit("  Zelto.Example.com/// ");

  RecordedRequest post;
  ASSERT_TRUE(request_arrives("POST", "/__zelto/setup", &post));
  EXPECT_EQ(post.header("content-type"), "application/json");
  // Blanks, capitals and trailing slashes are all still there: the page leaves tidying the address
  // to whoever answers the post. The extra parentheses keep the macro from splitting its argument
  // at the comma inside the braces.
  EXPECT_EQ(nlohmann::json::parse(post.body), (nlohmann::json{{"server", "  Zelto.Example.com/// "}}));
  // The page opens the root of the server it came from, not the address named in the answer.
  EXPECT_TRUE(view->wait_for_uri(server.url("/")));
}

TEST_F(SetupPage, an_empty_address_is_not_sent) {
  open("/__zelto/setup");
  submit("");
  // Nothing announces a request that is not made, so the page gets 300 ms in which a wrong post
  // could show up. A check straight after the submit could pass too early.
  view->pump(std::chrono::milliseconds(300));
  for (const auto& request : server.requests()) EXPECT_NE(request.method, "POST");
  EXPECT_TRUE(button_enabled());
}

struct ErrorCase {
  const char* name;
  const char* language;
  Reply reply;
  const char* shown;  // nullptr: any message
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class SetupPageError : public SetupPage, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SetupPageError, is_shown_and_the_button_comes_back) {
  const ErrorCase& c = GetParam();
  server.on("POST", "/__zelto/setup", c.reply);
  open("/__zelto/setup", {.languages = {c.language}});
  // The label depends on the language, so it is read before the submit and compared afterwards
  // instead of being listed in each case.
  const std::string connect = button();
  submit("zelto.example.com");
  ASSERT_TRUE(error_shown());
  // Without an expected text it is enough that error_shown saw a message that is not empty.
  if (c.shown) {
    EXPECT_EQ(text("err"), c.shown);
  }
  EXPECT_EQ(button(), connect);
  EXPECT_TRUE(button_enabled());
  EXPECT_EQ(view->uri(), server.url("/__zelto/setup"));
  EXPECT_TRUE(no_script_errors());
}

// A code the page does not know is shown as it stands. The code "title" must come out unchanged
// too, not as some other text of the page with that name. The last two answers carry no JSON code
// at all, one being empty and the other HTML, and must still lead to a message.
INSTANTIATE_TEST_SUITE_P(
    Answers, SetupPageError,
    ::testing::Values(
        ErrorCase{"invalid_url", "en-US", Reply::json(R"({"error":"invalid_url"})", 400), "Invalid address."},
        ErrorCase{"unreachable", "en-US", Reply::json(R"({"error":"unreachable"})", 400),
                  "Server unreachable. Check the address and your connection."},
        ErrorCase{"not_zelto", "en-US", Reply::json(R"({"error":"not_zelto"})", 400),
                  "This server doesn't respond like a Zelto server."},
        ErrorCase{"not_zelto_in_french", "fr-FR", Reply::json(R"({"error":"not_zelto"})", 400),
                  "Ce serveur ne répond pas comme un serveur Zelto."},
        ErrorCase{"unreachable_in_french", "fr", Reply::json(R"({"error":"unreachable"})", 400),
                  "Serveur injoignable. Vérifiez l’adresse et votre connexion."},
        ErrorCase{"unknown_code_shows_itself", "en-US", Reply::json(R"({"error":"server_on_fire"})", 400),
                  "server_on_fire"},
        ErrorCase{"code_named_like_another_text", "en-US", Reply::json(R"({"error":"title"})", 400), "title"},
        ErrorCase{"empty_400", "en-US", Reply::status_only(400), nullptr},
        ErrorCase{"html_500", "en-US", Reply::html("<h1>oops</h1>", 500), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupPage, shows_checking_while_the_server_is_probed) {
  // Holds the answer back for as long as the test looks at the busy state, which could otherwise
  // be over before it is read.
  testing::Gate gate;
  server.on("POST", "/__zelto/setup", [opened = gate.opened()](const RecordedRequest&) {
    opened.wait();
    return Reply::json(R"({"error":"unreachable"})", 400);
  });
  open("/__zelto/setup", {.languages = {"fr-BE"}});
  // Without an old message the empty text expected below would prove nothing; with it, the check
  // shows that a new submit clears the last error.
  view->eval("document.getElementById('err').textContent = 'old error'");
  submit("zelto.example.com");
  // Once the request has arrived the page is surely busy, and it stays so because the handler is
  // still waiting.
  ASSERT_TRUE(request_arrives("POST", "/__zelto/setup"));

  EXPECT_EQ(button(), "Vérification…");
  EXPECT_FALSE(button_enabled());
  EXPECT_EQ(text("err"), "");

  gate.open();
  ASSERT_TRUE(error_shown());
  EXPECT_EQ(button(), "Se connecter");
  EXPECT_TRUE(button_enabled());
}

TEST_F(SetupPage, a_network_failure_is_shown_too) {
  // The connection ends without any answer, so there is neither a status nor a code for the page
  // to go by.
  server.on("POST", "/__zelto/setup", Reply::dropped());
  open("/__zelto/setup");
  submit("zelto.example.com");
  ASSERT_TRUE(error_shown());
  EXPECT_TRUE(button_enabled());
  EXPECT_EQ(button(), "Connect");
}

TEST_F(SetupPage, a_gone_gateway_is_a_network_failure) {
  open("/__zelto/setup");
  server.stop();  // the web view's helper processes must not keep its port open
  submit("zelto.example.com");
  ASSERT_TRUE(error_shown());
  EXPECT_TRUE(button_enabled());
  // No post was logged, so the message came from the failed connection and not from an answer.
  EXPECT_TRUE(requests_to("POST", "/__zelto/setup").empty());
}

}  // namespace
}  // namespace zelto
