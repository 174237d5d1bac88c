// The pure rules of a compile request: reading the bundle, bundle paths, the stem, the log cut.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "latex/bundle.hpp"
#include "latex/compile.hpp"

namespace zelto::latex {
namespace {

// The name also labels the test, so it has to be unique and limited to letters, digits and
// underscores.
struct BodyCase {
  std::string name;
  std::string body;
  bool readable;
};
// Prints the short name in place of the struct's raw bytes.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class BundleBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BundleBody, reads_only_when_every_known_key_is_there_once_with_its_type) {
  EXPECT_EQ(read_bundle(GetParam().body).has_value(), GetParam().readable) << GetParam().body;
}

// The smallest valid file entry: only the path is required, the directory flag and the data may be
// left out.
const std::string kFile = R"({"path":"a.tex"})";
// Pastes the entries in as raw JSON between the brackets, so a case can pass something that is not
// a valid entry.
std::string with_files(const std::string& files) { return R"({"main":"a.tex","engine":"x","files":[)" + files + "]}"; }

// Optional keys may be absent, but once present they need the right type, and null does not stand
// for absent. A known key counts only at its own level: a "main" nested inside an unknown key is
// neither a value nor a duplicate. One bad entry refuses the whole bundle, even after a good one.
// Reading checks shape, not meaning: an empty engine passes, and so does a main file that is not
// in the list. White space may follow the object, anything else may not.
INSTANTIATE_TEST_SUITE_P(
    Bodies, BundleBody,
    ::testing::Values(
        BodyCase{"minimal", with_files(""), true},
        BodyCase{"keys_in_any_order", R"({"files":[],"engine":"","main":"a.tex"})", true},
        BodyCase{"other_keys_ignored_whatever_they_hold",
                 R"({"x":{"main":[1,{"a":null}]},"main":"a.tex","y":null,"engine":"x","files":[{"path":"a","z":[{}]}],"w":[[]]})",
                 true},
        BodyCase{"file_with_every_field", with_files(R"({"path":"a","is_dir":true,"data":"aGk="})"), true},
        BodyCase{"white_space_around", " \n" + with_files("") + "\n ", true},
        BodyCase{"empty", "", false},
        BodyCase{"not_json", "main=a.tex", false},
        BodyCase{"an_array", "[]", false},
        BodyCase{"text_after_the_object", with_files("") + "x", false},
        BodyCase{"two_objects", with_files("") + with_files(""), false},
        BodyCase{"no_main", R"({"engine":"x","files":[]})", false},
        BodyCase{"no_engine", R"({"main":"a.tex","files":[]})", false},
        BodyCase{"no_files", R"({"main":"a.tex","engine":"x"})", false},
        BodyCase{"main_null", R"({"main":null,"engine":"x","files":[]})", false},
        BodyCase{"main_number", R"({"main":1,"engine":"x","files":[]})", false},
        BodyCase{"engine_object", R"({"main":"a","engine":{},"files":[]})", false},
        BodyCase{"files_object", R"({"main":"a","engine":"x","files":{}})", false},
        BodyCase{"files_null", R"({"main":"a","engine":"x","files":null})", false},
        BodyCase{"main_twice", R"({"main":"a","main":"a","engine":"x","files":[]})", false},
        BodyCase{"files_twice", R"({"main":"a","engine":"x","files":[],"files":[]})", false},
        BodyCase{"file_not_an_object", with_files(R"("a.tex")"), false},
        BodyCase{"file_an_array", with_files(R"(["a.tex",false,""])"), false},
        BodyCase{"file_without_path", with_files(R"({"data":""})"), false},
        BodyCase{"path_twice", with_files(R"({"path":"a","path":"b"})"), false},
        BodyCase{"data_twice", with_files(R"({"path":"a","data":"","data":""})"), false},
        BodyCase{"is_dir_text", with_files(R"({"path":"a","is_dir":"true"})"), false},
        BodyCase{"is_dir_null", with_files(R"({"path":"a","is_dir":null})"), false},
        BodyCase{"data_null", with_files(R"({"path":"a","data":null})"), false},
        BodyCase{"path_number", with_files(R"({"path":1})"), false},
        BodyCase{"second_file_broken", with_files(kFile + R"(,{"path":2})"), false},
        BodyCase{"invalid_utf8_in_a_string", "{\"main\":\"\xff\",\"engine\":\"x\",\"files\":[]}", false},
        BodyCase{"lone_surrogate", R"({"main":"\ud800","engine":"x","files":[]})", false}),
    [](const auto& info) { return info.param.name; });

TEST(BundleReading, keeps_the_values_and_the_order_of_the_files) {
  // The path inside "extra" must not leak into the files, and the second entry gives its flag
  // before its path to show that key order is free.
  auto bundle = read_bundle(R"({"main":"src/m.tex","engine":"xelatex","extra":{"path":"no"},"files":[
      {"path":"src/m.tex","data":"aGk=","other":1},{"is_dir":true,"path":"figs"},{"path":"src/m.tex"}]})");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->main, "src/m.tex");
  EXPECT_EQ(bundle->engine, "xelatex");
  // A path listed twice stays as two entries, in the order given; reading merges nothing.
  ASSERT_EQ(bundle->files.size(), 3u);
  EXPECT_EQ(bundle->files[0].path, "src/m.tex");
  // The data are still base64 text here, not decoded bytes.
  EXPECT_EQ(bundle->files[0].data, "aGk=");
  EXPECT_FALSE(bundle->files[0].is_dir);
  EXPECT_EQ(bundle->files[1].path, "figs");
  EXPECT_TRUE(bundle->files[1].is_dir);
  // Data left out read as an empty string, the same as data given as "".
  EXPECT_EQ(bundle->files[1].data, "");
  EXPECT_EQ(bundle->files[2].path, "src/m.tex");
}

TEST(BundlePaths, safe_paths_stay_below_the_work_directory) {
  // Only whole components are judged, so "..a" and "a.." are ordinary names. A "." or an empty
  // component is accepted after the first name, as in "a/./b" and "a//b".
  for (const char* safe : {"a.tex", "figs/x.png", "a//b", "a/./b", "a/.", "a/", ".hidden", "..a", "a..", "-x.tex"}) {
    EXPECT_TRUE(safe_relative_path(safe)) << safe;
  }
  // A path is refused when it is empty, absolute, starts with a "." component or has ".."
  // anywhere. It is not resolved first: "a/../b" would stay inside, yet it is refused. The NUL
  // case below passes its length, because a plain literal would end at the NUL and arrive as "a".
  for (const char* unsafe : {"", "/etc/x", "//x", ".", "./a.tex", ".//a", "..", "../x", "a/../b", "a/..", "a/b/../../.."}) {
    EXPECT_FALSE(safe_relative_path(unsafe)) << unsafe;
  }
  // A NUL byte would cut the name short where the system reads it.
  EXPECT_FALSE(safe_relative_path(std::string("a\0b", 3)));
}

TEST(BundlePaths, stem_is_the_final_name_without_its_extension) {
  // Trailing "/" and "/." are skipped to reach the final name, so "dir/x.tex/." gives "x". Then
  // the last dot cuts, unless it comes first: ".tex" stays whole, while "..tex" is cut at its
  // second dot and leaves ".". Where no name is left, as in "a/.." or an empty path, the stem is
  // "main".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"paper.tex", "paper"}, {"src/thesis.tex", "thesis"}, {"a.b.tex", "a.b"}, {"noext", "noext"},
      {".tex", ".tex"},       {"name.", "name"},            {"..tex", "."},     {"dir/x.tex/.", "x"},
      {"dir/x.tex/", "x"},    {"a/..", "main"},             {"", "main"},
  };
  for (const auto& [main, stem] : cases) EXPECT_EQ(tex_stem(main), stem) << main;
}

TEST(LogTail, keeps_the_last_bytes_and_never_part_of_a_character) {
  // The limit is an upper bound in bytes; a shorter log comes back whole.
  EXPECT_EQ(log_tail("short", 10), "short");
  EXPECT_EQ(log_tail("0123456789", 4), "6789");
  // "é" is two bytes, "€" three, "😀" four: a cut inside one moves past it.
  EXPECT_EQ(log_tail("xé", 1), "");
  // The text is six bytes, so the last four start at byte 2, in the middle of "€". The start moves
  // forward to "a", giving two bytes rather than four. A limit of five starts exactly on "€" and
  // keeps it.
  EXPECT_EQ(log_tail("x€ab", 4), "ab");
  EXPECT_EQ(log_tail("x€ab", 5), "€ab");
  // Four-byte characters follow the same rule: the last two of five bytes begin with the final
  // byte of the emoji, which is dropped.
  EXPECT_EQ(log_tail("😀z", 2), "z");
  EXPECT_EQ(log_tail("😀z", 5), "😀z");
}

}  // namespace
}  // namespace zelto::latex
