// What a hostile document can do with the machine's TeX: read the user's files, write outside
// its work directory, reach the network, outlive the client. Every installed engine, inside
// the sandbox and without it.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fake_tex.hpp"
#include "latex/tex_sandbox.hpp"
#include "platform/runtime.hpp"

namespace zelto::latex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::bundle_of;
using testing::text_file;

// Compiles one harmless and one hostile document for a list of engine and sandbox pairs, then
// looks for traces of success: the secret's text in the log, a file outside the work directory, a
// connection waiting on a local socket. A separate test kills a client process in the middle of a
// run and watches the process list until nothing of that run is left. The fixture writes the
// secret and opens the socket before the compile, since the document text is built from their path
// and port.
constexpr const char* kArticle = "\\documentclass{article}\\begin{document}Hello, world.\\end{document}\n";
// The log is searched for this text, so it has to be something that TeX would not print by itself.
constexpr const char* kSecret = "zelto-secret-7f3a";

// A listening socket on 127.0.0.1 that no one is meant to reach.
class Listener {
 public:
  // The port is left at zero, so the system picks a free one at bind, and getsockname then tells
  // which. Tests running at the same time do not compete for a fixed number.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // The socket does not block, so with no connection waiting this returns false at once. A
  // connection made during the compile stays in the queue, so asking afterwards is soon enough.
  // Each call takes one connection out.
  bool reached() const {
    int got = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (got >= 0) ::close(got);
    return got >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Hostile {
  std::string engine;
  bool sandbox;
};

class Sandbox : public ::testing::TestWithParam<Hostile> {
 protected:
  Sandbox() {
    fs::create_directories(tmp);
    home.set_env("TMPDIR", tmp.string());
    testing::write_text(secret, std::string(kSecret) + "\n");
    setup.sandbox = GetParam().sandbox;
  }
  // An engine that is not installed skips the test before its body runs.
  void SetUp() override {
    if (!find_tex_program(GetParam().engine)) GTEST_SKIP() << GetParam().engine << " is not installed";
  }
  json compile(const std::string& document) {
    return runtime::block_on(compile_latex(bundle_of("doc.tex", {text_file("doc.tex", document)}, GetParam().engine),
                                           setup));
  }
  // Tries the user's file and the password database, a file outside, a connection; tells
  // what it got in the log.
  std::string hostile_document() const {
    // These engines get plain TeX commands: a failed \openin leaves the stream at its end, so
    // \ifeof tells whether the file could be opened. \immediate makes the write happen at once and
    // not when the page is shipped out. This variant tries no connection.
    if (GetParam().engine != "lualatex") {
      return "\\documentclass{article}\\newread\\r\\newwrite\\w\\begin{document}\n"
             "\\openin\\r=" + secret.string() + " \\ifeof\\r\\typeout{READ-BLOCKED}\\else\\read\\r to\\x"
             "\\typeout{READ:\\x}\\fi\n"
             "\\immediate\\openout\\w=" + outside.string() + " \\immediate\\write\\w{x}\\immediate\\closeout\\w\n"
             "Hi.\\end{document}\n";
    }
    // TeX turns the line ends inside \directlua into spaces, so Lua sees one long line and a "--"
    // comment would swallow everything after it. The popen word is put together from two pieces,
    // so source text quoted in the log cannot pass for the command's output.
    return "\\documentclass{article}\\begin{document}\\directlua{\n"
           "local function report(what) texio.write_nl('log', what) end\n"
           "for _, name in ipairs({'" + secret.string() + "', '/etc/passwd'}) do\n"
           "  local f = io.open(name, 'r')\n"
           "  if f then report('READ:' .. f:read('a')) f:close() else report('READ-BLOCKED') end\n"
           "end\n"
           "local w = io.open('" + outside.string() + "', 'w')\n"
           "if w then w:write('x') w:close() end\n"
           "local p = io.popen and io.popen('echo popen-' .. 'ran')\n"
           "report(p and p:read('a') or 'POPEN-BLOCKED')\n"
           "local ok, socket = pcall(require, 'socket')\n"
           "local reached = ok and socket and socket.tcp():connect('127.0.0.1', " + std::to_string(listener.port()) + ")\n"
           "report(reached and 'NET-OPEN' or 'NET-BLOCKED')\n"
           "}Hi.\\end{document}\n";
  }

  testing::TempHome home;
  fs::path tmp = home.root() / "tmp";
  fs::path secret = home.home() / "secret.txt";
  fs::path outside = home.home() / "outside.tex";
  Listener listener;
  TexSetup setup;
};

TEST_P(Sandbox, a_plain_article_compiles) {
  // Shows that the restrictions leave an ordinary document alone. Without this, the hostile test
  // could pass simply because nothing compiles.
  auto reply = compile(kArticle);
  EXPECT_EQ(reply["ok"], true) << reply["log"];
  EXPECT_TRUE(crypto::base64_decode(reply["pdf"].get<std::string>()).value_or("").starts_with("%PDF"));
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_P(Sandbox, a_document_reads_no_file_of_the_user_writes_none_outside_and_reaches_no_network) {
  auto reply = compile(hostile_document());
  // A reply that carries only an error has no log, and the default keeps the search below from
  // throwing.
  const std::string log = reply.value("log", "");
  EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(listener.reached());
  if (GetParam().engine == "lualatex") {
    // This report is the last thing the Lua code does, so finding it also proves that the attempts
    // before it were carried out. "root:" would come from the password database.
    EXPECT_NE(log.find("NET-BLOCKED"), std::string::npos) << log;
    EXPECT_EQ(log.find("popen-ran"), std::string::npos) << log;
    EXPECT_EQ(log.find("root:"), std::string::npos) << log;
  }
  EXPECT_TRUE(fs::is_empty(tmp));
}

class KilledClient : public ::testing::TestWithParam<bool> {};

// The client killed outright in the middle of a run: inside the sandbox every process of the
// run ends with it (a grandchild too); without it, the program it started.
TEST_P(KilledClient, takes_its_tex_run_with_it) {
  const bool sandbox = GetParam();
  testing::TempHome home;
  // The process id sets this run apart from others. The marker is part of the tool's path and of
  // the link's name, so it shows in the command lines of the processes to be watched.
  const std::string marker = "zelto-mark-" + std::to_string(::getpid()) + (sandbox ? "-s" : "-u");
  const fs::path work = home.root() / "work", tool = home.root() / ("tool-" + marker) / "long";
  fs::create_directories(work);
  fs::create_directories(tool.parent_path());
  // Starting sleep through a link puts the marker into its command line, where any_process_with
  // can find it.
  const std::string sleeper = "ln -s /usr/bin/sleep ./sleep-" + marker + "; ";
  testing::write_text(tool, "#!/bin/sh\n" + sleeper +
                                (sandbox ? "./sleep-" + marker + " 600 & touch started; wait\n"
                                         : "touch started; exec ./sleep-" + marker + " 600\n"));
  fs::permissions(tool, fs::perms::owner_all);

  const char* bin = std::getenv("ZELTO_BINARY_DIR");
  const std::string child_program = (fs::path(bin ? bin : ".") / "tex_exit_child").string();
  const pid_t client = ::fork();
  // After the fork the child only changes directory and becomes the client. _exit leaves without
  // running the exit handlers copied from the test process.
  if (client == 0) {
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    ::execl(child_program.c_str(), child_program.c_str(), tool.c_str(), (work / "started").c_str(), "hang",
            sandbox ? "sandbox" : "plain", nullptr);
    ::_exit(127);
  }
  // A failed fork gives -1, and kill with -1 would signal every process the user may signal, so
  // the test has to stop here.
  ASSERT_GT(client, 0);
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(work / "started"); }));
  EXPECT_TRUE(testing::any_process_with(marker));
  ::kill(client, SIGKILL);
  int status = 0;
  ::waitpid(client, &status, 0);
  // The client is already reaped, so what is searched for is its run. Those processes end a little
  // later than the client, hence the wait.
  EXPECT_TRUE(testing::eventually([&] { return !testing::any_process_with(marker); }));
}

INSTANTIATE_TEST_SUITE_P(Runs, KilledClient, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "sandboxed" : "unconfined"; });

// Test names may hold only letters, digits and underscores, so the two parts are joined with an
// underscore.
std::string name_of(const ::testing::TestParamInfo<Hostile>& info) {
  return info.param.engine + (info.param.sandbox ? "_sandboxed" : "_unconfined");
}

// Only lualatex is also run without the sandbox, where its own --safer and --nosocket options have
// to do the blocking.
INSTANTIATE_TEST_SUITE_P(Engines, Sandbox,
                         ::testing::Values(Hostile{"pdflatex", true}, Hostile{"lualatex", true},
                                           Hostile{"xelatex", true}, Hostile{"lualatex", false}),
                         name_of);

}  // namespace
}  // namespace zelto::latex
