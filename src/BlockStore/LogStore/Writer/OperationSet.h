// The bookkeeping that lets the log store run many writes at once while the
// writes of one file reach the metadata store in the order they started:
// each file with writes in flight has a context with its operations in three
// ordered lists (queued, active, pending completion) and an actor mutex; an
// operation that completes behind an earlier active one of its file hands
// its pending layout to that one and waits for it, and a failure travels to
// the later operations of the file as DependentOperationException.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <unordered_map>

#include "Actors/Fwd.h"
#include "Common/Exceptions.h"
#include "Common/FileId/FileId.h"

class ActorEvent;
class Mutex;

namespace BlockStore {

struct PendingLayout;
class OperationSet;
class WriteOperation;

/// The failure of a later operation of a file whose earlier operation
/// failed; `Cause` is the failure the first failing operation recorded.
/// Retriable, so a retry policy that follows the flag repeats the write.
class DependentOperationException : public ObjectStoreException {
 public:
  explicit DependentOperationException(const std::exception_ptr& cause);
  ~DependentOperationException() override;

  const std::exception_ptr& Cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

/// The write operations in flight of one file and the file's mutex.
struct ObjectContext {
  using List = std::list<WriteOperation*>;

  explicit ObjectContext(ResumableActor* owner);
  ~ObjectContext();

  List queued;             // construction order
  List active;             // Start order
  List pendingCompletion;  // completion order
  std::unique_ptr<Mutex> mutex;
};

/// Where an operation sits in its file's context.
struct OperationPosition {
  ObjectContext* context = nullptr;
  ObjectContext::List* list = nullptr;
  ObjectContext::List::iterator entry;
};

/// One per log store, used only on the owner actor (no lock). A file has a
/// context exactly while one of its operations exists.
class OperationSet {
 public:
  /// `owner` (not owned) owns every mutex and event the set creates.
  explicit OperationSet(ResumableActor* owner);
  OperationSet(const OperationSet&) = delete;
  OperationSet& operator=(const OperationSet&) = delete;
  ~OperationSet();

  ResumableActor* GetOwner() const { return owner_; }

  /// The file's context; AssertionFailedException "Trying to reference the
  /// ObjectContext for non-existent operation" when it has none.
  ObjectContext* GetObjectContext(const FileId& file);
  /// Creates the file's context when needed and appends to `queued`.
  OperationPosition Register(WriteOperation* operation);
  /// Appends to `active`, which so stays in start order.
  OperationPosition MoveToActive(const OperationPosition& position);
  /// A number for a start, greater than those of every start before.
  uint64_t NumberStart() { return ++starts_; }
  OperationPosition MoveToPendingCompletion(const OperationPosition& position);
  /// Unlinks the operation; the file's context goes with its last one.
  void Remove(const OperationPosition& position);
  Mutex* GetMutex(const FileId& file);
  /// The operation just before the one at `position` in `active`; null when
  /// it is the first.
  static WriteOperation* GetPreviousActive(const OperationPosition& position);
  /// Fails the operation just after the one at `position` in `active`.
  static void FailNextActive(const OperationPosition& position, const std::exception_ptr& failure);
  /// Fails every pending-completion operation that depends on the one at
  /// `position`, in list order.
  static void FailDependants(const OperationPosition& position, const std::exception_ptr& failure);
  /// Cancels the request in flight of every active operation of the file.
  void CancelFile(const FileId& file);
  void CancelAll();
  /// Parks until the file has no operation; operations registered meanwhile
  /// are waited for as well.
  void AwaitFile(const FileId& file);
  /// Parks until no file has an operation.
  void AwaitAll();
  void GetCounts(uint64_t& queued, uint64_t& active, uint64_t& pendingCompletion) const;

 private:
  struct FileIdHash {
    size_t operator()(const FileId& id) const noexcept;
  };

  // Owner actor only.
  ResumableActor* owner_;  // not owned
  std::unordered_map<FileId, std::unique_ptr<ObjectContext>, FileIdHash> contexts_;
  uint64_t starts_ = 0;
};

/// One Put, Truncate or Delete of one file, on the stack of the log store
/// call that runs it; registered at construction, removed at destruction,
/// which also wakes everyone waiting for it.
class WriteOperation {
 public:
  enum Kind : int32_t { kPut = 0, kDelete = 1, kTruncate = 2 };
  enum State : int32_t { kQueued = 0, kActive = 1, kPendingCompletion = 2 };

  WriteOperation(const FileId& file, Kind kind, OperationSet* set);
  WriteOperation(const WriteOperation&) = delete;
  WriteOperation& operator=(const WriteOperation&) = delete;
  ~WriteOperation();

  const FileId& GetFileId() const { return fileId_; }
  Kind GetKind() const { return kind_; }
  State GetState() const { return state_; }
  Mutex* GetMutex();

  /// Queued to active, with a fresh pending layout that, unless this is a
  /// delete, inherits from the previous active operation of the file.
  void Start();
  /// None before Start.
  PendingLayout* GetPendingLayout() const { return pendingLayout_.get(); }
  /// The set's number for this operation's start; 0 before Start.
  uint64_t GetStartNumber() const { return startNumber_; }

  void SetInFlightRequest(FutureMessageRef request);
  void ClearInFlightRequest();
  /// Sends a cancel for the request in flight unless its answer was already
  /// delivered; never waits.
  void CancelInFlightRequest();

  WriteOperation* GetPreviousActive() const;

  /// Finishes; throws DependentOperationException when a failure reached
  /// this operation.
  void Complete();
  /// Records the operation's own failure and finishes; does not throw.
  void Complete(const std::exception& error);
  /// Records a failure of an earlier operation; an operation pending
  /// completion passes it on at once.
  void Fail(const std::exception_ptr& failure);
  /// Records the failure of this operation's commit, after its Complete:
  /// the operations that handed their layouts to it fail with it, for
  /// their blocks were to be committed by it alone, and so do the file's
  /// later operations still active, which build on its layout.
  void FailCommit(const std::exception& error);
  void SetFailure(const std::exception_ptr& failure) { failure_ = failure; }
  const std::exception_ptr& GetFailure() const { return failure_; }
  void ThrowIfFailed() const;

  void SetDependency(WriteOperation* dependency) { dependency_ = dependency; }
  WriteOperation* GetDependency() const { return dependency_; }
  /// Returns once this operation has been destroyed.
  void AwaitCompletion();
  /// Waits for the dependency's end, then ThrowIfFailed.
  void AwaitDependency();
  /// Takes over the pending layout of `later`, which completed behind this
  /// operation.
  void AcceptPendingLayoutOf(WriteOperation* later);

  uint64_t GetActiveTimeUs() const { return activeTimeUs_; }
  uint64_t GetPendingCompletionTimeUs() const { return pendingCompletionTimeUs_; }

 private:
  void Finish();
  void PropagateFailure();

  // Owner actor only.
  FileId fileId_;
  Kind kind_;
  OperationSet* set_;  // not owned
  OperationPosition position_;
  State state_ = kQueued;
  uint64_t startNumber_ = 0;
  std::unique_ptr<PendingLayout> pendingLayout_;
  WriteOperation* dependency_ = nullptr;  // not owned
  std::exception_ptr failure_;
  std::unique_ptr<ActorEvent> completionEvent_;
  FutureMessageRef inFlightRequest_;
  std::chrono::system_clock::time_point activationTime_{};
  std::chrono::system_clock::time_point waitStartTime_{};
  uint64_t activeTimeUs_ = 0;
  uint64_t pendingCompletionTimeUs_ = 0;
};

}  // namespace BlockStore
