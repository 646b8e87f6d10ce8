// What the threads that poll before they sleep share: a cheap clock and the
// processor's hint that it is spinning.
#pragma once

#include <chrono>
#include <cstdint>

namespace spinning {

inline int64_t NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  asm volatile("" ::: "memory");
#endif
}

}  // namespace spinning
