#include "Actors/ThreadPoolDispatcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/ExternalQuery.h"
#include "Actors/LocalActorRef.h"
#include "Actors/Mailbox.h"
#include "Common/Exceptions.h"
#include "Common/Utils/ScopedAction.h"
#include "ActorTestSupport.h"
#include "CallableTestSupport.h"
#include "CpuContention.h"
#include "DispatcherTestSupport.h"
#include "YieldCount.h"

namespace {

using actors_test::BuildTestActor;
using actors_test::ClientDispatcher;
using actors_test::kPatience;
using actors_test::NumberMessage;
using actors_test::NumberOf;
using actors_test::TestActor;

// A message that names its sender and its place in the sender's sequence.
class SequenceMessage final : public Message {
 public:
  SequenceMessage(int sender, int sequence) : sender(sender), sequence(sequence) {}
  const int sender;
  const int sequence;
};

class ThreadPoolDispatcherTest : public ::testing::Test, protected actors_test::DispatcherSystem {
 protected:
  static std::shared_ptr<ActorHost> HostOf(const ActorRef& actor) {
    return std::dynamic_pointer_cast<LocalActorRef>(actor)->GetHost();
  }
};

TEST(DispatcherWorkerCountTest, TakesEightyPercentWithinFourToSixteen) {
  const std::vector<std::pair<uint32_t, uint32_t>> cases = {{0, 4},  {1, 4},   {4, 4},   {6, 4},   {8, 6},
                                                            {10, 8}, {16, 12}, {20, 16}, {21, 16}, {64, 16}};
  for (const auto& [hardware, workers] : cases) {
    EXPECT_EQ(DispatcherWorkerCount(hardware), workers) << hardware;
  }
}

// Each worker is one bit of the sleepers' mask.
TEST(ThreadPoolDispatcherStartTest, RefusesNoWorkersAndMoreThanSixtyFour) {
  for (const uint32_t workers : {0u, 65u}) {
    EXPECT_THROW(ClientDispatcher{workers}, InvalidArgumentException) << workers;
  }
}

TEST_F(ThreadPoolDispatcherTest, RunsAHostOnOneThreadAtATimeAndKeepsEachSendersOrder) {
  Start(4);
  constexpr int kOutsideSenders = 4;
  constexpr int kActorSenders = 2;
  constexpr int kPerSender = 5000;
  constexpr int kSenders = kOutsideSenders + kActorSenders;
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  std::vector<int> next(kSenders, 0);  // touched only by the target's turns
  bool ordered = true;
  int received = 0;
  std::promise<void> done;
  TestActor::Hooks target;
  target.onReceive = [&](TestActor&, std::unique_ptr<Message> message) {
    if (inside.exchange(true)) {
      overlapped = true;
    }
    const auto& sequenced = dynamic_cast<const SequenceMessage&>(*message);
    ordered = ordered && next[sequenced.sender] == sequenced.sequence;
    next[sequenced.sender] = sequenced.sequence + 1;
    inside = false;
    if (++received == kSenders * kPerSender) {
      done.set_value();
    }
  };
  ActorRef sink = CreateRunning("Sink", target);

  // Actor senders pass their own host, so the dispatcher sees a sender of its own.
  std::vector<ActorRef> relays;
  for (int r = 0; r < kActorSenders; ++r) {
    TestActor::Hooks relay;
    const int id = kOutsideSenders + r;
    relay.onReceive = [&sink, id](TestActor& self, std::unique_ptr<Message>) {
      for (int i = 0; i < kPerSender; ++i) {
        sink->Tell(std::make_unique<SequenceMessage>(id, i), self.GetHost());
      }
    };
    relays.push_back(CreateRunning("Relay" + std::to_string(r), relay));
  }
  for (const ActorRef& relay : relays) {
    relay->Tell(std::make_unique<NumberMessage>(0), nullptr);
  }
  std::vector<std::thread> outside;
  for (int s = 0; s < kOutsideSenders; ++s) {
    outside.emplace_back([&sink, s] {
      for (int i = 0; i < kPerSender; ++i) {
        sink->Tell(std::make_unique<SequenceMessage>(s, i), nullptr);
      }
    });
  }
  for (auto& thread : outside) {
    thread.join();
  }
  ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(ordered);
}

// Holds a worker until the test releases it.
struct Gate {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  TestActor::Hooks Hooks() {
    TestActor::Hooks hooks;
    hooks.onReceive = [this](TestActor&, std::unique_ptr<Message>) {
      entered.set_value();
      released.wait();
    };
    return hooks;
  }
};

TEST_F(ThreadPoolDispatcherTest, AHostYieldsToOthersAfterTenMessages) {
  Start(1);
  std::vector<std::string> order;  // written by the single worker only
  std::promise<void> done;
  int remaining = 30;
  const auto recorder = [&](const std::string& name) {
    TestActor::Hooks hooks;
    hooks.onReceive = [&, name](TestActor&, std::unique_ptr<Message>) {
      order.push_back(name);
      if (--remaining == 0) {
        done.set_value();
      }
    };
    return hooks;
  };
  ActorRef first = CreateRunning("First", recorder("first"));
  ActorRef second = CreateRunning("Second", recorder("second"));
  Gate gate;
  ActorRef blocker = CreateRunning("Blocker", gate.Hooks());
  blocker->Tell(std::make_unique<NumberMessage>(0), nullptr);
  gate.entered.get_future().wait();
  for (int i = 0; i < 25; ++i) {
    first->Tell(std::make_unique<NumberMessage>(i), nullptr);
  }
  for (int i = 0; i < 5; ++i) {
    second->Tell(std::make_unique<NumberMessage>(i), nullptr);
  }
  gate.release.set_value();
  ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);

  std::vector<std::string> expected(10, "first");
  expected.insert(expected.end(), 5, "second");
  expected.insert(expected.end(), 15, "first");
  EXPECT_EQ(order, expected);
}

TEST_F(ThreadPoolDispatcherTest, AHostWithNoRivalKeepsItsWorker) {
  Start(4);
  std::vector<std::thread::id> threads;  // written by the host's turns only
  std::promise<void> done;
  Gate gate;
  TestActor::Hooks hooks;
  hooks.onReceive = [&](TestActor&, std::unique_ptr<Message> message) {
    threads.push_back(std::this_thread::get_id());
    if (NumberOf(*message) == 0) {
      gate.entered.set_value();
      gate.released.wait();
    }
    if (threads.size() == 26) {
      done.set_value();
    }
  };
  ActorRef busy = CreateRunning("Busy", hooks);
  busy->Tell(std::make_unique<NumberMessage>(0), nullptr);
  gate.entered.get_future().wait();
  for (int i = 1; i <= 25; ++i) {
    busy->Tell(std::make_unique<NumberMessage>(i), nullptr);
  }
  gate.release.set_value();
  ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), 26);
}

// Hosts told from outside the pool just as idle workers stop polling and go
// to sleep: every one of them still runs. The gaps between the rounds sweep
// across the end of the workers' idle polling, so that some tells land while
// the last poller marks itself asleep.
TEST_F(ThreadPoolDispatcherTest, HostsToldWhileTheWorkersFallAsleepStillRun) {
  Start(3);
  constexpr int kHosts = 3;
  constexpr int kRounds = 2000;
  std::atomic<int> answered{0};
  std::vector<std::promise<void>> rounds(kRounds);
  TestActor::Hooks hooks;
  hooks.onReceive = [&](TestActor&, std::unique_ptr<Message> message) {
    const int round = NumberOf(*message);
    if (answered.fetch_add(1) + 1 == kHosts * (round + 1)) {
      rounds[round].set_value();
    }
  };
  std::vector<ActorRef> hosts;
  for (int h = 0; h < kHosts; ++h) {
    hosts.push_back(CreateRunning("Sleeper" + std::to_string(h), hooks));
  }
  for (int round = 0; round < kRounds; ++round) {
    for (const ActorRef& host : hosts) {
      host->Tell(std::make_unique<NumberMessage>(round), nullptr);
    }
    ASSERT_EQ(rounds[round].get_future().wait_for(kPatience), std::future_status::ready) << round;
    // 0 to 100 microseconds of idleness, spent awake so that the tells that
    // follow come at a known distance from the workers' last turns.
    const auto gapEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 101);
    while (std::chrono::steady_clock::now() < gapEnd) {
    }
  }
}

// Two actors that answer each other run back to back on the worker that
// sent each message; a host waiting in the shared queue still gets its turn
// within a bounded number of those hops.
TEST_F(ThreadPoolDispatcherTest, ActorsAnsweringEachOtherDoNotStarveOtherHosts) {
  Start(1);
  // Shared with the actors, which may still run a hop after a failed check.
  struct Bounce {
    std::atomic<int> hops{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::promise<void> bounceEnded;
    // Kept at the hundredth hop: the bounce is under way.
    std::promise<void> underWay;
    ActorRef partners[2];
  };
  auto bounce = std::make_shared<Bounce>();
  struct StopOnExit {
    Bounce& bounce;
    ~StopOnExit() { bounce.stop.store(true); }
  } stopOnExit{*bounce};
  const auto bouncer = [bounce](int index) {
    TestActor::Hooks hooks;
    hooks.onReceive = [bounce, index](TestActor& self, std::unique_ptr<Message> message) {
      if (bounce->stop.load()) {
        if (!bounce->ended.exchange(true)) {
          bounce->bounceEnded.set_value();
        }
        return;
      }
      if (bounce->hops.fetch_add(1) + 1 == 100) {
        bounce->underWay.set_value();
      }
      bounce->partners[1 - index]->Tell(std::move(message), self.GetHost());
    };
    return hooks;
  };
  bounce->partners[0] = CreateRunning("Ping", bouncer(0));
  bounce->partners[1] = CreateRunning("Pong", bouncer(1));
  std::promise<int> outsiderRan;
  TestActor::Hooks outsiderHooks;
  outsiderHooks.onReceive = [&outsiderRan, bounce](TestActor&, std::unique_ptr<Message>) {
    outsiderRan.set_value(bounce->hops.load());
    bounce->stop.store(true);
  };
  ActorRef outsider = CreateRunning("Outsider", outsiderHooks);

  bounce->partners[0]->Tell(std::make_unique<NumberMessage>(0), nullptr);
  ASSERT_EQ(bounce->underWay.get_future().wait_for(kPatience), std::future_status::ready);
  ASSERT_GE(bounce->hops.load(), 100);
  outsider->Tell(std::make_unique<NumberMessage>(1), nullptr);
  // Read after the tell: the hops until the outsider runs only count less.
  const int hopsBefore = bounce->hops.load();
  std::future<int> ran = outsiderRan.get_future();
  ASSERT_EQ(ran.wait_for(kPatience), std::future_status::ready);
  // At most 16 slot turns in a row, plus the hop under way when it was told.
  EXPECT_LE(ran.get() - hopsBefore, 18);
  ASSERT_EQ(bounce->bounceEnded.get_future().wait_for(kPatience), std::future_status::ready);
  bounce->partners[0].reset();
  bounce->partners[1].reset();
}

// Two actors answering each other on one worker, which they keep busy, until
// they are stopped or have made kMaxHops hops. Shared with the actors, which
// may still run a hop after a failed check.
struct AnsweringPair {
  static constexpr int kMaxHops = 1'000'000;
  // Tells a partner to drop its reference to the other.
  static constexpr int kDrop = -2;
  std::atomic<int> hops{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::promise<void> bounceEnded;
  // Kept at the hundredth hop: the bounce is under way.
  std::promise<void> underWay;
  bool started = false;
  std::atomic<int> dropped{0};
  std::promise<void> bothDropped;
  // partners[i] is the other partner of player i, read and cleared only in
  // its turns: a partner may still be telling the other when the bounce
  // ends. The test's own references are in players.
  ActorRef partners[2];
  ActorRef players[2];

  // Stops the bounce, waits for its last hop, and has each partner drop its
  // reference to the other.
  void End() {
    stop.store(true);
    if (started) {
      EXPECT_EQ(bounceEnded.get_future().wait_for(kPatience), std::future_status::ready);
    }
    for (const ActorRef& player : players) {
      player->Tell(std::make_unique<NumberMessage>(kDrop), nullptr);
    }
    EXPECT_EQ(bothDropped.get_future().wait_for(kPatience), std::future_status::ready);
    players[0].reset();
    players[1].reset();
  }
};

class AnsweringPairTest : public ThreadPoolDispatcherTest {
 protected:
  // The pair's actors, idle. A test makes the other actors it needs before
  // it starts the bounce: an actor that just started lingers for a while
  // where it ran, and a message told to it meanwhile would take a path of
  // its own.
  std::shared_ptr<AnsweringPair> MakeAnsweringPair() {
    auto pair = std::make_shared<AnsweringPair>();
    const auto bouncer = [pair](int index) {
      TestActor::Hooks hooks;
      hooks.onReceive = [pair, index](TestActor& self, std::unique_ptr<Message> message) {
        if (NumberOf(*message) == AnsweringPair::kDrop) {
          pair->partners[index].reset();
          if (pair->dropped.fetch_add(1) + 1 == 2) {
            pair->bothDropped.set_value();
          }
          return;
        }
        if (pair->stop.load() || pair->hops.load() >= AnsweringPair::kMaxHops) {
          if (!pair->ended.exchange(true)) {
            pair->bounceEnded.set_value();
          }
          return;
        }
        if (pair->hops.fetch_add(1) + 1 == 100) {
          pair->underWay.set_value();
        }
        pair->partners[index]->Tell(std::move(message), self.GetHost());
      };
      return hooks;
    };
    pair->players[0] = CreateRunning("Ping", bouncer(0));
    pair->players[1] = CreateRunning("Pong", bouncer(1));
    pair->partners[0] = pair->players[1];
    pair->partners[1] = pair->players[0];
    return pair;
  }

  // Starts the bounce from outside the pool and waits until it is under way.
  static void StartBounce(AnsweringPair& pair) {
    pair.started = true;
    pair.players[0]->Tell(std::make_unique<NumberMessage>(0), nullptr);
    ASSERT_EQ(pair.underWay.get_future().wait_for(kPatience), std::future_status::ready);
  }
};

// One worker is in a long turn that waits, without a blocking scope, for a
// host it made ready: in its slot, in its own queue, lingering there with a
// new message, or the callee of a plain actor's CallExternal. The other
// worker is kept busy by an answering pair and never runs dry. The host must
// run on it while the pair is still at work.
TEST_F(AnsweringPairTest, AHostHeldByAWorkerInALongTurnRunsWhileTheOtherWorkerStaysBusy) {
  enum class Place { kSlot, kQueue, kLinger, kCall };
  for (const Place place : {Place::kSlot, Place::kQueue, Place::kLinger, Place::kCall}) {
    SCOPED_TRACE(place == Place::kSlot     ? "slot"
                 : place == Place::kQueue  ? "queue"
                 : place == Place::kLinger ? "linger"
                                           : "call");
    system_.reset();
    Start(2);
    const std::shared_ptr<AnsweringPair> pair = MakeAnsweringPair();
    const ScopedAction endPair([&pair] { pair->End(); });
    std::promise<int> waiterRan;  // the pair's hops by then
    std::shared_future<int> waiterRanShared = waiterRan.get_future().share();
    ActorRef longTurn;
    TestActor::Hooks waiterHooks;
    waiterHooks.onReceive = [&](TestActor& self, std::unique_ptr<Message> message) {
      if (place == Place::kLinger && NumberOf(*message) == 0) {
        // Makes the long turn ready from this worker and lingers there.
        longTurn->Tell(std::make_unique<NumberMessage>(0), self.GetHost());
        return;
      }
      waiterRan.set_value(pair->hops.load());
    };
    ActorRef waiter = CreateRunning("Waiter", waiterHooks);
    ActorRef filler = CreateRunning("Filler", {});
    const ActorRef callee =
        system_->CreateActorOf(dispatcher_, "Callee", [] { return new callable_test::RunnerActor(); });
    std::promise<bool> ranDuringTheTurn;
    TestActor::Hooks longHooks;
    longHooks.onReceive = [&](TestActor& self, std::unique_ptr<Message>) {
      if (place == Place::kCall) {
        CallExternal(0, callee, &callable_test::Runner::Run,
                     std::function<void()>([&] { waiterRan.set_value(pair->hops.load()); }));
        ranDuringTheTurn.set_value(true);
        return;
      }
      if (place == Place::kQueue) {
        filler->Tell(std::make_unique<NumberMessage>(1), self.GetHost());
      }
      waiter->Tell(std::make_unique<NumberMessage>(1), self.GetHost());
      ranDuringTheTurn.set_value(waiterRanShared.wait_for(kPatience) == std::future_status::ready);
    };
    longTurn = CreateRunning("LongTurn", longHooks);
    ASSERT_NO_FATAL_FAILURE(StartBounce(*pair));
    if (place == Place::kLinger) {
      waiter->Tell(std::make_unique<NumberMessage>(0), nullptr);
    } else {
      longTurn->Tell(std::make_unique<NumberMessage>(0), nullptr);
    }
    std::future<bool> ran = ranDuringTheTurn.get_future();
    ASSERT_EQ(ran.wait_for(2 * kPatience), std::future_status::ready);
    EXPECT_TRUE(ran.get());
    EXPECT_LT(waiterRanShared.get(), AnsweringPair::kMaxHops) << "the waiter ran only once the pair had ended";
    longTurn.reset();
  }
}

// One worker blocks in a blocking scope, so it neither runs hosts nor can be
// woken for them; the other serves an answering pair. A host told from
// outside the pool waits in the shared queue, and no worker is on its way to
// it: the pair gives way to it within a few hops, as it would with no
// worker blocked.
TEST_F(AnsweringPairTest, AHostToldFromOutsideWhileAWorkerBlocksRunsWithinBoundedHops) {
  Start(2);
  const std::shared_ptr<AnsweringPair> pair = MakeAnsweringPair();
  const ScopedAction endPair([&pair] { pair->End(); });
  std::promise<int> outsiderRan;
  TestActor::Hooks outsiderHooks;
  outsiderHooks.onReceive = [&outsiderRan, pair](TestActor&, std::unique_ptr<Message>) {
    outsiderRan.set_value(pair->hops.load());
  };
  ActorRef outsider = CreateRunning("Outsider", outsiderHooks);
  std::promise<void> blocked;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const ScopedAction releaseBlocker([&release] { release.set_value(); });
  TestActor::Hooks blockerHooks;
  // The future by value: the turn may still be leaving its wait when the
  // test ends.
  blockerHooks.onReceive = [&blocked, released](TestActor&, std::unique_ptr<Message>) {
    const BlockingScope blocking;
    blocked.set_value();
    EXPECT_EQ(released.wait_for(kPatience), std::future_status::ready);
  };
  ActorRef blocker = CreateRunning("Blocker", blockerHooks);
  blocker->Tell(std::make_unique<NumberMessage>(0), nullptr);
  ASSERT_EQ(blocked.get_future().wait_for(kPatience), std::future_status::ready);
  ASSERT_NO_FATAL_FAILURE(StartBounce(*pair));
  outsider->Tell(std::make_unique<NumberMessage>(1), nullptr);
  // Read after the tell: the hops until the outsider runs only count less.
  const int hopsBefore = pair->hops.load();
  std::future<int> ran = outsiderRan.get_future();
  ASSERT_EQ(ran.wait_for(kPatience), std::future_status::ready);
  // At most 16 swaps in a row, plus the hop under way when it was told.
  EXPECT_LE(ran.get() - hopsBefore, 18);
}

// An actor that tells many others at once: each of them runs, the older ones
// spread over the other workers instead of waiting for the sender's worker.
TEST_F(ThreadPoolDispatcherTest, AFanOutFromAnActorReachesEveryRecipient) {
  Start(4);
  constexpr int kRecipients = 12;
  std::atomic<int> answered{0};
  std::promise<void> done;
  std::vector<ActorRef> recipients;
  for (int i = 0; i < kRecipients; ++i) {
    TestActor::Hooks hooks;
    hooks.onReceive = [&](TestActor&, std::unique_ptr<Message>) {
      if (answered.fetch_add(1) + 1 == kRecipients) {
        done.set_value();
      }
    };
    recipients.push_back(CreateRunning("Recipient" + std::to_string(i), hooks));
  }
  TestActor::Hooks senderHooks;
  senderHooks.onReceive = [&](TestActor& self, std::unique_ptr<Message>) {
    for (const ActorRef& recipient : recipients) {
      recipient->Tell(std::make_unique<NumberMessage>(0), self.GetHost());
    }
  };
  ActorRef sender = CreateRunning("Sender", senderHooks);
  sender->Tell(std::make_unique<NumberMessage>(0), nullptr);
  ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(answered.load(), kRecipients);
}

// The hosts an actor makes ready wait in its worker's slot and queue; while
// that worker stays in the actor's long turn, the idle workers take them all.
TEST_F(ThreadPoolDispatcherTest, HostsLeftByABusyWorkerRunOnTheOthers) {
  Start(4);
  constexpr int kRecipients = 6;
  std::mutex mutex;
  std::vector<std::thread::id> ranOn;  // guarded by mutex
  std::promise<void> allRan;
  std::vector<ActorRef> recipients;
  for (int i = 0; i < kRecipients; ++i) {
    TestActor::Hooks hooks;
    hooks.onReceive = [&](TestActor&, std::unique_ptr<Message>) {
      std::lock_guard<std::mutex> lock(mutex);
      ranOn.push_back(std::this_thread::get_id());
      if (ranOn.size() == kRecipients) {
        allRan.set_value();
      }
    };
    recipients.push_back(CreateRunning("Waiting" + std::to_string(i), hooks));
  }
  std::promise<bool> ranDuringTheTurn;
  TestActor::Hooks senderHooks;
  senderHooks.onReceive = [&](TestActor& self, std::unique_ptr<Message>) {
    for (const ActorRef& recipient : recipients) {
      recipient->Tell(std::make_unique<NumberMessage>(0), self.GetHost());
    }
    // The turn lasts until the others have run every recipient.
    ranDuringTheTurn.set_value(allRan.get_future().wait_for(kPatience) == std::future_status::ready);
  };
  ActorRef sender = CreateRunning("LongTurn", senderHooks);
  sender->Tell(std::make_unique<NumberMessage>(0), nullptr);
  std::future<bool> ran = ranDuringTheTurn.get_future();
  ASSERT_EQ(ran.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(ran.get());
}

// A worker about to block inside a turn hands the hosts that wait for it to
// the other worker, which runs them while the block lasts: one in its slot,
// one in its own queue, and one lingering there that gets a message during
// the block. The slot watch is slowed past the test's patience and the other
// worker sleeps when the block begins, so only the hand-off gets them going
// before the block ends.
TEST_F(ThreadPoolDispatcherTest, HostsWaitingForAWorkerThatBlocksRunDuringTheBlock) {
  enum class Place { kSlot, kQueue, kLinger };
  for (const Place place : {Place::kSlot, Place::kQueue, Place::kLinger}) {
    SCOPED_TRACE(place == Place::kSlot ? "slot" : place == Place::kQueue ? "queue" : "linger");
    system_.reset();
    Start(2, std::chrono::hours(1));
    std::atomic<int> waiterRuns{0};
    std::promise<void> waiterRan;
    std::shared_future<void> waiterRanShared = waiterRan.get_future().share();
    std::promise<void> blocked;
    std::promise<bool> ranDuringTheBlock;
    ActorRef blocker;
    TestActor::Hooks waiterHooks;
    waiterHooks.onReceive = [&](TestActor& self, std::unique_ptr<Message> message) {
      if (place == Place::kLinger && NumberOf(*message) == 0) {
        // Makes the blocker ready from this worker and lingers there.
        blocker->Tell(std::make_unique<NumberMessage>(0), self.GetHost());
        return;
      }
      if (waiterRuns.fetch_add(1) == 0) {
        waiterRan.set_value();
      }
    };
    ActorRef waiter = CreateRunning("Waiter", waiterHooks);
    ActorRef filler = CreateRunning("Filler", {});
    TestActor::Hooks blockerHooks;
    blockerHooks.onReceive = [&](TestActor& self, std::unique_ptr<Message>) {
      const auto giveUp = std::chrono::steady_clock::now() + kPatience;
      bool othersAsleep = false;
      while (!(othersAsleep = dispatcher_->SleepingWorkersForTest() == 1) &&
             std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::yield();
      }
      EXPECT_TRUE(othersAsleep);
      if (place == Place::kSlot) {
        waiter->Tell(std::make_unique<NumberMessage>(1), self.GetHost());
      } else if (place == Place::kQueue) {
        filler->Tell(std::make_unique<NumberMessage>(1), self.GetHost());
        waiter->Tell(std::make_unique<NumberMessage>(1), self.GetHost());
      }
      const BlockingScope blocking;
      blocked.set_value();
      ranDuringTheBlock.set_value(waiterRanShared.wait_for(kPatience) == std::future_status::ready);
    };
    blocker = CreateRunning("Blocker", blockerHooks);
    if (place == Place::kLinger) {
      waiter->Tell(std::make_unique<NumberMessage>(0), nullptr);
    } else {
      blocker->Tell(std::make_unique<NumberMessage>(0), nullptr);
    }
    std::future<void> blockBegan = blocked.get_future();
    ASSERT_EQ(blockBegan.wait_for(kPatience), std::future_status::ready);
    if (place == Place::kLinger) {
      waiter->Tell(std::make_unique<NumberMessage>(1), nullptr);
    }
    std::future<bool> ran = ranDuringTheBlock.get_future();
    ASSERT_EQ(ran.wait_for(2 * kPatience), std::future_status::ready);
    EXPECT_TRUE(ran.get());
    EXPECT_EQ(waiterRuns.load(), 1);
  }
}

// A long turn that makes the same host ready again and again (a stream whose
// receiver keeps running dry) gets it run by the other workers each time,
// while the turn still lasts.
TEST_F(ThreadPoolDispatcherTest, AHostMadeReadyAgainAndAgainByOneTurnRunsEachTime) {
  Start(4);
  constexpr int kMessages = 40;
  std::vector<std::promise<void>> arrived(kMessages);
  int received = 0;  // touched by the receiver's turns only
  TestActor::Hooks receiverHooks;
  receiverHooks.onReceive = [&](TestActor&, std::unique_ptr<Message>) { arrived[received++].set_value(); };
  ActorRef receiver = CreateRunning("RunsDry", receiverHooks);
  std::promise<int> takenDuringTheTurn;
  TestActor::Hooks senderHooks;
  senderHooks.onReceive = [&](TestActor& self, std::unique_ptr<Message>) {
    int taken = 0;
    for (int i = 0; i < kMessages; ++i) {
      receiver->Tell(std::make_unique<NumberMessage>(i), self.GetHost());
      // The receiver has nothing left once it took the message, so the next
      // Tell makes its host ready again.
      if (arrived[i].get_future().wait_for(kPatience) != std::future_status::ready) {
        break;
      }
      taken = i + 1;
    }
    takenDuringTheTurn.set_value(taken);
  };
  ActorRef sender = CreateRunning("Streams", senderHooks);
  sender->Tell(std::make_unique<NumberMessage>(0), nullptr);
  std::future<int> taken = takenDuringTheTurn.get_future();
  ASSERT_EQ(taken.wait_for(2 * kPatience), std::future_status::ready);
  EXPECT_EQ(taken.get(), kMessages);
  // The receiver's last set_value may not have returned yet when the
  // sender's wait does: the workers are joined before the promises go.
  system_.reset();
}

// More answering pairs than workers, with a long turn now and then: idle
// workers take hosts out of the slots of busy ones while the owners take
// them too. Each pair's count arrives whole and in order, and no actor ever
// runs on two threads at once.
TEST_F(ThreadPoolDispatcherTest, PairsRaceForTheirSlotsWithoutLossOrOverlap) {
  Start(4);
  constexpr int kPairs = 6;
  constexpr int kHops = 3000;
  constexpr int kLongTurnEvery = 97;
  struct Player {
    std::atomic<bool> inside{false};
    int expected = 0;  // the next count this actor must receive
    ActorRef partner;
  };
  std::vector<Player> players(2 * kPairs);
  std::atomic<int> overlaps{0};
  std::atomic<int> misordered{0};
  std::vector<std::promise<void>> finished(kPairs);
  std::vector<ActorRef> refs;
  for (int i = 0; i < 2 * kPairs; ++i) {
    TestActor::Hooks hooks;
    hooks.onReceive = [&, i](TestActor& self, std::unique_ptr<Message> message) {
      Player& me = players[i];
      if (me.inside.exchange(true)) {
        overlaps.fetch_add(1);
      }
      const int count = NumberOf(*message);
      if (count != me.expected) {
        misordered.fetch_add(1);
      }
      me.expected = count + 2;
      if (count % kLongTurnEvery == 0) {
        // Long enough for idle workers to find this worker's slot stalled.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(30);
        while (std::chrono::steady_clock::now() < until) {
        }
      }
      me.inside.store(false);
      if (count + 1 == kHops) {
        finished[i / 2].set_value();
        return;
      }
      me.partner->Tell(std::make_unique<NumberMessage>(count + 1), self.GetHost());
    };
    refs.push_back(CreateRunning("Racer" + std::to_string(i), hooks));
  }
  for (int p = 0; p < kPairs; ++p) {
    players[2 * p].partner = refs[2 * p + 1];
    players[2 * p + 1].partner = refs[2 * p];
    players[2 * p + 1].expected = 1;
  }
  for (int p = 0; p < kPairs; ++p) {
    refs[2 * p]->Tell(std::make_unique<NumberMessage>(0), nullptr);
  }
  for (int p = 0; p < kPairs; ++p) {
    ASSERT_EQ(finished[p].get_future().wait_for(kPatience), std::future_status::ready) << p;
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(misordered.load(), 0);
  for (Player& player : players) {
    player.partner.reset();
  }
}

TEST_F(ThreadPoolDispatcherTest, PostAndScheduleRunsOneTurnOnTheCallingThread) {
  Start(1);
  constexpr size_t kTotal = 17;
  std::mutex mutex;
  std::vector<std::thread::id> threads;  // guarded by mutex
  std::promise<void> done;
  TestActor::Hooks hooks;
  hooks.onReceive = [&](TestActor&, std::unique_ptr<Message>) {
    std::lock_guard<std::mutex> lock(mutex);
    threads.push_back(std::this_thread::get_id());
    if (threads.size() == kTotal) {
      done.set_value();
    }
  };
  ActorRef actor = CreateRunning("Scheduled", hooks);
  const std::shared_ptr<ActorHost> host = HostOf(actor);
  auto& scheduled = static_cast<PriorityMailbox*>(host->GetMailbox())->Scheduled();
  const auto ranHere = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count(threads.begin(), threads.end(), std::this_thread::get_id());
  };
  // The only worker waits in another actor, so only this thread touches the host.
  Gate gate;
  ActorRef blocker = CreateRunning("Occupier", gate.Hooks());
  blocker->Tell(std::make_unique<NumberMessage>(0), nullptr);
  gate.entered.get_future().wait();
  ASSERT_EQ(scheduled.load(), 0);

  // An empty mailbox: nothing to run.
  dispatcher_->ScheduleMailbox(host);
  EXPECT_EQ(scheduled.load(), 0);

  // The flag held elsewhere: the message only waits.
  scheduled = 1;
  host->PostAndSchedule(std::make_unique<NumberMessage>(0));
  EXPECT_EQ(ranHere(), 0);
  scheduled = 0;

  // A turn that empties the mailbox lets the host go at once: the busy
  // worker is not needed to clear the flag.
  host->PostAndSchedule(std::make_unique<NumberMessage>(1));
  EXPECT_EQ(ranHere(), 2);
  EXPECT_EQ(scheduled.load(), 0);

  // A turn that leaves messages hands the host to the worker.
  for (int i = 2; i < 16; ++i) {
    host->GetMailbox()->Enqueue(std::make_unique<NumberMessage>(i));
  }
  host->PostAndSchedule(std::make_unique<NumberMessage>(16));
  EXPECT_EQ(ranHere(), 12);
  EXPECT_EQ(scheduled.load(), 1);  // queued for the worker, which finishes the rest
  gate.release.set_value();
  ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(ranHere(), 12);
}

// The calling thread lets the host go right after its turn ran the mailbox
// empty; a message told in between, which found the host still held and so
// did not queue it, must run all the same. Another thread tells one message
// per round, at a point that moves through the end of that turn from round
// to round.
TEST_F(ThreadPoolDispatcherTest, AMessageToldWhilePostAndScheduleLetsTheHostGoStillRuns) {
  Start(2);
  constexpr int kRounds = 10000;
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  std::atomic<int> round{0};  // the round whose inline message has run
  std::mutex mutex;
  std::condition_variable changed;
  int received = 0;  // guarded by mutex
  TestActor::Hooks hooks;
  hooks.onReceive = [&](TestActor&, std::unique_ptr<Message> message) {
    if (inside.exchange(true)) {
      overlaps.fetch_add(1);
    }
    const int number = NumberOf(*message);
    if (number > 0) {
      round.store(number);  // the teller starts its message now
    }
    inside.store(false);
    std::lock_guard<std::mutex> lock(mutex);
    ++received;
    changed.notify_all();
  };
  ActorRef actor = CreateRunning("Released", hooks);
  const std::shared_ptr<ActorHost> host = HostOf(actor);
  std::thread teller([&] {
    for (int r = 1; r <= kRounds; ++r) {
      while (round.load() < r) {
      }
      // A few hundred nanoseconds at most, a little longer each round.
      volatile int spun = 0;
      while (spun < (r % 100) * 4) {
        spun = spun + 1;
      }
      actor->Tell(std::make_unique<NumberMessage>(-r), nullptr);
    }
  });
  bool allRan = true;
  for (int r = 1; r <= kRounds && allRan; ++r) {
    host->PostAndSchedule(std::make_unique<NumberMessage>(r));
    std::unique_lock<std::mutex> lock(mutex);
    allRan = changed.wait_for(lock, kPatience, [&] { return received == 2 * r; });
    EXPECT_TRUE(allRan) << "round " << r << ": " << received << " messages ran";
  }
  if (!allRan) {
    round.store(kRounds);  // lets the teller finish
  }
  teller.join();
  EXPECT_EQ(overlaps.load(), 0);
}

// The hosts that wait for a worker when the dispatcher goes are let go, and
// every later message is dropped: a query among them fails with
// ActorStoppedException, also in a host that a reference elsewhere keeps (an
// outside caller's), whose caller would otherwise wait for good.
// Workers that run out of work, poll in vain and go to sleep block in the
// kernel, without yielding their core on the way. A yield on a loaded core
// hands it to another runnable thread for that thread's whole slice, and the
// worker, still runnable rather than blocked, sees a wake meant for it only
// when the scheduler comes back to it: on a loaded machine each host handed
// to a sleeping worker waited for a busy loop's slices, and the worker still
// counted as a wake on its way, so no other sleeper was woken meanwhile.
TEST(ThreadPoolDispatcherSleepTest, IdleWorkersGoToSleepWithoutYieldingTheirCore) {
  constexpr uint32_t kWorkers = 2;
  if (!test_support::kYieldsCountable) {
    GTEST_SKIP() << "the sanitizers' runtimes yield in their own locks";
  }
  constexpr int kRounds = 10;
  const std::optional<uint64_t> yields = test_support::YieldsDuring([&] {
    ClientDispatcher dispatcher(kWorkers);
    std::atomic<int> ran{0};
    TestActor::Hooks hooks;
    hooks.onStart = [&](TestActor&) { ran.fetch_add(1); };
    hooks.onReceive = [&](TestActor&, std::unique_ptr<Message>) { ran.fetch_add(1); };
    const auto host =
        std::make_shared<ActorHost>(std::make_unique<TestActor>(hooks), &dispatcher, "Sleeper", ActorRefWeak());
    LocalActorRef(host).Tell(std::make_unique<StartMessage>(), nullptr);
    // Each round wakes a worker for a message and waits, polling without a
    // yield of its own, until every worker sleeps again.
    for (int round = 0; round <= kRounds; ++round) {
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      while ((ran.load() <= round || dispatcher.SleepingWorkersForTest() != kWorkers) &&
             std::chrono::steady_clock::now() < deadline) {
      }
      ASSERT_GT(ran.load(), round);
      ASSERT_EQ(dispatcher.SleepingWorkersForTest(), kWorkers) << round;
      if (round < kRounds) {
        // Told from this thread, which is no guest: a worker runs the turn.
        LocalActorRef(host).Tell(std::make_unique<NumberMessage>(round), nullptr);
      }
    }
  });
  ASSERT_TRUE(yields.has_value()) << "the kernel took no seccomp filter";
  EXPECT_EQ(*yields, 0u);
}

TEST(ThreadPoolDispatcherShutdownTest, DropsQueuedHostsAndLaterMessagesFailingTheirQueries) {
  auto dispatcher = std::make_unique<ClientDispatcher>(1);
  const auto dispatcherGate = dispatcher->GetGate();
  Gate gate;
  auto blockerHost = std::make_shared<ActorHost>(std::make_unique<TestActor>(gate.Hooks()), dispatcher.get(),
                                                 "Blocker", ActorRefWeak());
  ActorRef blocker = std::make_shared<LocalActorRef>(blockerHost);
  blocker->Tell(std::make_unique<StartMessage>(), nullptr);
  blocker->Tell(std::make_unique<NumberMessage>(0), nullptr);
  gate.entered.get_future().wait();

  // Waiting behind the blocker: one held only by the ready queue, one kept.
  std::vector<std::future<void>> queued;
  ActorRef kept;
  for (const bool keep : {false, true}) {
    ActorRef waiting = std::make_shared<LocalActorRef>(std::make_shared<ActorHost>(
        std::make_unique<TestActor>(), dispatcher.get(), keep ? "Kept" : "Dropped", ActorRefWeak()));
    auto query = std::make_unique<ExternalQuery<void>>(nullptr);
    queued.push_back(query->GetFuture());
    waiting->Tell(std::move(query), nullptr);
    if (keep) {
      kept = waiting;
    }
  }
  std::thread destroyer([&dispatcher] { dispatcher.reset(); });
  for (std::future<void>& answer : queued) {
    const bool answered = answer.wait_for(kPatience) == std::future_status::ready;
    EXPECT_TRUE(answered);
    if (answered) {
      EXPECT_THROW(answer.get(), ActorStoppedException);
    }
  }
  EXPECT_TRUE(dispatcherGate->Stopped());
  gate.release.set_value();
  destroyer.join();

  for (const ActorRef& target : {blocker, kept}) {
    auto late = std::make_unique<ExternalQuery<void>>(nullptr);
    std::future<void> lateAnswer = late->GetFuture();
    target->Tell(std::move(late), nullptr);
    EXPECT_THROW(lateAnswer.get(), ActorStoppedException);
  }
}

// Threads outside the pool tell hosts, by Post and by PostAndSchedule, while
// the dispatcher goes. A teller held up between its look at the dispatcher
// and its call into it (the mailbox's lock, a preemption) must find it still
// whole: its post finishes before the dispatcher goes, turn included, and
// every later one is dropped. The tellers share one CPU, so that each is
// preempted often and anywhere on its way, as on a loaded machine.
TEST(ThreadPoolDispatcherShutdownTest, TellsFromOutsideWhileTheDispatcherGoesFinishBeforeItOrAreDropped) {
  constexpr int kTrials = 20;
  constexpr int kHosts = 8;
  constexpr int kTellers = 4;
  constexpr int kToldBeforeTheEnd = 20000;
  constexpr int kToldAfterTheEnd = 200;
  const int cpu = test_support::CurrentCpu();
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    auto dispatcher = std::make_unique<ClientDispatcher>(2);
    std::atomic<bool> gone{false};
    std::atomic<int> ranAfterTheEnd{0};
    std::atomic<int> started{0};
    TestActor::Hooks hooks;
    hooks.onStart = [&](TestActor&) { started.fetch_add(1); };
    hooks.onReceive = [&](TestActor&, std::unique_ptr<Message>) {
      if (gone.load()) {
        ranAfterTheEnd.fetch_add(1);
      }
    };
    std::vector<std::shared_ptr<ActorHost>> hosts;
    for (int h = 0; h < kHosts; ++h) {
      hosts.push_back(std::make_shared<ActorHost>(std::make_unique<TestActor>(hooks), dispatcher.get(),
                                                  "Told" + std::to_string(h), ActorRefWeak()));
      LocalActorRef(hosts.back()).Tell(std::make_unique<StartMessage>(), nullptr);
    }
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (started.load() < kHosts && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(started.load(), kHosts);
    // Each teller's count before the end: all of them, preempted one by one,
    // are then well into their loops.
    std::vector<std::atomic<int>> toldBeforeTheEnd(kTellers);
    std::vector<std::thread> tellers;
    for (int t = 0; t < kTellers; ++t) {
      tellers.emplace_back([&, t] {
        test_support::PinToCpu(cpu);
        for (int n = 0, after = 0; after < kToldAfterTheEnd; ++n) {
          ActorHost& host = *hosts[(n + t) % kHosts];
          if (t % 2 == 0) {
            host.Post(std::make_unique<NumberMessage>(n), nullptr);
          } else {
            host.PostAndSchedule(std::make_unique<NumberMessage>(n));
          }
          if (gone.load()) {
            ++after;
          } else {
            toldBeforeTheEnd[t].fetch_add(1, std::memory_order_relaxed);
          }
        }
      });
    }
    const auto allWellUnderWay = [&] {
      return std::all_of(toldBeforeTheEnd.begin(), toldBeforeTheEnd.end(),
                         [](const std::atomic<int>& told) { return told.load() >= kToldBeforeTheEnd; });
    };
    while (!allWellUnderWay() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    dispatcher.reset();
    gone.store(true);
    for (std::thread& teller : tellers) {
      teller.join();
    }
    EXPECT_EQ(ranAfterTheEnd.load(), 0);
  }
}

}  // namespace
