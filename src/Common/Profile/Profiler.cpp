#include "Common/Profile/Profiler.h"

#include <chrono>
#include <cmath>
#include <iomanip>
#include <limits>
#include <ostream>
#include <regex>
#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace CommonInternal {
constinit std::atomic<bool> g_profiling_enabled{false};
}  // namespace CommonInternal

// ---- Profiler ---------------------------------------------------------------

void Profiler::Reset() {
  SpinLockGuard guard(lock_);
  count_ = 0;
  total_ = 0;
  max_ = std::numeric_limits<int64_t>::min();
  min_ = std::numeric_limits<int64_t>::max();
}

void Profiler::AddSample(int64_t duration) {
  SpinLockGuard guard(lock_);
  total_ += duration;
  count_ += 1;
  if (duration > max_) {
    max_ = duration;
  }
  if (duration < min_) {
    min_ = duration;
  }
  const double value = static_cast<double>(duration);
  if (count_ == 1) {
    mean_ = value;
    squares_ = 0;
  } else {
    // Welford's running update.
    const double delta = value - mean_;
    mean_ += delta / static_cast<double>(count_);
    squares_ += (value - mean_) * delta;
  }
}

uint64_t Profiler::GetCount() const {
  SpinLockGuard guard(lock_);
  return count_;
}

int64_t Profiler::GetTotal() const {
  SpinLockGuard guard(lock_);
  return total_;
}

int64_t Profiler::GetMax() const {
  SpinLockGuard guard(lock_);
  return count_ == 0 ? 0 : max_;
}

int64_t Profiler::GetMin() const {
  SpinLockGuard guard(lock_);
  return count_ == 0 ? 0 : min_;
}

int64_t Profiler::GetAverage() const {
  SpinLockGuard guard(lock_);
  if (count_ == 0) {
    return 0;
  }
  return static_cast<int64_t>(static_cast<uint64_t>(total_) / count_);
}

int64_t Profiler::GetStdDev() const {
  SpinLockGuard guard(lock_);
  if (count_ < 2) {
    return 0;
  }
  return static_cast<int64_t>(std::llround(std::sqrt(squares_ / static_cast<double>(count_ - 1))));
}

// ---- ProfilerRegistry -------------------------------------------------------

ProfilerRegistry& ProfilerRegistry::Instance() {
  static ProfilerRegistry registry;
  return registry;
}

Profiler& ProfilerRegistry::GetProfiler(const std::string& name) {
  ThreadMutexLock guard(mutex_);
  auto& entry = profilers_[name];
  if (!entry) {
    entry = std::make_shared<Profiler>();
  }
  return *entry;
}

void ProfilerRegistry::ResetAll() {
  ThreadMutexLock guard(mutex_);
  for (auto& [name, profiler] : profilers_) {
    profiler->Reset();
  }
}

ProfilerRegistry::ProfilerMap ProfilerRegistry::FindMatching(const std::string& pattern) const {
  // The pattern comes from a REST request: bounded and compiled before the
  // mutex is taken, so a bad one fails without touching the registry, and
  // matched once it is let go, against a copy of the entries. A pattern that
  // backtracks without bound then holds up only its own request, not every
  // first run of a profiled call site, each of which takes the mutex.
  if (pattern.size() > kMaxPatternLength) {
    ORVIK_THROW(InvalidArgumentException("Invalid argument"),
                "a pattern longer than " + std::to_string(kMaxPatternLength) + " characters");
  }
  std::regex expression;
  try {
    expression = std::regex(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error&) {
    ORVIK_THROW(InvalidArgumentException("Invalid argument"), pattern);
  }
  ProfilerMap result;
  {
    ThreadMutexLock guard(mutex_);
    result.insert(profilers_.begin(), profilers_.end());
  }
  std::erase_if(result, [&expression](const auto& entry) { return !std::regex_match(entry.first, expression); });
  return result;
}

// ---- Switch, names and texts ------------------------------------------------

void SetProfilingEnabled(bool enabled) {
  CommonInternal::g_profiling_enabled.store(enabled, std::memory_order_relaxed);
}

std::string ExtractFunctionName(std::string_view signature) {
  // Clang's name of an anonymous namespace holds a "(" and a blank of its
  // own, so it is replaced before the name's ends are looked for; without
  // that, every function in one was named "".
  constexpr std::string_view kClangAnonymous = "(anonymous namespace)";
  constexpr std::string_view kAnonymous = "{anonymous}";
  std::string text(signature);
  for (size_t at = text.find(kClangAnonymous); at != std::string::npos;
       at = text.find(kClangAnonymous, at + kAnonymous.size())) {
    text.replace(at, kClangAnonymous.size(), kAnonymous);
  }
  const std::string_view unified = text;
  const size_t open = std::min(unified.find('('), unified.size());
  const std::string_view head = unified.substr(0, open);
  const size_t blank = head.rfind(' ');
  // Clang binds the "*" or "&" of a returned pointer or reference to the
  // name ("const A &B::C()"), where GCC binds it to the type.
  const size_t start = head.find_first_not_of("*&", blank == std::string_view::npos ? 0 : blank + 1);
  return std::string(head.substr(std::min(start, head.size())));
}

FormattedNanoseconds FormatNanoseconds(int64_t nanoseconds) {
  if (nanoseconds > 1999999999) {
    return {nanoseconds / 1000000000, "s"};
  }
  if (nanoseconds > 1999999) {
    return {nanoseconds / 1000000, "ms"};
  }
  if (nanoseconds < 2000) {
    return {nanoseconds, "ns"};
  }
  return {nanoseconds / 1000, "us"};
}

std::ostream& operator<<(std::ostream& stream, const FormattedNanoseconds& duration) {
  return stream << duration.value << duration.unit;
}

std::ostream& WriteProfilerReport(std::ostream& stream, const ProfilerRegistry& registry) {
  ProfilerRegistry::ProfilerMap profilers;
  {
    ThreadMutexLock guard(registry.mutex_);
    profilers.insert(registry.profilers_.begin(), registry.profilers_.end());
  }

  // Numbers are decimal whatever the caller's stream was set to; its own
  // formatting is back in place afterwards.
  const std::ios_base::fmtflags flags = stream.flags(std::ios_base::dec);
  const char fill = stream.fill(' ');

  stream << "Profiler name                                                   count    avg time    "
            "min time    max time    sd time\n"
         << "-------------                                                   -----    --------    "
            "--------    --------    -------\n";
  const auto writeDuration = [&stream](int64_t value, int width) {
    const FormattedNanoseconds formatted = FormatNanoseconds(value);
    stream << '|' << std::right << std::setw(width) << formatted.value << formatted.unit;
  };
  for (const auto& [name, profiler] : profilers) {
    stream << std::left << std::setw(59) << name;
    stream << '|' << std::right << std::setw(9) << profiler->GetCount();
    writeDuration(profiler->GetAverage(), 9);
    writeDuration(profiler->GetMin(), 9);
    writeDuration(profiler->GetMax(), 9);
    writeDuration(profiler->GetStdDev(), 8);
    stream << '\n';
  }
  stream << '\n';
  stream.flush();

  stream.flags(flags);
  stream.fill(fill);
  return stream;
}

// ---- ProfileScope -----------------------------------------------------------

int64_t ProfileClockNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void ProfileScope::Start(std::atomic<Profiler*>& site, const char* signature) {
  Profiler* profiler = site.load(std::memory_order_acquire);
  if (profiler == nullptr) {
    // Racing first runs find the same registry entry, so either store wins.
    profiler = &ProfilerRegistry::Instance().GetProfiler(ExtractFunctionName(signature));
    site.store(profiler, std::memory_order_release);
  }
  profiler_ = profiler;
  start_ = ProfileClockNanoseconds();
}
