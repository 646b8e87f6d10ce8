/*
 * Keeps numbered actor references and tells them when derived state has become invalid. The two
 * triggering events may come in either order: each sets its own flag and then checks the other's,
 * so whichever comes second starts the first pass over the observers.
 */
#include "MetaStore/MetaStore/StaleMetaObserversRegistry.h"

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

StaleMetaObserversRegistry::StaleMetaObserversRegistry() : Logger("StaleMetadata") {}

StaleMetaObserversRegistry::~StaleMetaObserversRegistry() = default;

uint32_t StaleMetaObserversRegistry::RegisterStaleMetaObserver(const ActorRef& observer) {
  const uint32_t id = nextId_++;
  observers_[id] = observer;
  return id;
}

void StaleMetaObserversRegistry::DeregisterStaleMetaObserver(uint32_t id) {
  // The erase count of 0 is the only sign of an unknown id, so deregistering the same id twice
  // throws the second time.
  if (observers_.erase(id) == 0) {
    ORVIK_THROW(InvalidArgumentException("Invalid registration id"), id);
  }
}

void StaleMetaObserversRegistry::OnStaleMetadata() {
  staleDetected_ = true;
  if (syncStarted_) {
    NotifyObservers();
  }
}

void StaleMetaObserversRegistry::OnSynchronizationStarted() {
  // Without this return, a repeated start would notify again for a report already passed on.
  if (syncStarted_) {
    return;
  }
  syncStarted_ = true;
  if (staleDetected_) {
    NotifyObservers();
  }
}

void StaleMetaObserversRegistry::NotifyObservers() {
  ORVIK_LOG_INFO(*this, "Notifying observers about stale metadata invalidation...");
  // A copy: an observer may register or deregister while the pass runs.
  const std::map<uint32_t, ActorRef> observers = observers_;
  for (const auto& [id, observer] : observers) {
    static_cast<void>(
        MakeQueryCall(*CurrentActor(), 0, observer, &StaleMetadataObserver::OnStaleMetadataInvalidated));
  }
  ORVIK_LOG_INFO(*this, "Stale metadata observers notified!");
}
