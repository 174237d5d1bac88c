#include "proxy/answer.hpp"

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

}  // namespace zelto
