// A Python peer of the tests (a script beside this file) run as a child
// process: it prints "PORT <n>" once it listens on 127.0.0.1 and ends when
// its standard input closes, so it also ends with a test process that dies.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

/// Started by the constructor, which waits for the port the peer prints;
/// stopped by Stop or the destructor. A child forked meanwhile leaves the
/// peer to the process that started it.
class PythonPeerProcess {
 public:
  /// Runs /usr/bin/python3 with `script` and `arguments`; Port() stays 0
  /// when the peer could not start or printed no port.
  PythonPeerProcess(const std::string& script, const std::vector<std::string>& arguments) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      return;
    }
    std::vector<const char*> argv = {"/usr/bin/python3", script.c_str()};
    for (const std::string& argument : arguments) {
      argv.push_back(argument.c_str());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input_ = toChild[1];
    if (spawned != 0) {
      pid_ = -1;
      ::close(fromChild[0]);
      return;
    }
    FILE* output = ::fdopen(fromChild[0], "r");
    unsigned port = 0;
    if (output != nullptr && std::fscanf(output, "PORT %u", &port) == 1) {
      port_ = static_cast<uint16_t>(port);
    }
    if (output != nullptr) {
      std::fclose(output);
    }
  }

  ~PythonPeerProcess() { Stop(false); }

  PythonPeerProcess(const PythonPeerProcess&) = delete;
  PythonPeerProcess& operator=(const PythonPeerProcess&) = delete;

  uint16_t Port() const { return port_; }
  /// Whether the peer runs and is this process's to stop.
  bool Running() const { return pid_ > 0 && ::getpid() == owner_; }

  /// Closes the peer's standard input, with `terminate` also sends it
  /// SIGTERM, and waits for it to end; later calls do nothing.
  void Stop(bool terminate) {
    if (::getpid() != owner_) {
      return;
    }
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
    if (pid_ > 0) {
      if (terminate) {
        ::kill(pid_, SIGTERM);
      }
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  const pid_t owner_ = ::getpid();
  pid_t pid_ = -1;
  int input_ = -1;
  uint16_t port_ = 0;
};
