// Helpers of the developer-support tests: real HTTP requests to a local
// service, the debugging switch for one test, and files shared with child
// processes that crash on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace DevSupportTest {

struct HttpReply {
  int status = 0;
  std::string body;
};

/// Sends `method` for `target` (path and query, already percent-encoded) to
/// 127.0.0.1:`port` and reads the reply to the end.
HttpReply Send(uint16_t port, const std::string& method, const std::string& target);

/// Sets the process-wide debugging switch for one test and restores it.
class ScopedDebugSwitch {
 public:
  explicit ScopedDebugSwitch(bool enabled);
  ~ScopedDebugSwitch();

  ScopedDebugSwitch(const ScopedDebugSwitch&) = delete;
  ScopedDebugSwitch& operator=(const ScopedDebugSwitch&) = delete;

 private:
  bool saved_;
};

/// A file path shared by a test and the death-test child that re-runs it:
/// the first caller (the parent) creates a fresh path and publishes it in
/// the environment variable `variable`; the child, started with that
/// environment, gets the same path.
std::string SharedChildPath(const char* variable);

/// Attaches a sink to the logging system that appends every message's text,
/// each followed by kMessageEnd, to `path`, and makes logging synchronous so
/// nothing is lost when the process dies right after.
void LogMessagesToFile(const std::string& path);
inline constexpr const char* kMessageEnd = "\n<<end of message>>\n";

/// The messages LogMessagesToFile wrote to `path`.
std::vector<std::string> ReadLoggedMessages(const std::string& path);

std::string ReadFile(const std::string& path);

/// No core file for a process that crashes on purpose.
void DisableCoreDumps();

}  // namespace DevSupportTest
