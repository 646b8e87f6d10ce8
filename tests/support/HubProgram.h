// The hub program (`orvik-test-hub`) in a child process of its own, for the
// tests that kill it, or a client, without warning and start them again on
// the same state directory.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

class HubProgram {
 public:
  /// Starts `program` on `stateDirectory` serving `kelsum`, with `options`
  /// after those, and waits for the line that names its port; Port() stays
  /// 0 when it never came.
  HubProgram(const std::string& program, const std::string& stateDirectory, const std::string& kelsum,
             const std::vector<std::string>& options = {})
      : stateDirectory_(stateDirectory) {
    std::vector<std::string> arguments = {program, "--state", stateDirectory, "--kelsum", kelsum};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) {
      throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    output_ = ::fdopen(out[0], "r");
    // The first line names the port once the hub serves.
    char line[256] = {};
    if (std::fgets(line, sizeof(line), output_) != nullptr) {
      const std::string text = line;
      const auto colon = text.rfind(':');
      if (text.rfind("orvik-test-hub listening on 127.0.0.1:", 0) == 0 && colon != std::string::npos) {
        port_ = static_cast<uint16_t>(std::stoul(text.substr(colon + 1)));
      }
    }
  }

  ~HubProgram() {
    if (pid_ > 0) {
      Signal(SIGKILL);
    }
    if (output_ != nullptr) {
      std::fclose(output_);
    }
  }

  HubProgram(const HubProgram&) = delete;
  HubProgram& operator=(const HubProgram&) = delete;

  /// Sends `signal` and reaps the child; its exit status.
  int Signal(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  uint16_t Port() const { return port_; }

  /// The CA certificate clients must trust, kept in the state directory.
  std::string CaPem() const {
    std::ifstream in(stateDirectory_ + "/hub-ca.pem");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string stateDirectory_;
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
  uint16_t port_ = 0;
};

}  // namespace test_support
