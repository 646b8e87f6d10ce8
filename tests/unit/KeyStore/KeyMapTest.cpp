#include "KeyStore/MemKeyStore/KeyMap.h"

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Buffers/MutableBuffer.h"
#include "KeyStore/Common/DefaultKeyComparator.h"
#include "KeyStoreTestSupport.h"

namespace {

using keystore_test::Bytes;
using keystore_test::Text;

std::vector<std::string> ForwardView(const KeyMap& map) {
  std::vector<std::string> keys;
  for (KeyMap::Entry entry = map.First(); !entry.IsEnd(); entry = map.UpperBound(entry.key->GetRange())) {
    keys.push_back(Text(entry.key->GetRange()) + "=" + Text(entry.value->GetRange()));
  }
  return keys;
}

std::vector<std::string> ReverseView(const KeyMap& map) {
  std::vector<std::string> keys;
  for (KeyMap::Entry entry = map.Last(); !entry.IsEnd(); entry = map.ReverseUpperBound(entry.key->GetRange())) {
    keys.push_back(Text(entry.key->GetRange()) + "=" + Text(entry.value->GetRange()));
  }
  return keys;
}

class KeyMapTest : public ::testing::Test {
 protected:
  std::shared_ptr<KeyMap> live_ = std::make_shared<KeyMap>(std::make_shared<DefaultKeyComparator>());
};

TEST_F(KeyMapTest, DeleteOnParentlessLayerRemovesEntryOutright) {
  live_->Put(Bytes("a"), Bytes("1"));
  live_->Delete(Bytes("a"));
  EXPECT_EQ(live_->GetLayerEntryCount(), 0u);
  EXPECT_EQ(live_->GetTotalCount(), 0);
  EXPECT_FALSE(live_->Exists(Bytes("a")));
}

TEST_F(KeyMapTest, SnapshotKeepsKeyDeletedAfterIt) {
  live_->Put(Bytes("a"), Bytes("1"));
  std::shared_ptr<KeyMap> frozen = live_->GetSnapshotLayer();
  live_->Delete(Bytes("a"));

  EXPECT_TRUE(frozen->Exists(Bytes("a")));
  EXPECT_FALSE(live_->Exists(Bytes("a")));
  EXPECT_EQ(live_->GetTotalCount(), 0);
  EXPECT_EQ(frozen->GetTotalCount(), 1);
  MutableBuffer buffer;
  EXPECT_EQ(MessageOf<std::out_of_range>([&] { live_->Get(Bytes("a"), &buffer); }), "Key not found.");
  EXPECT_EQ(Text(frozen->Get(Bytes("a"), &buffer)), "1");
}

TEST_F(KeyMapTest, PutAfterTombstoneRevivesKeyWithNewValue) {
  live_->Put(Bytes("a"), Bytes("old"));
  std::shared_ptr<KeyMap> frozen = live_->GetSnapshotLayer();
  live_->Delete(Bytes("a"));
  live_->Put(Bytes("a"), Bytes("new"));

  MutableBuffer buffer;
  EXPECT_EQ(Text(live_->Get(Bytes("a"), &buffer)), "new");
  EXPECT_EQ(Text(frozen->Get(Bytes("a"), &buffer)), "old");
  EXPECT_EQ(live_->GetTotalCount(), 1);
}

TEST_F(KeyMapTest, SnapshotsWithoutChangeBetweenShareOneLayer) {
  live_->Put(Bytes("a"), Bytes("1"));
  std::shared_ptr<KeyMap> first = live_->GetSnapshotLayer();
  std::shared_ptr<KeyMap> second = live_->GetSnapshotLayer();
  EXPECT_EQ(first, second);
  live_->Put(Bytes("b"), Bytes("2"));
  EXPECT_NE(live_->GetSnapshotLayer(), first);
}

TEST_F(KeyMapTest, ReleasingLastHolderFoldsLayerAndKeepsView) {
  live_->Put(Bytes("a"), Bytes("1"));
  live_->Put(Bytes("c"), Bytes("3"));
  std::shared_ptr<KeyMap> frozen = live_->GetSnapshotLayer();
  live_->Put(Bytes("b"), Bytes("2"));
  live_->Delete(Bytes("c"));
  const std::vector<std::string> before = ForwardView(*live_);

  ASSERT_EQ(frozen.use_count(), 2);
  KeyMap::ReleaseLayer(live_, frozen);
  frozen.reset();

  EXPECT_EQ(live_->GetParent(), nullptr);
  EXPECT_EQ(ForwardView(*live_), before);
  EXPECT_EQ(live_->GetTotalCount(), 2);
  // Folded into a parentless layer, the tombstone of "c" is gone too.
  EXPECT_EQ(live_->GetLayerEntryCount(), 2u);
}

TEST_F(KeyMapTest, IterationMergesLayersAndSkipsTombstones) {
  live_->Put(Bytes("a"), Bytes("1"));
  live_->Put(Bytes("c"), Bytes("3"));
  std::shared_ptr<KeyMap> frozen = live_->GetSnapshotLayer();
  live_->Put(Bytes("b"), Bytes("2"));
  live_->Delete(Bytes("c"));

  EXPECT_EQ(ForwardView(*live_), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(ReverseView(*live_), (std::vector<std::string>{"b=2", "a=1"}));
  KeyMap::Entry last = live_->ReverseLowerBound(Bytes("z"));
  EXPECT_EQ(Text(last.key->GetRange()), "b");
  EXPECT_EQ(ForwardView(*frozen), (std::vector<std::string>{"a=1", "c=3"}));
}

TEST_F(KeyMapTest, SeeksHonourInclusiveAndExclusiveBounds) {
  for (const char* key : {"b", "d", "f"}) {
    live_->Put(Bytes(key), Bytes(key));
  }
  std::shared_ptr<KeyMap> frozen = live_->GetSnapshotLayer();
  live_->Delete(Bytes("d"));
  live_->Put(Bytes("e"), Bytes("e"));

  struct Case {
    const char* key;
    const char* lower;
    const char* upper;
    const char* reverseLower;
    const char* reverseUpper;
  };
  // Live view: b, e, f.
  const Case cases[] = {
      {"a", "b", "b", "", ""},   {"b", "b", "e", "b", ""}, {"c", "e", "e", "b", "b"}, {"d", "e", "e", "b", "b"},
      {"e", "e", "f", "e", "b"}, {"f", "f", "", "f", "e"}, {"g", "", "", "f", "f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Text(live_->LowerBound(Bytes(c.key)).key->GetRange()), c.lower);
    EXPECT_EQ(Text(live_->UpperBound(Bytes(c.key)).key->GetRange()), c.upper);
    EXPECT_EQ(Text(live_->ReverseLowerBound(Bytes(c.key)).key->GetRange()), c.reverseLower);
    EXPECT_EQ(Text(live_->ReverseUpperBound(Bytes(c.key)).key->GetRange()), c.reverseUpper);
  }
}

TEST_F(KeyMapTest, ClearDetachesFrozenLayers) {
  live_->Put(Bytes("a"), Bytes("1"));
  std::shared_ptr<KeyMap> frozen = live_->GetSnapshotLayer();
  live_->Clear();
  EXPECT_EQ(live_->GetTotalCount(), 0);
  EXPECT_EQ(live_->GetParent(), nullptr);
  EXPECT_TRUE(frozen->Exists(Bytes("a")));
  // Not in the chain any more: nothing to fold.
  KeyMap::ReleaseLayer(live_, frozen);
  EXPECT_TRUE(frozen->Exists(Bytes("a")));
}

TEST_F(KeyMapTest, EmptyKeyIsRejectedOnPut) {
  EXPECT_EQ(MessageOf<std::invalid_argument>([&] { live_->Put(MemRange(), Bytes("v")); }), "Key cannot be empty.");
  EXPECT_EQ(live_->GetTotalCount(), 0);
}

// Random puts, deletes, snapshots and releases against a plain std::map per
// view: every view (live and frozen) must match its model after every step,
// through lookups, counts and both seek directions.
TEST_F(KeyMapTest, RandomOperationsKeepEveryViewEqualToItsModel) {
  using Model = std::map<std::string, std::string>;
  struct Snapshot {
    std::shared_ptr<KeyMap> layer;
    Model model;
  };
  std::mt19937 random(20240607);
  Model liveModel;
  std::vector<Snapshot> snapshots;
  const int kKeys = 24;
  auto keyOf = [](int n) { return std::string(1, static_cast<char>('a' + n)); };

  auto check = [&](const KeyMap& map, const Model& model) {
    ASSERT_EQ(map.GetTotalCount(), static_cast<int64_t>(model.size()));
    std::vector<std::string> expected;
    for (const auto& [key, value] : model) {
      expected.push_back(key + "=" + value);
    }
    ASSERT_EQ(ForwardView(map), expected);
    std::reverse(expected.begin(), expected.end());
    ASSERT_EQ(ReverseView(map), expected);
    for (int n = 0; n < kKeys; ++n) {
      ASSERT_EQ(map.Exists(Bytes(keyOf(n))), model.count(keyOf(n)) == 1) << keyOf(n);
    }
  };

  for (int step = 0; step < 3000; ++step) {
    const int choice = static_cast<int>(random() % 10);
    const std::string key = keyOf(static_cast<int>(random() % kKeys));
    if (choice < 4) {
      const std::string value = std::to_string(step);
      live_->Put(Bytes(key), Bytes(value));
      liveModel[key] = value;
    } else if (choice < 7) {
      live_->Delete(Bytes(key));
      liveModel.erase(key);
    } else if (choice < 8 && snapshots.size() < 6) {
      snapshots.push_back(Snapshot{live_->GetSnapshotLayer(), liveModel});
    } else if (!snapshots.empty()) {
      // Released the way the store releases: fold when only the child's link
      // is left besides this holder.
      const size_t index = random() % snapshots.size();
      std::shared_ptr<KeyMap> layer = std::move(snapshots[index].layer);
      snapshots.erase(snapshots.begin() + static_cast<std::ptrdiff_t>(index));
      if (layer.use_count() == 2) {
        KeyMap::ReleaseLayer(live_, layer);
      }
    }
    ASSERT_NO_FATAL_FAILURE(check(*live_, liveModel)) << "step " << step;
    for (const Snapshot& snapshot : snapshots) {
      ASSERT_NO_FATAL_FAILURE(check(*snapshot.layer, snapshot.model)) << "step " << step;
    }
  }
  // With every snapshot released, every frozen layer has been folded away.
  while (!snapshots.empty()) {
    std::shared_ptr<KeyMap> layer = std::move(snapshots.back().layer);
    snapshots.pop_back();
    if (layer.use_count() == 2) {
      KeyMap::ReleaseLayer(live_, layer);
    }
  }
  EXPECT_EQ(live_->GetParent(), nullptr);
  check(*live_, liveModel);
}

}  // namespace
