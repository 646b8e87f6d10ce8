#include "DevSupport/CrashHandler.h"

#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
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
  std::signal(SIGILL, &OnSignal);
  std::signal(SIGABRT, &OnSignal);
  std::signal(SIGFPE, &OnSignal);
  std::signal(SIGSEGV, &OnSignal);
}

void MarkExpectedExit() { g_expected_exit.store(true); }

[[gnu::noinline]] void OnSignal(int signal) {
  WriteReport(DevSupportInternal::CrashSignalName(signal), nullptr);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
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
