/*
 * The constructor blocks SIGPIPE for the thread; the destructor drains a new one, then restores
 * the mask.
 */
#include "platform/held_sigpipe.hpp"

#include <pthread.h>

#include <ctime>

namespace zelto {

HeldSigpipe::HeldSigpipe() {
  sigemptyset(&signal_);
  sigaddset(&signal_, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  pending_before_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &signal_, &old_mask_);
}

HeldSigpipe::~HeldSigpipe() {
  sigset_t pending;
  // One that was pending before is not ours to take.
  if (!pending_before_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    // Zero time makes this a poll; restoring the mask first would deliver the signal.
    timespec no_wait{};
    sigtimedwait(&signal_, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace zelto
