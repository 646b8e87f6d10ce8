#include "Common/Utils/OwnThreads.h"

#include <pthread.h>

namespace {

sigset_t ProgramSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGWINCH}) {
    sigaddset(&signals, number);
  }
  return signals;
}

}  // namespace

ProgramSignalsBlocked::ProgramSignalsBlocked() {
  static const sigset_t signals = ProgramSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, &previous_);
}

ProgramSignalsBlocked::~ProgramSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
