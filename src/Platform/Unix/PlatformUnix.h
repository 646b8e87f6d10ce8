// POSIX implementations of the platform layer (see Platform/PlatformBase.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/OnExitScope.h"
#include "Platform/PlatformBase.h"

class PlatformUnix : public PlatformBase {
 public:
  // Soft and hard limit on open file descriptors.
  struct FileDescriptorLimit {
    uint64_t soft = 0;
    uint64_t hard = 0;
  };

  // -- Host facts -------------------------------------------------------------

  // Kernel name and release of uname ("Linux", "6.1.0-...").
  static std::string GetOsName();
  static std::string GetOsVersion();
  // Dotted IPv4 addresses of the interfaces that are up, loopback left out,
  // in interface order; an address two interfaces share is listed twice.
  static std::vector<std::string> GetLocalIpAddresses();

  // -- Console and environment -----------------------------------------------

  // Runs `callback` with the echo flag of the terminal on standard input
  // switched off (other flags unchanged) and restores the saved settings
  // afterwards, also when the callback throws. An empty callback fails with
  // std::bad_function_call after echo was switched off. One caller at a time.
  static void ReadWithoutEcho(const std::function<void()>& callback);
  // One read() on standard input: what read() returns (0 at end, -1 on error).
  static int64_t ReadStandardInput(char* buffer, int32_t size);
  // Sets a variable of the process environment through Poco's environment
  // facility; failure raises Poco::SystemException.
  static void SetEnvironmentVariable(const std::string& name, const std::string& value);

  // -- File-descriptor limit ---------------------------------------------------

  // Raises the soft limit towards kRecommendedFileDescriptorLimit (never above
  // the hard limit) and logs the outcome.
  static void EnsureFileDescriptorLimit();
  // getrlimit for open files; logs a warning and returns false on failure.
  static bool GetFileDescriptorLimit(FileDescriptorLimit& limit);
  // Replaces the soft limit, keeping the hard one; whether setrlimit succeeded.
  static bool SetFileDescriptorLimit(uint64_t softLimit);

  // -- Termination ---------------------------------------------------------------

  // Sends SIGTERM to the own process; throws SystemException ("System error "
  // and the error number) when that fails.
  static void RequestProcessTermination();
  // A new handler that blocks SIGINT, SIGQUIT and SIGTERM in the calling
  // thread; create it on the main thread before other threads start.
  static std::unique_ptr<TerminationHandler> CreateTerminationHandler();

  // -- Privileges ------------------------------------------------------------------
  // The effective user id belongs to the whole process: while an elevated
  // scope lives every thread runs as the superuser, so scopes are used by
  // one thread at a time.

  // seteuid(0); whether it succeeded.
  static bool ElevatePrivileges();
  // seteuid(getuid()); whether it succeeded.
  static bool DropPrivileges();
  // Elevates and returns a scope that drops the privileges again; throws
  // ElevatedPermissionsException "Could not elevate permissions." on failure.
  static OnExitScope GetElevatedPrivilegesScope();
  // The same, but an empty scope when elevation fails.
  static OnExitScope TryGetElevatedPrivilegesScope();

  // -- Commands --------------------------------------------------------------------
  // A command is a program and its arguments separated by blanks; words may
  // be quoted as for the shell ('...', "...", backslash). No shell runs it:
  // the program is started directly with its argument vector, so text in a
  // command can never become shell syntax. The only shell forms understood
  // are a final ">/dev/null &" (MakeBackgroundCommand) and the shell
  // built-in "umask", which runs in /bin/sh with its arguments passed as
  // positional parameters. Any other unquoted shell operator makes the
  // command fail. A program that is not installed fails with the line
  // "<program>: command not found" in the log (standard error without one).

  // Runs the command, its standard output and standard error appended to
  // `logFile` (inherited when empty); whether it exited with status 0. A
  // background command succeeds when it was started.
  static bool RunCommand(const std::string& command, const std::string& logFile);
  // Runs every command in order (each preceded, when `echo` is set, by the
  // log line "Executing command: " and the command); true when none failed.
  static bool RunCommands(const std::vector<std::string>& commands, const std::string& logFile, bool echo);
  // RunCommands of "lshw -sanitize", "lsmod" and "umask" with echo on.
  static bool CollectSystemInformation(const std::string& logFile);
  // `command` + " >/dev/null &": started in the background, output discarded.
  static std::string MakeBackgroundCommand(const std::string& command);
  // "pkill " + the name quoted as one word.
  static std::string MakeKillCommand(const std::string& processName);

  // Starts `program` (searched on PATH) with `args`, standard input empty,
  // standard output and error joined into one pipe that is read to its end
  // into `output` when given; returns the exit status (256 + the signal
  // number for a program killed by a signal), or -1 when starting, reading
  // or waiting failed.
  static int RunProcess(const std::string& program, const std::vector<std::string>& args,
                        std::string* output = nullptr);
  // RunProcess with `args` split at runs of white space (no quoting).
  static int RunCommandLine(const std::string& program, const std::string& args, std::string* output = nullptr);
};
