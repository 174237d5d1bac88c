// The offline cache's .meta and .body files as an earlier run, another version or a damaged
// disk left them, read by every offline answer and every search of the cached boards.
// Input: three texts (FuzzedDataProvider strings): the key recorded in the .meta file's place,
// the .meta text, the body.

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "offline/board_cache.hpp"
#include "offline/cache_store.hpp"
#include "platform/files.hpp"
#include "support.hpp"

using namespace zelto;

namespace {
OfflineState* state = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  state = &fuzz::private_offline_store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::string key = input.ConsumeRandomLengthString();
  std::string meta = input.ConsumeRandomLengthString();
  std::string body = input.ConsumeRemainingBytesAsString();

  auto paths = cache_paths(*state, key);
  ZELTO_FUZZ_CHECK(paths);
  (void)files::write_atomic(paths->meta, meta, 0600);
  (void)files::write_atomic(paths->body, body, 0600);

  (void)read_cached(*state, key);
  (void)read_cached_json(*state, key);
  (void)cached_board_keys(*state);
  (void)current_user_id(*state);
  (void)task_title(*state, "t1");

  wipe_offline_data(*state);
  return 0;
}
