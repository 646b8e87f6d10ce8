// The renewal notice to the file-locking garbage collector: answered before
// the caller goes on, with the collector's failure handed back, from an actor
// and from a plain thread.
#include "FileSystem/Locking/FileLockingGCBase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ThrownBy.h"
#include "LockingTestSupport.h"
#include "TestDeadline.h"

namespace {

using FileLockingTest::RecordingGC;

/// Notifies the collector from inside a resumable actor and reports what it
/// saw when the call returned.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual std::string Notify(ActorRef gc, NodeId node) = 0;
};

class NotifierActor final : public CallableActor<Notifier> {
 public:
  explicit NotifierActor(RecordingGC* gc) : gc_(gc) {}
  std::string Notify(ActorRef gc, NodeId node) override {
    try {
      SyncCall(0, gc, &FileLockingGCBase::RenewLocks, node);
    } catch (const InvalidStateException& e) {
      return GetOriginalExceptionMessage(e);
    }
    // The collector has processed it by now.
    return std::to_string(gc_->Renewals().size());
  }

 private:
  RecordingGC* gc_;
};

TEST(FileLockingGCTest, RenewalsAreProcessedBeforeTheCallerGoesOn) {
  ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
  auto* gc = new RecordingGC();
  ActorRef gcRef = system.CreateActorOf(system.GetDispatcher(), "FileLockingGC", [gc] { return gc; });
  ActorRef notifier =
      system.CreateActorOf(system.GetDispatcher(), "Notifier", [gc] { return new NotifierActor(gc); });

  EXPECT_EQ(CallExternal(0, notifier, &Notifier::Notify, gcRef, NodeId{7}), "1");
  SyncCall(0, gcRef, &FileLockingGCBase::RenewLocks, NodeId{8});  // from this plain thread
  EXPECT_EQ(gc->Renewals(), (std::vector<NodeId>{7, 8}));

  gc->SetFailing(true);
  EXPECT_EQ(CallExternal(0, notifier, &Notifier::Notify, gcRef, NodeId{9}), "collector refused");
  EXPECT_EQ(ThrownBy<InvalidStateException>([&] {
              SyncCall(0, gcRef, &FileLockingGCBase::RenewLocks, NodeId{10});
            }).message,
            "collector refused");
  system.Stop(test_support::kDeadline);
}

}  // namespace
