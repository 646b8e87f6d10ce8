// What the kernel says a thread of this process is doing, for tests that
// wait until a thread has parked or gone instead of sleeping: a blocked
// thread stays in its system call until something wakes it, so a thread
// seen parked in its wait has done all it will do until then.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "TestDeadline.h"

namespace thread_calls {

struct ThreadCall {
  bool gone = false;     // no longer a thread of this process
  bool running = false;  // on a processor or about to be
  long number = -1;      // the system call it is blocked in, -1 for none
};

/// The state of thread `tid` of this process at this instant.
inline ThreadCall CurrentCall(pid_t tid) {
  ThreadCall call;
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  if (!file) {
    call.gone = true;
    return call;
  }
  if (!(file >> call.number)) {
    // "running"; a thread that is ending may no longer be readable either.
    call.running = file.is_open();
    call.number = -1;
  }
  return call;
}

/// Whether thread `tid`, already joined, leaves the process within the
/// tests' deadline. A join returns once the ending thread has cleared its
/// id, a moment before the kernel takes it out of /proc/self/task, so a look
/// right after the join may still find it.
inline bool GoneAfterJoin(pid_t tid) {
  const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
  while (!CurrentCall(tid).gone) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

/// Whether the thread waits in epoll, as an I/O loop does once it has run
/// every handler that was ready.
inline bool WaitsInEpoll(const ThreadCall& call) {
  return call.number == SYS_epoll_wait || call.number == SYS_epoll_pwait;
}

/// How often thread `tid` of this process has given up its processor of its
/// own, to wait or to sleep; -1 once it is gone. A thread that polls
/// something between sleeps adds one for every look.
inline long VoluntarySwitches(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string word;
  while (file >> word) {
    if (word == "voluntary_ctxt_switches:") {
      long count = -1;
      file >> count;
      return count;
    }
  }
  return -1;
}

/// The kernel's id of the calling thread.
inline pid_t ThisThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace thread_calls
