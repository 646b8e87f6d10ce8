/*
 * Calls and switches meet at the gate's current tracker: guards enter and leave it, while a
 * transition takes the single operation, stops the tracker and relies on EndTransition to renew
 * both.
 */
#include "BlockStore/CacheAdapter/CacheGuard.h"

#include <exception>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"

CacheOperationGuard::CacheOperationGuard(OperationTracker* lock) : lock_(lock) {
  entered_ = lock_->TryEnter();
  if (!entered_) {
    ORVIK_THROW(CacheStoppedException("Cache stopping."),
                "All IO calls will be rejected during cache enable/disable.");
  }
}

CacheOperationGuard::~CacheOperationGuard() {
  if (entered_) {
    lock_->Leave();
  }
}

CacheTransitionScope::CacheTransitionScope(CacheOperationGate* gate) : gate_(gate) {
  // Stays outside the try block: if this wait throws, the single operation was never obtained, and
  // EndTransition must not end it.
  gate_->transition_.AwaitBegin();
  try {
    gate_->lock_->Stop();
  } catch (...) {
    // The owner stopped while the switch waited for the calls inside; the
    // destructor does not run for a scope that was never made.
    gate_->EndTransition();
    throw;
  }
}

CacheTransitionScope::~CacheTransitionScope() { gate_->EndTransition(); }

CacheOperationGate::CacheOperationGate(ResumableActor* owner)
    : owner_(owner), lock_(std::make_unique<OperationTracker>(owner)), transition_(owner) {}

CacheOperationGate::~CacheOperationGate() {
  try {
    lock_->Stop();
  } catch (const std::exception& e) {
    ORVIK_LOG_WARNING(Logger("DataCache"),
                      "The cache gate closed with calls still inside: " << GetOriginalExceptionMessage(e));
  }
}

// The scope cannot be copied, so it is built directly in the caller's variable and ends the
// transition once.
CacheTransitionScope CacheOperationGate::BeginTransition() { return CacheTransitionScope(this); }

void CacheOperationGate::EndTransition() {
  // The fresh lock comes first, so the next switch never finds the stopped one.
  lock_ = std::make_unique<OperationTracker>(owner_);
  transition_.End();
}
