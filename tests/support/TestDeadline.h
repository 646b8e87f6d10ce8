// The tests' one deadline for what must happen: a wait that runs out of it
// has found a fault (or a machine too slow to tell), never a slow success.
// The sanitizers slow every step down several times, so under them the
// deadline grows by the same factor.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr int kSanitizerSlowdown = 4;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

/// How long a test waits for what must happen before it calls it lost.
inline constexpr std::chrono::seconds kDeadline{30 * kSanitizerSlowdown};

/// Asks `reached`, calling `between` after each miss, until it holds (true)
/// or the deadline has passed (false). The bound is time, never a count of
/// questions: a question is answered in microseconds while the work it waits
/// for slows down under load, so a count runs out in seconds on a busy
/// machine.
inline bool PollFor(
    const std::function<bool()>& reached, const std::function<void()>& between = [] { std::this_thread::yield(); }) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!reached()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    between();
  }
  return true;
}

}  // namespace test_support
