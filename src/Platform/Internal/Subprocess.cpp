#include "Platform/Internal/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

extern char** environ;

namespace PlatformInternal {

namespace {

constexpr std::size_t kReadPiece = 8192;

void CloseQuietly(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Reads what is available; false at end or on error (errno set on error,
// 0 at end).
bool ReadPiece(int fd, std::string* text, bool& failed) {
  char piece[kReadPiece];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n > 0) {
      if (text != nullptr) {
        text->append(piece, static_cast<std::size_t>(n));
      }
      return true;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    failed = n < 0;
    return false;
  }
}

}  // namespace

Pipe::Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ORVIK_THROW(SystemException(errno));
  }
  readFd_ = fds[0];
  writeFd_ = fds[1];
}

Pipe::~Pipe() {
  CloseReadEnd();
  CloseWriteEnd();
}

void Pipe::CloseReadEnd() { CloseQuietly(readFd_); }

void Pipe::CloseWriteEnd() { CloseQuietly(writeFd_); }

pid_t Spawn(const SpawnRequest& request) {
  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const std::string& arg : request.args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int error = posix_spawn_file_actions_init(&actions); error != 0) {
    return -error;
  }
  posix_spawnattr_t attributes;
  if (int error = posix_spawnattr_init(&attributes); error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -error;
  }
  // The program starts with no signal blocked, as from a shell: a mask
  // survives exec, and our threads block the signals a program handles.
  sigset_t none;
  sigemptyset(&none);
  int error = posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) {
    error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  }
  if (error == 0) {
    error = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (error == 0 && request.stdout_fd >= 0) {
    error = posix_spawn_file_actions_adddup2(&actions, request.stdout_fd, STDOUT_FILENO);
  }
  if (error == 0 && request.stderr_fd >= 0) {
    error = posix_spawn_file_actions_adddup2(&actions, request.stderr_fd, STDERR_FILENO);
  }
  pid_t pid = -1;
  if (error == 0) {
    // glibc reports a failed exec (a missing program) as the result here.
    error = posix_spawnp(&pid, request.program.c_str(), &actions, &attributes, argv.data(), environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -error;
}

int WaitForExit(pid_t pid) {
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  if (result != pid) {
    return -1;
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 256 + WTERMSIG(status);
  }
  return -1;
}

bool ReadToEnd(int fd, std::string* text) {
  bool failed = false;
  while (ReadPiece(fd, text, failed)) {
  }
  return !failed;
}

bool ReadBothToEnd(int firstFd, std::string* first, int secondFd, std::string* second) {
  pollfd fds[2] = {{firstFd, POLLIN, 0}, {secondFd, POLLIN, 0}};
  std::string* texts[2] = {first, second};
  int openCount = 2;
  while (openCount > 0) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      bool failed = false;
      if (!ReadPiece(fds[i].fd, texts[i], failed)) {
        if (failed) {
          return false;
        }
        fds[i].fd = -1;
        --openCount;
      }
    }
  }
  return true;
}

std::string ShellQuote(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace PlatformInternal
