#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Common/ThreadAnnotations.h"
#include "Common/Utils/SpinLock.h"

/// Accumulator of call durations (signed nanoseconds).
class ProfilerBase {
 public:
  virtual ~ProfilerBase() = default;
  virtual void Reset() = 0;
  virtual void AddSample(int64_t duration) = 0;
  virtual uint64_t GetCount() const = 0;
  virtual int64_t GetTotal() const = 0;
  virtual int64_t GetMax() const = 0;
  virtual int64_t GetMin() const = 0;
  virtual int64_t GetAverage() const = 0;
  virtual int64_t GetStdDev() const = 0;
};

/// Count, total, extremes and a running (Welford) variance of the samples.
/// Safe to feed and read from many threads: a profiled function runs on many
/// threads at once, and its statistics are only consistent under one lock.
class Profiler : public ProfilerBase {
 public:
  Profiler() = default;
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  /// Count, total and extremes back to their start; mean and squares are
  /// replaced by the next sample.
  void Reset() override;
  void AddSample(int64_t duration) override;
  uint64_t GetCount() const override;
  int64_t GetTotal() const override;
  /// 0 while there are no samples.
  int64_t GetMax() const override;
  int64_t GetMin() const override;
  /// total / count, truncated; 0 while there are no samples.
  int64_t GetAverage() const override;
  /// Sample standard deviation rounded to nearest; 0 below two samples.
  int64_t GetStdDev() const override;

 private:
  mutable SpinLock lock_;
  uint64_t count_ GUARDED_BY(lock_) = 0;
  int64_t total_ GUARDED_BY(lock_) = 0;
  int64_t max_ GUARDED_BY(lock_) = INT64_MIN;
  int64_t min_ GUARDED_BY(lock_) = INT64_MAX;
  double mean_ GUARDED_BY(lock_) = 0;
  double squares_ GUARDED_BY(lock_) = 0;
};

/// The process-wide set of profilers by name. Profilers are only ever added
/// and live until process exit, so callers keep plain references to them.
class ProfilerRegistry {
 public:
  using ProfilerMap = std::map<std::string, std::shared_ptr<Profiler>>;

  static ProfilerRegistry& Instance();

  /// The profiler of that name, created on first request.
  Profiler& GetProfiler(const std::string& name);

  /// Resets every profiler.
  void ResetAll();

  /// The longest pattern FindMatching takes.
  static constexpr size_t kMaxPatternLength = 256;

  /// The profilers whose whole name matches the ECMAScript pattern, by name,
  /// matched outside the registry's mutex. Throws InvalidArgumentException
  /// for an invalid pattern (the pattern as extra) and for one longer than
  /// kMaxPatternLength.
  ProfilerMap FindMatching(const std::string& pattern) const;

  ProfilerRegistry() = default;
  ProfilerRegistry(const ProfilerRegistry&) = delete;
  ProfilerRegistry& operator=(const ProfilerRegistry&) = delete;

 private:
  friend std::ostream& WriteProfilerReport(std::ostream& stream, const ProfilerRegistry& registry);

  mutable ThreadMutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Profiler>> profilers_ GUARDED_BY(mutex_);
};

namespace CommonInternal {
extern std::atomic<bool> g_profiling_enabled;
}  // namespace CommonInternal

/// The process-wide profiling switch, off at start. Read by every profiled
/// call without a lock; written by the REST service.
inline bool IsProfilingEnabled() { return CommonInternal::g_profiling_enabled.load(std::memory_order_relaxed); }
void SetProfilingEnabled(bool enabled);

/// The profiler name of a function signature text: from the last blank before
/// the first "(" up to that "(" ("void A::B(int)" gives "A::B"). An anonymous
/// namespace is named "{anonymous}" and the name of a function that returns a
/// pointer or a reference begins with its own first letter whichever compiler
/// wrote the signature (clang writes "(anonymous namespace)" and "int *A::B()").
std::string ExtractFunctionName(std::string_view signature);

/// A duration as a value in the unit that keeps it readable.
struct FormattedNanoseconds {
  int64_t value;
  const char* unit;  // "s", "ms", "us" or "ns"
};
FormattedNanoseconds FormatNanoseconds(int64_t nanoseconds);
/// Writes the value and then the unit ("2us").
std::ostream& operator<<(std::ostream& stream, const FormattedNanoseconds& duration);

/// The fixed-width text report of every profiler, in name order.
std::ostream& WriteProfilerReport(std::ostream& stream, const ProfilerRegistry& registry);

/// Nanoseconds of the system clock.
int64_t ProfileClockNanoseconds();

/// Times one call into a profiler when the switch is on at the scope's start;
/// with the switch off it costs one test. Use ORVIK_PROFILE_FUNCTION().
class ProfileScope {
 public:
  /// Per-call-site form: `site` caches the call site's profiler, looked up by
  /// the name of `signature` on the first run with the switch on.
  ProfileScope(std::atomic<Profiler*>& site, const char* signature) {
    if (IsProfilingEnabled()) {
      Start(site, signature);
    }
  }
  /// For profilers whose names are built at run time.
  explicit ProfileScope(Profiler& profiler) {
    if (IsProfilingEnabled()) {
      profiler_ = &profiler;
      start_ = ProfileClockNanoseconds();
    }
  }
  ~ProfileScope() {
    if (profiler_ != nullptr) {
      profiler_->AddSample(ProfileClockNanoseconds() - start_);
    }
  }
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;

 private:
  void Start(std::atomic<Profiler*>& site, const char* signature);

  int64_t start_ = 0;
  Profiler* profiler_ = nullptr;
};

/// Times the enclosing function into the profiler named after its qualified
/// name. Place at the top of the function body.
#define ORVIK_PROFILE_FUNCTION()                               \
  static std::atomic<Profiler*> orvik_profiler_site_{nullptr}; \
  ::ProfileScope orvik_profile_scope_(orvik_profiler_site_, __PRETTY_FUNCTION__)
