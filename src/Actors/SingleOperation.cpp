#include "Actors/SingleOperation.h"

#include "Actors/CallAsync.h"
#include "Actors/WaiterList.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

SingleOperation::SingleOperation(ResumableActor* owner)
    : semaphore(owner, 1), stopWaiters(std::make_unique<WaiterList>()) {}

SingleOperation::SingleOperation() : SingleOperation(CurrentActor()) {}

SingleOperation::~SingleOperation() = default;

void SingleOperation::AwaitBegin() {
  if (stopping) {
    ORVIK_THROW(InvalidStateException("Operation stopping."));
  }
  semaphore.Acquire(1);
}

void SingleOperation::End() {
  semaphore.Release(1);
  if (stopping) {
    stopWaiters->NotifyAll();
  }
}

bool SingleOperation::IsRunning() const {
  return semaphore.HasWaiters() || semaphore.GetUnits() == 0;
}

void SingleOperation::Stop() {
  if (!IsRunning()) {
    return;
  }
  stopping = true;
  semaphore.RejectWaiting(InvalidStateException("Operation stopping."));
  stopWaiters->Wait();
  stopping = false;
}
