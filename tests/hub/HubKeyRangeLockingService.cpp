/*
 * Serves lock requests in one actor by keeping two structures in step: the lock manager's held
 * intervals and a lease per node. Each supported request first drops the nodes whose lease has run
 * out, then is dispatched by its type and answered. A node that holds locks has a lease, which
 * locking creates or renews and which goes when its last lock does; without one its locks would
 * never decay.
 */
#include "HubKeyRangeLockingService.h"

#include <chrono>
#include <utility>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "KeyRangeLocking.pb.h"

namespace TestHub {

namespace {

using KeyRangeLocking::LockedInterval;
using KeyRangeLocking::LockOwner;
using KeyRangeLocking::LockType;

LockOwner OwnerOf(const ::LockOwner& wire) { return LockOwner{wire.node_id(), wire.lock_id()}; }

// Callers check this before they build or compare tuples from bytes that came off the wire.
bool ValidKeys(const std::string& start, const std::string& end) {
  const ConstTuple first(start.data(), start.size());
  const ConstTuple last(end.data(), end.size());
  return first.IsValid() && last.IsValid();
}

LockedInterval IntervalOf(const LockOwner& owner, const std::string& start, const std::string& end,
                          uint64_t lockTime = 0) {
  return LockedInterval(owner, ConstTuple(start.data(), start.size()), ConstTuple(end.data(), end.size()), lockTime);
}

std::string Bytes(const MutableBuffer& buffer) {
  return buffer.IsEmpty() ? std::string() : std::string(buffer.Data(), buffer.Size());
}

}  // namespace

// Takes away a single match, so a caller undoing one grant must know that the owner held no equal
// interval of this type before.
void KeyRangeLockingService::Locks::Remove(const LockedInterval& interval, LockType type) {
  BagOf(type).RemoveFirstWithRange(interval.Start(), interval.End(),
                                   [&](const LockedInterval& held) { return held.owner == interval.owner; });
}

bool KeyRangeLockingService::Locks::Holds(const LockedInterval& interval, LockType type) const {
  return BagOf(type).FirstWithRange(interval.Start(), interval.End(), [&](const LockedInterval& held) {
    return held.owner == interval.owner;
  }) != nullptr;
}

KeyRangeLockingService::KeyRangeLockingService(KeyStackVersion keyStackVersion, std::string kelsumId,
                                               TimeSourcePtr time,
                                               std::function<void(const KeyRangeLockDecision&)> observer)
    : ServiceBase(keyStackVersion, 100),
      kelsumId_(std::move(kelsumId)),
      time_(OrRealTime(std::move(time))),
      observer_(std::move(observer)) {}

KeyRangeLockingService::~KeyRangeLockingService() = default;

uint64_t KeyRangeLockingService::NowMs() const { return time_->SystemMs(); }

void KeyRangeLockingService::HandleRequest(std::unique_ptr<RequestMessage> request) {
  if (!request->Envelope().HasExtension(key_range_locking_request)) {
    ORVIK_THROW(InvalidArgumentException("Unsupported message type"));
  }
  const KeyRangeLockingRequestMsg& body = request->Envelope().GetExtension(key_range_locking_request);
  const uint64_t nowMs = NowMs();
  // Comes before the dispatch so that a renewal arriving too late finds no lease and cannot revive
  // the locks.
  DecayExpiredLeases(nowMs);

  auto response = std::make_unique<ResponseMessage>(*request);
  KeyRangeLockingResponseMsg* answer = response->Envelope().MutableExtension(key_range_locking_response);
  switch (body.type()) {
    case LOCK: {
      const bool granted = Lock(body.lock(), nowMs);
      answer->mutable_lock_response()->set_granted(granted);
      if (observer_) {
        const NodeId node = body.lock().ranges_size() > 0 ? body.lock().ranges(0).owner().node_id() : 0;
        observer_(KeyRangeLockDecision{kelsumId_, node, granted});
      }
      break;
    }
    case UNLOCK:
      Unlock(body.unlock());
      break;
    case RENEW_LOCK: {
      const auto lease = leases_.find(body.renew_lock().node_id());
      // A node without a lease holds no locks, so its renewal is answered but creates nothing.
      if (lease != leases_.end()) {
        lease->second.renewedMs = nowMs;
      }
      break;
    }
    case LIST_LOCKED_RANGES:
      List(answer->mutable_list_response());
      break;
  }
  Reply(std::move(response), *request);
}

void KeyRangeLockingService::DecayExpiredLeases(uint64_t nowMs) {
  // With a retention of 60000 ms and a renewal at 1000, the lease survives a request at 60999 and
  // ends at 61000. The first comparison also keeps the unsigned difference from wrapping.
  for (auto lease = leases_.begin(); lease != leases_.end();) {
    // A clock that went back expires nothing.
    if (nowMs >= lease->second.renewedMs && nowMs - lease->second.renewedMs >= lease->second.retentionMs) {
      locks_.Unlock(lease->first);
      lease = leases_.erase(lease);
    } else {
      ++lease;
    }
  }
}

bool KeyRangeLockingService::Lock(const LockMsg& lock, uint64_t nowMs) {
  if (static_cast<size_t>(lock.ranges_size()) > KeyRangeLocking::kMaxRangesPerLock) {
    ORVIK_THROW(InvalidArgumentException(KeyRangeLocking::kTooManyRangesText), lock.ranges_size());
  }
  // All ranges are checked before the first is taken, since a throw in the granting loop would
  // skip the roll-back. Equal start and end keys pass.
  for (const ::LockRange& range : lock.ranges()) {
    if (!ValidKeys(range.start(), range.end())) {
      ORVIK_THROW(InvalidArgumentException("Lock range keys are no tuples"));
    }
    if (ConstTuple::Compare(ConstTuple(range.start().data(), range.start().size()),
                            ConstTuple(range.end().data(), range.end().size()), true) > 0) {
      ORVIK_THROW(InvalidArgumentException("Lock range starts after its end"));
    }
  }

  // Holds only what this request newly took, so a roll-back leaves alone the locks its owner
  // already had.
  std::vector<std::pair<LockedInterval, LockType>> added;
  bool granted = true;
  for (const ::LockRange& range : lock.ranges()) {
    // Absent or unknown levels read as NIL.
    const auto type = static_cast<LockType>(range.lock_type() - 1);
    // The lock time is scaled from milliseconds to nanoseconds: 5 becomes 5000000.
    const LockedInterval interval = IntervalOf(OwnerOf(range.owner()), range.start(), range.end(), nowMs * 1000000);
    if (type == LockType::Nil || locks_.Holds(interval, type)) {
      continue;
    }
    const auto ownRange = [&interval](const LockedInterval& held) { return held.owner == interval.owner; };
    if (!locks_.Lock(interval, type, ownRange)) {
      granted = false;
      break;
    }
    added.emplace_back(interval, type);
  }
  if (!granted) {
    // Each removal hits the interval added above, because the Holds check ruled out an equal one
    // of the same owner and type.
    for (auto undo = added.rbegin(); undo != added.rend(); ++undo) {
      locks_.Remove(undo->first, undo->second);
    }
  }

  // Every node that asked shows itself alive; a granted range sets how long
  // its node's locks outlive its silence.
  for (const ::LockRange& range : lock.ranges()) {
    const NodeId node = range.owner().node_id();
    // A node left with no locks, as after a refused first request, gets no lease.
    if (!locks_.HasActiveLocks(node)) {
      continue;
    }
    Lease& lease = leases_[node];
    lease.renewedMs = nowMs;
    const uint64_t seconds = range.retention_time() == 0 ? kDefaultRetentionSeconds : range.retention_time();
    // A refused request renews the lease but keeps its retention. When granted, the node's last
    // range decides: retention times 30 and 90 leave 90000 ms.
    if (granted || lease.retentionMs == 0) {
      lease.retentionMs = seconds * 1000;
    }
  }
  return granted;
}

void KeyRangeLockingService::Unlock(const UnlockMsg& unlock) {
  if (unlock.has_node_id()) {
    locks_.Unlock(NodeId{unlock.node_id()});
  }
  if (unlock.has_owner()) {
    locks_.Unlock(OwnerOf(unlock.owner()));
  }
  for (const ::UnlockRange& range : unlock.ranges()) {
    // Keys that are no tuples name no lock held.
    if (!ValidKeys(range.start(), range.end())) {
      continue;
    }
    const ConstTuple start(range.start().data(), range.start().size());
    const ConstTuple end(range.end().data(), range.end().size());
    // Repeats until nothing matches, as an owner may hold the same range at several levels.
    while (locks_.UnlockExactRange(OwnerOf(range.owner()), start, end)) {
    }
  }
  DropIdleLeases();
}

// Erasing an idle lease also forgets its retention, so the node's next grant starts from a fresh
// one.
void KeyRangeLockingService::DropIdleLeases() {
  for (auto lease = leases_.begin(); lease != leases_.end();) {
    lease = locks_.HasActiveLocks(lease->first) ? std::next(lease) : leases_.erase(lease);
  }
}

void KeyRangeLockingService::List(ListResponseMsg* list) const {
  for (const auto& [interval, type] : locks_.ListLockedRanges()) {
    ::LockRange* range = list->add_ranges();
    range->mutable_owner()->set_node_id(interval.owner.nodeId);
    range->mutable_owner()->set_lock_id(interval.owner.lockId);
    // Undoes the shift made when locking: wire level 3 is held as type 2 and listed as 3 again.
    range->set_lock_type(static_cast<KeyRangeLockType>(static_cast<int>(type) + 1));
    range->set_start(Bytes(interval.startKey));
    range->set_end(Bytes(interval.endKey));
    const auto lease = leases_.find(interval.owner.nodeId);
    range->set_retention_time(lease == leases_.end() ? kDefaultRetentionSeconds : lease->second.retentionMs / 1000);
  }
}

}  // namespace TestHub
