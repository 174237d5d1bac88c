// The server's realtime messages: whether they wake the poll loop, and the desktop
// notification they become. Input: the message as JSON text.

#include <nlohmann/json.hpp>

#include "proxy/text.hpp"
#include "service/notification_texts.hpp"
#include "service/service.hpp"
#include "support.hpp"

using namespace zelto;

namespace {
std::shared_ptr<Service> service;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::private_home();
  ServiceHooks hooks;
  // A notification goes to D-Bus, which takes only well-formed UTF-8, and a click opens its route.
  hooks.notify = [](NotificationRequest request) {
    ZELTO_FUZZ_CHECK(utf8_lossy(request.title) == request.title);
    ZELTO_FUZZ_CHECK(utf8_lossy(request.body) == request.body);
    ZELTO_FUZZ_CHECK(utf8_lossy(request.route) == request.route);
  };
  hooks.main_window_focused = [] { return false; };
  service = make_service(nullptr, std::move(hooks), true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = nlohmann::json::parse(data, data + size, nullptr, false);
  if (message.is_discarded()) return 0;
  handle_ws_message(*service, "w1", message);
  return 0;
}
