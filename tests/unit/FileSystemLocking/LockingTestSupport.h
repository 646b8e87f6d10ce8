// Actors and helpers shared by the file-locking tests.
#pragma once

#include <mutex>
#include <vector>

#include "Actors/CallableActor.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Locking/FileLockingGCBase.h"

namespace FileLockingTest {

/// A file-locking garbage collector that records the renewing nodes, or
/// refuses with InvalidStateException "collector refused" while failing.
class RecordingGC final : public CallableActor<FileLockingGCBase> {
 public:
  void RenewLocks(NodeId node) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (failing_) ORVIK_THROW(InvalidStateException("collector refused"));
    renewals_.push_back(node);
  }
  std::vector<NodeId> Renewals() {
    std::lock_guard<std::mutex> guard(mutex_);
    return renewals_;
  }
  void SetFailing(bool failing) {
    std::lock_guard<std::mutex> guard(mutex_);
    failing_ = failing;
  }

 private:
  std::mutex mutex_;
  bool failing_ = false;
  std::vector<NodeId> renewals_;
};

}  // namespace FileLockingTest
