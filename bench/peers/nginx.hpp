#pragma once
// A private nginx for the benchmarks: its own temporary prefix, loopback only, stopped and
// removed with the object. Either it serves the files under www(), or it stands in front of
// another server as a reverse proxy.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace zelto::bench {

// What a server's processes have used so far: CPU time, and how often one of them waited for
// something to do (a voluntary context switch: each costs a wake-up later).
struct Usage {
  double cpu_seconds = 0;
  long sleeps = 0;
};

class Nginx {
 public:
  explicit Nginx(int workers);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // The files it serves; extension-less ones as "application/json".
  std::filesystem::path www() const { return prefix_ / "www"; }
  // Starts serving www(); false (nginx's own words on stderr) when it did not come up.
  bool serve_files();
  // Starts passing every request to 127.0.0.1:`upstream` over kept-alive HTTP/1.1.
  bool proxy_to(std::uint16_t upstream);
  std::uint16_t port() const { return port_; }
  // What its master and workers have used so far.
  Usage usage() const;

 private:
  bool start(const std::string& http_block);

  int workers_;
  std::uint16_t port_ = 0;
  std::filesystem::path prefix_;
  pid_t pid_ = 0;
};

}  // namespace zelto::bench
