#pragma once
// The process's limit of open file descriptors.

#include <cstdint>

namespace zelto {

// Raises the soft RLIMIT_NOFILE to the hard limit, as browsers and servers do: the usual soft
// limit of 1024 is soon reached by a gateway that holds the web view's connections, its
// WebSockets and the server connections behind them. Returns the soft limit in force after.
std::uint64_t raise_descriptor_limit();

}  // namespace zelto
