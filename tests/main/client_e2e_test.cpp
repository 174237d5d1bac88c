// The real `zelto` binary under the test's X display, with its own HOME, a private session
// bus and the fake Zelto server: what a person starting the client would see.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "config/config.hpp"
#include "main/client_process.hpp"
#include "main/notification_server.hpp"
#include "main/x11_windows.hpp"
#include "support/fake_server.hpp"
#include "support/private_bus.hpp"
#include "support/resident_memory.hpp"
#include "support/temp_home.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Client;
using testing::Display;

class ClientEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fake opener records what the client hands to the desktop.
    const fs::path bin = home_.root() / "bin";
    testing::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + opened_path().string() + "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    home_.set_env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    home_.set_env("NO_COLOR", "1");
    home_.set_env("ZELTO_LOG", "zelto=debug,info");
    home_.set_env("LANG", "C.UTF-8");
  }

  void configure(bool close_to_tray = true) {
    Config config;
    config.server = server_.url();
    config.close_to_tray = close_to_tray;
    ASSERT_FALSE(save_config(config));
  }

  std::unique_ptr<Client> start(std::vector<std::string> args = {}) {
    auto client = std::make_unique<Client>(home_.root() / "client.log", std::move(args));
    EXPECT_TRUE(client->wait_for_output("local proxy on 127.0.0.1:"));
    return client;
  }

  // The gateway's port, from its start line.
  static unsigned port(Client& client) {
    const std::string out = client.output();
    const std::string marker = "local proxy on 127.0.0.1:";
    const auto at = out.find(marker);
    return at == std::string::npos ? 0 : unsigned(std::stoul(out.substr(at + marker.size())));
  }

  fs::path opened_path() const { return home_.root() / "opened.txt"; }
  std::string opened() const { return fs::exists(opened_path()) ? testing::read_text(opened_path()) : ""; }

  ::testing::AssertionResult wait_for_opened(const std::string& url) {
    for (int i = 0; i < 600; ++i) {
      if (opened().find(url) != std::string::npos) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << "the opener got: " << opened();
  }

  // For a person to look at; tests assert nothing on pixels.
  void screenshot(const std::string& name) {
    const char* build = std::getenv("ZELTO_BINARY_DIR");
    const fs::path dir = fs::path(build ? build : ".") / "screenshots";
    fs::create_directories(dir);
    const std::string command = "import -window root '" + (dir / (name + ".png")).string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "screenshot failed";
  }

  static std::string page(const std::string& script) {
    return "<!doctype html><html><head><title>Board</title></head><body style=\"font:24px sans-serif\">"
           "<h1>Zelto board</h1><p>Served by the fake server through the gateway.</p><script>" +
           script + "</script></body></html>";
  }

  // The page's request for the Moodle window on the fake server's `path`.
  std::string open_moodle(const std::string& path, bool login) const {
    return "fetch('/__zelto/moodle/open', {method: 'POST', headers: {'content-type': 'application/json'},"
           " body: JSON.stringify({url: '" + server_.url(path) + "', login: " + (login ? "true" : "false") + "})})";
  }
  // The main page passes every Moodle address it is handed to GET /api/token?d=….
  static constexpr const char* kReportMoodleToken =
      "addEventListener('zelto:moodle-token', e => fetch('/api/token?d=' + encodeURIComponent(e.detail)));";
  // The Moodle window titled `title` opens, the main page is handed `query`, the window goes.
  void expect_moodle_hand_over(const std::string& title, const std::string& query) {
    EXPECT_TRUE(x11_.wait_until_viewable(title, true));
    testing::RecordedRequest token;
    ASSERT_TRUE(server_.wait_for_request("GET", "/api/token", 30s, &token));
    EXPECT_EQ(token.query, query);
    EXPECT_TRUE(x11_.wait_until_viewable(title, false));
  }

  testing::TempHome home_;
  testing::PrivateBus bus_{home_};
  Display display_{home_};
  testing::FakeServer server_;
  testing::X11Windows x11_;
};

TEST_F(ClientEndToEnd, without_a_server_the_main_window_shows_the_setup_page) {
  auto client = start();
  ASSERT_TRUE(x11_.wait_until_viewable("Zelto", true));
  // The boot address sends the view to "/", which the gateway answers with its setup page.
  ASSERT_TRUE(client->wait_for_output("/__zelto/boot -> allow"));
  ASSERT_TRUE(client->wait_for_output(":" + std::to_string(port(*client)) + "/ -> allow"));
  std::this_thread::sleep_for(2s);  // let it paint for the screenshot
  screenshot("setup_page");
  EXPECT_TRUE(client->running());
}

TEST_F(ClientEndToEnd, main_window_boots_through_the_gateway_with_only_the_jars_cookies) {
  configure();
  testing::SetCookie session{.name = "session", .value = "s3cr3t", .path = "/", .http_only = true};
  server_.on("GET", "/", testing::Reply::html(page("fetch('/api/ping')")).cookie(session));
  server_.on("GET", "/api/ping", testing::Reply::json("{}"));
  auto client = start();
  testing::RecordedRequest ping;
  ASSERT_TRUE(server_.wait_for_request("GET", "/api/ping", 30s, &ping));
  EXPECT_EQ(ping.header("cookie"), "session=s3cr3t");
  for (const auto& request : server_.requests())
    EXPECT_EQ(request.header("cookie").value_or("").find("zelto_local"), std::string::npos) << request.target;
  EXPECT_TRUE(x11_.viewable("Zelto"));
  std::this_thread::sleep_for(2s);
  screenshot("server_page");
}

TEST_F(ClientEndToEnd, link_to_the_server_is_rerouted_through_the_gateway) {
  configure();
  server_.on("GET", "/", testing::Reply::html(page("location.href = '" + server_.url("/w/1/next?x=1#top") + "'")));
  server_.on("GET", "/w/1/next", testing::Reply::html(page("")));
  auto client = start();
  testing::RecordedRequest next;
  ASSERT_TRUE(server_.wait_for_request("GET", "/w/1/next", 30s, &next));
  EXPECT_EQ(next.query, "x=1");
  // It came through the gateway, which talks to the server with the server's own Host.
  EXPECT_EQ(next.header("host"), "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_TRUE(client->wait_for_output("navigation " + server_.url() + "/w/1/next -> redirect/external"));
  EXPECT_TRUE(opened().empty());
}

TEST_F(ClientEndToEnd, outside_link_goes_to_the_system_opener) {
  configure();
  server_.on("GET", "/", testing::Reply::html(page("location.href = 'https://outside.example/page?a=1'")));
  auto client = start();
  ASSERT_TRUE(wait_for_opened("https://outside.example/page?a=1"));
  EXPECT_TRUE(client->wait_for_output("navigation https://outside.example/page -> redirect/external"));
}

TEST_F(ClientEndToEnd, closing_with_close_to_tray_hides_the_window_and_keeps_running) {
  configure(true);
  server_.on("GET", "/", testing::Reply::html(page("")));
  auto client = start();
  ASSERT_TRUE(x11_.wait_until_viewable("Zelto", true));
  x11_.request_close("Zelto");
  ASSERT_TRUE(x11_.wait_until_viewable("Zelto", false));
  EXPECT_TRUE(client->running());
  EXPECT_FALSE(x11_.find("Zelto").empty());  // hidden, not destroyed
}

TEST_F(ClientEndToEnd, closing_without_close_to_tray_ends_the_client) {
  configure(false);
  server_.on("GET", "/", testing::Reply::html(page("")));
  auto client = start();
  ASSERT_TRUE(x11_.wait_until_viewable("Zelto", true));
  x11_.request_close("Zelto");
  int status = -1;
  ASSERT_TRUE(client->wait_for_exit(&status));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ClientEndToEnd, hidden_start_loads_the_page_without_showing_a_window) {
  configure();
  server_.on("GET", "/", testing::Reply::html(page("fetch('/api/ping')")));
  server_.on("GET", "/api/ping", testing::Reply::json("{}"));
  auto client = start({"--hidden"});
  ASSERT_TRUE(server_.wait_for_request("GET", "/api/ping", 30s));
  EXPECT_FALSE(x11_.viewable("Zelto"));
  EXPECT_TRUE(client->running());
}

TEST_F(ClientEndToEnd, moodle_sign_in_hands_the_address_to_the_main_page_and_closes_its_window) {
  configure();
  server_.on("GET", "/", testing::Reply::html(page(kReportMoodleToken + open_moodle("/moodle", true))));
  server_.on("GET", "/api/token", testing::Reply::json("{}"));
  server_.on("GET", "/moodle",
             testing::Reply::html(page("setTimeout(() => location.href = 'web+zelto://token=abc', 2000)")));
  auto client = start();
  expect_moodle_hand_over("Moodle sign-in — Zelto", "d=web%2Bzelto%3A%2F%2Ftoken%3Dabc");
  EXPECT_TRUE(x11_.find("Moodle sign-in — Zelto").empty());
  EXPECT_TRUE(x11_.viewable("Zelto"));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(client->running());
  const std::string out = client->output();
  const std::string line = "moodle sign-in finished";
  const auto first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
  EXPECT_EQ(out.find("CRITICAL"), std::string::npos) << out;
}

// Moodle ends its sign-in with an HTTP redirect to its app scheme.
TEST_F(ClientEndToEnd, moodle_redirect_to_its_app_scheme_ends_the_sign_in) {
  configure();
  server_.on("GET", "/", testing::Reply::html(page(kReportMoodleToken + open_moodle("/moodle", false))));
  server_.on("GET", "/api/token", testing::Reply::json("{}"));
  server_.on("GET", "/moodle", testing::Reply::html(page("setTimeout(() => location.href = '/launch', 2000)")));
  server_.on("GET", "/launch", testing::Reply::redirect("moodlemobile://token=eHl6", 303));
  auto client = start();
  expect_moodle_hand_over("Moodle — Zelto", "d=moodlemobile%3A%2F%2Ftoken%3DeHl6");
  EXPECT_TRUE(client->running());
}

TEST_F(ClientEndToEnd, second_moodle_request_retargets_the_open_window_and_keeps_its_title) {
  configure();
  // The second request is sent once the first has been answered, so it reaches the window.
  server_.on("GET", "/",
             testing::Reply::html(page(open_moodle("/moodle/a", true) + ".then(() => " + open_moodle("/moodle/b", false) + ")")));
  server_.on("GET", "/moodle/a", testing::Reply::html(page("")));
  server_.on("GET", "/moodle/b", testing::Reply::html(page("")));
  auto client = start();
  ASSERT_TRUE(server_.wait_for_request("GET", "/moodle/b", 30s));
  EXPECT_TRUE(x11_.wait_until_viewable("Moodle sign-in — Zelto", true));
  EXPECT_EQ(x11_.find("Moodle sign-in — Zelto").size(), 1u);
  EXPECT_TRUE(x11_.find("Moodle — Zelto").empty());
  EXPECT_TRUE(client->running());
}

TEST_F(ClientEndToEnd, task_created_in_quick_add_refreshes_the_main_page_and_notifies) {
  testing::NotificationServer notifications(bus_);
  configure();
  server_.on("GET", "/",
             testing::Reply::html(page(
                 "addEventListener('zelto:refresh', () => fetch('/api/refreshed'));"
                 "fetch('/__zelto/quick-add/done', {method: 'POST', body: JSON.stringify({title: 'Buy milk'})});")));
  server_.on("GET", "/api/refreshed", testing::Reply::json("{}"));
  auto client = start();
  ASSERT_TRUE(server_.wait_for_request("GET", "/api/refreshed", 30s));
  ASSERT_TRUE(notifications.wait_for_calls(1, 30s));
  const testing::NotifyCall call = notifications.calls().front();
  EXPECT_EQ(call.summary, "Zelto");
  EXPECT_EQ(call.body, "Task created: Buy milk");
  EXPECT_EQ(call.actions, (std::vector<std::string>{"default", "Open"}));

  // A click brings the hidden main window back on the notification's route.
  ASSERT_TRUE(x11_.wait_until_viewable("Zelto", true));
  x11_.request_close("Zelto");
  ASSERT_TRUE(x11_.wait_until_viewable("Zelto", false));
  server_.clear_requests();
  notifications.invoke_action(call.id, "default");
  EXPECT_TRUE(x11_.wait_until_viewable("Zelto", true));
  EXPECT_TRUE(server_.wait_for_request("GET", "/", 30s));
}

// Downloads of the main window: the page navigates to a file the server sends as an attachment.
class DownloadEndToEnd : public ClientEndToEnd {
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

TEST_F(ClientEndToEnd, realtime_assignment_becomes_a_notification_whose_mark_as_done_reaches_the_server) {
  testing::NotificationServer notifications(bus_);
  configure();
  server_.on("GET", "/", testing::Reply::html(page("")));
  server_.on("GET", "/api/auth/me", testing::Reply::json(R"({"authenticated":true,"user":{"id":"u1"}})"));
  server_.on("GET", "/api/workspaces", testing::Reply::json(R"({"workspaces":[{"id":"W","name":"Work"}]})"));
  server_.on("PUT", "/api/boards/tasks/42/toggle_validation", testing::Reply::json("{}"));
  server_.on_websocket("/api/ws");
  auto client = start({"--hidden"});  // a focused main window would keep the notification back
  std::shared_ptr<testing::FakeWebSocket> realtime;
  ASSERT_TRUE(server_.wait_for_websocket(&realtime, 30s));
  EXPECT_EQ(realtime->handshake().target, "/api/ws?workspace_id=W");
  realtime->send_text(R"({"type":"NOTIFICATION","notification":{"kind":"assigned","target":"task:42",)"
                      R"("actor_name":"Alice","data":{"title":"Report","board_id":"7"}}})");
  ASSERT_TRUE(notifications.wait_for_calls(1, 30s));
  const testing::NotifyCall call = notifications.calls().front();
  EXPECT_EQ(call.summary, "Zelto");
  EXPECT_EQ(call.body, "Alice assigned you “Report”");
  EXPECT_EQ(call.actions, (std::vector<std::string>{"default", "Open", "done", "Mark as done"}));
  notifications.invoke_action(call.id, "done");
  testing::RecordedRequest put;
  ASSERT_TRUE(server_.wait_for_request("PUT", "/api/boards/tasks/42/toggle_validation", 30s, &put));
  EXPECT_EQ(put.body, "{}");
}

}  // namespace
}  // namespace zelto
