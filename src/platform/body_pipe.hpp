#pragma once
// The shared state behind a BodyPipe, with the non-suspending side that libcurl's
// callbacks use: they cannot wait, so they take or give what fits and leave a one-shot
// listener that resumes the transfer later.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/runtime.hpp"

namespace zelto::http {

struct BodyPipe::Core {
  explicit Core(std::size_t capacity) : capacity(capacity) {}

  enum class Push { accepted, full, closed };
  // Takes `size` bytes when they fit (always when the buffer is empty); otherwise leaves
  // `on_space` to be called once the reader made room or went away.
  Push try_push(const char* data, std::size_t size, std::function<void()> on_space);
  // The same for a piece the caller is done with: taken as it is, not copied.
  Push try_push(std::string&& bytes, std::function<void()> on_space);

  enum class Pull { data, end, failed, empty };
  struct Pulled {
    Pull state;
    std::size_t size = 0;
  };
  // Copies up to `max` bytes into `out`; when nothing is buffered and the body goes on,
  // leaves `on_data` to be called once data, the end or a failure arrived.
  Pulled try_pull(char* out, std::size_t max, std::function<void()> on_data);

  // The writer side ends; both are no-ops once the body ended or the reader left.
  void finish();
  void fail(std::string message);
  void close();
  bool closed_by_reader();

  // The writer's part ends with the rest left on the server's connection for the reader; false
  // when the reader did not ask for that (want_raw) or is gone.
  bool offer_raw(std::shared_ptr<RawBody> rest);

  template <typename Append>
  Push push(std::size_t size, Append append, std::function<void()> on_space);

  const std::size_t capacity;
  mutable std::mutex mutex;
  std::vector<std::string> chunks;  // a few at most; a deque would allocate when made
  std::size_t front_offset = 0;  // bytes of chunks.front() already taken
  std::size_t buffered = 0;
  bool finished = false;
  bool closed = false;
  std::optional<std::string> failure;
  std::atomic<bool> raw_wanted{false};
  std::shared_ptr<RawBody> raw;  // offered and not yet taken
  std::function<void()> on_space, on_data;  // one-shot listeners of the client's side
  runtime::Notify readable, writable;       // wake the coroutine side
};

}  // namespace zelto::http
