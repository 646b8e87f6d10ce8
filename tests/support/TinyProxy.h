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

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"

extern char** environ;

/// Runs in the foreground with its configuration and log in a temporary
/// directory; `extra` lines go into the configuration (for example
/// "ConnectPort 443" makes it refuse CONNECT to any other port). Stopped
/// with the object.
///
/// The port is chosen before the proxy binds it, so another process may take
/// it meanwhile: the proxy then exits and is started again on another port.
/// Readiness is the proxy's own log line rather than a successful connect,
/// which could reach whoever else listens on the port.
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

 private:
  bool Start(const std::vector<std::string>& extra) {
    port_ = FreePort();
    const std::string config = directory_.WriteFile("tinyproxy.conf", ConfigText(extra));
    const std::string log = directory_.File("tinyproxy.log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const char* argv[] = {"/usr/bin/tinyproxy", "-d", "-c", config.c_str(), nullptr};
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // exited: most likely the port was taken
        return false;
      }
      std::ifstream in(log);
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (text.find("Accepting connections") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
    return false;
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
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
};
