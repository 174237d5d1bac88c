// Screenshots of the pages as the client shows them, light and dark, for a person to look at:
// <build dir>/screenshots/*.png.

#include <ostream>
#include <string>

#include "pages/page_fixture.hpp"
#include "proxy/pages.hpp"

namespace zelto {
namespace {

using testing::PageTest;
using testing::Reply;

// One picture to take. The name serves both as the test's suffix and as the PNG's file name, so
// two cases with the same name would clash.
struct LookCase {
  const char* name;
  const char* address;
  std::string (*page)();
  const char* language;
  bool dark;
  int width, height;
};
void PrintTo(const LookCase& c, std::ostream* os) { *os << c.name; }

class PageLook : public PageTest, public ::testing::WithParamInterface<LookCase> {};

TEST_P(PageLook, renders_into_a_screenshot) {
  const LookCase& c = GetParam();
  // The reply is registered under the bare path while the view opens the full address:
  // "/__zelto/quick-add?title=Relire+le+plan" becomes "/__zelto/quick-add". Without a '?', find
  // gives npos and substr keeps the whole address.
  const std::string path = std::string(c.address).substr(0, std::string(c.address).find('?'));
  server.on("GET", path, Reply::html(c.page()));
  // These replies are registered for each case, whether its page asks for them or not. The sign-in
  // stays pending, and the workspace id w1 matches the path of the boards reply below.
  server.on("GET", "/__zelto/sso-status", Reply::json(R"({"done":false,"error":null,"pending":true,"redirect":"/"})"));
  server.on("GET", "/api/auth/me", Reply::json(R"({"user":{"id":"u1"}})"));
  server.on("GET", "/api/workspaces", Reply::json(R"({"workspaces":[{"id":"w1","name":"Équipe produit"}]})"));
  server.on("GET", "/api/workspaces/w1/boards", Reply::json(R"([{"id":"b1","name":"Feuille de route"}])"));
  open(c.address, {.languages = {c.language}, .dark = c.dark, .width = c.width, .height = c.height});
  view->pump(std::chrono::milliseconds(400));  // let fonts and the board list settle
  // Confirms that the dark option reached the page; otherwise a picture named dark could show the
  // light look unnoticed.
  EXPECT_EQ(view->eval("matchMedia('(prefers-color-scheme: dark)').matches"), c.dark ? "true" : "false");
  EXPECT_TRUE(no_script_errors());

  const auto png = testing::screenshot_path(c.name);
  ASSERT_TRUE(view->snapshot(png));
  // Only a rough floor on the file size; judging the look is left to the person.
  EXPECT_GT(std::filesystem::file_size(png), 4000u);
}

// LookCase::page takes no arguments and returns a string, so these wrappers copy the fixed pages
// and bind the flags of the sign-in result page.
std::string setup() { return std::string(pages::setup_html()); }
std::string unreachable() { return std::string(pages::unreachable_html()); }
std::string sso_wait() { return std::string(pages::sso_wait_html()); }
std::string quick_add() { return std::string(pages::quick_add_html()); }
std::string result_ok_fr() { return pages::sso_result_html(true, true); }
std::string result_failed_en() { return pages::sso_result_html(false, false); }

// Both sso_result cases run the view in en-US, so the wording of these pages follows the flags
// passed by the wrappers and not the view's language.
INSTANTIATE_TEST_SUITE_P(
    Pages, PageLook,
    ::testing::Values(LookCase{"setup_en_light", "/__zelto/setup", setup, "en-US", false, 900, 640},
                      LookCase{"setup_fr_dark", "/__zelto/setup", setup, "fr-FR", true, 900, 640},
                      LookCase{"unreachable_en_dark", "/w/1", unreachable, "en-US", true, 900, 640},
                      LookCase{"sso_wait_fr_light", "/__zelto/sso-wait", sso_wait, "fr-FR", false, 900, 640},
                      LookCase{"quick_add_fr_light", "/__zelto/quick-add?title=Relire+le+plan", quick_add, "fr-FR",
                               false, 460, 210},
                      LookCase{"quick_add_en_dark", "/__zelto/quick-add", quick_add, "en-US", true, 460, 210},
                      LookCase{"sso_result_ok_fr_light", "/__zelto/sso", result_ok_fr, "en-US", false, 900, 640},
                      LookCase{"sso_result_failed_en_dark", "/__zelto/sso", result_failed_en, "en-US", true, 900,
                               640}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelto
