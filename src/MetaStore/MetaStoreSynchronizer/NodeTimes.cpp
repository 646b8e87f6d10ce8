/*
 * Keeps sync-time counters in memory and in single-record store entries, so that stamping a new
 * time rarely costs a write. Open loads the own counter and reserves a block ahead; AdvanceOurTime
 * then counts through that block, and Close writes back the exact value. Every write funnels
 * through PersistTime and every stored read through LoadTime, and both need the pointers set by
 * Open.
 */
#include "MetaStore/MetaStoreSynchronizer/NodeTimes.h"

#include <memory>

#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Tuple/Tuple.h"
#include "DevSupport/DebugPointManager.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/Common/StageRecords.h"

NodeTimes::NodeTimes(const Logger& logger, NodeId ourNode, bool readOnly, uint64_t reservationStep)
    : logger_(logger), ourNode_(ourNode), reservationStep_(reservationStep), readOnly_(readOnly) {}

BoxedKey NodeTimes::MakeKey(NodeId node) {
  Tuple inner;
  inner.Append(TupleElement(static_cast<uint32_t>(node)));
  return BoxedKey(BoxedIndex::SyncTimeServer, inner);
}

BoxedValue NodeTimes::MakeValue(uint64_t time) {
  Tuple plain;
  plain.Append(TupleElement(time));
  return BoxedValue(plain);
}

void NodeTimes::Open(StageAccessor* accessor, MetaStoreUpdater* lowerUpdater, MetaStoreUpdater* commitUpdater) {
  accessor_ = accessor;
  lowerUpdater_ = lowerUpdater;
  commitUpdater_ = commitUpdater;
  ourTime_ = LoadTime(ourNode_);
  // Equal values make the reservation below write at once: with 500 loaded and a step of 10000,
  // 10500 is stored before any time is handed out.
  reservedTime_ = ourTime_;
  if (!readOnly_) {
    ReserveTime();
  }
}

void NodeTimes::Close() {
  // The null check lets a Close without Open, or a second Close, pass without a write.
  if (!readOnly_ && accessor_ != nullptr) {
    PersistOurTime(ourTime_);
  }
  accessor_ = nullptr;
  lowerUpdater_ = nullptr;
  commitUpdater_ = nullptr;
}

void NodeTimes::AdvanceOurTime() {
  if (readOnly_) {
    ORVIK_THROW(AssertionFailedException("AdvanceOurTime in read-only mode"));
  }
  ++ourTime_;
  ReserveTime();
}

Version NodeTimes::GetOurTime() const {
  // A read-only hub follows the writer that shares its store.
  if (readOnly_) {
    return Version(ourNode_, LoadTime(ourNode_));
  }
  return Version(ourNode_, ourTime_);
}

Version NodeTimes::GetTime(NodeId node) const {
  // While reservations are in use the stored own record runs ahead of the counter, so the own time
  // comes from memory.
  if (node == ourNode_) {
    return Version(ourNode_, ourTime_);
  }
  return Version(node, LoadTime(node));
}

void NodeTimes::UpdateSyncTime(const Version& time) {
  ORVIK_LOG_DEBUG(logger_, "Updating sync time: client=" << time.GetCounter());
  PersistTime(time.GetNodeId(), time.GetCounter(), commitUpdater_);
}

void NodeTimes::PersistTime(NodeId node, uint64_t time, MetaStoreUpdater* updater) {
  if (readOnly_) {
    ORVIK_THROW(AssertionFailedException("PersistTime in read-only mode"));
  }
  if (lowerUpdater_ == nullptr || updater == nullptr) {
    ORVIK_THROW(InvalidStateException("The node times are not open"));
  }
  MetaStoreUpdates record;
  record.AddPut(MakeKey(node), MakeValue(time));
  const std::vector<MetaStoreUpdates*> sets{&record};
  // Preparation goes to the stage below even when the commit enters elsewhere; the set lives on
  // this stack frame until both calls return.
  lowerUpdater_->PrepareUpdates(sets);
  updater->CommitUpdates(sets);
}

uint64_t NodeTimes::LoadTime(NodeId node) const {
  if (accessor_ == nullptr) {
    ORVIK_THROW(InvalidStateException("The node times are not open"));
  }
  const BoxedKey key = MakeKey(node);
  std::unique_ptr<StageIterator> found =
      accessor_->GetIterator(StageQuery(BoxedRange(key, key), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  found->MoveFirst();
  // An absent record, a deletion record and an empty tuple all fall through to the warning and 0.
  if (found->IsValid() && !found->GetValue().IsDeleted()) {
    const ConstTuple value = found->GetValue().Unbox();
    if (value.Size() > 0) {
      const uint64_t time = value.Get(0).GetUInt64();
      if (readOnly_) {
        ORVIK_LOG_DEBUG(logger_, "Loaded sync time " << node << ":" << time);
      } else {
        ORVIK_LOG_INFO(logger_, "Loaded sync time " << node << ":" << time);
      }
      return time;
    }
  }
  ORVIK_LOG_WARNING(logger_, "No sync time for node " << node);
  return 0;
}

void NodeTimes::ReserveTime() {
  if (ORVIK_DEBUG_CONDITION("ServerMetaStore.DisableTimeReservation")) {
    PersistOurTime(ourTime_);
    return;
  }
  // Continuing from 10500 reserved: advances to 501 through 10499 return here, and the one
  // reaching 10500 stores 20500.
  if (ourTime_ < reservedTime_) {
    return;
  }
  PersistOurTime(ourTime_ + reservationStep_);
}

void NodeTimes::PersistOurTime(uint64_t time) {
  PersistTime(ourNode_, time, lowerUpdater_);
  // Set only after the write returned, so an exception leaves the earlier reservation in force.
  reservedTime_ = time;
}
