/*
 * Turns a clock that may restart into strictly increasing times by a fixed offset and a floor of
 * the last result plus one.
 */
#include "BlockStore/CacheStore/ModTimeProvider.h"

#include <chrono>
#include <utility>

namespace BlockStore {

namespace {

uint64_t OffsetAbove(uint64_t lastModTime, uint64_t reading) {
  return reading < lastModTime ? lastModTime - reading : 0;
}

}  // namespace

// offset_ reads the two members declared before it, so their order matters.
ModTimeProvider::ModTimeProvider(uint64_t lastModTime, std::function<uint64_t()> clock)
    : lastModTime_(lastModTime), clock_(std::move(clock)), offset_(OffsetAbove(lastModTime_, clock_())) {}

uint64_t ModTimeProvider::GetModTime() {
  uint64_t time = clock_() + offset_;
  // With last time 100 and readings stuck at 30, the offset 70 gives 100, raised to 101.
  if (time < lastModTime_ + 1) {
    time = lastModTime_ + 1;
  }
  lastModTime_ = time;
  return time;
}

uint64_t SteadyClockNanoseconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace BlockStore
