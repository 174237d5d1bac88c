#pragma once
// The Zelto server's side of what the client relies on, installed on a FakeServer:
// health, the signed-in user, a board, the realtime WebSocket, the provider sign-in
// and the desktop sign-in with its one-time code and S256 verifier check. Tests add or
// override routes on the server afterwards (later routes win).
//
// Desktop sign-in, as the server sees it:
//   1. the system browser opens GET /api/auth/desktop/start?provider=&port=&state=&challenge=
//      and is sent through the provider's page (/__provider/{provider}) back to
//      http://127.0.0.1:{port}/__zelto/sso?code={one-time code}&state={state unchanged};
//   2. the client POSTs /api/auth/desktop/exchange {"code","verifier"}; the server checks
//      base64url(SHA-256(verifier)) against the challenge of that code (each code works
//      once) and answers 200 with the session's Set-Cookie, else 400/401.

#include <mutex>
#include <string>
#include <vector>

#include "support/curl_client.hpp"
#include "support/fake_server.hpp"

namespace zelto::testing {

class FakeZeltoApp {
 public:
  struct DesktopStart {
    std::string provider, port, state, challenge;  // decoded query values
    std::string code;                              // the code issued for it
  };
  struct Exchange {
    std::string code, verifier;
    unsigned status = 0;  // what the server answered
  };

  static constexpr const char* session_cookie_name = "zelto_session";

  explicit FakeZeltoApp(FakeServer& server);
  FakeZeltoApp(const FakeZeltoApp&) = delete;
  FakeZeltoApp& operator=(const FakeZeltoApp&) = delete;

  // Whether GET /api/health announces "desktop_sso" (true at first).
  void set_desktop_sso(bool on);
  // The host of the loopback callback: "127.0.0.1" (default) or "localhost".
  void set_callback_host(std::string host);
  // Answers every exchange with this status (and no cookie) instead of checking it; 0 = check.
  void force_exchange_status(unsigned status);

  // Signs a session in directly and returns its cookie value ("zelto_session=…").
  std::string issue_session();
  bool is_signed_in(const RecordedRequest& request) const;

  std::vector<DesktopStart> starts() const;
  std::vector<Exchange> exchanges() const;
  // The session cookie values handed out, in order.
  std::vector<std::string> sessions() const;

  // The board served at /api/boards/1 and the user of /api/auth/me.
  static std::string board_json();
  static std::string user_json();
  static std::string index_html();

 private:
  Reply health() const;
  Reply desktop_start(const RecordedRequest& request);
  Reply exchange(const RecordedRequest& request);
  Reply me(const RecordedRequest& request) const;

  FakeServer& server_;
  mutable std::mutex mutex_;
  bool desktop_sso_ = true;
  std::string callback_host_ = "127.0.0.1";
  unsigned forced_exchange_status_ = 0;
  std::vector<DesktopStart> starts_;
  std::vector<Exchange> exchanges_;
  std::vector<std::string> sessions_;
  std::vector<std::string> used_codes_;
};

// The system browser of sign-in tests: opens `url` and follows every redirect, like a
// browser would, and returns the last answer (its final_url tells where it ended).
CurlResponse browser_open(const std::string& url);

// Decoded value of the first query parameter `name` of `target` (a path with query, or
// a whole URL); none when absent.
std::optional<std::string> query_param(std::string_view target, std::string_view name);

}  // namespace zelto::testing
