#include "Platform/Unix/UnixTerminationHandler.h"

#include <pthread.h>

#include <Poco/Event.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

UnixTerminationHandler::UnixTerminationHandler()
    : stop_(std::make_unique<Poco::Event>(Poco::Event::EVENT_AUTORESET)) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGQUIT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  parkingThread_ = std::make_unique<std::thread>([this] {
    pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
    stop_->wait();
  });
}

UnixTerminationHandler::~UnixTerminationHandler() { StopParkingThread(); }

void UnixTerminationHandler::WaitForTermination() {
  if (!parkingThread_) {
    ORVIK_THROW(AssertionFailedException("WaitForTermination can be called only once per process!"));
  }
  StopParkingThread();
  // No thread accepts the signals asynchronously any more: the next one
  // stays pending until sigwait takes it.
  int signalNumber = 0;
  while (sigwait(&signals_, &signalNumber) != 0) {
  }
}

void UnixTerminationHandler::StopParkingThread() {
  if (parkingThread_) {
    stop_->set();
    parkingThread_->join();
    parkingThread_.reset();
  }
}
