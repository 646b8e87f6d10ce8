// A real HTTP proxy (Debian's tinyproxy) of the test's own on 127.0.0.1,
// for tests of the CONNECT tunnel.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/ThreadAnnotations.h"
#include "TempDir.h"

extern char** environ;

/// Runs in the foreground with its configuration and log in a temporary
/// directory; `extra` lines go into the configuration (for example
/// "ConnectPort 443" makes it refuse CONNECT to any other port). Stopped
/// with the object.
///
/// The port is chosen before the proxy binds it, so another process may take
/// it meanwhile: the proxy then exits and is started again on another port.
/// Readiness is the proxy's own log line, read from its output as it is
/// written, rather than a successful connect, which could reach whoever else
/// listens on the port.
class TinyProxy {
 public:
  explicit TinyProxy(const std::vector<std::string>& extra = {}) {
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      ready_ = Start(extra);
    }
  }

  ~TinyProxy() { Stop(); }

  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  bool Ready() const { return ready_; }
  uint16_t Port() const { return port_; }
  std::string Uri() const { return "http://127.0.0.1:" + std::to_string(port_); }
  /// How many requests for an address beginning with `target` (such as
  /// "http://127.0.0.1:4568/") the proxy has logged so far.
  int Requests(const std::string& target) {
    ThreadMutexLock lock(mutex_);
    int count = 0;
    for (size_t at = output_.find("Request (file descriptor"); at != std::string::npos;
         at = output_.find("Request (file descriptor", at + 1)) {
      const size_t end = output_.find('\n', at);
      if (output_.substr(at, end == std::string::npos ? std::string::npos : end - at).find(" " + target) !=
          std::string::npos) {
        ++count;
      }
    }
    return count;
  }

 private:
  bool Start(const std::vector<std::string>& extra) {
    port_ = FreePort();
    const std::string config = directory_.WriteFile("tinyproxy.conf", ConfigText(extra));
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    const char* argv[] = {"/usr/bin/tinyproxy", "-d", "-c", config.c_str(), nullptr};
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (spawned != 0) {
      ::close(output[0]);
      pid_ = -1;
      return false;
    }
    {
      ThreadMutexLock lock(mutex_);
      output_.clear();
      ended_ = false;
    }
    reader_ = std::thread([this, fd = output[0]] { ReadOutput(fd); });
    // Its log line, or the end of its output when it exits (most likely
    // because the port was taken).
    ThreadMutexLock lock(mutex_);
    const bool ready = changed_.wait_for(lock.Native(), std::chrono::seconds(60), [&]() NO_THREAD_SAFETY_ANALYSIS {
      return ended_ || output_.find("Accepting connections") != std::string::npos;
    }) && !ended_;
    lock.Unlock();
    if (!ready) {
      Stop();
    }
    return ready;
  }

  // Keeps the proxy's output (also in tinyproxy.log, for a failing test's
  // reader) until the proxy closes it by exiting.
  void ReadOutput(int fd) {
    std::ofstream log(directory_.File("tinyproxy.log"));
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof(buffer))) != 0;) {
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        break;
      }
      log.write(buffer, got).flush();
      ThreadMutexLock lock(mutex_);
      output_.append(buffer, static_cast<size_t>(got));
      changed_.notify_all();
    }
    ::close(fd);
    ThreadMutexLock lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) {
      reader_.join();
    }
  }

  std::string ConfigText(const std::vector<std::string>& extra) const {
    std::string text = "Port " + std::to_string(port_) +
                       "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nLogLevel Info\n"
                       "Allow 127.0.0.1\n";
    for (const std::string& line : extra) {
      text += line + "\n";
    }
    return text;
  }

  static uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
      ::close(fd);
    }
    return port;
  }

  TempDir directory_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::thread reader_;
  ThreadMutex mutex_;
  std::condition_variable changed_;
  std::string output_ GUARDED_BY(mutex_);
  bool ended_ GUARDED_BY(mutex_) = false;
};
