// The client metadata store's register of the actors that keep state derived
// from the local metadata. When stale metadata has been found and a
// synchronisation has started, each of them is told to drop that state.
#pragma once

#include <cstdint>
#include <map>

#include "Actors/ActorRef.h"
#include "Common/Logging/Logger.h"
#include "MetaStore/Interface/StaleMetadata.h"

/// Observers hear StaleMetadataObserver::OnStaleMetadataInvalidated once
/// both have happened: stale metadata was reported (OnStaleMetadata) and a
/// synchronisation started (OnSynchronizationStarted). Neither is ever
/// forgotten, so a report before the first synchronisation is told once,
/// when it starts; after that every report is told at once and further
/// starts tell nothing.
///
/// Threading: owned by the client metadata-store actor and called on its
/// turns only (by the actor itself and by the stages of its store); no
/// lock. Telling the observers sends one-way calls from the current actor,
/// so it must run inside a resumable actor: elsewhere the actor runtime's
/// InternalErrorException ends the pass before the first observer is told.
class StaleMetaObserversRegistry final : public StaleMetadata, public MetaStoreStaleNotifications, public Logger {
 public:
  StaleMetaObserversRegistry();
  StaleMetaObserversRegistry(const StaleMetaObserversRegistry&) = delete;
  StaleMetaObserversRegistry& operator=(const StaleMetaObserversRegistry&) = delete;
  /// Releases every observer reference.
  ~StaleMetaObserversRegistry() override;

  /// Ids count up from 1 (wrapping at 2^32).
  uint32_t RegisterStaleMetaObserver(const ActorRef& observer) override;
  /// An unknown id throws InvalidArgumentException "Invalid registration id"
  /// with the id; the registrations stay as they were.
  void DeregisterStaleMetaObserver(uint32_t id) override;

  void OnStaleMetadata() override;
  void OnSynchronizationStarted() override;

 private:
  void NotifyObservers();

  std::map<uint32_t, ActorRef> observers_;
  uint32_t nextId_ = 1;
  bool staleDetected_ = false;
  bool syncStarted_ = false;
};
