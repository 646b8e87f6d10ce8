// Counts the times threads give their core away with sched_yield, for tests
// of threads that must wait by blocking: on a loaded core a yield hands the
// core to another runnable thread for that thread's whole slice, and leaves
// the yielding thread runnable, where a wake cannot reach it.
//
// A seccomp filter on one thread of the test, inherited by every thread it
// starts, traps each sched_yield call instead of making it; the trap's
// handler counts it, and the call returns at once. The filter ends with the
// threads that carry it.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "TestDeadline.h"

namespace test_support {

/// Whether the yields of the code under test can be told apart: the
/// sanitizers' runtimes yield in their own locks.
inline constexpr bool kYieldsCountable = kSanitizerSlowdown == 1;

namespace yield_count_detail {

inline std::atomic<uint64_t>& Count() {
  static std::atomic<uint64_t> count{0};
  return count;
}

// Only the filter raises the signal while a count runs.
inline void OnTrap(int /*signal*/, siginfo_t* /*info*/, void* /*context*/) {
  Count().fetch_add(1, std::memory_order_relaxed);
}

// Filters the calling thread; false when the kernel refuses.
inline bool FilterThisThread() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sched_yield, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace yield_count_detail

/// Runs `body` on a thread of its own and returns how often that thread,
/// and the threads it started, called sched_yield meanwhile; none when the
/// kernel refused the filter. One count at a time per process.
inline std::optional<uint64_t> YieldsDuring(const std::function<void()>& body) {
  struct sigaction trap {};
  struct sigaction before {};
  trap.sa_sigaction = &yield_count_detail::OnTrap;
  trap.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&trap.sa_mask);
  if (sigaction(SIGSYS, &trap, &before) != 0) {
    return std::nullopt;
  }
  yield_count_detail::Count().store(0);
  bool filtered = false;
  std::thread thread([&] {
    filtered = yield_count_detail::FilterThisThread();
    if (filtered) {
      body();
    }
  });
  thread.join();
  const uint64_t yields = yield_count_detail::Count().load();
  sigaction(SIGSYS, &before, nullptr);
  if (!filtered) {
    return std::nullopt;
  }
  return yields;
}

}  // namespace test_support
