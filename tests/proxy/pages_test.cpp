/*
 * Checks the HTML pages built into the program and the answers that carry them. Parameterised
 * suites run the same checks over a table of pages: their form, their languages and the shared
 * pieces spliced into them. The result template is then checked for its placeholders and again
 * once filled. The last tests look at the Answer objects made from these texts: status, headers
 * and body, and which paths get a short plain text instead of a page when the server is
 * unreachable. The test of the shared pieces reads the source tree, so it needs ZELTO_SOURCE_DIR
 * or a working directory that holds pages.
 */
#include "proxy/pages.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "platform/files.hpp"

namespace zelto {
namespace {

// Each search starts one character after the last match, so overlapping matches count too: "{{{"
// holds "{{" twice.
std::size_t occurrences(std::string_view text, std::string_view piece) {
  std::size_t count = 0;
  for (auto pos = text.find(piece); pos != std::string_view::npos; pos = text.find(piece, pos + 1)) ++count;
  return count;
}

// One row per page. The page is held as a function pointer, and each test calls it to get the
// text.
struct PageCase {
  const char* name;
  std::string_view (*text)();
  // Chooses the branch in the two tests that depend on language. A bilingual page has an English
  // lang attribute, a French text and the shared language script; the other kind has no lang
  // attribute and no such script.
  bool bilingual;
  // A text of each language that the page must carry.
  const char* english;
  const char* french;
};
// GoogleTest finds this function by argument-dependent lookup and shows the name in its messages.
// Without it, a failed case would be printed as the raw bytes of the struct.
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class BuiltInPage : public ::testing::TestWithParam<PageCase> {};

TEST_P(BuiltInPage, is_one_self_contained_utf8_document) {
  const std::string page(GetParam().text());
  // The checks below have nothing to work on when the text is empty, so this one ends the test.
  ASSERT_FALSE(page.empty());
  EXPECT_TRUE(page.starts_with("<!doctype html>\n"));
  EXPECT_EQ(occurrences(page, "<style>"), 1u);
  EXPECT_EQ(occurrences(page, "<script>"), 1u);
  EXPECT_EQ(occurrences(page, "<title>Zelto</title>"), 1u);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  // Nothing is fetched from elsewhere: no linked file, font, image or script.
  for (const char* outside : {"<link", "src=", "@import", "url(", "http://", "https://", "//fonts", "<img"}) {
    // The piece is added to the message because the loop would otherwise not tell which one was
    // found.
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  EXPECT_NE(page.find("color-scheme: light dark"), std::string::npos);
  EXPECT_NE(page.find("@media (prefers-color-scheme: dark)"), std::string::npos);
  EXPECT_NE(page.find("Inter, system-ui"), std::string::npos);
}

// A bilingual page carries both texts at once and its script reads navigator.language, so the
// choice falls in the web view and not in the gateway.
TEST_P(BuiltInPage, carries_its_languages) {
  const std::string page(GetParam().text());
  EXPECT_NE(page.find(GetParam().english), std::string::npos);
  if (GetParam().bilingual) {
    EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(page.find(GetParam().french), std::string::npos);
    EXPECT_NE(page.find("navigator.language"), std::string::npos);
  } else {
    // The result template is filled in French or in English later on, so its html tag names no
    // language.
    EXPECT_NE(page.find("<html>"), std::string::npos);
    EXPECT_EQ(page.find("lang="), std::string::npos);
  }
}

// A piece that the build splices into the pages, as it stands in the source tree.
std::string shared_piece(const char* name) {
  // Without the variable the path is relative to the working directory. A file that cannot be read
  // comes back as an empty string, which the caller must refuse.
  const char* dir = std::getenv("ZELTO_SOURCE_DIR");
  const auto text = files::read_file(std::filesystem::path(dir ? dir : ".") / "pages" / name);
  return text ? *text : std::string();
}

TEST_P(BuiltInPage, holds_the_shared_head_look_and_language_where_its_include_lines_stood) {
  const std::string page(GetParam().text());
  const std::string head = shared_piece("head.html");
  const std::string look = shared_piece("common.css");
  const std::string language = shared_piece("language.js");
  // An empty piece is found at position 0 of any text, so the position checks below would say
  // nothing about it. The test ends here instead.
  ASSERT_FALSE(head.empty() || look.empty() || language.empty());
  // An include line still in the text would mean that the build did not replace it.
  EXPECT_EQ(page.find("@include"), std::string::npos);

  // The head, then the shared look ahead of the page's own rules, then the shared script
  // ahead of the page's own.
  EXPECT_EQ(occurrences(page, head), 1u);
  // A failed find gives npos, the largest value of its type, so a page without the head tag on its
  // own line fails here too.
  EXPECT_LT(page.find("<head>\n"), page.find(head));
  EXPECT_LT(page.find(head), page.find("<style>\n"));
  EXPECT_EQ(occurrences(page, look), 1u);
  // "<style>\n" is 8 characters long, so the shared look must begin right behind the tag. The
  // page's own rules come after it and win over shared rules of equal weight.
  EXPECT_EQ(page.find(look), page.find("<style>\n") + 8);
  if (GetParam().bilingual) {
    EXPECT_EQ(occurrences(page, language), 1u);
    // "<script>\n" is 9 characters long: the shared script comes first, so the page's own code can
    // use what it defines.
    EXPECT_EQ(page.find(language), page.find("<script>\n") + 9);
  } else {
    EXPECT_EQ(page.find(language), std::string::npos);
  }
}

// The function at the end turns the name of each case into the name of its test. GoogleTest takes
// only letters, digits and underscores there, and the names must differ from one another.
INSTANTIATE_TEST_SUITE_P(
    Pages, BuiltInPage,
    ::testing::Values(
        PageCase{"setup", pages::setup_html, true, "Connect to your Zelto", "Connexion à votre Zelto"},
        PageCase{"unreachable", pages::unreachable_html, true, "Server unreachable", "Serveur injoignable"},
        PageCase{"sso_wait", pages::sso_wait_html, true, "Continue in your browser",
                 "Continuez dans votre navigateur"},
        PageCase{"quick_add", pages::quick_add_html, true, "Assign to me", "M’assigner la tâche"},
        PageCase{"sso_result", pages::sso_result_template, false, "{{title}}", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SsoResultTemplate, holds_each_placeholder_where_the_page_fills_it) {
  const std::string_view page = pages::sso_result_template();
  EXPECT_EQ(occurrences(page, "{{ok}}"), 2u);
  EXPECT_EQ(occurrences(page, "{{title}}"), 1u);
  EXPECT_EQ(occurrences(page, "{{text}}"), 1u);
  // Two of ok, one of title and one of text make 4, so this fails when a placeholder with another
  // name is added to the template.
  EXPECT_EQ(occurrences(page, "{{"), 4u);
  EXPECT_NE(page.find("<body class=\"{{ok}}\">"), std::string::npos);
}

// One combination of language and outcome, with the three values that must stand in the filled
// page.
struct ResultCase {
  const char* name;
  bool french;
  bool success;
  const char* title;
  const char* text;
  // Fills two places: the class of the body and the text of the element marked aria-hidden.
  const char* ok;
};
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class SsoResultPage : public ::testing::TestWithParam<ResultCase> {};

TEST_P(SsoResultPage, is_filled_in_one_language) {
  const ResultCase& c = GetParam();
  const std::string page = pages::sso_result_html(c.french, c.success);
  // No placeholder may be left, under whatever name.
  EXPECT_EQ(page.find("{{"), std::string::npos);
  EXPECT_NE(page.find(std::string("<body class=\"") + c.ok + "\">"), std::string::npos);
  EXPECT_NE(page.find(std::string("aria-hidden=\"true\">") + c.ok + "</div>"), std::string::npos);
  EXPECT_NE(page.find(std::string("<h1>") + c.title + "</h1>"), std::string::npos);
  EXPECT_NE(page.find(std::string("<p>") + c.text + "</p>"), std::string::npos);
  // Nothing else of the template moves.
  EXPECT_EQ(page.size(), pages::sso_result_template().size() - 2 * 6 - 9 - 8 + 2 * std::strlen(c.ok) +
                             std::strlen(c.title) + std::strlen(c.text));
}

INSTANTIATE_TEST_SUITE_P(
    Languages, SsoResultPage,
    ::testing::Values(
        ResultCase{"english_success", false, true, "Signed in to Zelto",
                   "You can close this tab and return to the app.", "ok"},
        ResultCase{"french_success", true, true, "Connecté à Zelto",
                   "Vous pouvez fermer cet onglet et revenir à l’application.", "ok"},
        ResultCase{"english_failure", false, false, "Sign-in failed",
                   "This link has expired or was already used. Start again from the app.", "err"},
        ResultCase{"french_failure", true, false, "Connexion impossible",
                   "Ce lien a expiré ou a déjà servi. Relancez la connexion depuis l’application.", "err"}),
    [](const auto& info) { return std::string(info.param.name); });

// The ampersands that the escaping itself writes must not be escaped again: "<" gives "&lt;" and
// not "&amp;lt;".
TEST(HtmlEscape, writes_markup_characters_as_references_and_keeps_the_rest) {
  EXPECT_EQ(pages::html_escape("<a href=\"x\">Tom & Jerry's</a>"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  // The typographic apostrophe and the accented letters are outside the escaped set, and so are
  // braces. Only the straight apostrophe becomes a reference.
  EXPECT_EQ(pages::html_escape("déjà l’app {{ok}}"), "déjà l’app {{ok}}");
  EXPECT_EQ(pages::html_escape(""), "");
}

// Gives the first field of that exact spelling; case matters here. A field that is not there gives
// nullopt, which compares unequal to any text.
std::optional<std::string> header(const Answer& answer, std::string_view name) {
  for (const auto& h : answer.headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

// The page for an unreachable server is in the list too: "/w/1" is a path that gets the page, with
// status 200.
TEST(PageAnswers, are_html_that_the_web_view_never_caches) {
  for (const Answer& answer : {setup_page(), sso_wait_page(), quick_add_page(), sso_result_page(false, false),
                               unreachable_response("/w/1")}) {
    EXPECT_EQ(answer.status, 200u);
    // Two fields and no more. The loop below looks them up by name, so this line is what notices
    // an added one; it stops the test on the first answer that differs.
    ASSERT_EQ(answer.headers.size(), 2u);
    EXPECT_EQ(header(answer, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(answer, "Cache-Control"), "no-store");
    EXPECT_FALSE(answer.stream);
  }
  // The bodies must be the page texts unchanged, byte for byte.
  EXPECT_EQ(setup_page().body, pages::setup_html());
  EXPECT_EQ(sso_wait_page().body, pages::sso_wait_html());
  EXPECT_EQ(quick_add_page().body, pages::quick_add_html());
  EXPECT_EQ(sso_result_page(true, true).body, pages::sso_result_html(true, true));
}

// A request path and the kind of answer it must get while the server is away.
struct UnreachableCase {
  const char* name;
  const char* path;
  bool short_text;
};
void PrintTo(const UnreachableCase& c, std::ostream* os) { *os << c.name; }

class UnreachableResponse : public ::testing::TestWithParam<UnreachableCase> {};

// A script or an API call gets an error status that its caller can notice, while a navigation gets
// a page to show.
TEST_P(UnreachableResponse, gives_assets_a_short_text_and_pages_the_page) {
  const Answer answer = unreachable_response(GetParam().path);
  if (GetParam().short_text) {
    EXPECT_EQ(answer.status, 502u);
    EXPECT_EQ(header(answer, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, "Zelto server unreachable");
  } else {
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, pages::unreachable_html());
  }
}

// The prefixes count with their closing slash and in their exact case: "/api" and "/API/boards"
// get the page. "/_nu" and the empty path are shorter than the prefixes they are compared with.
INSTANTIATE_TEST_SUITE_P(
    Paths, UnreachableResponse,
    ::testing::Values(UnreachableCase{"api_call", "/api/boards/1", true},
                      UnreachableCase{"script_under_nuxt", "/_nuxt/entry.3f2a.js", true},
                      UnreachableCase{"image_under_uploads", "/uploads/a/avatar.png", true},
                      UnreachableCase{"api_without_slash", "/api", false},
                      UnreachableCase{"uploads_without_slash", "/uploads", false},
                      UnreachableCase{"api_in_capitals", "/API/boards", false},
                      UnreachableCase{"four_characters", "/_nu", false},
                      UnreachableCase{"root", "/", false},
                      UnreachableCase{"empty", "", false},
                      UnreachableCase{"app_page", "/w/7/board/3", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelto
