// The stop of a metadata-store actor whose store cannot close cleanly: it
// happens when the process-wide layout of versions changes under a running
// store (a kelsum of another format linked in the same process). The stop is
// reported as failed, and the actor still leaves its actor system, which then
// stops in time instead of holding on until its bound ends the process.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/Message.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/ScopedAction.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "MetaStoreActors.h"
#include "TempDir.h"
#include "TestDeadline.h"

namespace {

Tuple Plain(const std::string& text) {
  Tuple tuple;
  tuple.Append(TupleElement(text));
  return tuple;
}

// The other width of the two: what another kelsum's format would set.
KeyStackVersion OtherLayout(KeyStackVersion current) { return current >= KeyStackV3 ? KeyStackV1 : KeyStackV3; }

struct StopCase {
  const char* name;
  // Starts the store under test in `system` (a hub store may come with it).
  std::function<ActorRef(ActorSystem&, const TempDir&, ActorRef& hub)> start;
};

const StopCase kCases[] = {
    {"Hub",
     [](ActorSystem& system, const TempDir& dir, ActorRef& /*hub*/) {
       return StoreActorsTest::StartHubStore(system, StoreActorsTest::OpenTupleLmdb(dir.Path() / "hub"));
     }},
    {"ClientStore",
     [](ActorSystem& system, const TempDir& dir, ActorRef& hub) {
       hub = StoreActorsTest::StartHubStore(system, StoreActorsTest::OpenTupleLmdb(dir.Path() / "hub"));
       return StoreActorsTest::StartClientStore(system, "ClientStore",
                                                StoreActorsTest::OpenTupleLmdb(dir.Path() / "client"), 1, hub);
     }},
};

TEST(MetaStoreActorStopTest, AStoreThatCannotCloseStillLeavesItsActorSystem) {
  for (const StopCase& test : kCases) {
    SCOPED_TRACE(test.name);
    TempDir dir;
    ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
    ActorRef hub;
    ActorRef store = test.start(system, dir, hub);
    auto batch = CallExternal(0, store, &TupleKeyStore::CreateWriteBatch);
    batch->Put(Plain("k"), Plain("v"));
    CallExternal(0, store, &TupleKeyStore::Commit, batch);

    const KeyStackVersion before = CurrentKeyStackVersion().load();
    const ScopedAction restore([before] { CurrentKeyStackVersion().store(before); });
    CurrentKeyStackVersion().store(OtherLayout(before));
    store->Tell(std::make_unique<StopMessage>(0), nullptr);
    EXPECT_TRUE(system.WaitForActorStopped(store, test_support::kDeadline));
    if (hub) {
      hub->Tell(std::make_unique<StopMessage>(0), nullptr);
      EXPECT_TRUE(system.WaitForActorStopped(hub, test_support::kDeadline));
    }
    system.Stop(test_support::kDeadline);
  }
}

}  // namespace
