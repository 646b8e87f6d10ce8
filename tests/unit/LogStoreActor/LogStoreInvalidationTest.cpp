// Invalidations through the log store: a remote put or delete of a file's
// layout key has the stage above drop the whole file (a delete with the
// flag set), other keys change nothing, and the store forwards its own
// InvalidateRange calls only while an observer is named. After each step the
// test asks the observer what it heard: the question reaches the observer's
// mailbox after whatever the log store sent it at the same priority, so
// "nothing heard" is a real answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Actors/CallableActor.h"
#include "BlockStore/Interface/BlockStoreInvalidate.h"
#include "LogStoreTestSupport.h"
#include "MetaStore/Interface/MetaStoreObserver.h"

namespace {

using logstore_test::HeardProbe;
using logstore_test::InvalidationRecorder;
using logstore_test::LogStoreFixture;

std::shared_ptr<MetaStoreRemoteUpdate> Update(UpdateOperation operation, Tuple key) {
  auto update = std::make_shared<MetaStoreRemoteUpdate>();
  update->operation = operation;
  update->key = std::move(key);
  return update;
}

class LogStoreInvalidationTest : public LogStoreFixture {
 protected:
  void SetUp() override {
    Start();
    recorder_ = system_.CreateActorOf(system_.GetDispatcher(), "Above", [] { return new InvalidationRecorder; });
    Name(recorder_);
  }
  void Name(const ActorRef& observer) {
    CallExternal(0, log_, &BlockStore::InvalidationSource::SetInvalidationObserver, ActorRefWeak(observer));
  }
  void Deliver(MetaStoreObserver::MetaStoreTransaction transaction) {
    CallExternal(0, log_, &MetaStoreObserver::OnRemoteUpdates, std::move(transaction));
  }
  std::vector<std::string> Heard() { return CallExternal(0, recorder_, &HeardProbe::Heard); }

  ActorRef recorder_;
};

TEST_F(LogStoreInvalidationTest, RemoteLayoutChangesInvalidateWholeFilesInTransactionOrder) {
  Tuple other = helper_.MakeBasePointerKey(FileId(5, 1));
  Tuple marker = helper_.MakeGcMarkerKey(FileId(6, 1), ObjectLayout::Pointer());
  Deliver({Update(UpdateOperation::Put, helper_.MakeRootPointerKey(FileId(11, 1))),
           Update(UpdateOperation::Put, std::move(other)), Update(UpdateOperation::Put, std::move(marker)),
           Update(UpdateOperation::Delete, helper_.MakeRootPointerKey(FileId(12, 1)))});
  EXPECT_EQ(Heard(), (std::vector<std::string>{FileId(11, 1).ToString() + " [0,4294967295) put",
                                               FileId(12, 1).ToString() + " [0,4294967295) deleted"}));
}

TEST_F(LogStoreInvalidationTest, NothingIsForwardedWithoutALiveObserver) {
  Name(nullptr);
  Deliver({Update(UpdateOperation::Delete, helper_.MakeRootPointerKey(FileId(11, 1)))});
  CallExternal(0, log_, &BlockStore::BlockStoreInvalidate::InvalidateRange, FileId(13, 1),
               BlockStore::BlockInterval{2, 3}, true);
  EXPECT_TRUE(Heard().empty());

  Name(recorder_);
  CallExternal(0, log_, &BlockStore::BlockStoreInvalidate::InvalidateRange, FileId(13, 1),
               BlockStore::BlockInterval{2, 3}, true);
  EXPECT_EQ(Heard(), std::vector<std::string>{FileId(13, 1).ToString() + " [2,3) deleted"});
}

}  // namespace
