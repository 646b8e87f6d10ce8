#include "KeyStore/V3/KeyStoreSynchronizer/PrioritySpacesConflicts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Tuple/TupleElement.h"

namespace {

KeyValueUpdate Update(KeyStoreOperation operation, uint8_t space, const std::string& name, uint64_t counter) {
  KeyValueUpdate update;
  update.operation = operation;
  update.key.Append(TupleElement(space)).Append(TupleElement(name));
  if (operation == KeyStoreOperation::Put) {
    update.value.Append(TupleElement(name + "-value"));
  }
  update.version = Version(3, counter);
  return update;
}

constexpr KeyStoreOperation kPut = KeyStoreOperation::Put;
constexpr KeyStoreOperation kDelete = KeyStoreOperation::Delete;

class Provider : public TransactionConflictsProvider {
 public:
  TransactionConflicts conflicts;
  TransactionUpdates theirsAlone;
  TransactionConflicts GetConflicts() const override { return conflicts; }
  TransactionUpdates GetOurUpdates(bool) const override { return {}; }
  TransactionUpdates GetTheirUpdates(bool all) const override {
    EXPECT_FALSE(all);
    return theirsAlone;
  }
};

TEST(PrioritySpacesConflictsTest, OutsideThePrioritySpacesItDoesNotAnswer) {
  V3::PrioritySpacesConflicts strategy({1, 6, 7});
  Provider provider;
  provider.conflicts = {{Update(kPut, 9, "a", 1), Update(kDelete, 9, "a", 2)},
                        {Update(kPut, 1, "b", 1), Update(kDelete, 1, "b", 2)}};
  EXPECT_TRUE(strategy.ResolveConflict(provider).empty()) << "only the first conflict decides";
  EXPECT_FALSE(strategy.GetKeyFilter());
}

TEST(PrioritySpacesConflictsTest, TheirDeletionWinsOtherwiseOurSide) {
  struct Case {
    KeyStoreOperation ours;
    KeyStoreOperation theirs;
    bool theirsWins;
  };
  const Case cases[] = {
      {kPut, kDelete, true}, {kDelete, kDelete, true}, {kPut, kPut, false}, {kDelete, kPut, false}};
  V3::PrioritySpacesConflicts strategy({1, 6, 7});
  for (const Case& c : cases) {
    Provider provider;
    provider.conflicts = {{Update(c.ours, 6, "k", 1), Update(c.theirs, 6, "k", 2)},
                          {Update(kPut, 9, "outside", 3), Update(kDelete, 9, "outside", 4)}};
    provider.theirsAlone = {Update(kPut, 6, "other", 5)};
    const auto answer = strategy.ResolveConflict(provider);
    ASSERT_EQ(answer.size(), 1u);
    const TransactionUpdates& batch = answer.front();
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0].operation, c.theirsWins ? c.theirs : c.ours);
    EXPECT_EQ(batch[1].operation, kDelete) << "a later conflict outside the spaces follows the same rule";
    EXPECT_EQ(batch[2].key.ToString(), provider.theirsAlone[0].key.ToString());
    for (const KeyValueUpdate& update : batch) {
      EXPECT_EQ(update.version, Version());
    }
  }
}

TEST(PrioritySpacesConflictsTest, TheStrategyAnswersForEveryKeyItsFilterRoutesToIt) {
  struct Case {
    const char* name;
    Tuple key;
    bool inSpace;
  };
  const auto key = [](const TupleElement& first) {
    Tuple tuple;
    tuple.Append(first).Append(TupleElement(std::string("k")));
    return tuple;
  };
  const std::vector<Case> cases = {
      {"u8", key(TupleElement(uint8_t{6})), true},
      {"u32", key(TupleElement(uint32_t{6})), true},
      {"u64", key(TupleElement(uint64_t{6})), true},
      {"other space", key(TupleElement(uint8_t{9})), false},
      {"wide value beyond a byte", key(TupleElement(uint32_t{262})), false},
      {"string", key(TupleElement(std::string("6"))), false},
      {"empty", Tuple(), false},
  };
  V3::PrioritySpacesConflicts strategy({1, 6, 7});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(V3::PrioritySpacesConflicts::InSpace(6, c.key), c.inSpace);
    Provider provider;
    KeyValueUpdate ours = Update(kPut, 6, "k", 1);
    KeyValueUpdate theirs = Update(kDelete, 6, "k", 2);
    ours.key = c.key;
    theirs.key = c.key;
    provider.conflicts = {{ours, theirs}};
    const auto answer = strategy.ResolveConflict(provider);
    EXPECT_EQ(answer.size(), c.inSpace ? 1u : 0u);
  }
}

}  // namespace
