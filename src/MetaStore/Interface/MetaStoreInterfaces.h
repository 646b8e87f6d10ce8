// A metadata store as the metadata-store actors hold and call it: one
// abstract class uniting every interface a store serves. The staged store
// and the bad-state store that replaces a store whose start failed
// implement it; single stages implement single interfaces of it.
#pragma once

#include <memory>

#include "KeyStore/Common/KeyStore.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/Interface/MetaStoreConflict.h"
#include "MetaStore/Interface/MetaStoreControlInternal.h"
#include "MetaStore/Interface/MetaStoreNotifierClient.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "MetaStore/Interface/MetaStoreStoredProc.h"
#include "MetaStore/Interface/MetaStoreSyncControl.h"
#include "MetaStore/Interface/MetaStoreViewControl.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "MetaStore/Interface/SyncStore.h"

/// Callers follow one order: construction, Open, the other operations,
/// Close, destruction. A store belongs to one metadata-store actor and is
/// called only on that actor's turns; it takes no locks. An operation that
/// no part of the store serves throws NotImplementedException "This
/// operation is not implemented.".
class MetaStoreInterfaces : public TupleKeyStore,
                            public MetaStoreSetupControl,
                            public MetaStoreStoredProc,
                            public SyncStore,
                            public RemoteMetaStoreStoredProc,
                            public MetaStoreConflict,
                            public MetaStoreIndexControl,
                            public MetaStoreGCFilterControl,
                            public MetaStoreViewControl,
                            public MetaStoreCacheControl,
                            public MetaStoreModTime,
                            public MetaStoreSynchronizerTime,
                            public ClientSynchronizerControl,
                            public SyncStoreClient,
                            public MetaStoreBackup,
                            public MetaStoreControlInternal,
                            public UpgradeProcedure,
                            public MetaStoreProcControl,
                            public MetaStoreNotifierClient,
                            public SnapshotManagerBase,
                            public SnapshotCleanup,
                            public SnapshotInternals,
                            public SnapshotObservable,
                            public SnapshotObserver,
                            public MetaStoreEvictionControl,
                            public MetaStoreGCControl,
                            public StaleMetaListenerClient,
                            public MetaStoreStaleMetaListener,
                            public MetaStoreConfigObserver,
                            public MetaStoreLoadAdapter {
 public:
  ~MetaStoreInterfaces() override = default;
  /// Connects and opens the store's stages; called once, when the owning
  /// actor starts.
  virtual void Open() = 0;
  /// Stops and closes the stages; called once before destruction, also on a
  /// store that never opened, where it must not fail.
  virtual void Close() = 0;
  /// The persistent key store below the metadata store.
  virtual std::shared_ptr<KeyStore> GetKeyStore() = 0;
};
