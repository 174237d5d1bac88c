// The four pages that carry both languages choose French in the page when the web view's
// language starts with "fr", whatever its case, and English otherwise.

#include <ostream>
#include <string>
#include <vector>

#include "pages/page_fixture.hpp"
#include "proxy/pages.hpp"

namespace zelto {
namespace {

using testing::PageTest;
using testing::Reply;

// One expectation in both languages. The script's value comes back from eval as text, so a boolean
// has to be written as "true" or "false" here.
struct Text {
  const char* script;  // an expression read in the page
  const char* english;
  const char* french;
};

struct LanguageCase {
  const char* name;
  const char* path;
  // A plain function pointer, called only in the test body; the view it returns is copied into a
  // string for the server's reply.
  std::string_view (*page)();
  // The document's language after the script: "en"/"fr", or "en" in both for pages that leave it.
  bool sets_language;
  // Compared character by character, typographic apostrophes included, so a change of wording in a
  // page needs the same change here.
  std::vector<Text> texts;
};
void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.name; }

struct ViewLanguage {
  const char* language;
  // The expected choice is written out by hand, not worked out from the tag, so the test does not
  // repeat the rule it checks.
  bool french;
};
// The last entry tells a prefix test from a search: lower-cased it is "en-fr", which contains "fr"
// but does not start with it, so English is expected.
constexpr ViewLanguage kLanguages[] = {
    {"en-US", false},
    {"fr-CA", true},  // Canadian French
    {"FR", true},     // compared lower-cased
    {"en-FR", false},  // English as spoken in France
};

// PageTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class BilingualPage : public PageTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(BilingualPage, shows_the_texts_of_the_view_language) {
  const LanguageCase& c = GetParam();
  // The page asks its server for more; those answers play no part here.
  server.on("GET", c.path, Reply::html(std::string(c.page())));
  // The preferred languages are set when a view is built, so each round opens a new view, which
  // replaces the one before. The server's reply stays the same: the page itself makes the choice.
  for (const ViewLanguage& language : kLanguages) {
    // The test's name carries only the page, so this adds the language to the failure messages.
    SCOPED_TRACE(language.language);
    open(c.path, {.languages = {language.language}});
    // Stops here if the view did not take the language over, since the comparisons below would
    // then be made against the wrong texts.
    ASSERT_EQ(view->eval("navigator.language"), language.language);
    // The && binds before the ?:, so "fr" is expected only when both hold. For the unreachable
    // page in fr-CA, false && true gives "en" although its texts are French.
    EXPECT_EQ(view->eval("document.documentElement.lang"), c.sets_language && language.french ? "fr" : "en");
    for (const Text& t : c.texts) {
      EXPECT_EQ(view->eval(t.script), language.french ? t.french : t.english) << t.script;
    }
    EXPECT_EQ(view->eval("document.title"), "Zelto");
    // Gives requests and timers started by the page time to finish, so that errors raised in their
    // callbacks are recorded before the check below.
    view->pump(std::chrono::milliseconds(200));
    EXPECT_TRUE(no_script_errors());
  }
}

// The unreachable page is served under an ordinary board address, the other three under the
// /__zelto/ prefix. Texts that are the same in both languages, such as the quick-add hint, are
// still listed twice because each entry needs both. The lambda at the end turns the case's name
// into the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Pages, BilingualPage,
    ::testing::Values(
        LanguageCase{"setup",
                     "/__zelto/setup",
                     pages::setup_html,
                     true,
                     {{"document.querySelector('h1').textContent", "Connect to your Zelto", "Connexion à votre Zelto"},
                      {"document.querySelector('.intro').textContent",
                       "Enter the address of your team's Zelto server.",
                       "Saisissez l’adresse du serveur Zelto de votre équipe."},
                      {"document.querySelector('label').textContent", "Server address", "Adresse du serveur"},
                      {"document.getElementById('go').textContent", "Connect", "Se connecter"},
                      {"document.getElementById('err').textContent", "", ""}}},
        LanguageCase{"unreachable",
                     "/w/1/board/2",
                     pages::unreachable_html,
                     false,
                     {{"document.getElementById('t').textContent", "Server unreachable", "Serveur injoignable"},
                      {"document.getElementById('d').textContent",
                       "Zelto will reconnect as soon as the server is reachable.",
                       "Zelto se reconnectera dès que le serveur sera joignable."},
                      {"document.getElementById('r').textContent", "Retry", "Réessayer"},
                      {"document.getElementById('c').textContent", "Change server", "Changer de serveur"}}},
        LanguageCase{"sso_wait",
                     "/__zelto/sso-wait",
                     pages::sso_wait_html,
                     false,
                     {{"document.getElementById('t').textContent", "Continue in your browser",
                       "Continuez dans votre navigateur"},
                      {"document.getElementById('d').textContent",
                       "Sign in in the browser window that just opened. You'll come back here automatically.",
                       "Connectez-vous dans la fenêtre de navigateur qui vient de s’ouvrir. Vous reviendrez ici "
                       "automatiquement."},
                      {"document.getElementById('reopen').textContent", "Open the browser again",
                       "Rouvrir le navigateur"},
                      {"document.getElementById('inapp').textContent", "Sign in in this window instead",
                       "Me connecter dans cette fenêtre"},
                      {"document.getElementById('inapp').title", "Without passkeys or WebAuthn",
                       "Sans clé d’accès ni WebAuthn"},
                      {"document.getElementById('cancel').textContent", "Cancel", "Annuler"},
                      {"String(document.getElementById('e').hidden)", "true", "true"}}},
        LanguageCase{"quick_add",
                     "/__zelto/quick-add",
                     pages::quick_add_html,
                     true,
                     {{"document.getElementById('title').placeholder", "Task title", "Titre de la tâche"},
                      {"document.getElementById('mineLabel').textContent", "Assign to me", "M’assigner la tâche"},
                      {"document.getElementById('hint').textContent", "Enter ↵ · Esc", "Enter ↵ · Esc"},
                      {"document.getElementById('cancel').textContent", "Cancel", "Annuler"},
                      {"document.getElementById('go').textContent", "Create", "Créer"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelto
