#include "Platform/Unix/PlatformUnix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <Poco/Environment.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Utils/OwnThreads.h"
#include "Platform/Internal/Subprocess.h"
#include "Platform/Unix/UnixTerminationHandler.h"

namespace {

// -- Command words -------------------------------------------------------------

struct ParsedCommand {
  std::vector<std::string> words;
  bool background = false;
  // An unquoted shell operator outside the background form; such a command
  // is refused rather than run with the operator as a plain argument.
  bool has_operator = false;
  bool well_formed = true;
};

bool IsShellOperator(char c) { return std::strchr("|&;<>()$`\n", c) != nullptr; }

ParsedCommand ParseCommand(const std::string& command) {
  ParsedCommand parsed;
  std::vector<bool> operatorInWord;
  std::string word;
  bool in_word = false;
  bool wordHasOperator = false;
  auto finishWord = [&] {
    if (in_word) {
      parsed.words.push_back(word);
      operatorInWord.push_back(wordHasOperator);
    }
    word.clear();
    in_word = false;
    wordHasOperator = false;
  };
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t') {
      finishWord();
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const std::size_t end = command.find('\'', i + 1);
      if (end == std::string::npos) {
        parsed.well_formed = false;
        return parsed;
      }
      word.append(command, i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < command.size() && command[j] != '"'; ++j) {
        if (command[j] == '\\' && j + 1 < command.size() && std::strchr("\"\\$`", command[j + 1]) != nullptr) {
          ++j;
        } else if (command[j] == '$' || command[j] == '`') {
          wordHasOperator = true;  // expansion inside double quotes
        }
        word += command[j];
      }
      if (j >= command.size()) {
        parsed.well_formed = false;
        return parsed;
      }
      i = j;
    } else if (c == '\\') {
      if (i + 1 < command.size()) {
        word += command[++i];
      }
    } else {
      if (IsShellOperator(c)) {
        wordHasOperator = true;
      }
      word += c;
    }
  }
  finishWord();

  const std::size_t n = parsed.words.size();
  if (n >= 3 && parsed.words[n - 1] == "&" && operatorInWord[n - 1] && parsed.words[n - 2] == ">/dev/null" &&
      operatorInWord[n - 2]) {
    parsed.background = true;
    parsed.words.resize(n - 2);
    operatorInWord.resize(n - 2);
  }
  for (const bool hasOperator : operatorInWord) {
    parsed.has_operator = parsed.has_operator || hasOperator;
  }
  return parsed;
}

// Commands that exist only inside the shell; they run in /bin/sh with the
// caller's words passed as positional parameters, never as script text.
bool IsShellBuiltin(const std::string& word) { return word == "umask"; }

// The log file's descriptor for appending, or -1 (errno set).
int OpenLog(const std::string& logFile) {
  return ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// Writes one line to the log file, or to `fallback_fd` without one.
void WriteLogLine(const std::string& logFile, const std::string& line, int fallbackFd) {
  if (logFile.empty()) {
    WriteAll(fallbackFd, line + "\n");
    return;
  }
  const int fd = OpenLog(logFile);
  if (fd >= 0) {
    WriteAll(fd, line + "\n");
    ::close(fd);
  }
}

}  // namespace

// -- Host facts ---------------------------------------------------------------------

std::string PlatformUnix::GetOsName() {
  utsname names{};
  return ::uname(&names) == 0 ? std::string(names.sysname) : std::string();
}

std::string PlatformUnix::GetOsVersion() {
  utsname names{};
  return ::uname(&names) == 0 ? std::string(names.release) : std::string();
}

std::vector<std::string> PlatformUnix::GetLocalIpAddresses() {
  std::vector<std::string> addresses;
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) {
    return addresses;
  }
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    if ((ntohl(address.s_addr) >> 24) == 127) {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) {
      addresses.emplace_back(text);
    }
  }
  ::freeifaddrs(interfaces);
  return addresses;
}

// -- Console and environment --------------------------------------------------------

void PlatformUnix::ReadWithoutEcho(const std::function<void()>& callback) {
  termios saved{};
  OnExitScope restore;
  if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &silent);
    restore = OnExitScope([saved] { ::tcsetattr(STDIN_FILENO, TCSANOW, &saved); });
  }
  callback();
}

int64_t PlatformUnix::ReadStandardInput(char* buffer, int32_t size) {
  return ::read(STDIN_FILENO, buffer, static_cast<std::size_t>(size < 0 ? 0 : size));
}

void PlatformUnix::SetEnvironmentVariable(const std::string& name, const std::string& value) {
  Poco::Environment::set(name, value);
}

// -- File-descriptor limit --------------------------------------------------------------

void PlatformUnix::EnsureFileDescriptorLimit() {
  FileDescriptorLimit limit;
  if (!GetFileDescriptorLimit(limit)) {
    return;
  }
  const Logger& log = LoggingSystem::Instance();
  if (limit.soft >= kRecommendedFileDescriptorLimit) {
    ORVIK_LOG_DEBUG(log, "File descriptor limit is " << limit.soft
                                                     << " (recommended: " << kRecommendedFileDescriptorLimit << ")");
    return;
  }
  const uint64_t target = std::min<uint64_t>(limit.hard, kRecommendedFileDescriptorLimit);
  const bool set = SetFileDescriptorLimit(target);
  const uint64_t value = set ? target : limit.soft;
  if (!set) {
    ORVIK_LOG_WARNING(log, "Failed to set file descriptor limit. Currently running with "
                               << value << " (recommended: " << kRecommendedFileDescriptorLimit << ")");
  } else if (value >= kRecommendedFileDescriptorLimit) {
    ORVIK_LOG_DEBUG(log, "Successfully set file descriptor limit to " << value);
  } else {
    ORVIK_LOG_WARNING(log, "File descriptor limit set to " << value << " which is below the recommended "
                                                           << kRecommendedFileDescriptorLimit << " (hard limit is "
                                                           << limit.hard << ")");
  }
}

bool PlatformUnix::GetFileDescriptorLimit(FileDescriptorLimit& limit) {
  rlimit current{};
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0) {
    ORVIK_LOG_WARNING(LoggingSystem::Instance(), "Could not get file descriptor limit");
    return false;
  }
  limit.soft = current.rlim_cur;
  limit.hard = current.rlim_max;
  return true;
}

bool PlatformUnix::SetFileDescriptorLimit(uint64_t softLimit) {
  FileDescriptorLimit limit;
  if (!GetFileDescriptorLimit(limit)) {
    return false;
  }
  rlimit wanted{};
  wanted.rlim_cur = softLimit;
  wanted.rlim_max = limit.hard;
  return ::setrlimit(RLIMIT_NOFILE, &wanted) == 0;
}

// -- Termination -------------------------------------------------------------------------

void PlatformUnix::RequestProcessTermination() {
  if (::kill(::getpid(), SIGTERM) != 0) {
    ORVIK_THROW(SystemException(errno));
  }
}

std::unique_ptr<PlatformBase::TerminationHandler> PlatformUnix::CreateTerminationHandler() {
  return std::make_unique<UnixTerminationHandler>();
}

// -- Privileges ----------------------------------------------------------------------------

bool PlatformUnix::ElevatePrivileges() { return ::seteuid(0) == 0; }

bool PlatformUnix::DropPrivileges() { return ::seteuid(::getuid()) == 0; }

OnExitScope PlatformUnix::GetElevatedPrivilegesScope() {
  if (!ElevatePrivileges()) {
    ORVIK_THROW(ElevatedPermissionsException("Could not elevate permissions."));
  }
  return OnExitScope([] { DropPrivileges(); });
}

OnExitScope PlatformUnix::TryGetElevatedPrivilegesScope() {
  if (!ElevatePrivileges()) {
    return OnExitScope();
  }
  return OnExitScope([] { DropPrivileges(); });
}

// -- Commands ------------------------------------------------------------------------------

bool PlatformUnix::RunCommand(const std::string& command, const std::string& logFile) {
  const ParsedCommand parsed = ParseCommand(command);
  if (!parsed.well_formed || parsed.has_operator || parsed.words.empty()) {
    WriteLogLine(logFile, "Refused command (not a plain program call): " + command, STDERR_FILENO);
    return false;
  }

  int logFd = -1;
  if (!logFile.empty()) {
    logFd = OpenLog(logFile);
    if (logFd < 0) {
      return false;
    }
  }
  OnExitScope closeLog([logFd] {
    if (logFd >= 0) {
      ::close(logFd);
    }
  });

  PlatformInternal::SpawnRequest request;
  if (IsShellBuiltin(parsed.words.front())) {
    request.program = "/bin/sh";
    request.args = {"-c", parsed.words.front() + " \"$@\"", "sh"};
    request.args.insert(request.args.end(), parsed.words.begin() + 1, parsed.words.end());
  } else {
    request.program = parsed.words.front();
    request.args.assign(parsed.words.begin() + 1, parsed.words.end());
  }

  int nullFd = -1;
  if (parsed.background) {
    nullFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    request.stdout_fd = nullFd;
  } else {
    request.stdout_fd = logFd;
  }
  request.stderr_fd = logFd;

  const pid_t pid = PlatformInternal::Spawn(request);
  if (nullFd >= 0) {
    ::close(nullFd);
  }
  if (pid < 0) {
    const std::string reason =
        pid == -ENOENT ? std::string("command not found") : std::strerror(static_cast<int>(-pid));
    WriteLogLine(logFile, parsed.words.front() + ": " + reason, STDERR_FILENO);
    return false;
  }
  if (parsed.background) {
    // The shell would leave the child to init; here a detached waiter reaps it.
    StartOwnThread([pid] { PlatformInternal::WaitForExit(pid); }).detach();
    return true;
  }
  return PlatformInternal::WaitForExit(pid) == 0;
}

bool PlatformUnix::RunCommands(const std::vector<std::string>& commands, const std::string& logFile, bool echo) {
  bool allSucceeded = true;
  for (const std::string& command : commands) {
    if (echo) {
      WriteLogLine(logFile, "Executing command: " + command, STDOUT_FILENO);
    }
    if (!RunCommand(command, logFile)) {
      allSucceeded = false;
    }
  }
  return allSucceeded;
}

bool PlatformUnix::CollectSystemInformation(const std::string& logFile) {
  return RunCommands({"lshw -sanitize", "lsmod", "umask"}, logFile, true);
}

std::string PlatformUnix::MakeBackgroundCommand(const std::string& command) { return command + " >/dev/null &"; }

std::string PlatformUnix::MakeKillCommand(const std::string& processName) {
  return "pkill " + PlatformInternal::ShellQuote(processName);
}

int PlatformUnix::RunProcess(const std::string& program, const std::vector<std::string>& args, std::string* output) {
  try {
    PlatformInternal::Pipe pipe;
    PlatformInternal::SpawnRequest request{program, args, pipe.WriteEnd(), pipe.WriteEnd()};
    const pid_t pid = PlatformInternal::Spawn(request);
    pipe.CloseWriteEnd();
    if (pid < 0) {
      return -1;
    }
    const bool read = PlatformInternal::ReadToEnd(pipe.ReadEnd(), output);
    const int status = PlatformInternal::WaitForExit(pid);
    return read ? status : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

int PlatformUnix::RunCommandLine(const std::string& program, const std::string& args, std::string* output) {
  std::vector<std::string> words;
  std::size_t position = 0;
  const char* const kWhiteSpace = " \t\n\r\f\v";
  while ((position = args.find_first_not_of(kWhiteSpace, position)) != std::string::npos) {
    const std::size_t end = args.find_first_of(kWhiteSpace, position);
    words.push_back(args.substr(position, end - position));
    position = end;
  }
  return RunProcess(program, words, output);
}
