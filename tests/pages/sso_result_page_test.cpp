/*
 * Checks the page that reports how a sign-in ended: its mark, colour, heading and timer. Language
 * and outcome are arguments to the function that builds the page; each case serves the finished
 * page, loads it and reads it back from the document.
 */
#include <ostream>
#include <string>

#include "pages/page_fixture.hpp"
#include "proxy/pages.hpp"

namespace zelto {
namespace {

using testing::PageTest;
using testing::Reply;

struct ResultCase {
  const char* name;
  bool french;
  bool success;
  const char* mark;
  const char* heading;
};
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class SsoResultPage : public PageTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(SsoResultPage, shows_its_mark_and_closes_only_after_success) {
  const ResultCase& c = GetParam();
  server.on("GET", "/__zelto/sso", Reply::html(pages::sso_result_html(c.french, c.success)));
  // The system browser's language plays no part: the gateway filled the page already.
  open("/__zelto/sso?code=c&state=s", {.languages = {c.french ? "en-US" : "fr-FR"}});
  EXPECT_EQ(view->eval("document.body.className"), c.success ? "ok" : "err");
  EXPECT_EQ(view->eval("document.querySelector('.mark').textContent"), c.mark);
  EXPECT_EQ(view->eval("document.querySelector('h1').textContent"), c.heading);
  // Computed colours come back in rgb() form however the style sheet writes them.
  EXPECT_EQ(view->eval("getComputedStyle(document.querySelector('.mark')).backgroundColor"),
            c.success ? "rgb(31, 143, 74)" : "rgb(201, 48, 44)");
  // Success sets exactly one timer, of 1500 ms. A failure sets none, so nothing timed takes the
  // message away.
  EXPECT_EQ(view->timer_delays(), c.success ? std::vector<long>{1500} : std::vector<long>{});
  EXPECT_TRUE(no_script_errors());
}

// The two cases cover both values of each flag, though not every pairing.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SsoResultPage,
    ::testing::Values(ResultCase{"english_success", false, true, "✓", "Signed in to Zelto"},
                      ResultCase{"french_failure", true, false, "!", "Connexion impossible"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelto
