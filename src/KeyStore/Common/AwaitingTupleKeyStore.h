// Ordinary TupleKeyStore objects in front of a store that lives in an actor.
// Each call becomes a method-call message to the actor; the wrappers differ
// only in how the caller waits for the answer: by awaiting it inside a
// resumable actor (the worker thread stays free), or by blocking a thread
// outside the actors on a standard future. Exceptions of the actor's method
// reach the caller with their type and details unchanged. The blocking and
// the smart wrappers also carry stored-procedure calls to a metadata-store
// actor (MetaStoreBase).
//
// The wrappers keep no state besides their members and the kind of batch
// their store makes, and take no locks; each call holds its own copy of the
// target reference until the answer arrives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "Actors/Fwd.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "KeyStore/Common/TupleKeyStore.h"

/// The kind of write batch a store in an actor makes, learnt from the first
/// one it made: a batch that holds nothing of its store (TupleWriteBatch::
/// NewEmpty) is made here from then on, without a call to the actor for
/// each. Safe to use from several threads.
class WriteBatchKind {
 public:
  /// From `ask` (a call to the store) until a batch of a kind that makes
  /// itself came back.
  std::shared_ptr<TupleWriteBatch> Make(const std::function<std::shared_ptr<TupleWriteBatch>()>& ask) const;

 private:
  /// An empty batch of the kind, never filled; null until known.
  mutable std::atomic<std::shared_ptr<const TupleWriteBatch>> kind_;
};

/// For code running inside a resumable actor: every call is awaited.
class AwaitingTupleKeyStore : public TupleKeyStore {
 public:
  /// The actor that awaits starts unset: each call then awaits from the
  /// resumable actor running on the calling thread.
  AwaitingTupleKeyStore(std::shared_ptr<ActorRefBase> target, MessagePriority priority);
  ~AwaitingTupleKeyStore() override;

  /// Each operation first resolves the awaiting actor; on a thread that runs
  /// no resumable actor (and with none set) it throws
  /// InternalErrorException "Async/Await call outside the context of a
  /// resumable actor." before anything is sent.
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override;
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override;
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override;
  void Flush() override;

 protected:
  /// The set actor, else the current resumable actor, else the exception.
  ResumableActor& ResolveActor() const;
  /// Awaits GetIterator on the target with exactly this query.
  std::unique_ptr<IteratorBase<ConstTuple>> AwaitGetIterator(const KeyRangeQuery& query) const;

 private:
  std::shared_ptr<ActorRefBase> target_;
  ResumableActor* actor_ = nullptr;  // not owned
  MessagePriority priority_;
  WriteBatchKind batches_;
};

/// An awaiting store whose range reads all address its own snapshot: the
/// live data (no snapshot) in every store of the system.
class AwaitingSnapshotTupleKeyStore : public AwaitingTupleKeyStore {
 public:
  AwaitingSnapshotTupleKeyStore(std::shared_ptr<ActorRefBase> target, MessagePriority priority);

  /// Forwards a new query made of the caller's range and limits and the
  /// store's snapshot id; every other option takes its default and the
  /// creation time is that of the call.
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override;

  uint32_t GetSnapshotId() const { return snapshotId_; }

 private:
  uint32_t snapshotId_ = kNoSnapshotId;
};

/// For threads outside the actor system: every call blocks the calling
/// thread until the answer arrives, without a time limit.
class BlockingTupleKeyStore : public TupleKeyStore, public MetaStoreBase {
 public:
  BlockingTupleKeyStore(std::shared_ptr<ActorRefBase> target, MessagePriority priority);
  ~BlockingTupleKeyStore() override;

  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override;
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override;
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override;
  void Flush() override;
  /// Runs the procedure in the target, which must serve MetaStoreBase; the
  /// parameters travel as a copy.
  MetaStoreProcResult InvokeProc(const ProcParams& params) override;

 private:
  std::shared_ptr<ActorRefBase> target_;
  MessagePriority priority_;
  WriteBatchKind batches_;
};

/// For code that runs both inside and outside the actors: at each call it
/// awaits when the calling thread runs a resumable actor and blocks
/// otherwise. It never fails for want of an actor.
class SmartAwaitTupleKeyStore : public TupleKeyStore, public MetaStoreBase {
 public:
  SmartAwaitTupleKeyStore(std::shared_ptr<ActorRefBase> target, MessagePriority priority);
  ~SmartAwaitTupleKeyStore() override;

  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override;
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override;
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override;
  void Flush() override;
  /// As BlockingTupleKeyStore::InvokeProc, awaited inside a resumable actor.
  MetaStoreProcResult InvokeProc(const ProcParams& params) override;

 private:
  std::shared_ptr<ActorRefBase> target_;
  MessagePriority priority_;
  WriteBatchKind batches_;
};
