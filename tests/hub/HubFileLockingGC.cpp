#include "HubFileLockingGC.h"

#include <chrono>
#include <set>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorHost.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/TupleElement.h"
#include "FileSystem/Locking/FileLockingRecords.h"
#include "FileSystem/Locking/FileLockingService.h"
#include "MetaStore/Interface/MetaStoreStoredProc.h"
#include "KeyStore/Common/MetaStoreBase.h"

namespace TestHub {

FileLockingGC::FileLockingGC(ActorRef metaStore, TimeSourcePtr time, uint64_t silencePeriodMs,
                             uint64_t sweepPeriodMs)
    : metaStore_(std::move(metaStore)),
      time_(OrRealTime(std::move(time))),
      silencePeriodMs_(silencePeriodMs),
      sweepPeriodMs_(sweepPeriodMs) {}

void FileLockingGC::OnStart() {
  CallableActor::OnStart();
  ScheduleSweep();
}

void FileLockingGC::ScheduleSweep() {
  if (sweepPeriodMs_ == 0) {
    return;
  }
  (void)CallAsyncDelayed(*this, 0, static_cast<int64_t>(sweepPeriodMs_), GetSelf().lock(),
                         &FileLockingGCControl::RunScheduledSweep);
}

void FileLockingGC::RunScheduledSweep() {
  ScheduleSweep();
  try {
    const std::vector<NodeId> released = ReleaseSilentNodes();
    for (NodeId node : released) {
      ORVIK_LOG_NOTICE(GetHost()->GetLogger(), "Released the file locks of silent node " << node);
    }
  } catch (const ActorStoppedException&) {
    // The hub is stopping: the metadata store may have gone first.
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(GetHost()->GetLogger(), "File-locking sweep failed: " << e.what());
  }
}

uint64_t FileLockingGC::NowMs() const { return time_->SystemMs(); }

void FileLockingGC::RenewLocks(NodeId node) { lastHeard_[node] = NowMs(); }

std::vector<NodeId> FileLockingGC::ReleaseSilentNodes() {
  Tuple policy;
  policy.Append(TupleElement(uint8_t{0}));
  MetaStoreProcResult listed = AwaitCall(*this, GetCurrentPriority(), metaStore_, &MetaStoreStoredProc::InvokeProc,
                                         ProcParams(FileLockingProcedures::kListFileLocks, policy));
  std::set<NodeId> holders;
  for (ProcDataSet& set : listed.dataSets) {
    if (!set.iterator) {
      continue;
    }
    for (set.iterator->MoveFirst(); set.iterator->IsValid(); set.iterator->MoveNext()) {
      holders.insert(FileLockEntryFromListRecord(set.iterator->GetKey(), set.iterator->GetValue()).owner.nodeId);
    }
  }
  const uint64_t now = NowMs();
  std::vector<NodeId> silent;
  for (NodeId node : holders) {
    const auto [heard, first] = lastHeard_.emplace(node, now);
    if (!first && now - heard->second > silencePeriodMs_) {
      silent.push_back(node);
    }
  }
  for (NodeId node : silent) {
    Tuple arguments;
    arguments.Append(TupleElement(node));
    static_cast<void>(AwaitCall(*this, GetCurrentPriority(), metaStore_, &MetaStoreStoredProc::InvokeProc,
                                ProcParams(FileLockingProcedures::kUnlockHost, arguments)));
    lastHeard_.erase(node);
  }
  return silent;
}

}  // namespace TestHub
