#include "platform/spare_buffers.hpp"

#include <vector>

namespace zelto::spare {
namespace {

constexpr std::size_t kKept = 8;
constexpr std::size_t kSmallest = 4 * 1024;    // below, malloc's own bins do well
constexpr std::size_t kLargest = 128 * 1024;   // above, glibc maps and unmaps anyway

std::vector<std::string>& kept() {
  thread_local std::vector<std::string> buffers;
  return buffers;
}

}  // namespace

std::string take(std::size_t size) {
  auto& buffers = kept();
  for (auto it = buffers.begin(); it != buffers.end(); ++it) {
    if (it->capacity() < size) continue;
    std::string out = std::move(*it);
    buffers.erase(it);
    out.resize(size);
    return out;
  }
  return std::string(size, '\0');
}

void give(std::string&& bytes) {
  auto& buffers = kept();
  const std::size_t capacity = bytes.capacity();
  if (capacity < kSmallest || capacity > kLargest) return;
  std::string taken = std::move(bytes);
  bytes.clear();
  if (buffers.size() == kKept) {
    // The smallest goes: the large ones are the dear ones to make again.
    auto smallest = buffers.begin();
    for (auto it = buffers.begin(); it != buffers.end(); ++it)
      if (it->capacity() < smallest->capacity()) smallest = it;
    if (smallest->capacity() >= capacity) return;
    buffers.erase(smallest);
  }
  taken.clear();
  buffers.push_back(std::move(taken));
}

}  // namespace zelto::spare
