// The Azure Blob emulator (npm's azurite, pinned and installed by ./dev deps
// into the user's cache) on 127.0.0.1, one per test that needs it: its data
// in memory, telemetry off, strict about API versions and SharedKey
// signatures. Stopped with the object.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "TempDir.h"

extern char** environ;

class AzuritePeer {
 public:
  static constexpr const char* kAccount = "devstoreaccount1";
  static constexpr const char* kKey =
      "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

  /// Where ./dev deps installs the emulator.
  static std::string Program() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    const std::string base = cache != nullptr && *cache != '\0' ? cache : std::string(home ? home : "") + "/.cache";
    return base + "/orvik/azurite-3.35.0/node_modules/.bin/azurite-blob";
  }

  /// Starts it on a port of its own choice and waits for its line naming
  /// the port; the wait ends at that line or when the process ends.
  AzuritePeer() {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
      error_ = "pipe failed";
      return;
    }
    const std::string program = Program();
    const std::string directory = directory_.Path().string();
    const char* argv[] = {
        program.c_str(),         "--blobHost", "127.0.0.1", "--blobPort", "0", "--disableTelemetry",
        "--inMemoryPersistence", "--silent",   nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe after a fork of a threaded process. The
      // emulator ends with the test process, even one that crashed.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(pipeFds[1], 1);
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
      // Its debug and extent files would otherwise land in the test's cwd.
      if (::chdir(directory.c_str()) == 0) {
        ::execve(argv[0], const_cast<char**>(argv), environ);
      }
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    if (pid_ < 0) {
      ::close(pipeFds[0]);
      error_ = "cannot start " + program + " (run ./dev deps)";
      return;
    }
    output_ = ::fdopen(pipeFds[0], "r");
    const std::string marker = "listens on http://127.0.0.1:";
    char* line = nullptr;
    size_t capacity = 0;
    while (::getline(&line, &capacity, output_) > 0) {
      const std::string text(line);
      const size_t at = text.find(marker);
      if (at != std::string::npos) {
        port_ = static_cast<uint16_t>(std::stoi(text.substr(at + marker.size())));
        break;
      }
      error_ += text;
    }
    std::free(line);
    if (port_ == 0) {
      error_ = "azurite did not start (run ./dev deps): " + error_;
      return;
    }
    // Whatever it still writes is read and dropped, so that it never blocks
    // on a full pipe.
    drain_ = std::thread([output = output_] {
      char buffer[4096];
      while (std::fread(buffer, 1, sizeof(buffer), output) > 0) {
      }
    });
  }

  ~AzuritePeer() {
    // A forked child leaves the server to the process that started it; the
    // draining thread lives in that process only.
    if (!directory_.OwnedByThisProcess()) {
      if (drain_.joinable()) {
        drain_.detach();
      }
      return;
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (drain_.joinable()) {
      drain_.join();
    }
    if (output_ != nullptr) {
      std::fclose(output_);
    }
  }

  AzuritePeer(const AzuritePeer&) = delete;
  AzuritePeer& operator=(const AzuritePeer&) = delete;

  bool Ready() const { return port_ != 0; }
  const std::string& Error() const { return error_; }
  uint16_t Port() const { return port_; }
  /// The account's blob endpoint, path style.
  std::string BlobEndpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + kAccount; }
  /// The connection string of the account at `blobEndpoint` (this server's,
  /// or a relay's in front of it), signed with `key`.
  static std::string ConnectionString(const std::string& blobEndpoint, const std::string& key = kKey) {
    return std::string("AccountName=") + kAccount + ";AccountKey=" + key + ";BlobEndpoint=" + blobEndpoint;
  }

 private:
  TempDir directory_;
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
  uint16_t port_ = 0;
  std::string error_;
  std::thread drain_;
};
