/*
 * Looks up the VmRSS line in a process's status file and converts its figure from kB to bytes.
 */
#include "support/resident_memory.hpp"

#include <fstream>
#include <string>

namespace zelto::testing {

namespace {

std::uint64_t resident_bytes_of(const std::string& status_path) {
  std::ifstream status(status_path);
  std::string line;
  while (std::getline(status, line)) {
    // stoull skips blanks and stops at the unit: "  2048 kB" gives 2048 * 1024 = 2097152.
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace

std::uint64_t resident_bytes() { return resident_bytes_of("/proc/self/status"); }
std::uint64_t resident_bytes(int pid) { return resident_bytes_of("/proc/" + std::to_string(pid) + "/status"); }

}  // namespace zelto::testing
