#include "Common/Utils/OwnThreads.h"

#include <pthread.h>

namespace {

const sigset_t& ProgramSignals() {
  static const sigset_t signals = [] {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGWINCH}) {
      sigaddset(&set, number);
    }
    return set;
  }();
  return signals;
}

}  // namespace

ProgramSignalsBlocked::ProgramSignalsBlocked() { ::pthread_sigmask(SIG_BLOCK, &ProgramSignals(), &previous_); }

ProgramSignalsBlocked::~ProgramSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
