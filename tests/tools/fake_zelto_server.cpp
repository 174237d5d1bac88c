// The fake Zelto server as a development server, to try the client by hand:
//   fake_zelto_server --port 8080
// then enter http://127.0.0.1:8080 on the client's setup page.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "support/fake_server.hpp"
#include "support/fake_zelto_app.hpp"

using namespace zelto::testing;

namespace {

void usage() {
  std::cout << "usage: fake_zelto_server [--port N] [--tls] [--no-desktop-sso]\n"
               "  --port N          listen on 127.0.0.1:N (default 8080; 0 picks a free port)\n"
               "  --tls             serve https/wss with the test certificate (tests/support/tls)\n"
               "  --no-desktop-sso  do not offer sign-in through the system browser\n";
}

}  // namespace

// Starts from the defaults and lets the arguments override them in order, so a repeated --port
// takes the last value. The exit status is 0 after a signal or a help request, 2 for bad arguments
// and 1 when an exception ends the run.
int main(int argc, char** argv) {
  FakeServerOptions options;
  options.port = 8080;
  options.idle_timeout = std::chrono::seconds(30);
  bool desktop_sso = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A --port without a value after it fails this condition, falls through to the last branch and
    // prints the usage.
    if (arg == "--port" && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--no-desktop-sso") {
      desktop_sso = false;
    } else {
      usage();
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  options.on_request = [](const RecordedRequest& r) {
    std::cout << r.method << " " << r.target << std::endl;
  };

  // Wait for Ctrl-C or SIGTERM on this thread; the server runs on its own.
  sigset_t signals;
  // The signals are blocked before the server exists because new threads inherit the mask.
  // Otherwise one of them could receive Ctrl-C and its default action would end the process before
  // sigwait returned.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    FakeServer server(options);
    // Declared after the server it refers to, so it is destroyed first when the block is left.
    FakeZeltoApp app(server);
    app.set_desktop_sso(desktop_sso);
    std::cout << "Zelto development server on " << server.url() << "\n"
              << "  " << server.url("/api/health") << "\n"
              << "  " << server.url("/api/boards/1") << "\n"
              << "  " << server.ws_url("/api/ws") << "\n"
              << "Enter " << server.url() << " as the server address in the client. Ctrl-C stops."
              << std::endl;
    int signal = 0;
    // Blocks until one of the two signals arrives; then leaving the block runs both destructors,
    // which the default signal action would skip.
    sigwait(&signals, &signal);
  } catch (const std::exception& e) {
    std::cerr << "fake_zelto_server: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
