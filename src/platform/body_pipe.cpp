/*
 * Passes a body from a writer to a reader through a bounded queue of chunks, where one side may be
 * a callback that cannot wait. Both sides share a Core under its mutex: coroutines wait on
 * `readable` or `writable`, callbacks leave a one-shot listener. Unless the reader closes the
 * pipe, queued bytes come out before the end or a failure is reported. A body known whole stays a
 * plain string until something needs the shared state. Listeners run after the mutex is released,
 * since it is not recursive and a listener may use the pipe again.
 */
#include "platform/body_pipe.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <strings.h>

#include "platform/raw_body.hpp"

namespace zelto::http {

// The first match wins, whatever its case. Sizes are compared first because strncasecmp looks at
// `name.size()` characters only, so "Content" would otherwise match "Content-Type". The view
// points into `headers` and must not outlive them.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0)
      return std::string_view(h.value);
  return std::nullopt;
}

// ---- Core: the side of libcurl's callbacks --------------------------------------------

BodyPipe::Core::Push BodyPipe::Core::try_push(const char* data, std::size_t size,
                                              std::function<void()> on_space_listener) {
  return push(size, [&] { chunks.emplace_back(data, size); }, std::move(on_space_listener));
}

BodyPipe::Core::Push BodyPipe::Core::try_push(std::string&& bytes, std::function<void()> on_space_listener) {
  const std::size_t size = bytes.size();
  // The bytes are moved only when `push` runs this, after its checks, so on `full` or `closed` the
  // caller still has them and can try again.
  return push(size, [&] { chunks.push_back(std::move(bytes)); }, std::move(on_space_listener));
}

template <typename Append>
BodyPipe::Core::Push BodyPipe::Core::push(std::size_t size, Append append, std::function<void()> on_space_listener) {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex);
    if (closed || finished || failure) return Push::closed;
    // An empty buffer takes a piece of any size, or one larger than `capacity` could never pass.
    // With capacity 4, a piece of 10 enters an empty buffer, but 2 bytes are refused while 3 are
    // buffered.
    if (buffered != 0 && buffered + size > capacity) {
      on_space = std::move(on_space_listener);
      return Push::full;
    }
    append();
    buffered += size;
    listener = std::move(on_data);
  }
  readable.notify_one();
  if (listener) listener();
  return Push::accepted;
}

BodyPipe::Core::Pulled BodyPipe::Core::try_pull(char* out, std::size_t max,
                                                std::function<void()> on_data_listener) {
  Pulled pulled{Pull::data};
  {
    std::lock_guard lock(mutex);
    // Checked before `failure` and `finished`, so that what was buffered before the body ended is
    // still handed out.
    if (buffered == 0) {
      if (failure) return {Pull::failed};
      if (finished) return {Pull::end};
      on_data = std::move(on_data_listener);
      return {Pull::empty};
    }
    while (pulled.size < max && !chunks.empty()) {
      auto& front = chunks.front();
      // A chunk may be taken in parts. From "abcde" and "fg" with `max` 3, the first call copies
      // "abc" and leaves `front_offset` at 3; the second copies "de" and "f", drops the first
      // chunk and leaves the offset at 1.
      std::size_t n = std::min(max - pulled.size, front.size() - front_offset);
      std::memcpy(out + pulled.size, front.data() + front_offset, n);
      pulled.size += n;
      front_offset += n;
      if (front_offset == front.size()) {
        chunks.erase(chunks.begin());
        front_offset = 0;
      }
    }
    buffered -= pulled.size;
  }
  writable.notify_one();
  return pulled;
}

void BodyPipe::Core::finish() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex);
    // The first ending stands: a later `fail` cannot turn a complete body into a failed one, nor
    // the reverse.
    if (finished || failure || closed) return;
    finished = true;
    listener = std::move(on_data);
  }
  readable.notify_one();
  if (listener) listener();
}

void BodyPipe::Core::fail(std::string message) {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex);
    if (finished || failure || closed) return;
    failure = std::move(message);
    listener = std::move(on_data);
  }
  readable.notify_one();
  if (listener) listener();
}

void BodyPipe::Core::close() {
  std::function<void()> listener;
  std::shared_ptr<RawBody> untaken;  // let go outside the lock: it closes a connection
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
    untaken = std::move(raw);
    chunks.clear();
    front_offset = 0;
    buffered = 0;
    // A writer held back by a full buffer is woken too, to find the pipe closed on its next try.
    listener = std::move(on_space);
  }
  writable.notify_one();
  if (listener) listener();
}

bool BodyPipe::Core::offer_raw(std::shared_ptr<RawBody> rest) {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex);
    if (!raw_wanted || finished || failure || closed) return false;
    raw = std::move(rest);
    // Set under the same lock as `raw`, so the reader cannot see the end without the connection.
    // Bytes queued earlier still come first.
    finished = true;
    listener = std::move(on_data);
  }
  readable.notify_one();
  if (listener) listener();
  return true;
}

bool BodyPipe::Core::closed_by_reader() {
  std::lock_guard lock(mutex);
  return closed;
}

// ---- BodyPipe: the coroutine side -----------------------------------------------------

std::shared_ptr<BodyPipe> BodyPipe::create(std::size_t capacity) {
  // At least 1: with a capacity of 0, `write` would cut pieces of no bytes and never get through
  // its chunk.
  return std::make_shared<BodyPipe>(std::make_shared<Core>(std::max<std::size_t>(capacity, 1)), false);
}

BodyPipe::BodyPipe(std::shared_ptr<Core> core, bool abandon_on_drop)
    : core_(std::move(core)), abandon_on_drop_(abandon_on_drop) {}

BodyPipe::BodyPipe(std::string whole)
    : held_(std::move(whole)), whole_capacity_(std::max<std::size_t>(held_->size(), 1)), abandon_on_drop_(true) {}

// Neither side may be left waiting for one that is gone: a dropped reader closes the pipe, a
// dropped writer fails it. After a proper `finish` the `fail` does nothing.
BodyPipe::~BodyPipe() {
  if (!core_) return;
  if (abandon_on_drop_) core_->close();
  else core_->fail("body abandoned by its writer");
}

// Turns a held string into a Core that is already finished, with the string as its one chunk. No
// lock is needed, as nobody else has this Core yet. An empty string adds no chunk, so the reader
// meets the end at once.
BodyPipe::Core& BodyPipe::shared_core() {
  if (!core_) {
    core_ = std::make_shared<Core>(whole_capacity_);
    if (!held_->empty()) {
      core_->buffered = held_->size();
      core_->chunks.push_back(std::move(*held_));
    }
    core_->finished = true;
    held_.reset();
  }
  return *core_;
}

const std::shared_ptr<BodyPipe::Core>& BodyPipe::core() {
  shared_core();
  return core_;
}

boost::asio::awaitable<bool> BodyPipe::write(std::string chunk) {
  // With capacity 4, a chunk of 10 bytes goes in as 4, 4 and 2, each piece waiting for room. The
  // call returns once the last piece is queued, not once it is read.
  Core& c = shared_core();
  std::size_t offset = 0;
  while (offset < chunk.size()) {
    // Pieces of at most `capacity`, so the buffer never holds more.
    std::size_t size = std::min(c.capacity, chunk.size() - offset);
    std::function<void()> listener;
    bool accepted = false;
    {
      std::lock_guard lock(c.mutex);
      if (c.closed || c.finished || c.failure) co_return false;
      if (c.buffered == 0 || c.buffered + size <= c.capacity) {
        if (offset == 0 && size == chunk.size()) c.chunks.push_back(std::move(chunk));
        else c.chunks.emplace_back(chunk, offset, size);
        c.buffered += size;
        listener = std::move(c.on_data);
        accepted = true;
      }
    }
    // The wait is outside the locked block, since the reader needs the mutex to make room. The
    // state is then checked afresh, as the pipe may have been closed meanwhile.
    if (!accepted) {
      co_await c.writable.wait();
      continue;
    }
    offset += size;
    c.readable.notify_one();
    if (listener) listener();
  }
  // An empty chunk skips the loop and queues nothing, so it never looks like the end to a reader;
  // the result still tells whether the reader left.
  co_return !c.closed_by_reader();
}

void BodyPipe::finish() { shared_core().finish(); }
void BodyPipe::fail(std::string message) { shared_core().fail(std::move(message)); }
void BodyPipe::close() { shared_core().close(); }

std::size_t BodyPipe::buffered() const {
  if (held_) return held_->size();
  std::lock_guard lock(core_->mutex);
  return core_->buffered;
}
std::size_t BodyPipe::capacity() const { return core_ ? core_->capacity : whole_capacity_; }

namespace {

// Everything buffered, in one piece; under the lock.
std::string take_buffered(BodyPipe::Core& c) {
  std::string out;
  // A lone untouched chunk is moved out without a copy.
  if (c.chunks.size() == 1 && c.front_offset == 0) {
    out = std::move(c.chunks.front());
  } else {
    out.reserve(c.buffered);
    for (auto& chunk : c.chunks) {
      // Only the first chunk can be partly taken, so the offset counts once: "abcde" and "fg" at
      // offset 3 give "defg".
      out.append(chunk, c.front_offset);
      c.front_offset = 0;
    }
  }
  c.chunks.clear();
  c.front_offset = 0;
  c.buffered = 0;
  return out;
}

// What the reader gets next, or none when it must wait for the writer.
std::optional<BodyPipe::Next> try_next(BodyPipe::Core& c, bool raw_ok) {
  std::string out;
  std::function<void()> listener;
  {
    std::lock_guard lock(c.mutex);
    if (c.buffered == 0) {
      // Asked before `finished`, which `offer_raw` sets as well. The move leaves `raw` null, so
      // the next call reports the end.
      if (raw_ok && c.raw) return std::move(c.raw);
      if (c.failure) return Error{ErrorKind::other, *c.failure};
      // An empty string stands for the end; data is never empty here because `buffered` was 0.
      if (c.finished) return std::string();
      if (c.closed) return Error{ErrorKind::other, "body closed by its reader"};
      return std::nullopt;
    }
    out = take_buffered(c);
    listener = std::move(c.on_space);
  }
  c.writable.notify_one();
  if (listener) listener();
  return out;
}

}  // namespace

boost::asio::awaitable<std::variant<std::string, Error>> BodyPipe::read() {
  if (held_) co_return std::exchange(*held_, std::string());  // then the end
  for (;;) {
    if (auto next = try_next(*core_, false)) {
      if (auto* error = std::get_if<Error>(&*next)) co_return std::move(*error);
      co_return std::move(std::get<std::string>(*next));
    }
    co_await core_->readable.wait();
  }
}

std::optional<std::string> BodyPipe::take_whole(std::size_t limit) {
  if (held_) return held_->size() <= limit ? std::optional(std::exchange(*held_, std::string())) : std::nullopt;
  Core& c = *core_;
  std::lock_guard lock(c.mutex);
  // Ended: no writer waits for the room this makes.
  if (!c.finished || c.failure || c.closed || c.raw || c.buffered > limit) return std::nullopt;
  return take_buffered(c);
}

// Has to come before the writer calls `offer_raw`, which looks at the flag at that moment. It is
// atomic, so no lock is taken.
void BodyPipe::want_raw() {
  if (core_) core_->raw_wanted = true;  // a whole body has no rest on a connection
}

boost::asio::awaitable<BodyPipe::Next> BodyPipe::read_or_raw() {
  if (held_) co_return std::exchange(*held_, std::string());
  for (;;) {
    if (auto next = try_next(*core_, true)) co_return std::move(*next);
    co_await core_->readable.wait();
  }
}

boost::asio::awaitable<std::variant<std::string, Error>> read_all(BodyPipe& pipe, std::size_t limit) {
  std::string body;
  for (;;) {
    auto next = co_await pipe.read();
    if (auto* error = std::get_if<Error>(&next)) co_return *error;
    auto& bytes = std::get<std::string>(next);
    if (bytes.empty()) co_return body;
    // `body` never exceeds `limit`, so the subtraction cannot wrap. With limit 10 and 8 bytes
    // read, a piece of 2 fits and one of 3 is an error; closing the pipe then stops the writer.
    if (bytes.size() > limit - body.size()) {
      pipe.close();
      co_return Error{ErrorKind::other, "body larger than " + std::to_string(limit) + " bytes"};
    }
    if (body.empty()) body = std::move(bytes);
    else body += bytes;
  }
}

}  // namespace zelto::http
