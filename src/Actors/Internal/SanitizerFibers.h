// Tells the thread and address sanitizers about the stack switches of
// resumable calls; without it they take a switched stack for a corrupted one
// and report garbage. Compiles to nothing without the sanitizers.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_THREAD__)
#define ORVIK_TSAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVIK_TSAN_FIBERS 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define ORVIK_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVIK_ASAN_FIBERS 1
#endif
#endif

#if defined(ORVIK_TSAN_FIBERS)
#include <sanitizer/tsan_interface.h>
#endif
#if defined(ORVIK_ASAN_FIBERS)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace sanitizer_fibers {

/// A new fiber of the thread sanitizer for a stack; null without it.
inline void* CreateFiber() {
#if defined(ORVIK_TSAN_FIBERS)
  return __tsan_create_fiber(0);
#else
  return nullptr;
#endif
}

inline void DestroyFiber([[maybe_unused]] void* fiber) {
#if defined(ORVIK_TSAN_FIBERS)
  if (fiber != nullptr) {
    __tsan_destroy_fiber(fiber);
  }
#endif
}

/// Forgets what the address sanitizer noted about frames that once lived in
/// [bottom, bottom + size): a stack taken again from the pool still carries
/// the marks of the frames abandoned on it.
inline void ForgetFrames([[maybe_unused]] void* bottom, [[maybe_unused]] size_t size) {
#if defined(ORVIK_ASAN_FIBERS)
  __asan_unpoison_memory_region(bottom, size);
#endif
}

/// The thread sanitizer's fiber running now; null without it.
inline void* CurrentFiber() {
#if defined(ORVIK_TSAN_FIBERS)
  return __tsan_get_current_fiber();
#else
  return nullptr;
#endif
}

/// Right before jumping to the stack [bottom, bottom + size) run by `fiber`.
/// `fakeStack` keeps the address sanitizer's state of the stack being left
/// until FinishSwitch on it.
inline void StartSwitch([[maybe_unused]] void** fakeStack, [[maybe_unused]] const void* bottom,
                        [[maybe_unused]] size_t size, [[maybe_unused]] void* fiber) {
#if defined(ORVIK_ASAN_FIBERS)
  __sanitizer_start_switch_fiber(fakeStack, bottom, size);
#endif
#if defined(ORVIK_TSAN_FIBERS)
  __tsan_switch_to_fiber(fiber, 0);
#endif
}

/// Right after arriving on a stack: `fakeStack` is what StartSwitch stored
/// when this stack was left (null on its first entry); the bounds of the
/// stack just left are stored in `oldBottom` and `oldSize` when given.
inline void FinishSwitch([[maybe_unused]] void* fakeStack, [[maybe_unused]] const void** oldBottom,
                         [[maybe_unused]] size_t* oldSize) {
#if defined(ORVIK_ASAN_FIBERS)
  __sanitizer_finish_switch_fiber(fakeStack, oldBottom, oldSize);
#endif
}

}  // namespace sanitizer_fibers
