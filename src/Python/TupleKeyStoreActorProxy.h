// The kelsum's global key store, the actor "GlobalKeystore", as an ordinary
// tuple store for the module's threads, which stand outside the actor
// system: each operation is one blocking call of the actor. The batches and
// iterators that come back are the actor's store's own; filling a batch or
// walking an iterator sends nothing.
#pragma once

#include <memory>

#include "Actors/ActorRef.h"
#include "Common/ThreadAnnotations.h"
#include "KeyStore/Common/TupleKeyStore.h"

class ActorSystem;

namespace PythonModule {

class TupleKeyStoreActorProxy final : public TupleKeyStore {
 public:
  /// `system` stays the caller's and must outlive the proxy.
  explicit TupleKeyStoreActorProxy(ActorSystem* system);
  /// Sends nothing.
  ~TupleKeyStoreActorProxy() override;
  TupleKeyStoreActorProxy(const TupleKeyStoreActorProxy&) = delete;
  TupleKeyStoreActorProxy& operator=(const TupleKeyStoreActorProxy&) = delete;

  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override;
  /// The batch handle travels moved: the proxy keeps no reference to it.
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override;
  /// The query travels copied.
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override;
  void Flush() override;

  /// The actor, looked up by name at the first use and kept from then on;
  /// InitException "Initialization error." while the system has none (the
  /// next call asks again).
  ActorRef GetActorRef() const EXCLUDES(mutex_);

 private:
  ActorSystem* const system_;
  mutable ThreadMutex mutex_;
  mutable ActorRef keyStore_ GUARDED_BY(mutex_);
};

}  // namespace PythonModule
