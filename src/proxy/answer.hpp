#pragma once
// What the gateway's request handler receives from the web view and gives back, kept free of
// Beast types: the server layer (server.cpp) translates both ways.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/http_client.hpp"
#include "platform/url.hpp"

namespace zelto {

struct IncomingRequest {
  std::string method;  // as received, extension methods included
  std::string target;  // the request URI as received
  unsigned version = 11;  // 10 or 11
  http::Headers headers;  // in order, repeated headers kept
  // The body as it arrives from the web view; null when the request has none.
  std::shared_ptr<http::BodyPipe> body;
  // A body already read whole (a change); sent in place of `body` when set.
  std::optional<std::string> body_bytes;
  // The page's socket, for a handler that works long and stops when the page has gone;
  // -1 when there is none. Only watched, never read: the server owns it.
  int connection = -1;
};

struct Answer {
  unsigned status = 200;
  http::Headers headers;  // in order; framing headers are the server layer's
  std::string body;       // a whole body, or
  std::shared_ptr<http::BodyPipe> stream;  // one streamed from the server as it arrives
  // The length the server declared for `stream` (kept so downloads show their size and HEAD
  // answers their length); none: the body is sent chunked.
  std::optional<std::uint64_t> content_length;
  // Set: the connection is handed to the WebSocket bridge towards this server. Behind a
  // pointer: every answer passes through several coroutine frames, which a Url would double.
  std::shared_ptr<const Url> websocket_to;
};

Answer empty_answer(unsigned status);
Answer text_answer(unsigned status, std::string_view content_type, std::string body);
// "application/json" with the value as compact text.
Answer json_answer(unsigned status, const nlohmann::json& value);
// 200, "text/html; charset=utf-8", "Cache-Control: no-store": every built-in page.
Answer html_response(std::string_view page);

}  // namespace zelto
