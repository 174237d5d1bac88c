// The route "latex/compile" over real sockets: the body limit, bundles that do not read, a
// compile with the machine's TeX, and the gateway serving other requests while TeX runs.

#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <iterator>
#include <string>

#include "latex/fake_tex.hpp"
#include "platform/crypto.hpp"
#include "platform/runtime.hpp"
#include "proxy/local_routes.hpp"
#include "routes_support.hpp"
#include "support/resident_memory.hpp"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kRoute = "/__zelto/latex/compile";

class LatexRoute : public testing::RoutesFixture {
 protected:
  // TMPDIR is set before the gateway starts and points at a directory that belongs to the test
  // alone, so a later check that `tmp` is empty shows that a compile left nothing behind. No
  // server is configured, as compiling needs none.
  void SetUp() override {
    fs::create_directories(tmp);
    home.set_env("TMPDIR", tmp.string());
    start(std::nullopt);
  }
  testing::RawResponse post(std::string_view body) { return window("POST", kRoute, {}, body); }
  // A bundle body of exactly `size` bytes: main and files, padded by an ignored key.
  static std::string body_of_size(std::size_t size) {
    const std::string head = R"({"main":"a.tex","engine":"pdflatex","files":[],"pad":")", tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  }
  // Sends the headers and then the body as it is, without copying it into one request text.
  testing::RawResponse post_large(const std::string& body) {
    testing::RawConnection connection(proxy->port);
    std::string head = "POST " + kRoute + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + local_cookie() +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    connection.send(head);
    connection.send(body);
    return connection.read();
  }

  fs::path tmp = home.root() / "tmp";
};

TEST_F(LatexRoute, a_small_document_compiles_to_a_pdf_with_the_machines_tex) {
  // The nested braces after "files" make an array that holds one object. With one level fewer
  // nlohmann would build a bare object, which is no list of files.
  json bundle = {{"main", "doc.tex"},
                 {"engine", "pdflatex"},
                 {"files", {{{"path", "doc.tex"},
                             {"data", crypto::base64("\\documentclass{article}\\begin{document}Hello\\end{document}\n")}}}}};
  auto answer = post(bundle.dump());
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "application/json");
  auto reply = json_of(answer);
  EXPECT_EQ(reply["ok"], true) << reply["log"];
  EXPECT_TRUE(crypto::base64_decode(reply["pdf"].get<std::string>()).value_or("").starts_with("%PDF"));
  EXPECT_NE(reply["log"].get<std::string>().find("doc.pdf"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(LatexRoute, a_body_that_is_no_bundle_answers_400_with_nothing) {
  // The last body names "main" twice. A plain nlohmann parse would keep the later value and accept
  // it, so this case pins that a repeated key is refused. An empty text, a null "main" and a
  // missing "main" fail the same way.
  for (const char* body : {"", "not json", "{}", R"({"main":null,"engine":"x","files":[]})",
                           R"({"main":"a","main":"a","engine":"x","files":[]})"}) {
    auto answer = post(body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.body, "") << body;
  }
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(LatexRoute, a_reply_that_is_an_error_code_still_answers_200) {
  // The body is a well-formed bundle, so the route reports the compile's own error inside a 200;
  // status 400 is kept for bodies that do not read as a bundle.
  auto answer = post(R"({"main":"../x.tex","engine":"pdflatex","files":[]})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(json_of(answer), json({{"error", "latex_no_main"}}));
}

TEST_F(LatexRoute, a_body_of_300_mib_is_read_and_one_byte_more_answers_413) {
  // The file list is empty, so "a.tex" cannot be found. Getting `latex_no_main` instead of a 400
  // shows that the body was read through to its closing brace at exactly the limit.
  std::string body = body_of_size(kLatexBodyLimit);
  auto answer = post_large(body);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(json_of(answer), json({{"error", "latex_no_main"}}));

  // The extra byte goes in before the closing quote and brace, so the JSON stays valid and length
  // is the one thing that can cause the 413.
  body.insert(body.size() - 2, "x");
  answer = post_large(body);
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.body, "");
}

TEST_F(LatexRoute, a_bundle_of_200_mib_is_taken_in_without_being_held_in_memory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers keep freed memory out of use for a while";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizers keep freed memory out of use for a while";
#endif
#endif
  testing::FakeTex tex(home.root());
  tex.program("latexmk", "wc -c < figs/big.bin");  // what reached the work directory
  home.set_env("PATH", tex.dir().string() + ":" + std::getenv("PATH"));
  // A piece is 196,608 bytes, a multiple of three, so its base64 has no padding and the encoded
  // pieces join into one valid text. The figure of 157,286,400 bytes is 800 such pieces and
  // becomes 209,715,200 characters, the 200 MiB of the test's name.
  constexpr std::size_t kFigure = 150u << 20, kPiece = 3u << 16;
  const std::string before = R"({"main":"a.tex","engine":"pdflatex","files":[{"path":"a.tex"},)"
                             R"({"path":"figs/big.bin","data":")",
                    after = R"("}]})";
  const std::size_t length = before.size() + (kFigure + 2) / 3 * 4 + after.size();

  std::atomic<bool> sending{true};
  const std::uint64_t idle = testing::resident_bytes();
  std::uint64_t peak = idle;
  // Only the sampler writes `peak` while it runs, and the test reads it after the join, so just
  // the stop flag has to be atomic.
  std::thread sampler([&] {
    while (sending) {
      peak = std::max(peak, testing::resident_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  testing::RawConnection connection(proxy->port);
  connection.send("POST " + kRoute + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + local_cookie() +
                  "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + before);
  // The gateway shares this process, so a body built whole on the sending side would count as its
  // memory. One small piece is encoded again and again instead.
  std::string piece(kPiece, 'z');
  for (std::size_t sent = 0; sent < kFigure; sent += kPiece) {
    connection.send(crypto::base64(std::string_view(piece).substr(0, std::min(kPiece, kFigure - sent))));
  }
  connection.send(after);
  auto answer = connection.read();
  sending = false;
  sampler.join();
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(json_of(answer)["log"], std::to_string(kFigure) + "\n");
  // `peak` starts at `idle` and can only rise, so the subtraction cannot wrap. The bound of 64 MiB
  // lies well below both the decoded figure and its base64 text.
  EXPECT_LT(peak - idle, 64u << 20) << "peak growth " << ((peak - idle) >> 20) << " MiB";
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(LatexRoute, the_gateway_answers_other_requests_while_tex_runs) {
  // latexmk taken from PATH first; it waits until the test lets it end.
  testing::FakeTex tex(home.root());
  // The fake gives up after 600 rounds of 0.1 seconds, about a minute, so a test that fails before
  // the release does not leave it waiting for good.
  tex.program("latexmk", "touch started; i=0; while [ ! -e release ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); "
                         "done; echo released");
  home.set_env("PATH", tex.dir().string() + ":" + std::getenv("PATH"));

  testing::RawConnection compile(proxy->port);
  json bundle = {{"main", "a.tex"}, {"engine", "pdflatex"}, {"files", {{{"path", "a.tex"}}}}};
  ASSERT_TRUE(compile.send(testing::request_text("POST", kRoute, window_headers(), bundle.dump())));
  ASSERT_TRUE(testing::eventually([&] { return testing::started_work_dir(tmp).has_value(); }));

  // Connections are dealt out over the workers in turn: twice round reaches the compile's own.
  for (std::size_t i = 0; i < 2 * runtime::worker_count(); ++i) {
    auto status = window("GET", "/__zelto/status");
    EXPECT_EQ(status.status, 200) << i;
  }

  // Until this file exists the fake keeps waiting, so the status answers above came while the
  // compile was still under way. The fake writes no PDF, hence `ok` is false and `pdf` null.
  testing::write_text(*testing::started_work_dir(tmp) / "release", "");
  auto answer = compile.read();
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(json_of(answer), json({{"ok", false}, {"pdf", nullptr}, {"log", "released\n"}}));
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(LatexRoute, a_compile_whose_page_closed_the_connection_ends_at_once) {
  // latexmk starts a program of its own and waits for it far past the test.
  const std::string marker = "zelto-route-mark-" + std::to_string(::getpid());
  testing::FakeTex tex(home.root());
  // The sleeper is a child of the fake latexmk, so ending latexmk alone would leave it running and
  // fail the test. `started` is touched after the sleeper is launched, so the test does not close
  // the connection too early.
  tex.program("latexmk", "ln -s /usr/bin/sleep ./sleep-" + marker + "; ./sleep-" + marker + " 600 & touch started; wait");
  home.set_env("PATH", tex.dir().string() + ":" + std::getenv("PATH"));

  // The directory iterator holds a descriptor of its own while it counts, but it does so in both
  // counts, so they stay comparable.
  auto descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = descriptors();
  json bundle = {{"main", "a.tex"}, {"engine", "pdflatex"}, {"files", {{{"path", "a.tex"}}}}};
  {
    testing::RawConnection compile(proxy->port);
    ASSERT_TRUE(compile.send(testing::request_text("POST", kRoute, window_headers(), bundle.dump())));
    ASSERT_TRUE(testing::eventually([&] { return testing::started_work_dir(tmp).has_value(); }));
    ASSERT_TRUE(testing::any_process_with(marker));
  }  // the page goes
  EXPECT_TRUE(testing::eventually([&] { return !testing::any_process_with(marker); }));
  EXPECT_TRUE(testing::eventually([&] { return fs::is_empty(tmp); }));
  // Nothing of it is held: its pipes, the watch on the page's socket, the spool.
  EXPECT_TRUE(testing::eventually([&] { return descriptors() == before; })) << before << " " << descriptors();
  // The gateway goes on as before.
  EXPECT_EQ(window("GET", "/__zelto/status").status, 200);
}

}  // namespace
}  // namespace zelto
