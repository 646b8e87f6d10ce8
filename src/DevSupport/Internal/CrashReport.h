// The parts of the crash report that can be checked without crashing.
#pragma once

#include <iosfwd>

#include <boost/date_time/posix_time/ptime.hpp>

namespace DevSupportInternal {

/// "<time>Z | <event> at ": the time in ISO 8601 extended form, with a point
/// and six digits only when the microseconds are not zero.
void WriteCrashReportHeader(std::ostream& out, const boost::posix_time::ptime& time, const char* event);

/// The report's name of a signal: "SIGILL", "SIGABRT", "SIGFPE", "SIGSEGV",
/// else "Unrecognized signal".
const char* CrashSignalName(int signal) noexcept;

}  // namespace DevSupportInternal
