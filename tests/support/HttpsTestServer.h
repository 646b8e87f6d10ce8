// The HTTPS server of the HTTP client's tests and benchmarks
// (https_test_server.py beside this file), run as a child process on
// 127.0.0.1 with a leaf certificate of the test CA for "localhost".
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "TempDir.h"
#include "TestCertificates.h"

extern char** environ;

/// Started by the constructor, which waits for the port the server prints;
/// stopped by the destructor (the server ends when its standard input
/// closes, so it also ends with a test process that dies).
class HttpsTestServer {
 public:
  /// `script` is the path of https_test_server.py; `plain` serves HTTP.
  explicit HttpsTestServer(const std::string& script, bool plain = false) {
    CryptoTest::CertSpec spec;
    spec.commonName = "localhost";
    spec.dnsName = "localhost";
    const auto& pki = CryptoTest::TestPki::Instance();
    cert_ = directory_.WriteFile("server.pem", pki.LeafPem(spec));
    key_ = directory_.WriteFile("server.key", pki.LeafKeyPem());
    caFile_ = directory_.WriteFile("ca.pem", pki.CaPem());
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    const char* argv[] = {"/usr/bin/python3",          script.c_str(), cert_.c_str(), key_.c_str(),
                          plain ? "--plain" : nullptr, nullptr};
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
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

  ~HttpsTestServer() {
    // A forked child leaves the server to the process that started it.
    if (!directory_.OwnedByThisProcess()) {
      return;
    }
    if (input_ >= 0) {
      ::close(input_);
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  bool Ready() const { return port_ != 0; }
  uint16_t Port() const { return port_; }
  /// The CA that issued the server's certificate, as a PEM file.
  const std::string& CaFile() const { return caFile_; }
  std::string Url(const std::string& path, bool plain = false) const {
    return std::string(plain ? "http" : "https") + "://localhost:" + std::to_string(port_) + path;
  }

 private:
  TempDir directory_;
  std::string cert_;
  std::string key_;
  std::string caFile_;
  pid_t pid_ = -1;
  int input_ = -1;
  uint16_t port_ = 0;
};
