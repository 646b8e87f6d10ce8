// A host whose turn ran its mailbox empty stays scheduled on its worker for
// a while (it lingers), so that the answer of the host it made ready reaches
// it without queueing. These tests hold the worker in a long turn or flood
// lingering hosts from outside threads, where a lingering host could be
// forgotten, run twice at once or lose a sender's order.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorSystem.h"
#include "Actors/LocalActorRef.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "ActorTestSupport.h"
#include "DispatcherTestSupport.h"

namespace {

using actors_test::BuildTestActor;
using actors_test::kPatience;
using actors_test::NumberMessage;
using actors_test::NumberOf;
using actors_test::TestActor;

class LingeringHostTest : public ::testing::TestWithParam<uint32_t>, protected actors_test::DispatcherSystem {
 protected:
  void SetUp() override { Start(GetParam()); }
};

// The answerer's first turn makes the long-turn host ready and ends empty,
// so the answerer lingers on that worker while the worker runs the long
// turn. A message told to the answerer meanwhile finds it still scheduled;
// an idle worker must take it over and run it before the long turn ends.
TEST_P(LingeringHostTest, AHostLingeringOnAWorkerInALongTurnRunsOnAnother) {
  std::promise<void> secondRan;
  std::shared_future<void> secondRanShared = secondRan.get_future().share();
  ActorRef longTurn;
  int received = 0;  // the answerer's turns only
  TestActor::Hooks answererHooks;
  answererHooks.onReceive = [&](TestActor& self, std::unique_ptr<Message>) {
    if (++received == 1) {
      longTurn->Tell(std::make_unique<NumberMessage>(0), self.GetHost());
      return;
    }
    secondRan.set_value();
  };
  ActorRef answerer = CreateRunning("Answerer", answererHooks);
  std::promise<bool> ranDuringTheTurn;
  TestActor::Hooks longHooks;
  longHooks.onReceive = [&](TestActor& self, std::unique_ptr<Message>) {
    // From this worker's own turn, and from outside: neither may wait for
    // the turn's end.
    answerer->Tell(std::make_unique<NumberMessage>(1), self.GetHost());
    ranDuringTheTurn.set_value(secondRanShared.wait_for(kPatience) == std::future_status::ready);
  };
  longTurn = CreateRunning("LongTurn", longHooks);

  answerer->Tell(std::make_unique<NumberMessage>(0), nullptr);
  std::future<bool> ran = ranDuringTheTurn.get_future();
  ASSERT_EQ(ran.wait_for(2 * kPatience), std::future_status::ready);
  EXPECT_TRUE(ran.get());
  longTurn.reset();
}

// Answering pairs keep each other lingering while threads outside the pool
// stream numbered messages to every player. Each player sees every message
// of each sender once and in order, the pair's own exchange completes, and
// no player ever runs on two threads at once.
TEST_P(LingeringHostTest, OutsideSendersReachAnsweringPairsWholeAndInOrder) {
  constexpr int kPairs = 3;
  constexpr int kHops = 20000;
  constexpr int kOutsideSenders = 3;
  constexpr int kPerSender = 3000;
  // Outside messages carry sender * kPerSender + sequence, offset past the
  // pair's own counts.
  constexpr int kOutsideBase = 1 << 24;
  struct Player {
    std::atomic<bool> inside{false};
    std::vector<int> nextFromSender = std::vector<int>(kOutsideSenders, 0);
    int outsideReceived = 0;
    int expectedCount = 0;
    bool pairDone = false;
    ActorRef partner;
    std::promise<void> allReceived;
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
      const int number = NumberOf(*message);
      if (number >= kOutsideBase) {
        const int sender = (number - kOutsideBase) / kPerSender;
        const int sequence = (number - kOutsideBase) % kPerSender;
        if (me.nextFromSender[sender] != sequence) {
          misordered.fetch_add(1);
        }
        me.nextFromSender[sender] = sequence + 1;
        me.inside.store(false);
        if (++me.outsideReceived == kOutsideSenders * kPerSender) {
          me.allReceived.set_value();
        }
        return;
      }
      if (number != me.expectedCount) {
        misordered.fetch_add(1);
      }
      me.expectedCount = number + 2;
      me.inside.store(false);
      if (number + 1 == kHops) {
        finished[i / 2].set_value();
        return;
      }
      me.partner->Tell(std::make_unique<NumberMessage>(number + 1), self.GetHost());
    };
    refs.push_back(CreateRunning("Lingerer" + std::to_string(i), hooks));
  }
  for (int p = 0; p < kPairs; ++p) {
    players[2 * p].partner = refs[2 * p + 1];
    players[2 * p + 1].partner = refs[2 * p];
    players[2 * p + 1].expectedCount = 1;
  }
  for (int p = 0; p < kPairs; ++p) {
    refs[2 * p]->Tell(std::make_unique<NumberMessage>(0), nullptr);
  }
  std::vector<std::thread> outside;
  for (int s = 0; s < kOutsideSenders; ++s) {
    outside.emplace_back([&refs, s] {
      for (int i = 0; i < kPerSender; ++i) {
        for (const ActorRef& ref : refs) {
          ref->Tell(std::make_unique<NumberMessage>(kOutsideBase + s * kPerSender + i), nullptr);
        }
      }
    });
  }
  for (auto& thread : outside) {
    thread.join();
  }
  for (int p = 0; p < kPairs; ++p) {
    ASSERT_EQ(finished[p].get_future().wait_for(kPatience), std::future_status::ready) << p;
  }
  for (size_t i = 0; i < players.size(); ++i) {
    ASSERT_EQ(players[i].allReceived.get_future().wait_for(kPatience), std::future_status::ready) << i;
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(misordered.load(), 0);
  for (Player& player : players) {
    player.partner.reset();
  }
}

// An exchange between two actors ends; a message told afterwards to either
// of them, from outside or through PostAndSchedule, still runs: a host that
// lingered was let go and can be scheduled again.
TEST_P(LingeringHostTest, AHostThatLingeredRunsLaterMessages) {
  constexpr int kRounds = 50;
  std::atomic<int> lateReceived{0};
  std::promise<void> exchangeDone;
  std::promise<void> lateDone;
  ActorRef partners[2];
  const auto player = [&](int index) {
    TestActor::Hooks hooks;
    hooks.onReceive = [&, index](TestActor& self, std::unique_ptr<Message> message) {
      const int number = NumberOf(*message);
      if (number < 0) {
        if (lateReceived.fetch_add(1) + 1 == 2 * kRounds) {
          lateDone.set_value();
        }
        return;
      }
      if (number == 0) {
        exchangeDone.set_value();
        return;
      }
      partners[1 - index]->Tell(std::make_unique<NumberMessage>(number - 1), self.GetHost());
    };
    return hooks;
  };
  partners[0] = CreateRunning("First", player(0));
  partners[1] = CreateRunning("Second", player(1));
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::promise<void> fresh;
    exchangeDone.swap(fresh);
    partners[0]->Tell(std::make_unique<NumberMessage>(101), nullptr);
    ASSERT_EQ(exchangeDone.get_future().wait_for(kPatience), std::future_status::ready);
    // Right after the exchange, while its last hosts may still linger.
    partners[round % 2]->Tell(std::make_unique<NumberMessage>(-1), nullptr);
    std::dynamic_pointer_cast<LocalActorRef>(partners[1 - round % 2])
        ->GetHost()
        ->PostAndSchedule(std::make_unique<NumberMessage>(-1));
  }
  ASSERT_EQ(lateDone.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(lateReceived.load(), 2 * kRounds);
  partners[0].reset();
  partners[1].reset();
}

// Two actors answering each other swap places on the only worker; a host
// that one of them makes ready in its turn waits in the worker's slot and
// gets its turn within a bounded number of hops. (With more workers the
// count would also measure how long the system lets a descheduled worker
// hold that host while the pair goes on elsewhere.)
class LingeringHostOneWorkerTest : public LingeringHostTest {};

TEST_P(LingeringHostOneWorkerTest, AHostMadeReadyByAnsweringActorsRunsWithinBoundedHops) {
  constexpr int kTellAtHop = 500;
  // Shared with the actors, which may still run a hop after the test ends.
  struct Bounce {
    std::atomic<int> hops{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::promise<void> bounceEnded;
    ActorRef partners[2];
    ActorRef outsider;
  };
  auto bounce = std::make_shared<Bounce>();
  const auto bouncer = [bounce](int index) {
    TestActor::Hooks hooks;
    hooks.onReceive = [bounce, index](TestActor& self, std::unique_ptr<Message> message) {
      if (bounce->stop.load()) {
        if (!bounce->ended.exchange(true)) {
          bounce->bounceEnded.set_value();
        }
        return;
      }
      if (bounce->hops.fetch_add(1) + 1 == kTellAtHop) {
        bounce->outsider->Tell(std::make_unique<NumberMessage>(0), self.GetHost());
      }
      bounce->partners[1 - index]->Tell(std::move(message), self.GetHost());
    };
    return hooks;
  };
  std::promise<int> outsiderRan;
  TestActor::Hooks outsiderHooks;
  outsiderHooks.onReceive = [&outsiderRan, bounce](TestActor&, std::unique_ptr<Message>) {
    outsiderRan.set_value(bounce->hops.load());
    bounce->stop.store(true);
  };
  bounce->outsider = CreateRunning("MadeReady", outsiderHooks);
  bounce->partners[0] = CreateRunning("Ping", bouncer(0));
  bounce->partners[1] = CreateRunning("Pong", bouncer(1));

  bounce->partners[0]->Tell(std::make_unique<NumberMessage>(0), nullptr);
  std::future<int> ran = outsiderRan.get_future();
  ASSERT_EQ(ran.wait_for(kPatience), std::future_status::ready);
  // At most 16 swaps in a row, plus the hop under way when it was told.
  EXPECT_LE(ran.get() - kTellAtHop, 17);
  ASSERT_EQ(bounce->bounceEnded.get_future().wait_for(kPatience), std::future_status::ready);
  bounce->partners[0].reset();
  bounce->partners[1].reset();
  bounce->outsider.reset();
}

INSTANTIATE_TEST_SUITE_P(Workers, LingeringHostTest, ::testing::Values(2u, 4u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return std::to_string(info.param) + "Workers";
                         });
INSTANTIATE_TEST_SUITE_P(Workers, LingeringHostOneWorkerTest, ::testing::Values(1u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return std::to_string(info.param) + "Worker";
                         });

}  // namespace
