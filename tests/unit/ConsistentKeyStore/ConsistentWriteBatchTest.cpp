#include "KeyStore/V3/ConsistentKeyStore/ConsistentWriteBatch.h"

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ThrownBy.h"

#include "ConsistentKeyStoreTestSupport.h"
#include "KeyStore/Common/DefaultKeyComparator.h"
#include "KeyStore/Common/KeyValueUpdate.h"
#include "KeyStore/LMDBStore/LMDBStore.h"

namespace {

using consistent_test::FaultyMemStore;
using consistent_test::Key;
using keystore_test::Text;

// A view of a literal (keystore_test::Bytes takes a std::string and would
// view a temporary).
MemRange Bytes(const char* text) { return MemRange(text, std::strlen(text)); }

// (operation, key, value or "-", previous or "-") per visited entry.
using Seen = std::vector<std::tuple<int, std::string, std::string, std::string>>;

Seen VisitAll(const V3::ConsistentWriteBatchBase& batch) {
  Seen seen;
  batch.Visit([&](KeyStoreOperation operation, MemRange key, V3::OptionalValue value, V3::OptionalValue previous) {
    seen.emplace_back(static_cast<int>(operation), Text(key), value ? Text(*value) : "-",
                      previous ? Text(*previous) : "-");
  });
  return seen;
}

std::optional<MemRange> Prev(const char* text) {
  if (text == nullptr) {
    return std::nullopt;
  }
  return Bytes(text);
}

class ConsistentWriteBatchTest : public ::testing::Test {
 protected:
  // The batch keeps previous values itself over the in-memory store's batch
  // and as notes of the entries over the LMDB store's: both are checked.
  std::vector<std::pair<const char*, KeyStore*>> Underlying() {
    return {{"in memory", &store_}, {"LMDB", lmdb_.get()}};
  }

  std::shared_ptr<KeyComparator> comparator_ = std::make_shared<DefaultKeyComparator>();
  MemKeyStore store_{comparator_};
  V3::ConsistentWriteBatch batch_{store_.CreateWriteBatch(), comparator_};
  keystore_test::TempDir dir_;
  std::unique_ptr<LMDBStore> lmdb_ = [this] {
    auto store = std::make_unique<LMDBStore>(comparator_, LMDBStore::kDefaultEnvironmentFlags, nullptr);
    store->Open(dir_.Path(), PersistentKeyStore::ResourcePolicy::Recreate);
    return store;
  }();
};

// One step of a scripted batch: a put (value, previous or null) or a delete
// (previous), and the error text expected, if any.
struct Step {
  bool put;
  const char* value;
  const char* previous;
  const char* error;
};

struct Script {
  const char* name;
  std::vector<Step> steps;
  Seen expected;
  uint64_t size;
};

TEST_F(ConsistentWriteBatchTest, RecordsTheFirstPreviousValueAndRefusesContradictions) {
  const char* kConflictPut = "Conflicting operations in write batch (put)!";
  const char* kDifferentPut = "Passed two different old values for the same key in put operation!";
  const char* kConflictDelete = "Conflicting operations in write batch (delete)!";
  const std::vector<Script> scripts = {
      {"put new twice", {{true, "p", nullptr, nullptr}, {true, "q", nullptr, nullptr}}, {{1, "k", "q", "-"}}, 1},
      {"second put unchecked", {{true, "p", "o", nullptr}, {true, "q", nullptr, nullptr}}, {{1, "k", "q", "o"}}, 1},
      {"put new then claim old",
       {{true, "p", nullptr, nullptr}, {true, "q", "o", kConflictPut}},
       {{1, "k", "p", "-"}},
       1},
      {"two old values", {{true, "p", "o1", nullptr}, {true, "q", "o2", kDifferentPut}}, {{1, "k", "p", "o1"}}, 1},
      {"delete then put", {{false, nullptr, "o", nullptr}, {true, "v", nullptr, nullptr}}, {{1, "k", "v", "o"}}, 1},
      {"put new then delete",
       {{true, "v", nullptr, nullptr}, {false, nullptr, "x", kConflictDelete}},
       {{1, "k", "v", "-"}},
       1},
      {"delete twice", {{false, nullptr, "o", nullptr}, {false, nullptr, "o", nullptr}}, {{2, "k", "-", "o"}}, 1},
      {"delete with other old value",
       {{false, nullptr, "o", nullptr}, {false, nullptr, "x", kConflictDelete}},
       {{2, "k", "-", "o"}},
       1},
      // A delete after a put of an existing key wins over the put.
      {"put then delete", {{true, "v", "o", nullptr}, {false, nullptr, "o", nullptr}}, {{2, "k", "-", "o"}}, 1},
      {"empty old value is a value",
       {{false, nullptr, "", nullptr}, {true, "v", "", nullptr}},
       {{1, "k", "v", ""}},
       1},
  };
  for (const auto& [kind, store] : Underlying()) {
    for (const Script& script : scripts) {
      SCOPED_TRACE(std::string(kind) + ": " + script.name);
      V3::ConsistentWriteBatch batch(store->CreateWriteBatch(), comparator_);
      for (const Step& step : script.steps) {
        auto run = [&] {
          if (step.put) {
            batch.Put(Bytes("k"), Bytes(step.value), Prev(step.previous));
          } else {
            batch.Delete(Bytes("k"), Bytes(step.previous));
          }
        };
        if (step.error != nullptr) {
          EXPECT_EQ(MessageOf<AssertionFailedException>([&] { run(); }), std::string(step.error));
        } else {
          EXPECT_NO_THROW(run());
        }
      }
      EXPECT_EQ(VisitAll(batch), script.expected);
      EXPECT_EQ(batch.Size(), script.size);
    }
  }
}

TEST_F(ConsistentWriteBatchTest, EmptyBatchVisitsNothing) {
  EXPECT_EQ(batch_.Size(), 0u);
  EXPECT_TRUE(VisitAll(batch_).empty());
}

TEST_F(ConsistentWriteBatchTest, VisitsInKeyOrderWithEachKeysOwnPreviousValue) {
  for (const auto& [kind, store] : Underlying()) {
    SCOPED_TRACE(kind);
    V3::ConsistentWriteBatch batch(store->CreateWriteBatch(), comparator_);
    batch.Put(Bytes("c"), Bytes("3"), std::nullopt);
    batch.Delete(Bytes("a"), Bytes("old-a"));
    batch.Put(Bytes("b"), Bytes("2"), Bytes("old-b"));
    EXPECT_EQ(VisitAll(batch), (Seen{{2, "a", "-", "old-a"}, {1, "b", "2", "old-b"}, {1, "c", "3", "-"}}));
  }
}

// Keys of a versioned commit come as interleaved ascending runs, keys of
// other writers in any order; wherever a key lands, it is found again as the
// same key and visited with its own previous value.
TEST_F(ConsistentWriteBatchTest, EveryWriteOrderPairsKeysWithTheirOwnPreviousValues) {
  const std::vector<std::vector<std::string>> orders = {
      {"a1", "z1", "a2", "z2", "a3", "z3", "a4", "z4"},
      {"a4", "a3", "a2", "a1", "z4", "z3", "z2", "z1"},
      {"m", "a1", "z1", "b", "a2", "z2", "c", "n", "a3", "y", "z3", "0"},
      {"z2", "a2", "z1", "a1", "z3", "a3", "m", "a0", "z9", "a9"},
  };
  for (const auto& [kind, store] : Underlying()) {
    for (const std::vector<std::string>& order : orders) {
      SCOPED_TRACE(kind + (": " + ::testing::PrintToString(order)));
      V3::ConsistentWriteBatch batch(store->CreateWriteBatch(), comparator_);
      std::map<std::string, std::string> expected;
      for (const std::string& key : order) {
        const std::string previous = "old-" + key;
        batch.Put(keystore_test::Bytes(key), keystore_test::Bytes("v-" + key), keystore_test::Bytes(previous));
        expected[key] = previous;
      }
      // A second write of each key is recognised as that key: the same
      // previous value is accepted and another one refused.
      for (const std::string& key : order) {
        batch.Put(keystore_test::Bytes(key), keystore_test::Bytes("w-" + key), keystore_test::Bytes("old-" + key));
        EXPECT_EQ(MessageOf<AssertionFailedException>(
                      [&] { batch.Put(keystore_test::Bytes(key), Bytes("x"), Bytes("other")); }),
                  std::string("Passed two different old values for the same key in put operation!"))
            << key;
      }
      Seen want;
      for (const auto& [key, previous] : expected) {
        want.emplace_back(1, key, "w-" + key, previous);
      }
      EXPECT_EQ(VisitAll(batch), want);
      EXPECT_EQ(batch.Size(), expected.size());
    }
  }
}

TEST(ConsistentWriteBatchFaultTest, FailedUnderlyingPutLeavesNoUnpairedPreviousValue) {
  auto store = std::make_shared<FaultyMemStore>();
  const std::string a = Key("a");
  const std::string b = Key("b");
  const std::string c = Key("c");
  store->poisonKey = b;
  V3::ConsistentWriteBatch batch(store->CreateWriteBatch(), store->GetComparator());
  batch.Put(keystore_test::Bytes(a), Bytes("1"), Bytes("old-a"));
  EXPECT_THROW(batch.Put(keystore_test::Bytes(b), Bytes("2"), Bytes("old-b")), std::runtime_error);
  batch.Put(keystore_test::Bytes(c), Bytes("3"), Bytes("old-c"));
  // c keeps its own previous value, not the one b left behind.
  EXPECT_EQ(VisitAll(batch), (Seen{{1, a, "1", "old-a"}, {1, c, "3", "old-c"}}));
  // The key that failed can be written afterwards as if it was never tried.
  store->poisonKey.clear();
  batch.Put(keystore_test::Bytes(b), Bytes("2"), std::nullopt);
  EXPECT_EQ(VisitAll(batch), (Seen{{1, a, "1", "old-a"}, {1, b, "2", "-"}, {1, c, "3", "old-c"}}));
}

// Wherever the failed key would have been kept (appended to an ascending
// run, opening a run of its own, or past the few runs a batch keeps), the
// keys written before and after it keep their own previous values, and the
// key can be written later as if never tried.
TEST(ConsistentWriteBatchFaultTest, FailedPutAnywhereInTheWriteOrderLeavesTheOthersPaired) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::string failed;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"appended to a run", {"a", "b"}, "c", {"d", "e"}},
      {"opening a run", {"m", "n"}, "c", {"d", "o"}},
      {"beyond the kept runs", {"h", "g", "f", "e"}, "b", {"d", "a", "c"}},
      {"inside a run's range", {"a", "c", "e", "g", "f", "d"}, "b", {"h"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto store = std::make_shared<FaultyMemStore>();
    store->poisonKey = Key(test.failed);
    V3::ConsistentWriteBatch batch(store->CreateWriteBatch(), store->GetComparator());
    std::map<std::string, std::string> expected;
    auto put = [&](const std::string& name) {
      batch.Put(keystore_test::Bytes(Key(name)), Bytes("v"), keystore_test::Bytes("old-" + name));
      expected[Key(name)] = "old-" + name;
    };
    for (const std::string& name : test.before) {
      put(name);
    }
    EXPECT_THROW(batch.Put(keystore_test::Bytes(Key(test.failed)), Bytes("v"), Bytes("stale")), std::runtime_error);
    for (const std::string& name : test.after) {
      put(name);
    }
    auto want = [&] {
      Seen seen;
      for (const auto& [key, previous] : expected) {
        seen.emplace_back(1, key, "v", previous);
      }
      return seen;
    };
    EXPECT_EQ(VisitAll(batch), want());
    store->poisonKey.clear();
    put(test.failed);
    EXPECT_EQ(VisitAll(batch), want());
    EXPECT_EQ(batch.Size(), expected.size());
  }
}

TEST(ConsistentWriteBatchAdapterTest, DropsPreviousValues) {
  MemKeyStore store(std::make_shared<DefaultKeyComparator>());
  V3::ConsistentWriteBatchAdapter batch(store.CreateWriteBatch());
  batch.Put(Bytes("b"), Bytes("2"), Bytes("ignored"));
  batch.Delete(Bytes("a"), Bytes("ignored"));
  EXPECT_EQ(batch.Size(), 2u);
  EXPECT_EQ(VisitAll(batch), (Seen{{2, "a", "-", ""}, {1, "b", "2", "-"}}));
}

}  // namespace

namespace {

TEST(KeyValueUpdateTextTest, ShowsOperationKeyHexValueAndVersion) {
  KeyValueUpdate update;
  update.operation = KeyStoreOperation::Delete;
  update.key = keystore_test::MakeTuple({TupleElement("k")});
  update.value = Tuple(ConstTuple("\x01\xab", 2));
  update.version = Version(3, 7);
  EXPECT_EQ(KeyValueUpdate::ToString(update),
            "KeyValueUpdate1(DELETE, " + update.key.ToString() + " -> (01AB), " + Version(3, 7).ToString() + ")");
  update.operation = KeyStoreOperation::Put;
  EXPECT_EQ(KeyValueUpdate::ToString(update).rfind("KeyValueUpdate1(PUT, ", 0), 0u);
}

}  // namespace
