/*
 * Checks how a command line becomes one launch intent, which links are accepted as pages, and when
 * the window starts hidden. The parser walks the arguments after the program path and stops at the
 * first valid request; a link it meets must pass the same rules that the link table tests
 * directly. Parsing also has a visible side effect, a warning for a rejected bare link, so those
 * cases compare the log as well as the result.
 */
#include "shell/launch_intent.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "support/log_capture.hpp"

namespace zelto {

void PrintTo(const LaunchIntent& value, std::ostream* os) {
  std::visit(
      [os](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, intent::Plain>) *os << "Plain";
        else if constexpr (std::is_same_v<T, intent::QuickAdd>) *os << "QuickAdd";
        else if constexpr (std::is_same_v<T, intent::NewTask>) *os << "NewTask(" << v.title.value_or("<none>") << ")";
        else if constexpr (std::is_same_v<T, intent::ShowPage>) *os << "ShowPage(" << v.page << ")";
        else *os << "OpenLink(" << v.path << ")";
      },
      value);
}

namespace {

// The text is the same for every rejected link and does not repeat the link itself.
constexpr const char* kWarning = "WARN zelto: ignored zelto:// link (only Zelto pages can be opened)";

struct ParseCase {
  std::string name;
  std::vector<std::string> args;  // after the program path
  LaunchIntent expected;
  // Cases that leave this out assert that parsing logs nothing at all.
  std::size_t warnings = 0;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// ASCII, so bytes and characters agree here: the cut at 255 gives the same result counted either
// way. The accented titles tell the two apart.
const std::string k300(300, 'x');
// 300 two-byte characters: the cut falls on a character boundary, not at byte 255.
std::string accents(std::size_t count) {
  std::string text;
  // Two bytes each in UTF-8: accents(300) is 600 bytes long, and the expected accents(255) is 510.
  for (std::size_t i = 0; i < count; ++i) text += "é";
  return text;
}

class ParseLaunchIntent : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseLaunchIntent, reads_the_first_request) {
  // Must exist before the parse, or the warnings would be missed.
  testing::LogCapture log;
  // The parser does not read the first element as a request, so the program path has to stand
  // there before the arguments of the case.
  std::vector<std::string> args{"/usr/bin/zelto"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  EXPECT_EQ(parse_launch_intent(args), GetParam().expected);
  EXPECT_EQ(log.count(kWarning), GetParam().warnings);
  // The count above finds the expected warnings; this one shows that no other line was logged.
  EXPECT_EQ(log.lines().size(), GetParam().warnings);
}

using intent::NewTask;
using intent::OpenLink;
using intent::Plain;
using intent::QuickAdd;
using intent::ShowPage;

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseLaunchIntent,
    ::testing::Values(
        ParseCase{"no_argument", {}, Plain{}},
        ParseCase{"hidden_alone", {"--hidden"}, Plain{}},
        ParseCase{"unknown_words_and_options", {"hello", "--verbose", "-x"}, Plain{}},
        ParseCase{"inbox", {"--inbox"}, ShowPage{"inbox"}},
        ParseCase{"my_tasks", {"--my-tasks"}, ShowPage{"my-tasks"}},
        ParseCase{"quick_add", {"--quick-add"}, QuickAdd{}},
        ParseCase{"first_request_wins", {"--inbox", "--quick-add"}, ShowPage{"inbox"}},
        ParseCase{"first_request_wins_other_order", {"--quick-add", "--inbox"}, QuickAdd{}},
        ParseCase{"hidden_is_skipped", {"--hidden", "--my-tasks"}, ShowPage{"my-tasks"}},
        ParseCase{"spelling_with_equals_is_skipped", {"--open=/w/1", "--inbox=x", "--new-task=a"}, Plain{}},
        ParseCase{"options_are_case_sensitive", {"--INBOX", "--Quick-Add"}, Plain{}},
        ParseCase{"new_task_last", {"--new-task"}, NewTask{}},
        ParseCase{"new_task_before_an_option", {"--new-task", "--inbox"}, NewTask{}},
        ParseCase{"new_task_with_a_title", {"--new-task", "Buy milk", "--inbox"}, NewTask{"Buy milk"}},
        ParseCase{"new_task_dash_title", {"--new-task", "-x"}, NewTask{"-x"}},
        ParseCase{"new_task_single_dash_is_a_title", {"--new-task", "-"}, NewTask{"-"}},
        ParseCase{"new_task_two_dashes_is_an_option", {"--new-task", "--"}, NewTask{}},
        ParseCase{"new_task_empty_title", {"--new-task", ""}, NewTask{""}},
        ParseCase{"new_task_title_cut", {"--new-task", k300}, NewTask{k300.substr(0, 255)}},
        ParseCase{"new_task_title_cut_by_characters", {"--new-task", accents(300)}, NewTask{accents(255)}},
        ParseCase{"new_task_title_of_255_kept", {"--new-task", accents(255)}, NewTask{accents(255)}},
        ParseCase{"new_task_title_replacement_characters", {"--new-task", "a\xEF\xBF\xBD" "b"},
                  NewTask{"a\xEF\xBF\xBD" "b"}},
        ParseCase{"open_bare_path", {"--open", "/w/12/board/3?task=9"}, OpenLink{"/w/12/board/3?task=9"}},
        ParseCase{"open_link", {"--open", "zelto://w/12/inbox"}, OpenLink{"/w/12/inbox"}},
        ParseCase{"open_last", {"--open"}, Plain{}},
        ParseCase{"open_consumes_its_link", {"--open", "--inbox"}, Plain{}},
        ParseCase{"open_rejected_goes_on_silently", {"--open", "zelto://x/1", "--my-tasks"}, ShowPage{"my-tasks"}},
        ParseCase{"open_rejected_path_goes_on", {"--open", "/w/../x", "--quick-add"}, QuickAdd{}},
        ParseCase{"link", {"zelto://w/12/inbox"}, OpenLink{"/w/12/inbox"}},
        ParseCase{"link_with_leading_slashes", {"zelto:///w/12/inbox"}, OpenLink{"/w/12/inbox"}},
        ParseCase{"link_after_skipped_words", {"--hidden", "word", "zelto://w/3"}, OpenLink{"/w/3"}},
        ParseCase{"rejected_link_warns_and_goes_on", {"zelto://w/1/../secret", "--inbox"}, ShowPage{"inbox"}, 1},
        ParseCase{"each_rejected_link_warns", {"zelto://x/1", "zelto://w//1", "zelto://w/1"}, OpenLink{"/w/1"}, 2},
        ParseCase{"scheme_alone_is_rejected", {"zelto://"}, Plain{}, 1},
        ParseCase{"scheme_in_upper_case_is_skipped", {"ZELTO://w/1", "Zelto://w/1"}, Plain{}},
        ParseCase{"scheme_prefix_is_skipped", {"zelto:/w/1", "zelto:"}, Plain{}},
        ParseCase{"link_before_an_option_wins", {"zelto://w/5", "--inbox"}, OpenLink{"/w/5"}}));

struct LinkCase {
  std::string name;
  std::string text;
  // Empty means the link is rejected; otherwise the path exactly as it must come out.
  std::optional<std::string> expected;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class NormaliseLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(NormaliseLink, accepts_only_plain_pages) { EXPECT_EQ(normalise_link(GetParam().text), GetParam().expected); }

// The path before it is short and valid, so only the total length can cause the rejection.
const std::string kLongQuery(3000, 'q');

INSTANTIATE_TEST_SUITE_P(
    Cases, NormaliseLink,
    ::testing::Values(
        LinkCase{"bare_path_unchanged", "/w/12/board/3?task=9", "/w/12/board/3?task=9"},
        LinkCase{"link_gets_one_slash", "zelto://w/12/inbox", "/w/12/inbox"},
        LinkCase{"link_leading_slashes_removed", "zelto:///w/12/inbox", "/w/12/inbox"},
        LinkCase{"link_many_slashes_removed", "zelto://////w/1", "/w/1"},
        LinkCase{"workspace_root", "/w/", "/w/"},
        LinkCase{"letters_digits_and_marks", "/w/Ab-9_x.y/z", "/w/Ab-9_x.y/z"},
        LinkCase{"fragment_kept", "zelto://w/1/doc/2#part", "/w/1/doc/2#part"},
        LinkCase{"query_and_fragment_kept", "/w/1?a=1#b", "/w/1?a=1#b"},
        LinkCase{"query_not_tested", "zelto://w/1?q=a b&x=é/../", "/w/1?q=a b&x=é/../"},
        LinkCase{"fragment_before_query_not_tested", "/w/1#x?y=..", "/w/1#x?y=.."},
        LinkCase{"dot_dot", "zelto://w/1/../secret", std::nullopt},
        LinkCase{"dot_dot_at_end", "/w/1/..", std::nullopt},
        LinkCase{"single_dots_allowed", "/w/1/./a.b", "/w/1/./a.b"},
        LinkCase{"double_slash", "zelto://w//1", std::nullopt},
        LinkCase{"trailing_double_slash", "/w/1//", std::nullopt},
        LinkCase{"other_top", "zelto://x/1", std::nullopt},
        LinkCase{"too_short", "/w", std::nullopt},
        LinkCase{"no_leading_slash", "w/1", std::nullopt},
        LinkCase{"api_path", "/api/boards/1", std::nullopt},
        LinkCase{"local_route", "zelto://__zelto/setup", std::nullopt},
        LinkCase{"space_in_path", "zelto://w/1/a b", std::nullopt},
        LinkCase{"non_ascii_letter", "zelto://w/1/caf\xC3\xA9", std::nullopt},
        LinkCase{"percent_escape", "/w/1/%2e%2e", std::nullopt},
        LinkCase{"backslash", "/w/1\\..\\x", std::nullopt},
        LinkCase{"colon", "/w/1:2", std::nullopt},
        LinkCase{"nul_byte", std::string("/w/1\0x", 6), std::nullopt},
        LinkCase{"absolute_url", "https://tasks.example.org/w/1", std::nullopt},
        LinkCase{"empty", "", std::nullopt},
        LinkCase{"long_query_rejected", "zelto://w/1?" + kLongQuery, std::nullopt},
        LinkCase{"just_under_the_limit", "/w/" + std::string(2044, 'a'), "/w/" + std::string(2044, 'a')},
        LinkCase{"at_the_limit", "/w/" + std::string(2045, 'a'), std::nullopt},
        LinkCase{"limit_counts_the_added_slash", "zelto://w/" + std::string(2044, 'a'),
                 "/w/" + std::string(2044, 'a')},
        LinkCase{"limit_after_slashes_removed", "zelto:////w/" + std::string(2044, 'a'),
                 "/w/" + std::string(2044, 'a')}));

// The raw arguments are needed because parsing skips --hidden and leaves no trace of it in the
// intent: "--hidden" alone gives Plain. The match is exact, so neither --Hidden nor --hidden=1
// counts. QuickAdd and NewTask start hidden without the option.
TEST(StartsHidden, from_the_raw_arguments_or_a_quick_add) {
  EXPECT_TRUE(starts_hidden({"zelto", "--hidden"}, intent::Plain{}));
  EXPECT_TRUE(starts_hidden({"--hidden"}, intent::Plain{}));  // the program path too
  EXPECT_TRUE(starts_hidden({"zelto"}, intent::QuickAdd{}));
  EXPECT_TRUE(starts_hidden({"zelto"}, intent::NewTask{"x"}));
  EXPECT_FALSE(starts_hidden({"zelto", "--inbox"}, intent::ShowPage{"inbox"}));
  EXPECT_FALSE(starts_hidden({"zelto", "--Hidden", "--hidden=1"}, intent::Plain{}));
}

// Not even a program path is present, so the parser may not assume there is a first element to
// skip.
TEST(ParseLaunchIntent, an_empty_list_is_plain) { EXPECT_EQ(parse_launch_intent({}), LaunchIntent{intent::Plain{}}); }

}  // namespace
}  // namespace zelto
