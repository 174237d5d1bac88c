/*
 * Checks how the locale variables turn into two answers: whether the interface is French, and
 * which spellcheck codes to ask for, in order. Each case clears the four variables, sets its own
 * and then calls both functions. French follows the first non-empty, readable value among LC_ALL,
 * LC_MESSAGES and LANG, while LANGUAGE feeds only the spellcheck list.
 */
#include "shell/language.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>

#include "support/temp_home.hpp"

namespace zelto {
namespace {

using Env = std::map<std::string, std::string>;

struct LanguageCase {
  // Ends the generated test name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  Env env;
  bool french;
  std::vector<std::string> spellcheck;
};
void PrintTo(const LanguageCase& c, std::ostream* os) { *os << c.name; }

class Language : public ::testing::TestWithParam<LanguageCase> {
 protected:
  void SetUp() override {
    // A case names only the variables it sets; without this clearing, the locale of the machine
    // running the tests would leak in.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) home_.set_env(name, std::nullopt);
    for (const auto& [name, value] : GetParam().env) home_.set_env(name, value);
  }
  testing::TempHome home_;
};

TEST_P(Language, chooses_french_and_spellcheck_codes) {
  EXPECT_EQ(is_french(), GetParam().french);
  EXPECT_EQ(spellcheck_languages(), GetParam().spellcheck);
}

// With LANGUAGE en_US:fr_FR and LANG fr_FR.UTF-8, the charset is cut and the repeated fr_FR
// dropped, which leaves en_US, fr_FR. The fallbacks fr_FR and en_US come last, unless already
// listed.
INSTANTIATE_TEST_SUITE_P(
    Cases, Language,
    ::testing::Values(
        LanguageCase{"nothing_set", {}, false, {"fr_FR", "en_US"}},
        LanguageCase{"german_language_list", {{"LANGUAGE", "de_DE:de"}, {"LANG", "de_DE.UTF-8"}}, false,
                     {"de_DE", "de", "fr_FR", "en_US"}},
        LanguageCase{"c_utf8_dropped", {{"LANG", "C.UTF-8"}}, false, {"fr_FR", "en_US"}},
        LanguageCase{"posix_decides_english", {{"LC_ALL", "POSIX"}, {"LANG", "fr_FR.UTF-8"}}, false,
                     {"fr_FR", "en_US"}},
        LanguageCase{"no_duplicates_first_place_kept", {{"LANGUAGE", "en_US:fr_FR"}, {"LANG", "fr_FR.UTF-8"}},
                     true, {"en_US", "fr_FR"}},
        LanguageCase{"empty_lc_all_skipped", {{"LC_ALL", ""}, {"LC_MESSAGES", "fr_BE"}}, true,
                     {"fr_BE", "fr_FR", "en_US"}},
        LanguageCase{"empty_piece_skipped", {{"LANGUAGE", "en::fr"}}, false, {"en", "fr", "fr_FR", "en_US"}},
        LanguageCase{"modifier_cut", {{"LANG", "sr_RS@latin"}}, false, {"sr_RS", "fr_FR", "en_US"}},
        LanguageCase{"canadian_french", {{"LANG", "fr_CA.UTF-8"}}, true, {"fr_CA", "fr_FR", "en_US"}},
        LanguageCase{"bare_fr", {{"LANG", "fr"}}, true, {"fr", "fr_FR", "en_US"}},
        LanguageCase{"upper_case_is_english", {{"LANG", "FR_fr"}}, false, {"FR_fr", "fr_FR", "en_US"}},
        LanguageCase{"lc_all_wins", {{"LC_ALL", "en_GB"}, {"LANG", "fr_FR"}}, false,
                     {"en_GB", "fr_FR", "en_US"}},
        LanguageCase{"language_does_not_choose", {{"LANGUAGE", "fr_FR"}, {"LANG", "en_US.UTF-8"}}, false,
                     {"fr_FR", "en_US"}},
        LanguageCase{"invalid_utf8_skipped", {{"LC_ALL", "fr\xff"}, {"LANG", "en_US"}}, false,
                     {"en_US", "fr_FR"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelto
