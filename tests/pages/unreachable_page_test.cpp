/*
 * Checks the page shown in place of an address that could not be reached: its retry button, its
 * timed reload and its link to the setup page. The page is served at an ordinary app address, and
 * the tests count the requests for it.
 */
#include <string>

#include "pages/page_fixture.hpp"
#include "proxy/pages.hpp"

namespace zelto {
namespace {

using testing::PageTest;
using testing::Reply;

class UnreachablePage : public PageTest {
 protected:
  // The gateway serves the page at the address that failed.
  void SetUp() override {
    PageTest::SetUp();
    if (IsSkipped()) return;
    // Routes match on the path alone, so the address with ?view=list is answered here as well.
    server.on("GET", "/w/3/board/9", Reply::html(std::string(pages::unreachable_html())));
  }
  std::size_t page_requests() const { return requests_to("GET", "/w/3/board/9").size(); }
};

TEST_F(UnreachablePage, retry_asks_again_for_the_address_that_failed) {
  open("/w/3/board/9?view=list");
  ASSERT_EQ(page_requests(), 1u);
  view->eval("document.getElementById('r').click()");
  ASSERT_TRUE(eventually([&] { return page_requests() == 2; }));
  // Both requests have the same path; only the target shows that the retry kept the query.
  EXPECT_EQ(requests_to("GET", "/w/3/board/9").back().target, "/w/3/board/9?view=list");
  EXPECT_TRUE(view->wait_for_uri(server.url("/w/3/board/9?view=list")));
  EXPECT_TRUE(no_script_errors());
}

TEST_F(UnreachablePage, reloads_itself_after_fifteen_seconds_and_offers_the_setup_page) {
  open("/w/3/board/9?view=list");
  // Looks at the delay the page asked for, so the test does not have to sit through 15 seconds.
  EXPECT_EQ(view->timer_delays(), std::vector<long>{15000});
  EXPECT_EQ(view->eval("document.getElementById('c').getAttribute('href')"), "/__zelto/setup");
  // The icon is drawn in the page itself.
  EXPECT_EQ(view->eval("document.querySelector('svg').getAttribute('width')"), "40");
  EXPECT_EQ(view->eval("getComputedStyle(document.querySelector('svg')).opacity"), "0.6");
}

}  // namespace
}  // namespace zelto
