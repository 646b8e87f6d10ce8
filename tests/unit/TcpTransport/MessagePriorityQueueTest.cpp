#include "Actors/Prioritizer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Items are letters of their band: H (priority 5), M (0), L (-5), with a
// number to tell them apart.
struct Item {
  char band;
  int number;
};

class PriorityQueueTest : public ::testing::Test {
 protected:
  void Push(char band, int count) {
    for (int i = 0; i < count; ++i) {
      items_.push_back({band, next_++});
      queue_.PushBack(&items_.back(), PriorityOf(band));
    }
  }
  static MessagePriority PriorityOf(char band) { return band == 'H' ? 5 : band == 'M' ? 0 : -5; }
  std::string Drain() {
    std::string order;
    while (!queue_.IsEmpty()) {
      order.push_back(queue_.PopFront()->band);
    }
    return order;
  }

  std::deque<Item> items_;
  int next_ = 0;
  MessagePriorityQueue<Item*> queue_;
};

TEST_F(PriorityQueueTest, FiveHighThenOneMiddle) {
  Push('H', 11);
  Push('M', 2);
  EXPECT_EQ(Drain(), "HHHHHMHHHHHMH");
}

TEST_F(PriorityQueueTest, FiveHighThenOneLowWithoutMiddle) {
  Push('H', 12);
  Push('L', 3);
  EXPECT_EQ(Drain(), "HHHHHLHHHHHLHHL");
}

TEST_F(PriorityQueueTest, LowGetsTheTurnAfterFiveMiddleTurns) {
  Push('H', 40);
  Push('M', 10);
  Push('L', 2);
  const std::string order = Drain();
  // Five middle turns, then a low one instead of the sixth.
  EXPECT_EQ(order.substr(0, 36), "HHHHHMHHHHHMHHHHHMHHHHHMHHHHHMHHHHHL");
  EXPECT_EQ(order.size(), 52u);
}

TEST_F(PriorityQueueTest, MiddleAndLowAlone) {
  Push('M', 7);
  Push('L', 2);
  EXPECT_EQ(Drain(), "MMMMMLMML");
}

TEST_F(PriorityQueueTest, BandsByPriority) {
  struct Case {
    MessagePriority priority;
    char band;
  };
  const Case cases[] = {{127, 'H'}, {7, 'H'}, {1, 'H'}, {0, 'M'}, {-4, 'M'}, {-5, 'L'}, {-128, 'L'}};
  for (const Case& c : cases) {
    // One item already waits in the low and in the middle band: the order
    // in which the three come out tells the band of the third.
    MessagePriorityQueue<Item*> queue;
    Item low{'L', 0};
    Item middle{'M', 0};
    Item item{'?', c.priority};
    queue.PushBack(&low, -100);
    queue.PushBack(&middle, 0);
    queue.PushBack(&item, c.priority);
    std::vector<const Item*> order;
    while (!queue.IsEmpty()) {
      order.push_back(queue.PopFront());
    }
    const std::vector<const Item*> expected = c.band == 'H'   ? std::vector<const Item*>{&item, &middle, &low}
                                              : c.band == 'M' ? std::vector<const Item*>{&middle, &item, &low}
                                                              : std::vector<const Item*>{&middle, &low, &item};
    EXPECT_EQ(order, expected) << int(c.priority);
  }
}

TEST_F(PriorityQueueTest, PushFrontGoesFirstInItsBand) {
  Item a{'M', 1};
  Item b{'M', 2};
  Item back{'M', 3};
  queue_.PushBack(&a, 0);
  queue_.PushBack(&b, 0);
  queue_.PushFront(&back, -1);
  EXPECT_EQ(queue_.PopFront(), &back);
  EXPECT_EQ(queue_.PopFront(), &a);
  EXPECT_EQ(queue_.PopFront(), &b);
}

TEST_F(PriorityQueueTest, CreditsPersistWhenTheQueueEmpties) {
  Push('H', 3);
  Push('M', 1);
  EXPECT_EQ(Drain(), "HHHM");
  Push('H', 3);
  Push('M', 1);
  // Two high credits were left: two high, then the middle turn.
  EXPECT_EQ(Drain(), "HHMH");
}

TEST_F(PriorityQueueTest, PopFromAnEmptyQueueIsAnInternalError) {
  try {
    queue_.PopFront();
    FAIL() << "no exception";
  } catch (const InternalErrorException& e) {
    EXPECT_STREQ(dynamic_cast<const ExceptionWrapperBase&>(e).GetOriginalMessage(),
                 "MessagePriorityQueue<T>::PopFront called on an empty queue");
  }
}

}  // namespace
