// The threads of our own leave the signals a program handles as events
// (SIGINT, SIGTERM, SIGHUP, ...) to the program's own threads. The kernel
// hands a process-directed signal to any thread that does not block it; a
// Python program's handler runs on its main thread only, so a signal one of
// ours took leaves that thread asleep in its blocking call (a read of its
// input, a wait) and the handler unrun until something else wakes it. A new
// thread inherits its creator's mask: blocked around the creation, the
// signals stay blocked in it from its first instruction, and in every thread
// it starts in turn. Faults (SIGSEGV, SIGABRT, ...) are left alone: they go
// to the thread that caused them.
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

/// While it lives, this thread blocks the program's signals; its former
/// mask comes back after.
class ProgramSignalsBlocked {
 public:
  ProgramSignalsBlocked();
  ~ProgramSignalsBlocked();
  ProgramSignalsBlocked(const ProgramSignalsBlocked&) = delete;
  ProgramSignalsBlocked& operator=(const ProgramSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

/// A thread of our own running `body`.
template <typename Body>
std::thread StartOwnThread(Body&& body) {
  const ProgramSignalsBlocked blocked;
  return std::thread(std::forward<Body>(body));
}
