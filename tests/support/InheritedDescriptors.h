// What a child process of the test program inherits: the descriptors open in
// a freshly started program, as that program lists them.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace test_support {

/// The targets ("socket:[123]", "/path/to/file") of the descriptors above
/// standard error that a child started now holds: `ls` started with
/// posix_spawn lists its own open descriptors, less the directory it reads
/// them through.
inline std::vector<std::string> InheritedDescriptors() {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  const char* argv[] = {"/bin/ls", "-l", "/proc/self/fd", nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  std::string listing;
  char chunk[4096];
  for (ssize_t n = 0; spawned == 0 && (n = ::read(ends[0], chunk, sizeof(chunk))) > 0;) {
    listing.append(chunk, static_cast<size_t>(n));
  }
  ::close(ends[0]);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << spawned;
    return {};
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Lines end in "<fd> -> <target>".
  std::vector<std::string> targets;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) {
      continue;
    }
    const size_t number = line.rfind(' ', arrow - 1);
    const int fd = std::stoi(line.substr(number + 1, arrow - number - 1));
    const std::string target = line.substr(arrow + 4);
    if (fd > STDERR_FILENO && target.rfind("/proc/", 0) != 0) {
      targets.push_back(target);
    }
  }
  return targets;
}

}  // namespace test_support
