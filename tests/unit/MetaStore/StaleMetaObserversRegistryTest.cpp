// The register of stale-metadata observers: ids, refusal of unknown ids, and
// when observers are told, driven through the owner actor as the client
// metadata-store actor drives it, with real observer actors.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "MetaStore/MetaStore/StaleMetaObserversRegistry.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace {

// Owns the registry and serves both of its sides on its own turns.
class OwnerActor final : public CallableActor<StaleMetadata, MetaStoreStaleNotifications> {
 public:
  // The override only forwards, but the call arrives as a message, so the registry runs inside the
  // owner's turn. It needs that context to tell observers: a telling pass started outside an actor
  // throws, as the last test of the registry shows.
  uint32_t RegisterStaleMetaObserver(const ActorRef& observer) override {
    return registry_.RegisterStaleMetaObserver(observer);
  }
  void DeregisterStaleMetaObserver(uint32_t id) override { registry_.DeregisterStaleMetaObserver(id); }
  void OnStaleMetadata() override { registry_.OnStaleMetadata(); }
  void OnSynchronizationStarted() override { registry_.OnSynchronizationStarted(); }

 private:
  StaleMetaObserversRegistry registry_;
};

// A second interface on the observer lets a test read the count through the observer's mailbox
// instead of touching the actor from the test thread.
class ObserverProbe {
 public:
  virtual ~ObserverProbe() = default;
  virtual int Invalidations() = 0;
};

class ObserverActor final : public CallableActor<StaleMetadataObserver, ObserverProbe> {
 public:
  // The registry is expected to send invalidations alone, so a plain stale notice reaching an
  // observer fails the running test.
  void OnStaleMetadata() override { ADD_FAILURE() << "only invalidations are sent"; }
  void OnStaleMetadataInvalidated() override { ++invalidations_; }
  int Invalidations() override { return invalidations_; }

 private:
  // Needs no lock, because it is read and written in the actor's own turns.
  int invalidations_ = 0;
};

// Member order matters: the initialiser of owner uses system, so system has to be declared first.
struct RegistrySystem {
  ActorSystem system{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)};
  ActorRef owner = system.CreateActorOf(system.GetDispatcher(), "MetaStore", [] { return new OwnerActor; });
  int observers = 0;

  // Stops the actors while the members are still alive, since a destructor's body runs before its
  // members are destroyed.
  ~RegistrySystem() { system.Stop(test_support::kDeadline); }

  ActorRef AddObserver() {
    // The counter gives each observer its own name: Observer1, Observer2 and so on.
    return system.CreateActorOf(system.GetDispatcher(), "Observer" + std::to_string(++observers),
                                [] { return new ObserverActor; });
  }
  uint32_t Register(const ActorRef& observer) {
    return CallExternal(0, owner, &StaleMetadata::RegisterStaleMetaObserver, observer);
  }
  void Deregister(uint32_t id) { CallExternal(0, owner, &StaleMetadata::DeregisterStaleMetaObserver, id); }
  void Stale() { CallExternal(0, owner, &MetaStoreStaleNotifications::OnStaleMetadata); }
  void SyncStarted() { CallExternal(0, owner, &MetaStoreStaleNotifications::OnSynchronizationStarted); }
  // Whatever the owner sent before this call returned is in the observer's
  // mailbox ahead of the probe, so the count is final.
  int Invalidations(const ActorRef& observer) { return CallExternal(0, observer, &ObserverProbe::Invalidations); }
};

TEST(StaleMetaObserversRegistryTest, IdsCountUpFromOneAndAnUnknownIdIsRefused) {
  StaleMetaObserversRegistry registry;
  EXPECT_EQ(registry.RegisterStaleMetaObserver(nullptr), 1u);
  EXPECT_EQ(registry.RegisterStaleMetaObserver(nullptr), 2u);
  EXPECT_EQ(registry.RegisterStaleMetaObserver(nullptr), 3u);
  // Id 2 is known here, so this removal passes; the same call repeated below finds it gone and is
  // refused, with the id as text in the extras.
  registry.DeregisterStaleMetaObserver(2);
  const Thrown thrown = ThrownBy<InvalidArgumentException>([&] { registry.DeregisterStaleMetaObserver(2); });
  EXPECT_TRUE(thrown.wrapped);
  EXPECT_EQ(thrown.message, "Invalid registration id");
  EXPECT_EQ(thrown.extras, std::vector<std::string>{"2"});
  // Ids are not reused, and the refusal changed nothing.
  EXPECT_EQ(registry.RegisterStaleMetaObserver(nullptr), 4u);
  // Ids 1, 3 and 4 must still be known after the refusal; a throw here would fail the test.
  registry.DeregisterStaleMetaObserver(1);
  registry.DeregisterStaleMetaObserver(3);
  registry.DeregisterStaleMetaObserver(4);
}

// Each row: the notices given in order ('S' stale metadata, 'Y' a
// synchronisation start) and how many invalidations every observer hears.
struct NoticeCase {
  std::string notices;
  int invalidations;
};

// A stale notice before any start is held until the next start, which uses it up: in "SYY" the
// second start adds nothing. After a start, a stale notice is told at once, so "YSS" gives 0, 1,
// 2.
TEST(StaleMetaObserversRegistryTest, ObserversAreToldOnceStaleMetadataMeetsAStartedSynchronisation) {
  const std::vector<NoticeCase> cases = {
      {"", 0},    {"S", 0},   {"Y", 0},   {"SY", 1},  {"YS", 1},  {"SSY", 1},
      {"SYY", 1}, {"YSS", 2}, {"YYS", 1}, {"SYS", 2}, {"YSY", 1},
  };
  for (const NoticeCase& row : cases) {
    SCOPED_TRACE(row.notices);
    // A fresh system for each row keeps a held notice or an earlier start from leaking into the
    // next one.
    RegistrySystem fixture;
    const ActorRef first = fixture.AddObserver();
    const ActorRef second = fixture.AddObserver();
    fixture.Register(first);
    fixture.Register(second);
    for (char notice : row.notices) {
      if (notice == 'S') {
        fixture.Stale();
      } else {
        fixture.SyncStarted();
      }
    }
    EXPECT_EQ(fixture.Invalidations(first), row.invalidations);
    EXPECT_EQ(fixture.Invalidations(second), row.invalidations);
  }
}

TEST(StaleMetaObserversRegistryTest, OnlyObserversRegisteredAtTheTimeAreTold) {
  RegistrySystem fixture;
  const ActorRef early = fixture.AddObserver();
  const ActorRef gone = fixture.AddObserver();
  const ActorRef late = fixture.AddObserver();
  fixture.Register(early);
  const uint32_t goneId = fixture.Register(gone);
  fixture.Stale();
  // Leaves between the stale notice and the start that releases it. The observers are those
  // registered when the telling happens, so this one hears nothing.
  fixture.Deregister(goneId);
  fixture.SyncStarted();
  // Joins after the pass, which is not repeated for latecomers.
  fixture.Register(late);
  EXPECT_EQ(fixture.Invalidations(early), 1);
  EXPECT_EQ(fixture.Invalidations(gone), 0);
  EXPECT_EQ(fixture.Invalidations(late), 0);
  // Synchronisation has already started, so this notice needs no further start: early goes from 1
  // to 2 and late from 0 to 1.
  fixture.Stale();
  EXPECT_EQ(fixture.Invalidations(early), 2);
  EXPECT_EQ(fixture.Invalidations(late), 1);
}

TEST(StaleMetaObserversRegistryTest, ATellingPassIsLoggedAlsoWithoutObservers) {
  // Declared before the fixture, so it is destroyed after the system has stopped.
  LogCapture log("StaleMetadata");
  RegistrySystem fixture;
  fixture.Stale();
  EXPECT_EQ(log.Count("Notifying observers"), 0);
  fixture.SyncStarted();
  EXPECT_EQ(log.Count("Notifying observers about stale metadata invalidation..."), 1);
  EXPECT_EQ(log.Count("Stale metadata observers notified!"), 1);
}

TEST(StaleMetaObserversRegistryTest, TellingOutsideAnActorFailsBeforeAnyObserverIsTold) {
  LogCapture log("StaleMetadata");
  RegistrySystem fixture;
  const ActorRef observer = fixture.AddObserver();
  // This registry lives on the test thread and not in the owner actor; the fixture just supplies a
  // real observer to register.
  StaleMetaObserversRegistry registry;
  registry.RegisterStaleMetaObserver(observer);
  // Passes outside an actor because no synchronisation has started, so there is nobody to tell
  // yet.
  registry.OnStaleMetadata();
  EXPECT_EQ(ThrownBy<InternalErrorException>([&] { registry.OnSynchronizationStarted(); }).message,
            "Async/Await call outside the context of a resumable actor.");
  // The opening log line without the closing one places the failure inside the pass, and the
  // observer's zero count places it before the first message.
  EXPECT_EQ(log.Count("Notifying observers about stale metadata invalidation..."), 1);
  EXPECT_EQ(log.Count("Stale metadata observers notified!"), 0);
  EXPECT_EQ(fixture.Invalidations(observer), 0);
}

}  // namespace
