// The data stores of the linked kelsum as the module's threads reach them:
// the records live in the kelsum's global key store, the actor
// "GlobalKeystore", used as a tuple store through blocking calls; the
// administrative changes are bracketed by an exclusive lock of the whole
// data-store key range at the hub's key-range locking service (the actor
// "KeyRangeLockingProxy"); the switch of external files comes from the
// actor "ClientConfigManager".
//
// Each bracket locks under an owner of its own (this node, a lock id drawn
// for it): the locking service grants an owner's own range again, so a
// single owner for every Python thread would let two threads hold the
// "exclusive" lock at once, and the first release would free the range
// under the second.
//
// Threads: any Python thread, several at once, the interpreter lock
// released; no lock of the manager is held across an actor call. Owned by
// the daemon wrapper from a link to the next unlink; the actor system
// outlives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Actors/ActorRef.h"
#include "Common/BasicTypes/Version.h"
#include "Common/Tuple/ConstTuple.h"
#include "FileSystem/ExternalFiles/DataStoresManager.h"
#include "KeyRangeLocking/Interface/KeyRangeLockingBase.h"
#include "Python/TupleKeyStoreActorProxy.h"

class ActorSystem;

namespace PythonModule {

namespace Internal {

/// Holds the key-store proxy so that it exists before the manager's base,
/// which keeps a pointer to it, is built.
struct KeyStoreProxyHolder {
  explicit KeyStoreProxyHolder(ActorSystem* system)
      : keyStoreOwner(std::make_unique<TupleKeyStoreActorProxy>(system)) {}
  std::unique_ptr<TupleKeyStoreActorProxy> keyStoreOwner;
};

}  // namespace Internal

class PythonDataStoresManager final : private Internal::KeyStoreProxyHolder, public ::PythonDataStoresManager {
 public:
  /// Sends nothing. `keyRangeLocking` may be empty (no locking proxy in the
  /// client): then every lock and unlock throws InitException.
  PythonDataStoresManager(ActorSystem* actorSystem, NodeId localNodeId, ActorRef keyRangeLocking);
  /// Sends nothing; a lock still held is not released.
  ~PythonDataStoresManager() override;
  PythonDataStoresManager(const PythonDataStoresManager&) = delete;
  PythonDataStoresManager& operator=(const PythonDataStoresManager&) = delete;

  /// The exclusive lock of every data-store record, waited for up to 30
  /// seconds; returns the owner it was taken under, to hand to the unlock.
  /// InitException "Initialization error." without a locking proxy;
  /// LockingException "Failed to acquire data stores lock" when not granted;
  /// the proxy's own errors (TransportException while the hub is away) pass.
  KeyRangeLocking::LockOwner LockDataStoresRange() const;
  /// Releases the range of `owner`; errors as for the lock.
  void UnlockDataStoresRange(const KeyRangeLocking::LockOwner& owner) const;
  /// True only when the kelsum's "FileSystem"/"ExternalFilesEnabled" is 1 (2
  /// is the feature switched off again); false without a configuration
  /// manager or without the setting. The manager's errors pass.
  bool IsExternalFilesEnabled() const;
  /// One pair into the global key store, in a batch of its own, committed.
  void PutSingle(const ConstTuple& key, const ConstTuple& value) const;

  /// The store the records are read through (the proxy); lives as long as
  /// the manager.
  TupleKeyStore* KeyStore() const { return keyStoreOwner.get(); }
  NodeId LocalNodeId() const { return localNodeId_; }

 private:
  ActorSystem* const actorSystem_;
  const NodeId localNodeId_;
  const ActorRef keyRangeLocking_;
  /// 0 is the node's own lock id; each bracket draws the next.
  mutable std::atomic<uint64_t> nextLockId_{1};
};

/// Releases a data-stores lock when the scope ends, whatever way; an error
/// of the release is swallowed (the lock's lease at the hub ends it then).
class DataStoresLock {
 public:
  explicit DataStoresLock(const PythonDataStoresManager& manager)
      : manager_(manager), owner_(manager.LockDataStoresRange()) {}
  ~DataStoresLock();
  DataStoresLock(const DataStoresLock&) = delete;
  DataStoresLock& operator=(const DataStoresLock&) = delete;

 private:
  const PythonDataStoresManager& manager_;
  KeyRangeLocking::LockOwner owner_;
};

}  // namespace PythonModule
