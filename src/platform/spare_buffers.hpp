#pragma once
// Answer-sized byte buffers kept by the thread that let go of them, for its next answer.
// An answer body of some tens of KB allocated and freed per request makes glibc trim and
// regrow its heap over and over (a madvise, page faults and a TLB shoot-down of every thread
// each time); a body handed back after its answer went out stops that churn.

#include <cstddef>
#include <string>

namespace zelto::spare {

// A string of `size` bytes, of a buffer this thread gave back when one is big enough.
std::string take(std::size_t size);
// Keeps `bytes`'s buffer for take() on this thread: a few, none above a bound, so that what is
// kept stays small beside the answers themselves.
void give(std::string&& bytes);

}  // namespace zelto::spare
