#include "CrashChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

extern char** environ;

namespace test_support {
namespace {

constexpr const char* kProgressFdVariable = "ORVIK_CRASH_CHILD_FD";
// A writer that stops reporting for this long has hung.
constexpr int kSilenceLimitMs = 30000;

int ProgressFd() {
  const char* fd = std::getenv(kProgressFdVariable);
  return fd == nullptr ? -1 : std::atoi(fd);
}

}  // namespace

bool CrashChildRun::KilledBySigkill() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

bool IsCrashChild() { return ProgressFd() >= 0; }

void ReportCrashChildProgress(uint32_t value) {
  if (write(ProgressFd(), &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) {
    _exit(3);
  }
}

CrashChildRun RunCrashChild(const std::string& childTest,
                            const std::vector<std::pair<std::string, std::string>>& environment, int killAfter) {
  CrashChildRun run;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  std::vector<std::string> assignments;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    assignments.emplace_back(*entry);
  }
  for (const auto& [name, value] : environment) {
    assignments.push_back(name + "=" + value);
  }
  assignments.push_back(std::string(kProgressFdVariable) + "=" + std::to_string(pipeFds[1]));
  std::vector<char*> envp;
  for (std::string& assignment : assignments) {
    envp.push_back(assignment.data());
  }
  envp.push_back(nullptr);
  std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + childTest;
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << spawned;
    close(pipeFds[0]);
    return run;
  }

  bool killed = false;
  for (;;) {
    pollfd readable{pipeFds[0], POLLIN, 0};
    if (poll(&readable, 1, kSilenceLimitMs) <= 0) {
      ADD_FAILURE() << "the child stopped reporting";
      kill(child, SIGKILL);
      break;
    }
    uint32_t value = 0;
    if (read(pipeFds[0], &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) {
      break;  // the child is gone
    }
    run.reported.push_back(value);
    if (!killed && killAfter > 0 && static_cast<int>(run.reported.size()) >= killAfter) {
      kill(child, SIGKILL);
      killed = true;
    }
  }
  close(pipeFds[0]);
  EXPECT_EQ(waitpid(child, &run.status, 0), child);
  return run;
}

}  // namespace test_support
