#include "CrashChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"

extern char** environ;

namespace test_support {
namespace {

constexpr const char* kProgressFdVariable = "ORVIK_CRASH_CHILD_FD";
constexpr const char* kWordFdVariable = "ORVIK_CRASH_CHILD_WORD_FD";
// Where the child finds its ends of the pipes. Every other descriptor of the
// test is closed on exec, so a child never holds another child's pipes and
// sees the end of its own when the test goes.
constexpr int kChildProgressFd = 100;
constexpr int kChildWordFd = 101;
// A writer that stops reporting for this long has hung.
constexpr int kSilenceLimitMs = 30000;

int FdOf(const char* variable) {
  const char* fd = std::getenv(variable);
  return fd == nullptr ? -1 : std::atoi(fd);
}

/// Where a child whose output is not shown writes it.
std::string OutputPath(const TempDir& temp) { return (temp.Path() / "child-output").string(); }

/// The last lines of what the child wrote there: its test's failures.
std::string OutputTail(const TempDir& temp) {
  constexpr size_t kTail = 4000;
  std::string text;
  if (FILE* file = std::fopen(OutputPath(temp).c_str(), "rb")) {
    char chunk[4096];
    for (size_t read = 0; (read = std::fread(chunk, 1, sizeof(chunk), file)) > 0;) {
      text.append(chunk, read);
    }
    std::fclose(file);
  }
  return text.size() > kTail ? text.substr(text.size() - kTail) : text;
}

/// Starts this program running only `childTest`, reporting into
/// `progress` and, when `words` is not -1, reading the test's words from it;
/// its standard output in OutputPath(temp) or, with `showOutput`, on the
/// test's standard error. The child's temporary directories go under `temp`, which
/// the test removes: a killed child removes nothing. The child's pid, or -1
/// (with the failure added).
pid_t Spawn(const std::string& childTest, const std::vector<std::pair<std::string, std::string>>& environment,
            const TempDir& temp, int progress, int words, bool showOutput) {
  std::vector<std::string> assignments;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).rfind("TMPDIR=", 0) != 0) {
      assignments.emplace_back(*entry);
    }
  }
  assignments.push_back("TMPDIR=" + temp.Path().string());
  for (const auto& [name, value] : environment) {
    assignments.push_back(name + "=" + value);
  }
  assignments.push_back(std::string(kProgressFdVariable) + "=" + std::to_string(kChildProgressFd));
  if (words >= 0) {
    assignments.push_back(std::string(kWordFdVariable) + "=" + std::to_string(kChildWordFd));
  }
  std::vector<char*> envp;
  for (std::string& assignment : assignments) {
    envp.push_back(assignment.data());
  }
  envp.push_back(nullptr);
  std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + childTest;
  std::string disabled = "--gtest_also_run_disabled_tests";
  // A child whose output is shown says only what failed.
  std::string brief = "--gtest_brief=1";
  std::vector<char*> argv{program.data(), filter.data(), disabled.data()};
  if (showOutput) {
    argv.push_back(brief.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, progress, kChildProgressFd);
  if (words >= 0) {
    posix_spawn_file_actions_adddup2(&actions, words, kChildWordFd);
  }
  if (showOutput) {
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, OutputPath(temp).c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << spawned;
    return -1;
  }
  return child;
}

/// Where each thread of a hung `child` waits, as the debugger shows it; a
/// hang that happens once in thousands of runs is read from this alone.
std::string StacksOf(pid_t child) {
  const std::string command =
      "timeout 60 gdb -nx -batch -p " + std::to_string(child) + " -ex 'thread apply all bt 25' 2>/dev/null";
  std::string stacks;
  if (FILE* output = popen(command.c_str(), "r")) {
    char chunk[4096];
    for (size_t read = 0; (read = fread(chunk, 1, sizeof(chunk), output)) > 0;) {
      stacks.append(chunk, read);
    }
    pclose(output);
  }
  return stacks.empty() ? "(no stacks: gdb is missing or could not attach)" : stacks;
}

/// The next value from `fd`; empty at its end or after the silence limit.
std::optional<uint32_t> ReadReport(int fd, bool* silent) {
  pollfd readable{fd, POLLIN, 0};
  if (poll(&readable, 1, kSilenceLimitMs) <= 0) {
    *silent = true;
    return std::nullopt;
  }
  uint32_t value = 0;
  if (read(fd, &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) {
    return std::nullopt;  // the child is gone
  }
  return value;
}

}  // namespace

bool CrashChildRun::KilledBySigkill() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

bool IsCrashChild() { return FdOf(kProgressFdVariable) >= 0; }

void ReportCrashChildProgress(uint32_t value) {
  if (write(FdOf(kProgressFdVariable), &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) {
    _exit(3);
  }
}

uint32_t AwaitCrashChildWord() {
  uint32_t word = 0;
  if (read(FdOf(kWordFdVariable), &word, sizeof(word)) != static_cast<ssize_t>(sizeof(word))) {
    _exit(3);
  }
  return word;
}

CrashChildRun RunCrashChild(const std::string& childTest,
                            const std::vector<std::pair<std::string, std::string>>& environment, int killAfter) {
  CrashChildRun run;
  const TempDir temp;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  const pid_t child = Spawn(childTest, environment, temp, pipeFds[1], -1, false);
  close(pipeFds[1]);
  if (child < 0) {
    close(pipeFds[0]);
    return run;
  }

  bool killed = false;
  std::string silentStacks;
  for (;;) {
    bool silent = false;
    const std::optional<uint32_t> value = ReadReport(pipeFds[0], &silent);
    if (silent) {
      silentStacks = StacksOf(child);
      kill(child, SIGKILL);
    }
    if (!value) {
      break;
    }
    run.reported.push_back(*value);
    if (!killed && killAfter > 0 && static_cast<int>(run.reported.size()) >= killAfter) {
      kill(child, SIGKILL);
      killed = true;
    }
  }
  close(pipeFds[0]);
  EXPECT_EQ(waitpid(child, &run.status, 0), child);
  run.output = OutputTail(temp);
  if (!silentStacks.empty()) {
    ADD_FAILURE() << "the child stopped reporting; its threads:\n"
                  << silentStacks << "\nits output:\n"
                  << run.output;
  }
  return run;
}

CrashChildProcess::CrashChildProcess(const std::string& childTest,
                                     const std::vector<std::pair<std::string, std::string>>& environment)
    : temp_(std::make_unique<TempDir>()) {
  int reports[2];
  int words[2];
  if (pipe2(reports, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  if (pipe2(words, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    close(reports[0]);
    close(reports[1]);
    return;
  }
  // A word written to a child that is gone must fail, not end the test.
  signal(SIGPIPE, SIG_IGN);
  child_ = Spawn(childTest, environment, *temp_, reports[1], words[0], true);
  close(reports[1]);
  close(words[0]);
  reports_ = reports[0];
  words_ = words[1];
}

CrashChildProcess::~CrashChildProcess() {
  if (child_ > 0) {
    kill(child_, SIGKILL);
    Wait();
  }
  if (reports_ >= 0) {
    close(reports_);
  }
  if (words_ >= 0) {
    close(words_);
  }
}

std::optional<uint32_t> CrashChildProcess::NextReport() {
  if (child_ <= 0) {
    return std::nullopt;
  }
  bool silent = false;
  const std::optional<uint32_t> value = ReadReport(reports_, &silent);
  if (silent) {
    ADD_FAILURE() << "the child stopped reporting; its threads:\n" << StacksOf(child_);
    kill(child_, SIGKILL);
  }
  return value;
}

bool CrashChildProcess::Tell(uint32_t word) {
  return child_ > 0 && write(words_, &word, sizeof(word)) == static_cast<ssize_t>(sizeof(word));
}

int CrashChildProcess::Wait() {
  if (child_ > 0) {
    // The child's end of the words closes: a child waiting for one exits.
    if (words_ >= 0) {
      close(words_);
      words_ = -1;
    }
    EXPECT_EQ(waitpid(child_, &status_, 0), child_);
    child_ = -1;
  }
  return status_;
}

}  // namespace test_support
