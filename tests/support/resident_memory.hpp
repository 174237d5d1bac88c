#pragma once
// How much memory this process holds, for the tests and benchmarks that check a stream
// does not pile up in memory.

#include <cstdint>

namespace zelto::testing {

// VmRSS of /proc/self/status in bytes; 0 when it cannot be read.
std::uint64_t resident_bytes();
// The same of another process (a client the test started).
std::uint64_t resident_bytes(int pid);

}  // namespace zelto::testing
