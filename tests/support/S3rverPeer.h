// The S3 server of the S3 store's tests and benchmarks: @20minutes/s3rver
// (it really checks SigV4 signatures) run by s3rver/run.js beside this file
// as a child process on 127.0.0.1, on a port of its own choice, with a data
// directory of its own. `./dev deps` installs the server into the user's
// cache.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "TempDir.h"

extern char** environ;

/// Started by the constructor, which waits for the line that names the port
/// (or the child's end); stopped by the destructor. The server ends when its
/// standard input closes, so it also ends with a test process that dies.
class S3rverPeer {
 public:
  /// A key pair the server knows besides S3RVER:S3RVER.
  static constexpr const char* kAccessKeyId = "AKIAORVIKTESTKEY0001";
  static constexpr const char* kSecretKey = "orvikS3cretKeyForTests/0123456789abcdefXY";

  /// `launcher` is the path of s3rver/run.js; each of `buckets` exists at
  /// the start.
  explicit S3rverPeer(const std::string& launcher, const std::vector<std::string>& buckets = {})
      : launcher_(launcher), buckets_(buckets) {
    Spawn(0);
  }
  ~S3rverPeer() {
    // A forked child leaves the server to the process that started it.
    if (!directory_.OwnedByThisProcess()) {
      return;
    }
    Stop();
    Release();
  }
  /// Ends the server as the destructor does; its data directory stays, so
  /// Start brings back what it held. Clients meanwhile find the port closed.
  void Stop() {
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (output_ != nullptr) {
      std::fclose(output_);
      output_ = nullptr;
    }
    Reserve();
  }
  /// Starts the server again on the port it had, over the same data; false
  /// when it did not come up there.
  bool Start() {
    const uint16_t port = port_;
    port_ = 0;
    Spawn(port);
    Release();
    return port_ == port && port != 0;
  }
  S3rverPeer(const S3rverPeer&) = delete;
  S3rverPeer& operator=(const S3rverPeer&) = delete;

  bool Ready() const { return port_ != 0; }
  uint16_t Port() const { return port_; }
  /// "127.0.0.1:<port>", the endpoint setting of a store.
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  /// Holds the stopped server's port, so that no other listener or outgoing
  /// connection of the machine takes it before Start: a socket bound to it
  /// that does not listen, which clients still find closed. The server binds
  /// beside it (both allow the address's reuse) and Start then lets it go.
  void Reserve() {
    if (port_ == 0 || reservation_ >= 0) {
      return;
    }
    reservation_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (reservation_ >= 0 &&
        (::setsockopt(reservation_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
         ::bind(reservation_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)) {
      Release();
    }
  }
  void Release() {
    if (reservation_ >= 0) {
      ::close(reservation_);
      reservation_ = -1;
    }
  }

  /// Runs the server on `port` (0: a port of its choice) and waits for the
  /// line that names the port (or the child's end).
  void Spawn(uint16_t port) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      return;
    }
    std::vector<std::string> args = {
        "/usr/bin/node",      launcher_, "-d", directory_.Path().string() + "/data", "-a", "127.0.0.1", "-p",
        std::to_string(port), "-s"};
    for (const std::string& bucket : buckets_) {
      args.push_back("--configure-bucket");
      args.push_back(bucket);
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "NODE_OPTIONS=", 13) != 0 && std::strncmp(*entry, "S3_EXTRA_KEYS=", 14) != 0) {
        environment.emplace_back(*entry);
      }
    }
    // The legacy provider serves the DES of the server's continuation tokens.
    environment.emplace_back("NODE_OPTIONS=--openssl-legacy-provider");
    environment.emplace_back(std::string("S3_EXTRA_KEYS=") + kAccessKeyId + ":" + kSecretKey);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input_ = toChild[1];
    if (spawned != 0) {
      pid_ = -1;
      ::close(fromChild[0]);
      return;
    }
    // Blocks until the server says where it listens, or ends (end of file).
    output_ = ::fdopen(fromChild[0], "r");
    char line[512];
    while (output_ != nullptr && std::fgets(line, sizeof(line), output_) != nullptr) {
      unsigned port = 0;
      if (std::sscanf(line, "S3rver listening on 127.0.0.1:%u", &port) == 1) {
        port_ = static_cast<uint16_t>(port);
        break;
      }
    }
  }

  std::string launcher_;
  std::vector<std::string> buckets_;
  TempDir directory_;
  pid_t pid_ = -1;
  int input_ = -1;
  FILE* output_ = nullptr;
  uint16_t port_ = 0;
  int reservation_ = -1;
};
