// The hub link the tests give a client synchroniser, which awaits every call
// it makes to the hub.
#pragma once

#include <stdexcept>

#include "MetaStore/Interface/AwaitableSyncStoreAdapter.h"

/// Leaves the awaited calls to the test; the asynchronous ones, which the
/// synchroniser never makes, throw.
class AwaitingSyncStore : public AwaitableSyncStoreAdapter {
 public:
  void FetchDataAsync(MessagePriority, const FetchQuery&, FutureMessage::CompleteCallback) override { Unused(); }
  void ApplyDataAsync(MessagePriority, StageKeyRangeData*, const StageStoreTime&,
                      FutureMessage::CompleteCallback) override {
    Unused();
  }
  void InvokeStageProcAsync(MessagePriority, const ProcParams&, FutureMessage::CompleteCallback) override {
    Unused();
  }

 private:
  [[noreturn]] static void Unused() { throw std::logic_error("not used by the synchroniser"); }
};
