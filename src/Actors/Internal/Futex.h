// A wait on one 32-bit word that blocks in the kernel at once, and its wake.
//
// std::atomic's wait first polls and then yields the core a few times
// before it blocks. On a loaded core each yield hands the core to another
// runnable thread for that thread's whole slice, milliseconds, and a wake
// that comes meanwhile finds the waiter still runnable, not blocked: it
// goes on only when the scheduler comes back to it. The threads that use
// this word have polled already, for a bounded time, before they wait.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace futex {

/// Blocks while `word` holds `expected` (the kernel compares before it
/// sleeps); may return in vain, so the caller looks again.
inline void Wait(std::atomic<uint32_t>& word, uint32_t expected) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

/// Wakes one thread blocked on the word at `address`. The wake names only
/// the address, so it is sound after the word is gone (a waiter that reuses
/// the address wakes once in vain, as futex waiters may).
inline void WakeOne(uint32_t* address) { syscall(SYS_futex, address, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

}  // namespace futex
