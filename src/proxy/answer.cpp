/*
 * Builds the gateway's simple answers: json_answer serialises its value and goes through
 * text_answer, which sets the only header, Content-Type; empty_answer sets just the status,
 * leaving framing to the server layer.
 */
#include "proxy/answer.hpp"

#include <nlohmann/json.hpp>

#include "platform/json.hpp"

namespace zelto {

Answer empty_answer(unsigned status) {
  Answer answer;
  answer.status = status;
  return answer;
}

Answer text_answer(unsigned status, std::string_view content_type, std::string body) {
  Answer answer;
  answer.status = status;
  answer.headers.push_back({"Content-Type", std::string(content_type)});
  answer.body = std::move(body);
  return answer;
}

Answer json_answer(unsigned status, const nlohmann::json& value) {
  return text_answer(status, "application/json", json_text(value));
}

}  // namespace zelto
