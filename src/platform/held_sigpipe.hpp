#pragma once
// A write to a pipe or socket whose reader went away raises SIGPIPE, which ends the process
// unless it is caught; MSG_NOSIGNAL exists only for send(). While one of these lives, SIGPIPE
// is held back for the calling thread, and one raised meanwhile is taken back when it goes.

#include <csignal>

namespace zelto {

class HeldSigpipe {
 public:
  HeldSigpipe();
  ~HeldSigpipe();
  HeldSigpipe(const HeldSigpipe&) = delete;
  HeldSigpipe& operator=(const HeldSigpipe&) = delete;

 private:
  sigset_t signal_, old_mask_;
  bool pending_before_;
};

}  // namespace zelto
