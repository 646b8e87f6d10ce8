// Batches that reshape a tree of several levels: every commit walks its
// entries through the database in key order, landing on pages that earlier
// entries of the same commit split, filled or emptied.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/Common/DefaultKeyComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStoreTestSupport.h"

namespace {

using keystore_test::Bytes;
using keystore_test::TempDir;
using keystore_test::Text;
using keystore_test::TupleBytes;
using Model = std::map<std::string, std::string>;

// Byte keys of the default order, or tuple keys whose text shares a long
// lead (as store records do), each kept with its place in the key space.
struct KeySpace {
  const char* name;
  std::function<std::shared_ptr<KeyComparator>()> comparator;
  std::function<std::string(int)> key;
};

std::string Numbered(int n) {
  char text[32];
  std::snprintf(text, sizeof(text), "entry-%08d", n);
  return text;
}

std::vector<KeySpace> KeySpaces() {
  return {
      {"bytes", [] { return std::make_shared<DefaultKeyComparator>(); }, [](int n) { return Numbered(n); }},
      {"tuples", [] { return std::make_shared<TupleComparator>(); },
       [](int n) {
         return TupleBytes({TupleElement(uint8_t{1}), TupleElement(std::string("folder/") + Numbered(n)),
                            TupleElement(uint64_t(n % 7))});
       }},
  };
}

// Every entry of the store, in its order, against the model in the model's
// order: the comparators of both key spaces order the keys as their numbers.
void ExpectStoreHolds(LMDBStore& store, const Model& model, const std::vector<std::string>& order) {
  std::vector<std::pair<std::string, std::string>> stored;
  auto iterator = store.GetIterator(KeyRange(), nullptr);
  for (; iterator->IsValid(); iterator->MoveNext()) {
    stored.emplace_back(Text(iterator->Key()), Text(iterator->Value()));
  }
  std::vector<std::pair<std::string, std::string>> expected;
  for (const std::string& key : order) {
    if (const auto found = model.find(key); found != model.end()) {
      expected.emplace_back(key, found->second);
    }
  }
  ASSERT_EQ(stored.size(), expected.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    ASSERT_EQ(stored[i], expected[i]) << "entry " << i;
  }
}

TEST(LMDBBatchWriteTest, RandomBatchesOverManyPagesMatchAModel) {
  constexpr int kKeys = 6000;
  for (const KeySpace& space : KeySpaces()) {
    SCOPED_TRACE(space.name);
    TempDir dir;
    LMDBStore store(space.comparator(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
    store.Open(dir.Path() / "db", PersistentKeyStore::ResourcePolicy::Recreate);
    std::vector<std::string> keys;
    for (int n = 0; n < kKeys; ++n) {
      keys.push_back(space.key(n));
    }
    Model model;
    std::mt19937 random(20261218);
    // Dense runs and scattered keys, long values that split pages and
    // deletes that empty them, deletes of keys never written, keys written
    // twice in one batch.
    for (int round = 0; round < 40; ++round) {
      auto batch = store.CreateWriteBatch();
      const int start = static_cast<int>(random() % kKeys);
      const int span = 1 + static_cast<int>(random() % 900);
      const int action = round % 4;
      for (int i = 0; i < span; ++i) {
        const int n = action == 3 ? static_cast<int>(random() % kKeys) : (start + i) % kKeys;
        const std::string& key = keys[static_cast<size_t>(n)];
        const unsigned dice = random() % 10;
        if (action == 2 ? dice < 8 : dice < 2) {
          batch->Delete(Bytes(key));
          model.erase(key);
        } else {
          const std::string value(dice == 9 ? 300 : 1 + random() % 40, static_cast<char>('a' + round % 26));
          batch->Put(Bytes(key), Bytes(value + std::to_string(round)));
          model[key] = value + std::to_string(round);
        }
      }
      store.CommitWrites(batch);
      ASSERT_NO_FATAL_FAILURE(ExpectStoreHolds(store, model, keys)) << "round " << round;
    }
    // The tree reached several levels, so commits crossed branch pages.
    EXPECT_GE(store.GetCounters().lmdbStats->depth, 2u);
    // Emptied whole, then filled again in one batch.
    auto clear = store.CreateWriteBatch();
    for (const std::string& key : keys) {
      clear->Delete(Bytes(key));
    }
    store.CommitWrites(clear);
    model.clear();
    ASSERT_NO_FATAL_FAILURE(ExpectStoreHolds(store, model, keys));
    auto refill = store.CreateWriteBatch();
    for (int n = kKeys - 1; n >= 0; n -= 3) {
      refill->Put(Bytes(keys[static_cast<size_t>(n)]), Bytes(std::to_string(n)));
      model[keys[static_cast<size_t>(n)]] = std::to_string(n);
    }
    store.CommitWrites(refill);
    ASSERT_NO_FATAL_FAILURE(ExpectStoreHolds(store, model, keys));
  }
}

}  // namespace
