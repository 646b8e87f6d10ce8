// Linked into every fuzz target: lines are written on the thread that logs
// them. The logging system's asynchronous channel starts a thread of its own
// at the first line, and LeakSanitizer, which a search runs after the inputs
// whose allocations did not balance, crashes in its tracer while another
// thread of the process runs; with the thread never started there is none.
#include "Common/Logging/LoggingSystem.h"

namespace {

[[maybe_unused]] const bool kSynchronousLogging = [] {
  LoggingSystem::Instance().SetAsync(false);
  return true;
}();

}  // namespace
