/*
 * Checks how a download gets from a proposed name and a URL to a free path on disk, and then to a
 * notice for the user. A bare name is chosen first, then shortened to fit the file system and
 * numbered until neither the folder nor a running download uses it. The notice is built afterwards
 * from the resulting path, the outcome and the language. Tests that touch the disk create a
 * TempHome before anything else, so each starts from its own directory.
 */
#include "downloads/download_rules.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <ostream>
#include <set>

#include "support/temp_home.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;

// The name becomes part of the test's name, so it has to be unique in the table and made of
// letters, digits and underscores.
struct NameCase {
  const char* name;
  std::string proposed;
  std::string url;
  std::string expected;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// struct; without it a failing case is printed as raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class DownloadName : public ::testing::TestWithParam<NameCase> {};

TEST_P(DownloadName, comes_from_the_proposal_then_the_url) {
  EXPECT_EQ(download_name(GetParam().proposed, GetParam().url), GetParam().expected);
}

// A proposal counts only by its last component, so "a/" and ".." propose nothing and the URL is
// tried. There the query and fragment go first, then the last path segment is taken without
// decoding its percent escapes: "/e/list.csv?format=csv#top" gives "list.csv". When the URL has no
// usable segment either, the name is "download". An invalid UTF-8 byte becomes U+FFFD, three bytes
// in place of one.
INSTANTIATE_TEST_SUITE_P(Cases, DownloadName, ::testing::Values(
    NameCase{"proposed_name", "report.pdf", "http://127.0.0.1:1/uploads/7", "report.pdf"},
    NameCase{"last_component_of_a_proposed_path", "/tmp/a/report.pdf", "http://127.0.0.1:1/x", "report.pdf"},
    NameCase{"proposal_ending_in_a_slash", "a/", "http://127.0.0.1:1/files/b.txt", "b.txt"},
    NameCase{"invalid_utf8_replaced", "r\xffport.pdf", "http://127.0.0.1:1/x", "r\xef\xbf\xbdport.pdf"},
    NameCase{"url_segment_kept_as_written", "", "http://127.0.0.1:1/files/My%20File.pdf", "My%20File.pdf"},
    NameCase{"url_segment_without_query", "", "http://127.0.0.1:1/e/list.csv?format=csv#top", "list.csv"},
    NameCase{"url_ending_in_a_slash", "", "http://127.0.0.1:1/files/42/", "download"},
    NameCase{"url_without_path", "", "http://127.0.0.1:1", "download"},
    NameCase{"url_without_segments", "", "data:text/plain,hello", "download"},
    NameCase{"not_a_url", "", "", "download"},
    NameCase{"dot_dot_names_no_file", "..", "http://127.0.0.1:1/a/..", "download"},
    NameCase{"dot_dot_proposal_falls_to_the_url", "..", "http://127.0.0.1:1/a/x.bin", "x.bin"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SplitCase {
  const char* name;
  NameParts expected;
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitDownloadName : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitDownloadName, cuts_at_the_last_dot_unless_it_comes_first) {
  EXPECT_EQ(split_download_name(GetParam().name), GetParam().expected);
}

// The extension keeps its dot, so stem and extension joined give the name back. A dot in first
// place starts no extension, while a final dot is one by itself: "trailing." splits into
// "trailing" and ".".
INSTANTIATE_TEST_SUITE_P(Cases, SplitDownloadName, ::testing::Values(
    SplitCase{"report.pdf", {"report", ".pdf"}},
    SplitCase{"archive.tar.gz", {"archive.tar", ".gz"}},
    SplitCase{".bashrc", {".bashrc", ""}},
    SplitCase{"README", {"README", ""}},
    SplitCase{"trailing.", {"trailing", "."}}),
    [](const auto& info) {
      std::string name;
      // Dots are not allowed in a test name, so "archive.tar.gz" becomes "archive_tar_gz". The
      // cast is needed because isalnum is undefined for negative char values.
      for (char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(DownloadFolder, is_downloads_then_home_then_the_working_directory) {
  EXPECT_EQ(download_folder(fs::path("/h/Downloads"), fs::path("/h")), "/h/Downloads");
  EXPECT_EQ(download_folder(std::nullopt, fs::path("/h")), "/h");
  // With neither folder the result is an empty path, and joining a file name to it leaves a
  // relative name.
  EXPECT_EQ(download_folder(std::nullopt, std::nullopt), fs::path());
}

// The first call runs before the settings file exists and falls back to the home directory; the
// second must see the file just written, so the answer cannot be cached between calls. $HOME is
// expanded, and the named folder is returned although this test never creates it.
TEST(DownloadFolder, reads_the_user_directories_file) {
  testing::TempHome temp;
  EXPECT_EQ(download_folder(), temp.home());
  testing::write_text(temp.config_dir() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fichiers\"\n");
  EXPECT_EQ(download_folder(), temp.home() / "Fichiers");
}

// The file is the wanted name, present lists what is put in the folder beforehand, and expected is
// the name that must come back.
struct UniqueCase {
  const char* name;
  std::string file;
  std::vector<std::string> present;
  std::string expected;
};
void PrintTo(const UniqueCase& c, std::ostream* os) { *os << c.name; }

class UniqueDownloadPath : public ::testing::TestWithParam<UniqueCase> {};

TEST_P(UniqueDownloadPath, numbers_the_stem_until_the_name_is_free) {
  testing::TempHome temp;
  const fs::path folder = temp.root() / "Downloads";
  for (const auto& name : GetParam().present) testing::write_text(folder / name, "old");
  EXPECT_EQ(unique_download_path(folder, GetParam().file), folder / GetParam().expected);
}

// Numbers are tried upwards from 1 and the first free one wins, not the one after the highest:
// with "report.pdf" and "report (2).pdf" taken, the result is "report (1).pdf". The number goes
// between stem and extension as split_download_name cuts them, hence "archive.tar (1).gz" and
// ".bashrc (1)".
INSTANTIATE_TEST_SUITE_P(Cases, UniqueDownloadPath, ::testing::Values(
    UniqueCase{"free", "report.pdf", {}, "report.pdf"},
    UniqueCase{"two_taken", "report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
    UniqueCase{"gap_is_taken", "report.pdf", {"report.pdf", "report (2).pdf"}, "report (1).pdf"},
    UniqueCase{"dot_file", ".bashrc", {".bashrc"}, ".bashrc (1)"},
    UniqueCase{"last_extension_only", "archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
    UniqueCase{"no_extension", "notes", {"notes", "notes (1)"}, "notes (2)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UniqueDownloadPathFiles, counts_folders_and_links_dangling_or_not) {
  testing::TempHome temp;
  const fs::path folder = temp.root() / "Downloads";
  fs::create_directories(folder / "a.txt");
  EXPECT_EQ(unique_download_path(folder, "a.txt"), folder / "a (1).txt");
  testing::write_text(temp.root() / "target", "x");
  fs::create_symlink(temp.root() / "target", folder / "b.txt");
  EXPECT_EQ(unique_download_path(folder, "b.txt"), folder / "b (1).txt");
  // A check that follows links would find nothing behind this one and call the name free. The link
  // itself has to count as taken.
  fs::create_symlink(temp.root() / "missing", folder / "c.txt");
  EXPECT_EQ(unique_download_path(folder, "c.txt"), folder / "c (1).txt");
}

TEST(UniqueDownloadPathFiles, skips_the_destinations_of_running_downloads) {
  testing::TempHome temp;
  const fs::path folder = temp.root() / "Downloads";
  testing::write_text(folder / "same (1).bin", "on disk");
  // Names on disk and reserved paths block a name alike: "same.bin" is reserved, (1) is on disk
  // and (2) is reserved, which leaves (3). Reservations are compared as full paths, and an
  // unrelated name such as "other.bin" keeps its own.
  const std::multiset<fs::path> reserved{folder / "same.bin", folder / "same (2).bin"};
  EXPECT_EQ(unique_download_path(folder, "same.bin", reserved), folder / "same (3).bin");
  EXPECT_EQ(unique_download_path(folder, "other.bin", reserved), folder / "other.bin");
}

// Counts copies, not bytes: 200 times "é" makes 400 bytes in UTF-8.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct FitCase {
  const char* name;
  std::string file;
  std::vector<std::string> present;
  std::string expected;
};
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class LongDownloadName : public ::testing::TestWithParam<FitCase> {};

// The name and the web view's "<name>.wkdownload" beside it both fit in 255 bytes.
TEST_P(LongDownloadName, is_shortened_in_its_stem_at_a_character_boundary) {
  testing::TempHome temp;
  const fs::path folder = temp.root() / "Downloads";
  for (const auto& name : GetParam().present) testing::write_text(folder / name, "old");
  const fs::path path = unique_download_path(folder, GetParam().file);
  EXPECT_EQ(path, folder / GetParam().expected);
  // The native size is in bytes, which is how the limit counts. The suffix takes 11 of the 255,
  // leaving 244 for the name.
  EXPECT_LE(path.filename().native().size() + std::string_view(".wkdownload").size(), 255u);
  // fit_download_name sees only the name, never the folder, so its result matches the final one
  // only where no number had to be added.
  if (GetParam().present.empty()) {
    EXPECT_EQ(fit_download_name(GetParam().file), GetParam().expected);
  }
}

// The extension is kept and the stem gets the rest of the 244 bytes: ".bin" leaves 240, ".gz"
// leaves 241. With ".x" there are 242, enough for 60 four-byte letters (240 bytes) but not for a
// 61st. A number is paid for by the stem too: " (1)" takes four bytes, so 240 letters become 236.
// An extension that is over the limit by itself is cut at its end, "a." plus 242 letters.
INSTANTIATE_TEST_SUITE_P(Cases, LongDownloadName, ::testing::Values(
    FitCase{"fits_as_it_is", repeat("a", 240) + ".bin", {}, repeat("a", 240) + ".bin"},
    FitCase{"of_245_bytes", repeat("a", 241) + ".bin", {}, repeat("a", 240) + ".bin"},
    FitCase{"of_255_bytes", repeat("a", 251) + ".bin", {}, repeat("a", 240) + ".bin"},
    FitCase{"far_too_long", repeat("a", 1000) + ".tar.gz", {}, repeat("a", 241) + ".gz"},
    FitCase{"two_byte_letters", repeat("é", 200), {}, repeat("é", 122)},
    FitCase{"cut_before_a_split_letter", repeat("é", 200) + ".txt", {}, repeat("é", 120) + ".txt"},
    FitCase{"four_byte_letters", repeat("😀", 70) + ".x", {}, repeat("😀", 60) + ".x"},
    FitCase{"numbered_one_taken", repeat("a", 251) + ".bin", {repeat("a", 240) + ".bin"},
            repeat("a", 236) + " (1).bin"},
    FitCase{"extension_too_long_to_keep", "a." + repeat("b", 300), {}, "a." + repeat("b", 242)}),
    [](const auto& info) { return std::string(info.param.name); });

// No Downloads folder and no home: names resolve against the working directory.
TEST(UniqueDownloadPathFiles, without_any_folder_resolves_in_the_working_directory) {
  testing::TempHome temp;
  testing::write_text(temp.root() / "work" / "report.pdf", "old");
  // The working directory belongs to the whole process, so it is saved on construction, before the
  // change below, and put back even when an expectation fails. Being declared after temp, this
  // object is destroyed first, so the process has left the directory by the time temp goes.
  struct WorkingDirectory {
    fs::path before = fs::current_path();
    ~WorkingDirectory() { fs::current_path(before); }
  } restore;
  fs::current_path(temp.root() / "work");
  EXPECT_EQ(unique_download_path(download_folder(std::nullopt, std::nullopt), "report.pdf"), "report (1).pdf");
}

TEST(DownloadNotice, announces_a_saved_file_with_its_folder) {
  // The arguments are the path, whether the download succeeded and whether to write French. The
  // "default" action key stays the same in both languages; only its label and the body are
  // translated.
  const auto english = download_notice(fs::path("/tmp/x.bin"), true, false);
  ASSERT_TRUE(english);
  EXPECT_EQ(english->body, "Saved: x.bin");
  EXPECT_EQ(english->actions, (std::vector<NotificationAction>{{"default", "Open folder"}}));
  EXPECT_EQ(english->folder, "/tmp");
  const auto french = download_notice(fs::path("/tmp/x.bin"), true, true);
  ASSERT_TRUE(french);
  EXPECT_EQ(french->body, "Enregistré : x.bin");
  EXPECT_EQ(french->actions, (std::vector<NotificationAction>{{"default", "Ouvrir le dossier"}}));
}

TEST(DownloadNotice, announces_a_failure_without_an_action) {
  const auto english = download_notice(fs::path("/tmp/x.bin"), false, false);
  ASSERT_TRUE(english);
  EXPECT_EQ(english->body, "Download failed: x.bin");
  EXPECT_TRUE(english->actions.empty());
  EXPECT_EQ(download_notice(fs::path("/tmp/x.bin"), false, true)->body, "Échec du téléchargement : x.bin");
}

// The destination of a failed download was numbered or shortened and is gone: the user knows
// the file by the name they asked for.
TEST(DownloadNotice, names_a_failure_as_asked_and_a_saved_file_as_saved) {
  // The asked name replaces the file name only for a failure. Without it a failure falls back to
  // the path's own name, and a success ignores it, since the user must find the file under the
  // name it really has.
  EXPECT_EQ(download_notice(fs::path("/d/big (1).bin"), false, false, "big.bin")->body, "Download failed: big.bin");
  EXPECT_EQ(download_notice(fs::path("/d/big (1).bin"), false, false)->body, "Download failed: big (1).bin");
  EXPECT_EQ(download_notice(fs::path("/d/big (1).bin"), true, false, "big.bin")->body, "Saved: big (1).bin");
}

TEST(DownloadNotice, needs_a_saved_path_and_offers_no_folder_it_does_not_have) {
  EXPECT_FALSE(download_notice(std::nullopt, true, false));
  // A bare file name has no parent path, so there is no folder to open and the action is dropped
  // along with it. The notice itself is still given.
  const auto bare = download_notice(fs::path("x.bin"), true, false);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->body, "Saved: x.bin");
  EXPECT_FALSE(bare->folder);
  EXPECT_TRUE(bare->actions.empty());
  EXPECT_EQ(download_notice(fs::path("/tmp/r\xff.bin"), true, false)->body, "Saved: r\xef\xbf\xbd.bin");
}

}  // namespace
}  // namespace zelto
