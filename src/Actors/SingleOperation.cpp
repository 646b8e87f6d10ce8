#include "Actors/SingleOperation.h"

#include "Actors/CallAsync.h"
#include "Actors/WaiterList.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

SingleOperation::SingleOperation(ResumableActor* owner)
    : semaphore_(owner, 1), stopWaiters_(std::make_unique<WaiterList>()) {}

SingleOperation::SingleOperation() : SingleOperation(CurrentActor()) {}

SingleOperation::~SingleOperation() = default;

void SingleOperation::AwaitBegin() {
  if (stopping_) {
    ORVIK_THROW(InvalidStateException("Operation stopping."));
  }
  semaphore_.Acquire(1);
}

void SingleOperation::End() {
  semaphore_.Release(1);
  if (stopping_) {
    stopWaiters_->NotifyAll();
  }
}

bool SingleOperation::IsRunning() const { return semaphore_.HasWaiters() || semaphore_.GetUnits() == 0; }

void SingleOperation::Stop() {
  if (!IsRunning()) {
    return;
  }
  stopping_ = true;
  semaphore_.RejectWaiting(InvalidStateException("Operation stopping."));
  stopWaiters_->Wait();
  stopping_ = false;
}
