// The two pieces that keep transactions of the sync-time index whole: the
// limiter that ends a fetch only between transactions, and the iterator that
// reads one transaction at a time off a shared outer iterator.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/MetaStoreSynchronizer/SingleTransactionIterator.h"
#include "MetaStore/MetaStoreSynchronizer/TransactionIteratorLimiter.h"
#include "SyncTestSupport.h"

using MetaStoreCommonTest::T;
using SyncTest::App;
using SyncTest::TimeKey;

namespace {

// The key's text goes into both the index key and the value, so a longer key makes a larger entry
// on both sides.
BoxedKeyValue Entry(const Version& time, const std::string& key) {
  return BoxedKeyValue(TimeKey(time, App(key)), BoxedValue(T(key)));
}

struct LimiterCase {
  const char* name;
  uint64_t maxKeys;
  uint64_t maxSize;
  std::vector<Version> times;
  // Offers go on after a '-', so the string also shows what the limiter does with entries that
  // follow a refusal.
  std::string admitted;  // one '+' or '-' per offered entry
};

TEST(TransactionIteratorLimiter, RefusesOnlyWhereANewTransactionBegins) {
  const Version a(1, 10), b(1, 11), c(1, 12), nodeOnly(2, 10);
  // With maxKeys 3, the times a, a, b, b, b, c give "+++++-": b begins at a count of 2 and is
  // finished at 5, past the bound, and c is then refused. In "++-+" the refused c counts as begun,
  // so the second c is taken as its continuation; a caller that went on after a refusal would get
  // a transaction without its first entry. UINT64_MAX keeps the other bound out of play.
  const std::vector<LimiterCase> cases = {
      {"bounds of 0 still take two entries", 0, 0, {a, b, c}, "++-"},
      {"bound 1 still takes two entries", 1, UINT64_MAX, {a, b, c}, "++-"},
      {"a transaction larger than maxKeys is taken whole", 2, UINT64_MAX, {a, a, a, a, b}, "++++-"},
      {"crossing the bound mid-transaction finishes it", 3, UINT64_MAX, {a, a, b, b, b, c}, "+++++-"},
      {"a refused time offered again is taken", 2, UINT64_MAX, {a, b, c, c}, "++-+"},
      {"times differing only in the node are two transactions", 2, UINT64_MAX, {a, b, nodeOnly}, "++-"},
      {"the nil time first continues the nil transaction", 1, UINT64_MAX, {Version(), Version(), Version()}, "+++"},
      {"the byte bound ends it too", UINT64_MAX, 1, {a, a, b}, "++-"},
      {"within the bounds everything passes", 10, UINT64_MAX, {a, b, c}, "+++"},
  };
  for (const LimiterCase& test : cases) {
    SCOPED_TRACE(test.name);
    TransactionIteratorLimiter limiter({test.maxKeys, test.maxSize});
    std::string admitted;
    uint64_t bytes = 0;
    for (size_t i = 0; i < test.times.size(); ++i) {
      const BoxedKeyValue entry = Entry(test.times[i], "k" + std::to_string(i));
      const bool taken = limiter.Admit(entry);
      admitted += taken ? '+' : '-';
      // Only admitted entries are summed, so the checks below fail if a refused entry leaks into
      // the limiter's count or size.
      if (taken) {
        bytes += entry.GetSize();
      }
    }
    EXPECT_EQ(admitted, test.admitted);
    EXPECT_EQ(limiter.GetCount(), static_cast<uint64_t>(std::count(admitted.begin(), admitted.end(), '+')));
    EXPECT_EQ(limiter.GetSize(), bytes);
  }
}

// The entries are copied into the iterator, and both limits are at their maximum so that they cut
// nothing off.
std::unique_ptr<StagePersistentIterator> Outer(const std::vector<BoxedKeyValue>& entries) {
  return std::make_unique<StagePersistentIterator>(std::vector<BoxedKeyValue>(entries),
                                                   StagePersistentIterator::Limits{UINT64_MAX, UINT64_MAX});
}

// "time:key,key|time:key|..." of the transactions read one after another.
std::string ReadTransactions(StageBidirectionalIterator* outer) {
  std::string text;
  outer->MoveFirst();
  // Nothing here moves the outer iterator on between transactions: draining the inner one has to
  // leave it on the next transaction's first entry. If it stayed put, this loop would never end.
  while (outer->IsValid()) {
    SingleTransactionIterator transaction(outer);
    text += transaction.GetTransactionTime().ToString() + ":";
    for (; transaction.IsValid(); transaction.MoveNext()) {
      text += GetIndexedKey(transaction.GetKey()).Unbox().Get(0).TextAsString() + ",";
    }
    text += "|";
  }
  return text;
}

TEST(SingleTransactionIterator, ReadsEachTransactionOnceAndLeavesTheOuterOnTheNext) {
  // Neighbouring transactions share one half of their version: a and nodeOnly the 10, nodeOnly and
  // c the 2. Comparing only one half would merge two of them.
  const Version a(1, 10), nodeOnly(2, 10), c(2, 11);
  auto outer = Outer({Entry(a, "x"), Entry(a, "y"), Entry(nodeOnly, "z"), Entry(c, "w"), Entry(c, "v")});
  EXPECT_EQ(ReadTransactions(outer.get()), "1:10:x,y,|2:10:z,|2:11:w,v,|");

  // A transaction of one entry yields it and stops on the next entry.
  outer->MoveFirst();
  // Two moves pass x and y and stop on z, the sole entry of its transaction.
  outer->MoveNext();
  outer->MoveNext();
  {
    SingleTransactionIterator single(outer.get());
    ASSERT_TRUE(single.IsValid());
    EXPECT_EQ(single.GetKey(), TimeKey(nodeOnly, App("z")));
    single.MoveNext();
    EXPECT_FALSE(single.IsValid());
  }
  // The inner iterator ended because the time changed, not because the entries ran out, so the
  // shared outer one is still valid.
  ASSERT_TRUE(outer->IsValid());
  EXPECT_EQ(outer->GetKey(), TimeKey(c, App("w")));
}

TEST(SingleTransactionIterator, OverNoEntriesIsNotValidAndHasTheNilTime) {
  auto outer = Outer({});
  // Construction must cope with an outer iterator that has no current key to take a time from.
  SingleTransactionIterator transaction(outer.get());
  EXPECT_FALSE(transaction.IsValid());
  EXPECT_EQ(transaction.GetTransactionTime(), Version());
}

TEST(SingleTransactionIterator, TheIndexedKeyOfAMalformedIndexKeyIsBad) {
  // This index key holds a time but no indexed key after it.
  EXPECT_TRUE(GetIndexedKey(BoxedKey(BoxedIndex::SyncTimeIndex, T(Version(1, 1)))).IsBad());
  EXPECT_EQ(GetIndexedKey(TimeKey(Version(1, 1), App("k"))), App("k"));
  // An empty tuple has no time to read, and the answer is the nil version rather than an
  // exception.
  EXPECT_EQ(GetTransactionTime(BoxedKey(BoxedIndex::SyncTimeIndex, T())), Version());
}

}  // namespace
