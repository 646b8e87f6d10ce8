// Dirty pages are written back in the order of their modification times,
// which must strictly increase and stay above the newest time already in
// the page index, although the steady clock starts again at every boot. The
// provider shifts the clock above the stored time and never repeats a value.
#pragma once

#include <cstdint>
#include <functional>

namespace BlockStore {

/// The source of the next modification time; the page index implements it.
class ModTimeProviderBase {
 public:
  virtual ~ModTimeProviderBase() = default;
  /// The next modification time, above every earlier one.
  virtual uint64_t GetModTime() = 0;
};

/// Not thread-safe: the page index calls it on the cache's actor only.
class ModTimeProvider : public ModTimeProviderBase {
 public:
  /// Reads the clock once: when it is below `lastModTime`, later readings are
  /// shifted up by the difference. An empty clock throws
  /// std::bad_function_call here and on every call.
  ModTimeProvider(uint64_t lastModTime, std::function<uint64_t()> clock);

  /// max(clock + offset, last result + 1), in unsigned 64-bit arithmetic.
  uint64_t GetModTime() override;

 private:
  uint64_t lastModTime_;
  std::function<uint64_t()> clock_;
  uint64_t offset_;
};

/// Nanoseconds of the steady clock: the clock the page index gives its
/// provider.
uint64_t SteadyClockNanoseconds();

}  // namespace BlockStore
