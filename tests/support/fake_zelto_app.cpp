/*
 * Plays the Zelto server for client tests by putting routes on a FakeServer; some replies are
 * fixed at construction, others are worked out per request. A desktop sign-in goes through start,
 * provider page, loopback callback and exchange: desktop_start issues a code and remembers its
 * challenge, and exchange trades the code and matching verifier for a session cookie. is_signed_in
 * then looks for that cookie's value among the issued sessions. One mutex guards the settings and
 * lists, since tests read them while handlers add to them.
 */
#include "support/fake_zelto_app.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/crypto.hpp"

namespace zelto::testing {

// Takes the text between the first '?' and a following '#', lets Boost.URL decode it and stops at
// the first matching key. "/a?next=%2Fb#x" with "next" gives "/b"; a key without '=' gives an
// empty string, not none.
std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto query = target.substr(q + 1);
  auto hash = query.find('#');
  query = query.substr(0, hash);
  boost::urls::url u;
  u.set_encoded_query(boost::urls::pct_string_view(std::string(query)));
  for (auto param : u.params())
    if (param.key == name) return std::string(param.has_value ? param.value : "");
  return std::nullopt;
}

CurlResponse browser_open(const std::string& url) {
  CurlRequest request;
  request.url = url;
  request.follow_redirects = true;
  request.headers = {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) TestBrowser/1.0"},
                     {"Accept-Language", "en-GB,en;q=0.8"}};
  return curl_request(request);
}

// The handlers hold this object or the server by reference, so both must outlive the last request.
// Replies passed as values are built once here; the lambdas run per request and see the current
// settings.
FakeZeltoApp::FakeZeltoApp(FakeServer& server) : server_(server) {
  server.on("GET", "/", Reply::html(index_html()));
  server.on("GET", "/login", Reply::html(index_html()));
  server.on("GET", "/api/health", [this](const RecordedRequest&) { return health(); });
  server.on("GET", "/api/auth/me", [this](const RecordedRequest& r) { return me(r); });
  server.on("GET", "/api/boards/1", Reply::json(board_json()));
  server.on("GET", "/api/workspaces",
            Reply::json(R"({"workspaces":[{"id":"w1","name":"Atelier"}]})"));
  // "/api/auth/login/test" answers with the server's own URL for "/__provider/test". That URL has
  // no next parameter, so opening it ends on the Sign in page.
  server.on("GET", "/api/auth/login/*", [&server](const RecordedRequest& r) {
    auto provider = r.path.substr(std::string_view("/api/auth/login/").size());
    return Reply::json(nlohmann::json{{"url", server.url("/__provider/" + provider)}}.dump());
  });
  server.on("GET", "/api/auth/desktop/start",
            [this](const RecordedRequest& r) { return desktop_start(r); });
  server.on("GET", "/__provider/*", [](const RecordedRequest& r) {
    // The provider's page, already signed in: back to where the flow said.
    if (auto next = query_param(r.target, "next")) return Reply::redirect(*next, 302);
    return Reply::html("<html><head><title>Provider</title></head><body>Sign in</body></html>");
  });
  server.on("POST", "/api/auth/desktop/exchange",
            [this](const RecordedRequest& r) { return exchange(r); });
  // The past Expires and Max-Age 0 make the client drop its cookie; sessions_ itself is not
  // changed.
  server.on("POST", "/api/auth/logout", Reply::json(R"({"ok":true})")
                                            .cookie({.name = session_cookie_name,
                                                     .value = "",
                                                     .expires = "Thu, 01 Jan 1970 00:00:00 GMT",
                                                     .max_age = 0,
                                                     .path = "/"}));
  server.on_websocket("/api/ws",
                      {.on_open = {WsMessage::text(R"({"type":"HELLO","notification":null})")}});
}

void FakeZeltoApp::set_desktop_sso(bool on) {
  std::lock_guard lock(mutex_);
  desktop_sso_ = on;
}

void FakeZeltoApp::set_callback_host(std::string host) {
  std::lock_guard lock(mutex_);
  callback_host_ = std::move(host);
}

void FakeZeltoApp::force_exchange_status(unsigned status) {
  std::lock_guard lock(mutex_);
  forced_exchange_status_ = status;
}

// Skips the desktop flow: the value goes straight into sessions_, and starts_ and exchanges_ stay
// as they were.
std::string FakeZeltoApp::issue_session() {
  auto value = crypto::base64url(crypto::sha256(crypto::uuid_v4()));
  std::lock_guard lock(mutex_);
  sessions_.push_back(value);
  return std::string(session_cookie_name) + "=" + value;
}

// Splits each Cookie header at ';', trims leading spaces and compares name and value exactly: in
// "a=1; zelto_session=abc" the second pair matches if "abc" was issued. It locks the non-recursive
// mutex_ itself, so callers must not hold it.
bool FakeZeltoApp::is_signed_in(const RecordedRequest& request) const {
  std::lock_guard lock(mutex_);
  for (const auto& header : request.headers_named("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      auto pair = rest.substr(0, semi);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == session_cookie_name &&
          std::find(sessions_.begin(), sessions_.end(), pair.substr(eq + 1)) != sessions_.end())
        return true;
      // After the last pair semi is npos, and npos + 1 wraps to 0: without this break rest would
      // stop shrinking and the loop would not end.
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return false;
}

std::vector<FakeZeltoApp::DesktopStart> FakeZeltoApp::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

std::vector<FakeZeltoApp::Exchange> FakeZeltoApp::exchanges() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}

std::vector<std::string> FakeZeltoApp::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

Reply FakeZeltoApp::health() const {
  std::lock_guard lock(mutex_);
  return Reply::json(
      nlohmann::json{{"status", "ok"}, {"version", "1.0.0"}, {"desktop_sso", desktop_sso_}}.dump());
}

Reply FakeZeltoApp::me(const RecordedRequest& request) const {
  if (!is_signed_in(request)) return Reply::json(R"({"authenticated":false,"user":null})");
  return Reply::json(R"({"authenticated":true,"user":)" + user_json() + "}");
}

// Refuses a start without port or state, or whose challenge isn't 43 characters, the length of a
// SHA-256 digest in unpadded base64url (256 bits at 6 bits a character). Refused starts get no
// code and aren't recorded; a missing provider is accepted.
Reply FakeZeltoApp::desktop_start(const RecordedRequest& request) {
  DesktopStart start;
  start.provider = query_param(request.target, "provider").value_or("");
  start.port = query_param(request.target, "port").value_or("");
  start.state = query_param(request.target, "state").value_or("");
  start.challenge = query_param(request.target, "challenge").value_or("");
  if (start.port.empty() || start.state.empty() || start.challenge.size() != 43)
    return Reply::json(R"({"error":"invalid_request"})", 400);
  start.code = crypto::base64url(crypto::sha256(crypto::uuid_v4()));
  boost::urls::url callback;
  {
    // The start is stored before the redirect is returned, so its code is known by the time the
    // client can exchange it.
    std::lock_guard lock(mutex_);
    callback.set_scheme("http");
    callback.set_host(callback_host_);
    starts_.push_back(start);
  }
  callback.set_port(start.port);
  callback.set_path("/__zelto/sso");
  callback.params().append({"code", start.code});
  callback.params().append({"state", start.state});
  // Through the provider's page, as a real identity provider would.
  boost::urls::url provider;
  provider.set_path("/__provider/" + start.provider);
  // The whole callback URL becomes one parameter value. append escapes its '&'; left raw, it would
  // end next after the code, and the state would be lost.
  provider.params().append({"next", callback.buffer()});
  return Reply::redirect(std::string(provider.buffer()), 302);
}

// Gives 400 for a body without both strings, 401 for an unknown or used code or a wrong verifier,
// else 200 with a new session. Only success uses up the code, so it can still be exchanged after a
// forced or failed answer.
Reply FakeZeltoApp::exchange(const RecordedRequest& request) {
  Exchange record;
  // With exceptions off, malformed JSON gives a discarded value, which is not an object, so code
  // and verifier stay empty.
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_object() && body.value("code", nlohmann::json()).is_string() &&
      body.value("verifier", nlohmann::json()).is_string()) {
    record.code = body["code"];
    record.verifier = body["verifier"];
  }
  // Held to the end, so that checking a code and marking it used are one step: of two simultaneous
  // exchanges of one code, just one can succeed. It also keeps the iterator into starts_ valid.
  std::lock_guard lock(mutex_);
  auto answer = [&](Reply reply) {
    record.status = reply.status;
    exchanges_.push_back(record);
    return reply;
  };
  if (forced_exchange_status_)
    return answer(Reply::json(R"({"error":"forced"})", forced_exchange_status_));
  if (record.code.empty() || record.verifier.empty())
    return answer(Reply::json(R"({"error":"invalid_request"})", 400));
  auto start = std::find_if(starts_.begin(), starts_.end(),
                            [&](const DesktopStart& s) { return s.code == record.code; });
  bool used = std::find(used_codes_.begin(), used_codes_.end(), record.code) != used_codes_.end();
  if (start == starts_.end() || used ||
      crypto::base64url(crypto::sha256(record.verifier)) != start->challenge)
    return answer(Reply::json(R"({"error":"invalid_grant"})", 401));
  used_codes_.push_back(record.code);
  auto value = crypto::base64url(crypto::sha256(crypto::uuid_v4()));
  sessions_.push_back(value);
  // Secure follows the connection, because clients don't send a Secure cookie back over plain
  // HTTP.
  bool tls = request.tls;
  return answer(Reply::json(R"({"ok":true})")
                    .cookie({.name = session_cookie_name,
                             .value = value,
                             .expires = "Wed, 21 Oct 2037 07:28:00 GMT",
                             .max_age = 30 * 24 * 3600,
                             .path = "/",
                             .secure = tls,
                             .http_only = true,
                             .same_site = "Lax"}));
}

std::string FakeZeltoApp::user_json() {
  return R"({"email":"ada@example.org","id":"u1","name":"Ada Lovelace"})";
}

// The adjacent literals are joined with nothing between them, so the pieces must carry their own
// commas.
std::string FakeZeltoApp::board_json() {
  return R"({"id":"1","name":"Launch","labels":[{"color":"#d33","id":"l1","name":"urgent"}],)"
         R"("columns":[{"id":"c1","name":"To do","position":65536.0,"tasks":[)"
         R"({"assignees":[],"column_id":"c1","created_at":"2026-01-05T09:00:00.000000Z",)"
         R"("description":"","due_date":null,"id":"t1","is_completed":false,"labels":[],)"
         R"("parent_id":null,"position":65536.0,"priority":null,"title":"Write the release notes",)"
         R"("updated_at":"2026-01-05T09:00:00.000000Z","validations":[]}]},)"
         R"({"id":"c2","name":"Done","position":131072.0,"tasks":[]}]})";
}

std::string FakeZeltoApp::index_html() {
  return R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Zelto (development server)</title>
<style>body{font:15px system-ui,sans-serif;margin:2rem;max-width:48rem}pre{background:#f4f4f4;padding:1rem;overflow:auto}</style>
</head>
<body>
<h1>Zelto development server</h1>
<p id="me">Checking who is signed in…</p>
<p><a href="#" id="signin">Sign in with the test provider</a></p>
<h2>Board 1</h2>
<pre id="board">…</pre>
<h2>Realtime</h2>
<pre id="ws"></pre>
<script>
const show = (id, text) => { document.getElementById(id).textContent = text; };
fetch('/api/auth/me').then(r => r.json()).then(me => show('me',
  me.authenticated ? 'Signed in as ' + me.user.name : 'Not signed in'));
fetch('/api/boards/1').then(r => r.text()).then(t => show('board', t))
  .catch(e => show('board', String(e)));
document.getElementById('signin').onclick = async (e) => {
  e.preventDefault();
  const r = await fetch('/api/auth/login/test?redirect=/');
  const j = await r.json();
  location.href = j.url;
};
const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/api/ws?workspace_id=w1');
ws.onmessage = (m) => { document.getElementById('ws').textContent += m.data + '\n'; };
ws.onclose = () => { document.getElementById('ws').textContent += '(closed)\n'; };
</script>
</body>
</html>
)html";
}

}  // namespace zelto::testing
