// How the stages of a client's metadata store reach the hub's metadata
// store: through their owning actor, which sends the calls and either waits
// for the answer inside the stage's call or hands it to a callback later.
#pragma once

#include "Actors/Message.h"
#include "Actors/PromiseMessage.h"
#include "MetaStore/Interface/MetaStoreFwd.h"

/// Implemented by the client metadata-store actor; called by its store's
/// stages on the actor's turn only, inside a call the actor is serving.
class AwaitableSyncStoreAdapter {
 public:
  virtual ~AwaitableSyncStoreAdapter() = default;
  /// Start the call and return; `callback` (may be empty) runs on the
  /// actor's turn with the call's future once the answer is back. A
  /// negative priority sends fetches and stage procedures through the
  /// actor's throttler. The data of ApplyDataAsync are not copied: the
  /// caller keeps them alive and unchanged until its callback has run.
  virtual void FetchDataAsync(MessagePriority priority, const FetchQuery& query,
                              FutureMessage::CompleteCallback callback) = 0;
  virtual void ApplyDataAsync(MessagePriority priority, StageKeyRangeData* data, const StageStoreTime& time,
                              FutureMessage::CompleteCallback callback) = 0;
  virtual void InvokeStageProcAsync(MessagePriority priority, const ProcParams& params,
                                    FutureMessage::CompleteCallback callback) = 0;
  /// Suspend the stage's call until the answer is back; return the result or
  /// rethrow the failure. Sent at the priority of the call being served.
  virtual FetchResult AwaitFetchData(const FetchQuery& query) = 0;
  virtual ApplyDataResult AwaitApplyData(StageKeyRangeData* data, const StageStoreTime& time) = 0;
  virtual StageProcResult AwaitInvokeStageProc(const ProcParams& params) = 0;
};
