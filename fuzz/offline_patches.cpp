// Offline changes patched into the cached answers: tasks, boards, pages and comments as the
// server sent them, changed by request bodies as the web application sends them.
// Input (FuzzedDataProvider): the cached answers of the signed-in user, a board, a task, its
// comments, a workspace's page listing and a page; then changes, each a body text with its
// route chosen by one byte from the end of the input.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "offline/cache_store.hpp"
#include "offline/change_recognition.hpp"
#include "offline/outbox.hpp"
#include "platform/json.hpp"
#include "support.hpp"

using namespace zelto;

namespace {

OfflineState* state = nullptr;

constexpr std::array<std::string_view, 6> kCached = {
    "/api/auth/me",         "/api/boards/b1",           "/api/boards/tasks/t1", "/api/boards/tasks/t1/comments",
    "/api/workspaces/w1/pages", "/api/workspaces/w1/pages/p1"};

// Every change the cache knows, on the ids the cached answers above use.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kChanges = {{
    {"POST", "/api/notifications/read-all"},
    {"PUT", "/api/notifications/n1/read"},
    {"POST", "/api/workspaces/w1/pages"},
    {"PUT", "/api/workspaces/w1/pages/p1"},
    {"POST", "/api/boards/columns/c1/tasks"},
    {"POST", "/api/boards/tasks/t1/comments"},
    {"PUT", "/api/boards/tasks/t1"},
    {"PUT", "/api/boards/tasks/t2"},
    {"DELETE", "/api/boards/tasks/t1"},
    {"PUT", "/api/boards/tasks/t1/toggle_validation"},
    {"PUT", "/api/boards/tasks/t1/move"},
    {"POST", "/api/boards/tasks/t1/labels/l1"},
    {"DELETE", "/api/boards/tasks/t1/labels/l1"},
    {"POST", "/api/boards/tasks/t1/assignees/u1"},
    {"DELETE", "/api/boards/tasks/t1/assignees/u1"},
    {"PUT", "/api/boards/tasks/t1?x=1"},
}};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  state = &fuzz::private_offline_store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  for (auto key : kCached) write_cached(*state, key, "application/json", input.ConsumeRandomLengthString());

  while (input.remaining_bytes() > 0) {
    auto [method, path] = kChanges[input.ConsumeIntegralInRange<std::size_t>(0, kChanges.size() - 1)];
    auto text = input.ConsumeRandomLengthString();
    std::optional<nlohmann::json> body;
    if (auto parsed = nlohmann::json::parse(text, nullptr, false); !parsed.is_discarded()) body = std::move(parsed);
    if (auto answer = queue_offline_change(*state, method, path, body); answer && answer->body) {
      (void)json_text(*answer->body);
    }
  }

  // What was queued is saved to outbox.json and must load the same at the next start. The
  // file writes an absent body and a JSON null alike, as null, and reads null as absent.
  auto outbox = *state->outbox.lock();
  for (auto& entry : outbox) {
    if (entry.body && entry.body->is_null()) entry.body.reset();
  }
  auto loaded = outbox_from_json(outbox_to_json(outbox));
  ZELTO_FUZZ_CHECK(loaded.size() == outbox.size());
  for (std::size_t i = 0; i < outbox.size(); ++i) ZELTO_FUZZ_CHECK(loaded[i].same_change(outbox[i]));

  wipe_offline_data(*state);
  return 0;
}
