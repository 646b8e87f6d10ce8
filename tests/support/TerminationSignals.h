// The process asks for its own end by sending itself SIGTERM. A child test
// blocks the signal before any thread exists, so that it lives on and can
// count each request that reached the signal.
#pragma once

#include <signal.h>

#include <cstdint>

namespace test_support {

/// Call before the first thread starts: threads inherit the mask.
inline bool BlockTerminationSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

/// 1 when an end of the process was asked for since the last call (the
/// pending signal is taken), else 0.
inline uint32_t TakeTerminationSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  const timespec now{0, 0};
  return sigtimedwait(&set, nullptr, &now) == SIGTERM ? 1 : 0;
}

}  // namespace test_support
