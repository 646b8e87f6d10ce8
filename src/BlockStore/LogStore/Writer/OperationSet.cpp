/*
 * Tracks the write operations of each file in three lists: queued, active and pending completion.
 * An operation registers itself when constructed, moves on with Start and Finish, and leaves in
 * its destructor, which also wakes its waiters. Each operation keeps its position in these lists
 * and must replace it after every move. A starting write takes over the pending layout of the
 * active one before it, so a failure is passed on to the next active operation and to finished
 * ones that depend on the failed one. The set holds plain pointers and must outlive its
 * operations.
 */
#include "BlockStore/LogStore/Writer/OperationSet.h"

#include <functional>
#include <iterator>
#include <string>
#include <typeinfo>
#include <utility>

#include "Actors/ActorEvent.h"
#include "Actors/ActorRef.h"
#include "Actors/Mutex.h"
#include "Actors/PromiseMessage.h"
#include "Common/ExceptionWrapper.h"
#include "BlockStore/LogStore/LayoutManagerContext.h"

namespace BlockStore {

namespace {

uint64_t MicrosecondsSince(std::chrono::system_clock::time_point start) {
  const auto elapsed = std::chrono::system_clock::now() - start;
  // The system clock can be set back; a negative span cast to unsigned would become a huge
  // duration.
  if (elapsed.count() <= 0) {
    return 0;
  }
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

/// The failure an operation records of its own error: the error's type name
/// and extra values, without its text (later operations report the
/// dependency; the failing caller rethrows the error itself).
class RecordedFailure : public ExceptionWrapper<std::exception> {
 public:
  explicit RecordedFailure(const std::exception& error)
      : ExceptionWrapper<std::exception>(std::exception(),
                                         "void BlockStore::WriteOperation::Complete(const std::exception&)",
                                         "BlockStore/LogStore/OperationSet", 256) {
    // typeid on the reference gives the type that was really thrown, not std::exception.
    typeName_ = exception_detail::RawTypeName(typeid(error));
    if (const auto* details = dynamic_cast<const ExceptionDetails*>(&error)) {
      additionalArguments_ = details->AdditionalArguments();
    }
  }
};

}  // namespace

DependentOperationException::DependentOperationException(const std::exception_ptr& cause)
    : ObjectStoreException("Dependent IO operation failure", 1), cause_(cause) {}

DependentOperationException::~DependentOperationException() = default;

ObjectContext::ObjectContext(ResumableActor* owner) : mutex(std::make_unique<Mutex>(owner)) {}

ObjectContext::~ObjectContext() = default;

size_t OperationSet::FileIdHash::operator()(const FileId& id) const noexcept {
  // Multiplying one half before the XOR keeps equal halves from cancelling out: where std::hash
  // returns the number itself, counter 5 and node 5 would otherwise give 0.
  return std::hash<uint64_t>()(id.GetCounter()) ^ (std::hash<uint32_t>()(id.GetNodeId()) * 0x9E3779B97F4A7C15ull);
}

OperationSet::OperationSet(ResumableActor* owner) : owner_(owner) {}

OperationSet::~OperationSet() = default;

// A context exists only while the file has at least one registered operation, so asking for it at
// another time is an error of the caller.
ObjectContext* OperationSet::GetObjectContext(const FileId& file) {
  const auto found = contexts_.find(file);
  if (found == contexts_.end()) {
    ORVIK_THROW(AssertionFailedException("Trying to reference the ObjectContext for non-existent operation"),
                file.ToString());
  }
  return found->second.get();
}

OperationPosition OperationSet::Register(WriteOperation* operation) {
  // The context is held by pointer, so its address in the returned position stays valid when the
  // map grows.
  std::unique_ptr<ObjectContext>& context = contexts_[operation->GetFileId()];
  if (context == nullptr) {
    context = std::make_unique<ObjectContext>(owner_);
  }
  context->queued.push_back(operation);
  return OperationPosition{context.get(), &context->queued, std::prev(context->queued.end())};
}

namespace {

OperationPosition MoveTo(const OperationPosition& position, ObjectContext::List& target) {
  // splice moves the list node itself, so the entry is neither copied nor freed. The old position
  // still names the old list and must not be used for a later erase.
  target.splice(target.end(), *position.list, position.entry);
  return OperationPosition{position.context, &target, std::prev(target.end())};
}

}  // namespace

OperationPosition OperationSet::MoveToActive(const OperationPosition& position) {
  return MoveTo(position, position.context->active);
}

OperationPosition OperationSet::MoveToPendingCompletion(const OperationPosition& position) {
  return MoveTo(position, position.context->pendingCompletion);
}

void OperationSet::Remove(const OperationPosition& position) {
  // Copied first, because the entry is gone after the erase and the map still needs the key.
  const FileId file = (*position.entry)->GetFileId();
  position.list->erase(position.entry);
  ObjectContext* context = position.context;
  if (context->queued.empty() && context->active.empty() && context->pendingCompletion.empty()) {
    // The file's mutex goes with the context, so a pointer from GetMutex is valid only while an
    // operation of the file remains.
    contexts_.erase(file);
  }
}

Mutex* OperationSet::GetMutex(const FileId& file) { return GetObjectContext(file)->mutex.get(); }

// The position must lie in the active list; in another list the comparison with begin() would mean
// nothing.
WriteOperation* OperationSet::GetPreviousActive(const OperationPosition& position) {
  if (position.entry == position.context->active.begin()) {
    return nullptr;
  }
  return *std::prev(position.entry);
}

// Tells one neighbour only. That one is still active, so it just records the failure and passes it
// on when it finishes.
void OperationSet::FailNextActive(const OperationPosition& position, const std::exception_ptr& failure) {
  const auto next = std::next(position.entry);
  if (next != position.context->active.end()) {
    (*next)->Fail(failure);
  }
}

// Reaches whole chains: if B depends on A and C on B, failing A fails B, and B's own Fail then
// reaches C.
void OperationSet::FailDependants(const OperationPosition& position, const std::exception_ptr& failure) {
  WriteOperation* failed = *position.entry;
  // Failing a dependant propagates to its own dependants, which may end
  // nothing here: the list is only read.
  for (WriteOperation* operation : position.context->pendingCompletion) {
    if (operation->GetDependency() == failed) {
      operation->Fail(failure);
    }
  }
}

void OperationSet::CancelFile(const FileId& file) {
  const auto found = contexts_.find(file);
  if (found == contexts_.end()) {
    return;
  }
  // Only active operations are told; queued ones stay queued.
  for (WriteOperation* operation : found->second->active) {
    operation->CancelInFlightRequest();
  }
}

void OperationSet::CancelAll() {
  for (const auto& [file, context] : contexts_) {
    for (WriteOperation* operation : context->active) {
      operation->CancelInFlightRequest();
    }
  }
}

void OperationSet::AwaitFile(const FileId& file) {
  for (;;) {
    // Looked up anew in each round, since the context may have been destroyed during the wait.
    // Operations registered meanwhile are waited for too.
    const auto found = contexts_.find(file);
    if (found == contexts_.end()) {
      return;
    }
    const ObjectContext& context = *found->second;
    // One of the three lists has an entry, because Remove drops a context whose lists are all
    // empty; the last front() relies on this.
    WriteOperation* first = !context.queued.empty()   ? context.queued.front()
                            : !context.active.empty() ? context.active.front()
                                                      : context.pendingCompletion.front();
    first->AwaitCompletion();
  }
}

void OperationSet::AwaitAll() {
  while (!contexts_.empty()) {
    // A copy, as the map entry disappears while AwaitFile waits.
    const FileId file = contexts_.begin()->first;
    AwaitFile(file);
  }
}

void OperationSet::GetCounts(uint64_t& queued, uint64_t& active, uint64_t& pendingCompletion) const {
  queued = 0;
  active = 0;
  pendingCompletion = 0;
  for (const auto& [file, context] : contexts_) {
    queued += context->queued.size();
    active += context->active.size();
    pendingCompletion += context->pendingCompletion.size();
  }
}

WriteOperation::WriteOperation(const FileId& file, Kind kind, OperationSet* set)
    : fileId_(file), kind_(kind), set_(set), completionEvent_(std::make_unique<ActorEvent>(set->GetOwner(), false)) {
  // Register reads the file id from this object, so it has to be set by then.
  position_ = set_->Register(this);
}

WriteOperation::~WriteOperation() {
  set_->Remove(position_);
  // Waiters resume after this call has ended or parked, so they never see
  // the operation itself, only that it is gone.
  completionEvent_->Set();
}

Mutex* WriteOperation::GetMutex() { return position_.context->mutex.get(); }

// The move to the active list comes first, because the previous operation is looked up from there.
// A delete inherits nothing and starts with an empty pending layout.
void WriteOperation::Start() {
  position_ = set_->MoveToActive(position_);
  startNumber_ = set_->NumberStart();
  auto fresh = std::make_unique<PendingLayout>();
  if (WriteOperation* previous = OperationSet::GetPreviousActive(position_);
      previous != nullptr && kind_ != kDelete && previous->pendingLayout_ != nullptr) {
    previous->pendingLayout_->InheritFromPreviousOperation(*fresh);
  }
  pendingLayout_ = std::move(fresh);
  state_ = kActive;
  activationTime_ = std::chrono::system_clock::now();
}

void WriteOperation::SetInFlightRequest(FutureMessageRef request) { inFlightRequest_ = std::move(request); }

void WriteOperation::ClearInFlightRequest() { inFlightRequest_.reset(); }

void WriteOperation::CancelInFlightRequest() {
  if (inFlightRequest_ == nullptr) {
    return;
  }
  // An answer that is ready but not yet delivered is still cancelled.
  if (inFlightRequest_->IsReady() && inFlightRequest_->IsDelivered()) {
    return;
  }
  // Cancel tells the target a CancelMessage and does nothing when the
  // target is gone; the awaiting call handles whatever answer follows.
  inFlightRequest_->Cancel();
}

WriteOperation* WriteOperation::GetPreviousActive() const {
  // After Finish the position lies in another list, where the lookup would give a wrong neighbour.
  if (state_ != kActive) {
    return nullptr;
  }
  return OperationSet::GetPreviousActive(position_);
}

void WriteOperation::Finish() {
  // A success leaves its descriptors pending for the later operations,
  // which share them: they go with the commit that writes them.
  if (failure_) {
    // Must come before the move: the next active operation is found from this one's place in the
    // active list.
    PropagateFailure();
  }
  position_ = set_->MoveToPendingCompletion(position_);
  state_ = kPendingCompletion;
}

void WriteOperation::PropagateFailure() {
  OperationSet::FailDependants(position_, failure_);
  if (state_ == kActive) {
    OperationSet::FailNextActive(position_, failure_);
  }
}

void WriteOperation::Complete() {
  // Measured before Finish, which changes the state.
  if (state_ == kActive) {
    activeTimeUs_ = MicrosecondsSince(activationTime_);
  }
  Finish();
  // The operation's own work may have succeeded and still end in an exception here, if one it
  // builds on has failed.
  ThrowIfFailed();
}

// Records the failure and passes it on but does not throw it, unlike the overload without an
// error.
void WriteOperation::Complete(const std::exception& error) {
  SetFailure(std::make_exception_ptr(RecordedFailure(error)));
  const bool wasActive = state_ == kActive;
  Finish();
  if (wasActive) {
    activeTimeUs_ = MicrosecondsSince(activationTime_);
  }
  // Still at its default when the operation never waited for a dependency.
  if (waitStartTime_ != std::chrono::system_clock::time_point{}) {
    pendingCompletionTimeUs_ = MicrosecondsSince(waitStartTime_);
  }
}

// An active operation only keeps the failure until Finish passes it on. One pending completion is
// already past that point, so it must tell its dependants now.
void WriteOperation::Fail(const std::exception_ptr& failure) {
  SetFailure(failure);
  if (state_ == kPendingCompletion) {
    PropagateFailure();
  }
}

void WriteOperation::FailCommit(const std::exception& error) {
  const std::exception_ptr failure = std::make_exception_ptr(RecordedFailure(error));
  Fail(failure);
  // The file's writes still active all started after this one, the first
  // on the layout this commit failed to store: it fails when it finishes and
  // passes the failure on, as after an upload that failed.
  if (!position_.context->active.empty()) {
    position_.context->active.front()->Fail(failure);
  }
}

void WriteOperation::ThrowIfFailed() const {
  if (failure_) {
    throw DependentOperationException(failure_);
  }
}

void WriteOperation::AwaitCompletion() { completionEvent_->Await(); }

void WriteOperation::AwaitDependency() {
  waitStartTime_ = std::chrono::system_clock::now();
  // The destructor of the dependency sets this event, so `dependency_` must not be used after the
  // wait. Whether it failed is read from this operation's own failure, which FailDependants has
  // set.
  dependency_->AwaitCompletion();
  pendingCompletionTimeUs_ = MicrosecondsSince(waitStartTime_);
  ThrowIfFailed();
}

// Hands the later operation's pending layout over to this one, the reverse of the inheritance in
// Start; nothing happens if either has none.
void WriteOperation::AcceptPendingLayoutOf(WriteOperation* later) {
  if (later->pendingLayout_ == nullptr || pendingLayout_ == nullptr) {
    return;
  }
  later->pendingLayout_->TransferToPreviousOperation(*pendingLayout_);
}

}  // namespace BlockStore
