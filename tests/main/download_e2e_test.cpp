// Downloads of the real `zelto` binary's main window, saved where the user asked, and the
// notices that announce them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "support/client_fixture.hpp"
#include "support/notification_server.hpp"
#include "support/resident_memory.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Downloads of the main window: the page navigates to a file the server sends as an attachment.
class DownloadEndToEnd : public testing::ClientFixture {
 protected:
  void configure_downloads(bool ask) {
    Config config;
    config.server = server_.url();
    config.ask_download_location = ask;
    ASSERT_FALSE(save_config(config));
  }
  // user-dirs.dirs names the Downloads folder, as xdg-user-dirs writes it.
  fs::path name_downloads_folder(const std::string& below_home) {
    testing::write_text(home_.config_dir() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/" + below_home + "\"\n");
    return home_.home() / below_home;
  }
  // The main page, which starts the download of `path` once it has loaded for `delay_ms`.
  void serve_download(const std::string& path, testing::Reply file, const std::string& name, int delay_ms = 0) {
    serve_file(path, std::move(file), name);
    server_.on("GET", "/",
               testing::Reply::html(page("setTimeout(() => location.href = '" + path + "', " +
                                         std::to_string(delay_ms) + ")")));
  }
  // `path` as an attachment named `name`, sent as UTF-8 the way servers name files beyond ASCII.
  void serve_file(const std::string& path, testing::Reply file, const std::string& name) {
    std::string encoded;
    for (unsigned char c : name) encoded += std::isalnum(c) || c == '.' ? std::string(1, char(c)) : fmt::format("%{:02X}", c);
    file.header("Content-Disposition", "attachment; filename*=UTF-8''" + encoded);
    server_.on("GET", path, file);
  }
  static testing::Reply binary(std::uint64_t size) {
    testing::Reply reply = testing::Reply::generated(size);
    reply.compress = false;
    return reply;
  }
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (fs::exists(folder))
      for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The file holds exactly the fake server's generated body of `size` bytes.
  static ::testing::AssertionResult holds_generated(const fs::path& file, std::uint64_t size) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint64_t offset = 0;
    while (in) {
      in.read(block.data(), std::streamsize(block.size()));
      const auto got = std::uint64_t(in.gcount());
      for (std::uint64_t i = 0; i < got; ++i)
        if (block[i] != testing::generated_byte(offset + i))
          return ::testing::AssertionFailure() << "byte " << offset + i << " differs";
      offset += got;
    }
    if (offset != size) return ::testing::AssertionFailure() << offset << " bytes in place of " << size;
    return ::testing::AssertionSuccess();
  }
};

TEST_F(DownloadEndToEnd, lands_in_the_downloads_folder_under_a_free_name_and_opens_its_folder) {
  testing::NotificationServer notifications(bus_);
  configure_downloads(false);
  const fs::path folder = name_downloads_folder("Downloads");
  testing::write_text(folder / "report.pdf", "old");
  testing::write_text(folder / "report (1).pdf", "older");
  serve_download("/uploads/7/report.pdf", testing::Reply::text("%PDF-1.4 fresh"), "report.pdf");
  auto client = start();
  ASSERT_TRUE(notifications.wait_for_calls(1, 60s));
  const testing::NotifyCall call = notifications.calls().front();
  EXPECT_EQ(call.summary, "Zelto");
  EXPECT_EQ(call.body, "Saved: report (2).pdf");
  EXPECT_EQ(call.actions, (std::vector<std::string>{"default", "Open folder"}));
  EXPECT_EQ(testing::read_text(folder / "report (2).pdf"), "%PDF-1.4 fresh");
  EXPECT_EQ(testing::read_text(folder / "report.pdf"), "old");
  notifications.invoke_action(call.id, "default");
  EXPECT_TRUE(wait_for_opened(folder.string()));
}

struct SavedName {
  const char* name;
  std::string served;  // the name the server gives the file
  std::string saved;   // the name it lands under in the Downloads folder
};
void PrintTo(const SavedName& c, std::ostream* os) { *os << c.name; }

class DownloadLanding : public DownloadEndToEnd, public ::testing::WithParamInterface<SavedName> {};

// A name that fits the file system may still not fit once the web view's temporary suffix is
// added; a dangling link already holds its name.
TEST_P(DownloadLanding, lands_whole_and_leaves_what_was_there) {
  testing::NotificationServer notifications(bus_);
  configure_downloads(false);
  const fs::path folder = name_downloads_folder("Downloads");
  fs::create_directories(folder);
  fs::create_symlink(home_.root() / "nowhere", folder / "dangle.txt");
  serve_download("/uploads/file", testing::Reply::text("body"), GetParam().served);
  auto client = start();
  ASSERT_TRUE(notifications.wait_for_calls(1, 60s));
  EXPECT_EQ(notifications.calls().front().body, "Saved: " + GetParam().saved);
  EXPECT_EQ(testing::read_text(folder / GetParam().saved), "body");
  EXPECT_TRUE(fs::is_symlink(folder / "dangle.txt")) << "the link stays";
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadLanding, ::testing::Values(
    SavedName{"short", "notes.txt", "notes.txt"},
    SavedName{"of_255_bytes", std::string(251, 'a') + ".bin", std::string(240, 'a') + ".bin"},
    SavedName{"of_245_bytes", std::string(241, 'b') + ".bin", std::string(240, 'b') + ".bin"},
    SavedName{"of_200_accented_letters", [] { std::string s; for (int i = 0; i < 200; ++i) s += "é"; return s; }(),
              [] { std::string s; for (int i = 0; i < 122; ++i) s += "é"; return s; }()},
    SavedName{"of_a_dangling_link", "dangle.txt", "dangle (1).txt"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadEndToEnd, two_of_one_name_started_together_both_land) {
  testing::NotificationServer notifications(bus_);
  configure_downloads(false);
  const fs::path folder = name_downloads_folder("Downloads");
  serve_file("/uploads/1/same.bin", testing::Reply::text("first"), "same.bin");
  serve_file("/uploads/2/same.bin", testing::Reply::text("second"), "same.bin");
  server_.on("GET", "/", testing::Reply::html(page(
      "for (const n of [1, 2]) { const f = document.createElement('iframe');"
      " f.src = '/uploads/' + n + '/same.bin'; document.body.append(f); }")));
  auto client = start();
  ASSERT_TRUE(notifications.wait_for_calls(2, 60s)) << client->output() << notifications.calls().front().body;
  std::vector<std::string> bodies;
  for (const auto& call : notifications.calls()) bodies.push_back(call.body);
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"Saved: same (1).bin", "Saved: same.bin"}));
  ASSERT_EQ(names_in(folder), (std::vector<std::string>{"same (1).bin", "same.bin"}));
  std::vector<std::string> bodies_on_disk{testing::read_text(folder / "same.bin"),
                                          testing::read_text(folder / "same (1).bin")};
  std::sort(bodies_on_disk.begin(), bodies_on_disk.end());
  EXPECT_EQ(bodies_on_disk, (std::vector<std::string>{"first", "second"}));
}

// A name is held only while its download runs: once one has failed, the next gets it back.
TEST_F(DownloadEndToEnd, a_failed_downloads_name_is_free_again) {
  testing::NotificationServer notifications(bus_);
  configure_downloads(false);
  const fs::path folder = name_downloads_folder("Downloads");
  testing::Reply cut = binary(40'000'000);
  cut.close_after_body_bytes = 1'000'000;
  serve_file("/uploads/1/again.bin", cut, "again.bin");
  serve_file("/uploads/2/again.bin", testing::Reply::text("whole"), "again.bin");
  server_.on("GET", "/go", testing::Reply::status_only(404));
  server_.on("GET", "/", testing::Reply::html(page(
      "const load = n => { const f = document.createElement('iframe'); f.src = '/uploads/' + n + '/again.bin';"
      " document.body.append(f); };"
      "load(1);"
      "(async () => { while (!(await fetch('/go')).ok) await new Promise(r => setTimeout(r, 100)); load(2); })();")));
  auto client = start();
  ASSERT_TRUE(notifications.wait_for_calls(1, 60s));
  EXPECT_EQ(notifications.calls().front().body, "Download failed: again.bin");
  server_.on("GET", "/go", testing::Reply::text("go"));
  ASSERT_TRUE(notifications.wait_for_calls(2, 60s));
  EXPECT_EQ(notifications.calls().back().body, "Saved: again.bin");
  EXPECT_EQ(testing::read_text(folder / "again.bin"), "whole");
}

struct BrokenDownload {
  const char* name;
  bool chunked;
  std::uint64_t cut;  // body bytes the server sends before it closes the connection
  bool link = false;   // a download link, which saves whatever answer comes, in place of a navigation
  bool taken = false;  // a file of that name is already there, so the download gets a numbered one
};
void PrintTo(const BrokenDownload& c, std::ostream* os) { *os << c.name; }

class FailedDownload : public DownloadEndToEnd, public ::testing::WithParamInterface<BrokenDownload> {};

TEST_P(FailedDownload, is_announced_without_action_and_leaves_no_file_under_its_name) {
  testing::NotificationServer notifications(bus_);
  configure_downloads(false);
  const fs::path folder = name_downloads_folder("Downloads");
  if (GetParam().taken) testing::write_text(folder / "big.bin", "old");
  testing::Reply file = binary(40'000'000);
  file.chunked = GetParam().chunked;
  file.close_after_body_bytes = GetParam().cut;
  if (GetParam().link) {
    serve_file("/uploads/big.bin", file, "big.bin");
    server_.on("GET", "/", testing::Reply::html(page(
        "const a = document.createElement('a'); a.href = '/uploads/big.bin'; a.download = '';"
        " document.body.append(a); a.click();")));
  } else {
    serve_download("/uploads/big.bin", file, "big.bin");
  }
  auto client = start();
  ASSERT_TRUE(notifications.wait_for_calls(1, 60s)) << client->output();
  const testing::NotifyCall call = notifications.calls().front();
  EXPECT_EQ(call.body, "Download failed: big.bin");
  EXPECT_TRUE(call.actions.empty());
  const auto kept = GetParam().taken ? std::vector<std::string>{"big.bin"} : std::vector<std::string>{};
  EXPECT_EQ(names_in(folder), kept) << "nothing kept, not even a partial file";
  if (GetParam().taken) {
    EXPECT_EQ(testing::read_text(folder / "big.bin"), "old");
  }
  EXPECT_TRUE(client->running());
}

// A chunked answer streams to the page once it is longer than any answer the gateway caches.
INSTANTIATE_TEST_SUITE_P(Cases, FailedDownload, ::testing::Values(
    BrokenDownload{"cut_mid_file", false, 1'000'000},
    BrokenDownload{"cut_short_of_what_the_gateway_keeps_whole_under_a_taken_name", true, 1'000'000, true, true},
    BrokenDownload{"cut_right_after_a_whole_chunk", true, 64 * 1024 * 500}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadEndToEnd, of_200_mib_lands_whole_while_the_clients_memory_stays_flat) {
  testing::NotificationServer notifications(bus_);
  configure_downloads(false);
  const fs::path folder = name_downloads_folder("Téléchargements");  // created by the download
  constexpr std::uint64_t kSize = 200ull << 20;
  serve_download("/uploads/huge.bin", binary(kSize), "huge.bin", 3000);
  auto client = start();
  ASSERT_TRUE(server_.wait_for_request("GET", "/", 30s));
  std::this_thread::sleep_for(1s);  // the page settles before the download starts
  const std::uint64_t before = testing::resident_bytes(client->pid());
  std::uint64_t peak = before;
  for (int i = 0; i < 6000 && notifications.calls().empty(); ++i) {
    peak = std::max(peak, testing::resident_bytes(client->pid()));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(notifications.wait_for_calls(1, 1s));
  EXPECT_EQ(notifications.calls().front().body, "Saved: huge.bin");
  EXPECT_TRUE(holds_generated(folder / "huge.bin", kSize));
  const std::uint64_t growth = peak - before;
  RecordProperty("client_rss_growth_bytes", std::to_string(growth));
  std::printf("client resident memory: %.1f MiB before, %.1f MiB growth at most during the download\n",
              double(before) / (1 << 20), double(growth) / (1 << 20));
  EXPECT_LT(growth, 64ull << 20);
}

TEST_F(DownloadEndToEnd, without_the_file_chooser_schema_warns_once_and_saves_to_the_folder) {
  testing::NotificationServer notifications(bus_);
  // The system's schemas but GTK's file-chooser one: the web view's processes need the others.
  const fs::path schemas = home_.root() / "schemas";
  fs::create_directories(schemas);
  for (const auto& entry : fs::directory_iterator("/usr/share/glib-2.0/schemas")) {
    const std::string name = entry.path().filename().string();
    if (name != "gschemas.compiled" && name != "org.gtk.Settings.FileChooser.gschema.xml")
      fs::copy_file(entry.path(), schemas / name);
  }
  ASSERT_EQ(std::system(("glib-compile-schemas --strict '" + schemas.string() + "'").c_str()), 0);
  home_.set_env("GSETTINGS_SCHEMA_DIR", schemas.string());
  // A desktop without that schema still has its MIME database, which GTK needs to load any icon
  // (the tray's among them).
  fs::create_directories(home_.root() / "no-data");
  fs::create_directory_symlink("/usr/share/mime", home_.root() / "no-data" / "mime");
  home_.set_env("XDG_DATA_DIRS", (home_.root() / "no-data").string());
  configure_downloads(true);
  const fs::path folder = name_downloads_folder("Downloads");
  serve_download("/uploads/notes.txt", testing::Reply::text("notes"), "notes.txt");
  auto client = start();
  ASSERT_TRUE(notifications.wait_for_calls(1, 60s)) << client->output();
  EXPECT_EQ(notifications.calls().front().body, "Saved: notes.txt");
  EXPECT_EQ(testing::read_text(folder / "notes.txt"), "notes");
  const std::string out = client->output();
  const std::string warning = "WARN zelto: GTK file chooser schema missing: saving to the Downloads folder";
  const auto first = out.find(warning);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(warning, first + 1), std::string::npos) << out;
}

TEST_F(DownloadEndToEnd, cancelled_save_dialog_downloads_nothing) {
  testing::NotificationServer notifications(bus_);
  configure_downloads(true);
  const fs::path folder = name_downloads_folder("Downloads");
  serve_download("/uploads/notes.txt", testing::Reply::text("notes"), "notes.txt");
  auto client = start();
  ASSERT_TRUE(x11_.wait_until_viewable("Save file", true, 60s));
  screenshot("save_dialog");
  x11_.request_close("Save file");
  ASSERT_TRUE(x11_.wait_until_viewable("Save file", false));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(notifications.calls().empty());
  EXPECT_TRUE(names_in(folder).empty());
  EXPECT_TRUE(client->running());
}

// The save dialog answered from inside the client by a GTK module, which reports what it showed.
class SaveDialog : public DownloadEndToEnd {
 protected:
  // `save_as`: the path the user types and accepts; none: Cancel. `replace`: the answer to GTK's
  // question before an existing file is replaced.
  void drive_dialog(const std::optional<fs::path>& save_as, bool replace = false) {
    home_.set_env("GTK_MODULES", (testing::binary_dir() / "libzelto_save_dialog_driver.so").string());
    home_.set_env("ZELTO_DIALOG_REPORT", report_path().string());
    home_.set_env("ZELTO_DIALOG_SAVE_AS", save_as ? std::optional(save_as->string()) : std::nullopt);
    home_.set_env("ZELTO_DIALOG_REPLACE", replace ? "yes" : "no");
  }
  fs::path report_path() const { return home_.root() / "dialog.txt"; }
  std::string report() const { return fs::exists(report_path()) ? testing::read_text(report_path()) : ""; }
  ::testing::AssertionResult wait_for_report(const std::string& line) {
    for (int i = 0; i < 1200; ++i) {
      if (report().find(line + "\n") != std::string::npos) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << "the dialog driver reported:\n" << report();
  }
  // Nothing more comes of a download once its dialog has gone without a file.
  void expect_nothing_downloaded(const std::string& title, testing::NotificationServer& notifications) {
    EXPECT_TRUE(x11_.wait_until_viewable(title, false));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(notifications.calls().empty());
  }
};

struct DialogTexts {
  const char* name;
  const char* lang;
  std::string title, accept, cancel;
};
void PrintTo(const DialogTexts& c, std::ostream* os) { *os << c.name; }

class SaveDialogTexts : public SaveDialog, public ::testing::WithParamInterface<DialogTexts> {};

TEST_P(SaveDialogTexts, speak_the_users_language_and_cancel_downloads_nothing) {
  testing::NotificationServer notifications(bus_);
  home_.set_env("LANG", GetParam().lang);
  configure_downloads(true);
  const fs::path folder = name_downloads_folder("Downloads");
  serve_download("/uploads/notes.txt", testing::Reply::text("notes"), "notes.txt");
  fs::create_directories(folder);
  drive_dialog(std::nullopt);
  auto client = start();
  // Proposed: the file's name in the Downloads folder.
  ASSERT_TRUE(wait_for_report("cancel " + (folder / "notes.txt").string()));
  EXPECT_EQ(report(), "title=" + GetParam().title + "\naccept-button=" + GetParam().accept + "\ncancel-button=" +
                          GetParam().cancel + "\nname=notes.txt\ncancel " + (folder / "notes.txt").string() + "\n");
  expect_nothing_downloaded(GetParam().title, notifications);
  EXPECT_TRUE(names_in(folder).empty());
  EXPECT_TRUE(client->running());
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveDialogTexts, ::testing::Values(
    DialogTexts{"english", "C.UTF-8", "Save file", "Save", "Cancel"},
    DialogTexts{"french", "fr_FR.UTF-8", "Enregistrer le fichier", "Enregistrer", "Annuler"}),
    [](const auto& info) { return std::string(info.param.name); });

// The web view's temporary file must fit beside the proposed name too.
TEST_F(SaveDialog, proposes_a_long_name_shortened) {
  configure_downloads(true);
  fs::create_directories(name_downloads_folder("Downloads"));
  serve_download("/uploads/long", testing::Reply::text("body"), std::string(251, 'a') + ".bin");
  drive_dialog(std::nullopt);
  auto client = start();
  ASSERT_TRUE(wait_for_report("name=" + std::string(240, 'a') + ".bin"));
}

struct DialogChoice {
  const char* name;
  bool existing;  // the chosen file is there already, holding "old"
  bool replace;   // the answer to GTK's question
  bool asked;     // GTK asks before the chosen file is replaced
  std::string content;  // of the chosen file afterwards
  std::string notice;   // "" when the download is given up
};
void PrintTo(const DialogChoice& c, std::ostream* os) { *os << c.name; }

class SaveDialogChoice : public SaveDialog, public ::testing::WithParamInterface<DialogChoice> {};

// An existing file is replaced only once GTK's own question was answered with Replace.
TEST_P(SaveDialogChoice, lands_at_the_chosen_path) {
  const DialogChoice& c = GetParam();
  testing::NotificationServer notifications(bus_);
  configure_downloads(true);
  const fs::path downloads = name_downloads_folder("Downloads");
  const fs::path chosen = home_.home() / "Documents" / "chosen.txt";
  fs::create_directories(chosen.parent_path());
  if (c.existing) testing::write_text(chosen, "old");
  serve_download("/uploads/notes.txt", testing::Reply::text("notes"), "notes.txt");
  drive_dialog(chosen, c.replace);
  auto client = start();
  if (c.notice.empty()) {
    ASSERT_TRUE(wait_for_report("cancel " + chosen.string()));
    expect_nothing_downloaded("Save file", notifications);
  } else {
    ASSERT_TRUE(notifications.wait_for_calls(1, 60s)) << report();
    EXPECT_EQ(notifications.calls().front().body, c.notice);
  }
  EXPECT_EQ(testing::read_text(chosen), c.content);
  const bool asked = report().find("asked to replace " + chosen.string() + "\n") != std::string::npos;
  EXPECT_EQ(asked, c.asked) << report();
  EXPECT_TRUE(names_in(downloads).empty());
  EXPECT_EQ(names_in(chosen.parent_path()), std::vector<std::string>{"chosen.txt"});
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveDialogChoice, ::testing::Values(
    DialogChoice{"new_file", false, false, false, "notes", "Saved: chosen.txt"},
    DialogChoice{"existing_file_replaced", true, true, true, "notes", "Saved: chosen.txt"},
    DialogChoice{"existing_file_kept", true, false, true, "old", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelto
