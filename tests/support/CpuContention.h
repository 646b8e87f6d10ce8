// A loaded machine on one CPU, for tests of what threads do when they are
// preempted anywhere in their work and held off for long stretches: the
// threads under test share one CPU, beside a busy loop there when they must
// wait for it. Only that one CPU is loaded: tests run beside others.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <thread>

namespace test_support {

/// The CPU the calling thread runs on now: the one to share.
inline int CurrentCpu() { return sched_getcpu(); }

/// Pins the calling thread to `cpu`.
inline void PinToCpu(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

/// Has the calling thread, pinned to `cpu`, run only while nothing else
/// there wants to (SCHED_IDLE): beside a CpuHog it gets the CPU now and then,
/// and each time it loses it, at whatever point of its work, for a long while.
inline void RunStarvedOn(int cpu) {
  PinToCpu(cpu);
  sched_param none{};
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
}

/// A busy loop pinned to `cpu` at the normal priority, as long as it lives.
class CpuHog {
 public:
  explicit CpuHog(int cpu)
      : thread_([this, cpu] {
          PinToCpu(cpu);
          while (!stop_.load(std::memory_order_relaxed)) {
          }
        }) {}
  ~CpuHog() {
    stop_.store(true);
    thread_.join();
  }
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace test_support
