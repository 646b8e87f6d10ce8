#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/Mailbox.h"
#include "Actors/Message.h"
#include "ActorTestSupport.h"

namespace {

using actors_test::NumberMessage;
using actors_test::NumberOf;

// One representative priority per band, band 0 first.
constexpr std::array<MessagePriority, 4> kBandPriority = {10, 5, 0, -5};

class CountedMessage final : public Message {
 public:
  explicit CountedMessage(int* destroyed) : destroyed_(destroyed) {}
  ~CountedMessage() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

TEST(PriorityMailboxTest, ChoosesTheBandByPriority) {
  const std::vector<std::pair<int, int>> cases = {{127, 0}, {10, 0}, {6, 0},  {5, 1},   {1, 1},
                                                  {0, 2},   {-4, 2}, {-5, 3}, {-128, 3}};
  for (const auto& [priority, band] : cases) {
    EXPECT_EQ(PriorityMailbox::BandOf(static_cast<MessagePriority>(priority)), band) << priority;
  }
}

TEST(PriorityMailboxTest, ServesHigherBandsFirstAndEachBandInOrder) {
  PriorityMailbox mailbox;
  EXPECT_FALSE(mailbox.HasMessages());
  EXPECT_EQ(mailbox.Dequeue(), nullptr);
  // Neighbouring priorities that land in different bands; numbers encode the
  // band and the arrival order within it.
  mailbox.Enqueue(std::make_unique<NumberMessage>(31, -5));
  mailbox.Enqueue(std::make_unique<NumberMessage>(21, -4));
  mailbox.Enqueue(std::make_unique<NumberMessage>(11, 1));
  mailbox.Enqueue(std::make_unique<NumberMessage>(22, 0));
  mailbox.Enqueue(std::make_unique<NumberMessage>(1, 6));
  mailbox.Enqueue(std::make_unique<NumberMessage>(12, 5));
  EXPECT_TRUE(mailbox.HasMessages());
  std::vector<int> order;
  while (auto message = mailbox.Dequeue()) {
    order.push_back(NumberOf(*message));
  }
  EXPECT_EQ(order, (std::vector<int>{1, 11, 12, 21, 22, 31}));
  EXPECT_FALSE(mailbox.HasMessages());
}

// Takes `count` messages and reports the band of each; with `refill`, every
// taken message is replaced by one of the same band, so all bands stay full.
std::vector<int> TakeBands(PriorityMailbox& mailbox, int count, bool refill) {
  std::vector<int> bands;
  for (int i = 0; i < count; ++i) {
    auto message = mailbox.Dequeue();
    const int band = PriorityMailbox::BandOf(message->GetPriority());
    bands.push_back(band);
    if (refill) {
      mailbox.Enqueue(std::make_unique<NumberMessage>(i, kBandPriority[band]));
    }
  }
  return bands;
}

TEST(PriorityMailboxTest, LetsTheLowestBandThroughAfterTwoTakes) {
  PriorityMailbox mailbox;
  for (int i = 0; i < 20; ++i) {
    mailbox.Enqueue(std::make_unique<NumberMessage>(i, 10));
    mailbox.Enqueue(std::make_unique<NumberMessage>(i, -5));
  }
  // A spent band gets its credit back as the visit passes it, so the cycle
  // is eight takes long, not three.
  const std::vector<int> pattern = {0, 0, 3, 0, 0, 3, 0, 0};
  const std::vector<int> bands = TakeBands(mailbox, 24, false);
  for (size_t i = 0; i < bands.size(); ++i) {
    EXPECT_EQ(bands[i], pattern[i % pattern.size()]) << i;
  }
}

// Messages that arrive one at a time into an empty mailbox spend their
// band's credit like any other: after two lone high-priority takes, the next
// take of a mixed arrival goes to the lower band.
TEST(PriorityMailboxTest, LoneArrivalsSpendTheirBandsCredit) {
  struct Case {
    int loneTakes;           // band-0 messages enqueued and taken one by one
    std::vector<int> bands;  // the bands of the next takes, after one band-0
                             // and one band-3 message arrive together
  };
  const std::vector<Case> cases = {{0, {0, 3}}, {1, {0, 3}}, {2, {3, 0}}, {3, {0, 3}}};
  for (const Case& c : cases) {
    PriorityMailbox mailbox;
    for (int i = 0; i < c.loneTakes; ++i) {
      mailbox.Enqueue(std::make_unique<NumberMessage>(i, kBandPriority[0]));
      auto message = mailbox.Dequeue();
      ASSERT_NE(message, nullptr);
      EXPECT_EQ(NumberOf(*message), i);
      EXPECT_FALSE(mailbox.HasMessages());
    }
    mailbox.Enqueue(std::make_unique<NumberMessage>(100, kBandPriority[0]));
    mailbox.Enqueue(std::make_unique<NumberMessage>(300, kBandPriority[3]));
    EXPECT_EQ(TakeBands(mailbox, 2, false), c.bands) << c.loneTakes;
    EXPECT_EQ(mailbox.Dequeue(), nullptr);
  }
}

TEST(PriorityMailboxTest, StarvesNoBandWhenAllStayFull) {
  PriorityMailbox mailbox;
  for (MessagePriority priority : kBandPriority) {
    for (int i = 0; i < 4; ++i) {
      mailbox.Enqueue(std::make_unique<NumberMessage>(i, priority));
    }
  }
  const std::vector<int> bands = TakeBands(mailbox, 26 + 80 * 3, true);
  EXPECT_EQ(std::vector<int>(bands.begin(), bands.begin() + 18),
            (std::vector<int>{0, 0, 1, 0, 0, 1, 0, 0, 2, 0, 0, 1, 0, 0, 1, 0, 0, 2}));
  EXPECT_EQ(std::find(bands.begin(), bands.end(), 3) - bands.begin(), 26);  // the 27th take
  for (int cycle = 0; cycle < 3; ++cycle) {
    std::map<int, int> counts;
    for (int i = 0; i < 80; ++i) {
      ++counts[bands[26 + cycle * 80 + i]];
    }
    EXPECT_EQ(counts, (std::map<int, int>{{0, 54}, {1, 18}, {2, 6}, {3, 2}})) << cycle;
  }
  EXPECT_EQ(std::vector<int>(bands.begin() + 26, bands.begin() + 106),
            std::vector<int>(bands.begin() + 106, bands.begin() + 186));
}

TEST(PriorityMailboxTest, DestroysUndeliveredMessages) {
  int destroyed = 0;
  {
    PriorityMailbox mailbox;
    mailbox.Enqueue(std::make_unique<CountedMessage>(&destroyed));
    mailbox.Enqueue(std::make_unique<CountedMessage>(&destroyed));
    mailbox.Dequeue();
    EXPECT_EQ(destroyed, 1);
  }
  EXPECT_EQ(destroyed, 2);
}

// Messages left in the consumer's own list and messages that arrived after
// its last take are both destroyed with the mailbox.
TEST(PriorityMailboxTest, DestroysMessagesTakenOverAndNewlyArrived) {
  struct Case {
    int before;  // queued before the one take
    int after;   // queued after it
  };
  for (const Case& c : {Case{1, 0}, Case{3, 0}, Case{3, 2}, Case{1, 4}}) {
    int destroyed = 0;
    {
      PriorityMailbox mailbox;
      for (int i = 0; i < c.before; ++i) {
        mailbox.Enqueue(std::make_unique<CountedMessage>(&destroyed));
      }
      ASSERT_NE(mailbox.Dequeue(), nullptr);
      EXPECT_EQ(destroyed, 1);
      for (int i = 0; i < c.after; ++i) {
        mailbox.Enqueue(std::make_unique<CountedMessage>(&destroyed));
      }
      EXPECT_EQ(mailbox.HasMessages(), c.before + c.after > 1);
    }
    EXPECT_EQ(destroyed, c.before + c.after) << c.before << " " << c.after;
  }
}

// Many senders at once, in one band or spread over all four, while the one
// consumer takes: every message arrives once, each sender's in its order.
TEST(PriorityMailboxTest, ManySendersLoseNothingAndKeepTheirOrder) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 10000;
  for (const bool oneBand : {true, false}) {
    PriorityMailbox mailbox;
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&mailbox, &go, p, oneBand] {
        const MessagePriority priority = oneBand ? 0 : kBandPriority[p % 4];
        while (!go.load()) {
        }
        for (int i = 0; i < kPerProducer; ++i) {
          mailbox.Enqueue(std::make_unique<NumberMessage>(p * kPerProducer + i, priority));
        }
      });
    }
    go.store(true);
    std::vector<int> next(kProducers, 0);
    int taken = 0;
    int outOfOrder = 0;
    while (taken < kProducers * kPerProducer) {
      auto message = mailbox.Dequeue();
      if (message == nullptr) {
        std::this_thread::yield();
        continue;
      }
      const int number = NumberOf(*message);
      const int producer = number / kPerProducer;
      outOfOrder += number % kPerProducer == next[producer] ? 0 : 1;
      next[producer] = number % kPerProducer + 1;
      ++taken;
    }
    for (auto& producer : producers) {
      producer.join();
    }
    EXPECT_EQ(outOfOrder, 0) << oneBand;
    EXPECT_EQ(next, std::vector<int>(kProducers, kPerProducer)) << oneBand;
    EXPECT_FALSE(mailbox.HasMessages()) << oneBand;
    EXPECT_EQ(mailbox.Dequeue(), nullptr) << oneBand;
  }
}

// While the consumer moves arrivals over to take one of them, another
// thread asking HasMessages sees the rest all along: a dispatcher relies on
// that to know a host still has work.
TEST(PriorityMailboxTest, ReportsTheRestWhileTheConsumerTakesOne) {
  constexpr int kRounds = 5000;
  PriorityMailbox mailbox;
  std::atomic<int> round{0};     // the consumer takes one message in each
  std::atomic<int> finished{0};  // rounds whose take has returned
  std::thread consumer([&mailbox, &round, &finished] {
    for (int r = 1; r <= kRounds; ++r) {
      while (round.load() < r) {
      }
      mailbox.Dequeue();
      finished.store(r);
    }
  });
  int missed = 0;
  for (int r = 1; r <= kRounds; ++r) {
    mailbox.Enqueue(std::make_unique<NumberMessage>(2 * r, kBandPriority[r % 4]));
    mailbox.Enqueue(std::make_unique<NumberMessage>(2 * r + 1, kBandPriority[r % 4]));
    round.store(r);
    // One of the two stays queued whatever the consumer does meanwhile.
    while (finished.load() < r) {
      missed += mailbox.HasMessages() ? 0 : 1;
    }
    // The consumer waits for the next round: this thread takes the other.
    EXPECT_NE(mailbox.Dequeue(), nullptr);
  }
  consumer.join();
  EXPECT_EQ(missed, 0);
  EXPECT_FALSE(mailbox.HasMessages());
}

TEST(PriorityMailboxTest, KeepsTheOrderOfEachProducerUnderConcurrency) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  PriorityMailbox mailbox;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&mailbox, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        mailbox.Enqueue(std::make_unique<NumberMessage>(p * kPerProducer + i, kBandPriority[p]));
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  int taken = 0;
  bool ordered = true;
  while (taken < kProducers * kPerProducer) {
    auto message = mailbox.Dequeue();
    if (message == nullptr) {
      std::this_thread::yield();
      continue;
    }
    const int number = NumberOf(*message);
    const int producer = number / kPerProducer;
    ordered = ordered && number % kPerProducer == next[producer];
    next[producer] = number % kPerProducer + 1;
    ++taken;
  }
  for (auto& producer : producers) {
    producer.join();
  }
  EXPECT_TRUE(ordered);
  EXPECT_FALSE(mailbox.HasMessages());
}

}  // namespace
