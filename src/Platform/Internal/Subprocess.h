// Starting programs with an argument vector (never through a shell) and
// collecting their output. Used by the platform layer's command operations.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace PlatformInternal {

// A pipe whose two descriptors are closed on exec and when the object ends.
class Pipe {
 public:
  // Throws SystemException when no pipe can be created.
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int ReadEnd() const { return readFd_; }
  int WriteEnd() const { return writeFd_; }
  void CloseReadEnd();
  void CloseWriteEnd();

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
};

struct SpawnRequest {
  std::string program;            // a path, or a name searched on PATH
  std::vector<std::string> args;  // after the program name
  int stdout_fd = -1;             // -1: inherited
  int stderr_fd = -1;             // -1: inherited
};

// Starts the program with standard input on /dev/null. Returns its process
// id, or the negated error number when it could not be started (-ENOENT for
// a program that is not installed).
pid_t Spawn(const SpawnRequest& request);

// Waits for the process: its exit status, 256 + the signal number when a
// signal ended it, or -1 when waiting failed.
int WaitForExit(pid_t pid);

// Reads `fd` to its end in pieces of 8192 bytes, appending to `text` when it
// is not null. Returns false on a read error.
bool ReadToEnd(int fd, std::string* text);

// Reads two descriptors to their ends at the same time, so a writer never
// blocks on a full pipe. Returns false on a read error.
bool ReadBothToEnd(int firstFd, std::string* first, int secondFd, std::string* second);

// The word quoted for the shell as one literal word: '...' with each "'"
// written as '\''.
std::string ShellQuote(const std::string& word);

}  // namespace PlatformInternal
