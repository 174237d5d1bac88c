#pragma once
// A product time limit that a test's success path must stay inside, lengthened in a sanitizer
// build: there everything runs several times slower, a TLS handshake under ThreadSanitizer on
// a loaded machine longer than the 5 s a connection gets. The normal build keeps the limit.

#include <chrono>

namespace zelto::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

template <typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> sanitizer_room(std::chrono::duration<Rep, Period> limit) {
  return kSanitized ? limit * 10 : limit;
}

}  // namespace zelto::testing
