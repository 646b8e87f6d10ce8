// The actor "GlobalKeystore": the one owner of the client's versioned key
// store, which serves it to other actors as six interfaces. It adds no state
// or policy of its own: every operation runs on the store in the actor's
// turn with the same arguments and result (VersionedStoreActor). It decides
// the store's life cycle (started with the actor, stopped with a final
// flush) and runs backups on the actor system's worker pool while it goes
// on serving calls.
#pragma once

#include <memory>

#include "KeyStore/Common/ConflictResolution.h"
#include "KeyStore/Common/MetaStoreBackup.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreInterfaces.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedStoreActor.h"
#include "MetaStore/Interface/MetaStoreObserver.h"

namespace V3 {

class KeyStoreActor : public VersionedStoreActor<TupleKeyStore, KeyStoreUpdater, KeyStoreControl, MetaStoreBackup,
                                                 MetaStoreObservable, ConflictResolvable> {
 public:
  /// Takes the store over; it is started in OnStart.
  explicit KeyStoreActor(std::unique_ptr<VersionedKeyStore>&& store);
  ~KeyStoreActor() override;

 protected:
  void OnStart() override;
  /// Stops the store with a final flush, then the actor.
  void OnStop() override;
};

}  // namespace V3
