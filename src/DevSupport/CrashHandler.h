// A last report when the process dies in a way nobody handled: a fatal
// signal, std::terminate, or an exit while the daemon was still running. The
// report (time in UTC, the event and the call stack) goes to the standard
// error stream and to every log sink.
#pragma once

#include <cstddef>
#include <exception>
#include <iosfwd>
#include <string>

namespace CrashHandler {

/// Installs the handlers, in this order: std::terminate (the replaced
/// handler is kept as the follow-up, once: a second installation keeps the
/// first one's), the exit check (atexit; again on every installation), and
/// the handlers of SIGILL, SIGABRT, SIGFPE and SIGSEGV. Keeps `configPath`.
/// Call on one thread, once the process is set up; nothing uninstalls.
void Install(std::string configPath);

/// The process is about to exit on purpose: the exit check stays silent from
/// now on. Never cleared.
void MarkExpectedExit();

/// The signal handler: reports the signal ("SIGSEGV" ...) with async-signal-safe
/// calls only (to the standard error stream and the file logs, by path; frames
/// as bare addresses), then restores the
/// signal's default disposition and raises it again, so the process ends as
/// the signal would have ended it.
void OnSignal(int signal);

/// The terminate handler: reports "Terminate", then runs the handler it
/// replaced (the standard one prints the exception and aborts).
void OnTerminate();

/// The exit check: reports "UnexpectedExit" unless MarkExpectedExit was
/// called.
void OnExit();

/// Composes "<UTC time>Z | <event> at <stack>" in a static 32 KB buffer
/// (longer texts are cut), writes it to std::cerr with a line end and hands
/// it to every log sink at once; a failure while doing so writes "Failed
/// while dumping stacktrace." to std::cerr instead. Then calls `followUp`
/// when it is not null. Reports of threads failing at the same moment are
/// written one after the other. Any thread; never throws.
void WriteReport(const char* event, std::terminate_handler followUp) noexcept;

}  // namespace CrashHandler

/// Writes the call stack of the calling thread, one line per frame numbered
/// from 0 (" 0# function in module"), without the `skip` innermost frames
/// (this function's own frame counts as the first) and at most `maxDepth`
/// frames. Function names come from the dynamic symbol table only.
void PrintStackTrace(std::ostream& out, std::size_t skip, std::size_t maxDepth);

/// The text of PrintStackTrace, with the same counting of `skip`.
std::string GetStackTrace(std::size_t skip, std::size_t maxDepth);
