#include "DevSupport/CrashHandler.h"

#include <execinfo.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/stacktrace.hpp>

#include "Common/Logging/LoggingSystem.h"
#include "DevSupport/Internal/CrashReport.h"
#include "DevSupport/MemRangeOStream.h"

namespace {

constexpr std::size_t kReportSize = 32768;
constexpr std::size_t kReportSkip = 3;
constexpr std::size_t kReportDepth = 16;

// The report is composed here rather than on the heap; the byte after the
// text area stays zero, so even a full report is a terminated text.
char g_report[kReportSize + 1];

std::atomic<std::terminate_handler> g_previous_terminate{nullptr};
std::atomic<bool> g_expected_exit{false};

// The thread whose report is being written, 0 when none.
std::atomic<pid_t> g_report_owner{0};

std::string& ConfigPath() {
  // Never destroyed: a report at exit may still run after static destructors.
  static std::string* path = new std::string();
  return *path;
}

// Keeps the reports of two threads failing together apart in the one buffer:
// the later one waits. A thread that fails again while it writes its own
// report (a fault inside the report) goes on, overwriting its first text.
class ReportOwnership {
 public:
  ReportOwnership() : self_(::gettid()) {
    pid_t expected = 0;
    while (!g_report_owner.compare_exchange_weak(expected, self_, std::memory_order_acquire)) {
      if (expected == self_) {
        nested_ = true;
        return;
      }
      expected = 0;
      ::sched_yield();
    }
  }
  ~ReportOwnership() {
    if (!nested_) {
      g_report_owner.store(0, std::memory_order_release);
    }
  }

  ReportOwnership(const ReportOwnership&) = delete;
  ReportOwnership& operator=(const ReportOwnership&) = delete;

 private:
  const pid_t self_;
  bool nested_ = false;
};

// Appends to a fixed buffer without allocating: the writer of the report of
// a signal, which may arrive while the heap's lock is held.
class SignalSafeText {
 public:
  SignalSafeText(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}

  void Add(const char* text) {
    for (; *text != '\0'; ++text) {
      Add(*text);
    }
  }
  void Add(char c) {
    if (size_ < capacity_) {
      buffer_[size_++] = c;
    }
  }
  // At least `width` digits, zero-padded.
  void AddDecimal(uint64_t value, int width) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (; count < width; ++count) {
      digits[count] = '0';
    }
    while (count > 0) {
      Add(digits[--count]);
    }
  }
  void AddHex(uintptr_t value) {
    Add("0x");
    for (int shift = 60; shift >= 0; shift -= 4) {
      Add("0123456789ABCDEF"[(value >> shift) & 0xF]);
    }
  }
  std::size_t Size() const { return size_; }

 private:
  char* buffer_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// "<UTC time>Z" in the form of the other reports, from the clock alone
// (the calendar conversion of the C library may take locks).
void AddUtcTime(SignalSafeText& text) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t seconds = now.tv_sec;
  int64_t days = seconds / 86400;
  const int64_t inDay = seconds % 86400;
  // Days to a civil date (proleptic Gregorian), after H. Hinnant.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shifted = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * shifted + 2) / 5 + 1;
  const int64_t month = shifted < 10 ? shifted + 3 : shifted - 9;
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  text.AddDecimal(static_cast<uint64_t>(year), 4);
  text.Add('-');
  text.AddDecimal(static_cast<uint64_t>(month), 2);
  text.Add('-');
  text.AddDecimal(static_cast<uint64_t>(day), 2);
  text.Add('T');
  text.AddDecimal(static_cast<uint64_t>(inDay / 3600), 2);
  text.Add(':');
  text.AddDecimal(static_cast<uint64_t>(inDay / 60 % 60), 2);
  text.Add(':');
  text.AddDecimal(static_cast<uint64_t>(inDay % 60), 2);
  const uint64_t micros = static_cast<uint64_t>(now.tv_nsec) / 1000;
  if (micros != 0) {
    text.Add('.');
    text.AddDecimal(micros, 6);
  }
  text.Add('Z');
}

void WriteAllTo(int fd, const char* data, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

// The report of a signal: time, event and the frames as bare addresses (the
// names would need the symbol tables, read through the heap), to the
// standard error stream and the file logs. Only async-signal-safe calls.
[[gnu::noinline]] void WriteSignalReport(const char* event) {
  ReportOwnership ownership;
  void* frames[kReportDepth + kReportSkip];
  const int count = ::backtrace(frames, static_cast<int>(kReportDepth + kReportSkip));
  SignalSafeText text(g_report, kReportSize);
  AddUtcTime(text);
  text.Add(" | ");
  text.Add(event);
  text.Add(" at ");
  // Leaves out this routine and the handler.
  constexpr int kSignalSkip = 2;
  for (int i = kSignalSkip; i < count; ++i) {
    const int number = i - kSignalSkip;
    if (number < 10) {
      text.Add(' ');
    }
    text.AddDecimal(static_cast<uint64_t>(number), 1);
    text.Add("# ");
    text.AddHex(reinterpret_cast<uintptr_t>(frames[i]));
    text.Add('\n');
  }
  if (count <= kSignalSkip) {
    text.Add(" 0# (no stack)\n");
  }
  const std::size_t size = text.Size();
  WriteAllTo(STDERR_FILENO, g_report, size);
  LoggingSystem::WriteToFileLogsSignalSafe(g_report, size);
}

}  // namespace

namespace DevSupportInternal {

void WriteCrashReportHeader(std::ostream& out, const boost::posix_time::ptime& time, const char* event) {
  // The time text is built first, so a time that cannot be converted fails
  // before anything is written.
  const std::string timeText = boost::posix_time::to_iso_extended_string(time);
  out << timeText << "Z"
      << " | " << event << " at ";
}

const char* CrashSignalName(int signal) noexcept {
  switch (signal) {
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    case SIGFPE:
      return "SIGFPE";
    case SIGSEGV:
      return "SIGSEGV";
    default:
      return "Unrecognized signal";
  }
}

}  // namespace DevSupportInternal

namespace CrashHandler {

void Install(std::string configPath) {
  ConfigPath() = std::move(configPath);
  // The logging set-up must exist before the exit check is registered, so
  // that it is destroyed only after the check has run (exit handlers and
  // static destructors run in reverse order of registration).
  LoggingSystem::Instance();
  std::terminate_handler previous = std::set_terminate(&OnTerminate);
  if (previous != &OnTerminate) {
    g_previous_terminate.store(previous);
  }
  std::atexit(&OnExit);
  // The first call of backtrace loads the unwinder, through the heap: done
  // here, so that the handler's calls do not.
  void* frame = nullptr;
  ::backtrace(&frame, 1);
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  // A fault in the handler itself still reaches the default action.
  action.sa_flags = SA_NODEFER | SA_RESETHAND;
  for (const int signal : {SIGILL, SIGABRT, SIGFPE, SIGSEGV}) {
    ::sigaction(signal, &action, nullptr);
  }
}

void MarkExpectedExit() { g_expected_exit.store(true); }

[[gnu::noinline]] void OnSignal(int signal) {
  WriteSignalReport(DevSupportInternal::CrashSignalName(signal));
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  ::raise(signal);
}

[[gnu::noinline]] void OnTerminate() { WriteReport("Terminate", g_previous_terminate.load()); }

[[gnu::noinline]] void OnExit() {
  if (!g_expected_exit.load()) {
    WriteReport("UnexpectedExit", nullptr);
  }
}

// Out of line, like the handlers that call it: the stack of the report
// leaves out exactly the printing routine, this routine and its caller.
[[gnu::noinline]] void WriteReport(const char* event, std::terminate_handler followUp) noexcept {
  {
    ReportOwnership ownership;
    try {
      MemRangeOStream stream(MemRange(g_report, kReportSize));
      DevSupportInternal::WriteCrashReportHeader(stream, boost::posix_time::microsec_clock::universal_time(), event);
      PrintStackTrace(stream, kReportSkip, kReportDepth);
      const uint64_t length = stream.Written();
      g_report[length] = '\0';
      std::cerr << std::string_view(g_report, length) << std::endl;
      LoggingSystem::Instance().WriteDirect(g_report);
    } catch (...) {
      try {
        std::cerr << "Failed while dumping stacktrace." << std::endl;
      } catch (...) {
        // Nothing is left to report with.
      }
    }
  }
  if (followUp != nullptr) {
    followUp();
  }
}

}  // namespace CrashHandler

[[gnu::noinline]] void PrintStackTrace(std::ostream& out, std::size_t skip, std::size_t maxDepth) {
  out << boost::stacktrace::to_string(boost::stacktrace::stacktrace(skip, maxDepth));
}

[[gnu::noinline]] std::string GetStackTrace(std::size_t skip, std::size_t maxDepth) {
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace(skip, maxDepth));
}
