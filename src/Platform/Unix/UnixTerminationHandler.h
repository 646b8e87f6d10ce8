// The POSIX termination handler: the host's main thread waits in it for
// SIGINT, SIGQUIT or SIGTERM.
#pragma once

#include <signal.h>

#include <memory>
#include <thread>

#include "Platform/PlatformBase.h"

namespace Poco {
class Event;
}

// Construction blocks the three signals in the constructing thread (threads
// it starts afterwards inherit that) and starts a parking thread that
// unblocks them, so until WaitForTermination they keep their ordinary effect
// on the process. Create it on the main thread before other threads start.
class UnixTerminationHandler : public PlatformBase::TerminationHandler {
 public:
  UnixTerminationHandler();
  ~UnixTerminationHandler() override;

  UnixTerminationHandler(const UnixTerminationHandler&) = delete;
  UnixTerminationHandler& operator=(const UnixTerminationHandler&) = delete;

  // Stops the parking thread and waits (sigwait) for one of the signals,
  // which it consumes. A second call throws AssertionFailedException.
  void WaitForTermination() override;

 private:
  void StopParkingThread();

  sigset_t signals_;
  std::unique_ptr<Poco::Event> stop_;
  std::unique_ptr<std::thread> parkingThread_;
};
