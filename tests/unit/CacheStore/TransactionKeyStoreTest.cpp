/*
 * Checks a key store that holds puts and deletes in memory over another store and shows readers
 * both merged, the held change winning. Writes through it stay out of the store beneath until a
 * cache transaction commits; Reset drops them, and RecreateStore replaces the store beneath. The
 * tests write either through the store or straight beneath it, then compare point reads, iterators
 * and the in-place lookup with what the merge should give. Most run twice, over a memory store and
 * over LMDB. The later ones cover read scopes, whose reads share one view, and the termination
 * policy.
 */
#include "BlockStore/CacheStore/TransactionKeyStore.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "BlockStore/CacheStore/CacheTransaction.h"
#include "CacheStoreTestSupport.h"
#include "Common/Exceptions.h"
#include "ConfigManager/Settings/Setting.h"
#include "KeyStoreTestSupport.h"
#include "ThrownBy.h"

namespace {

using cachestore_test::Beneath;
using cachestore_test::StoreMaker;
using keystore_test::Bytes;
using keystore_test::Text;
using keystore_test::TupleBytes;

// Keys are one-text tuples, as every record family of the cache starts with
// a text element; the tuple order of the store beneath decides.
std::string K(const std::string& name) { return TupleBytes({TupleElement(name)}); }

// The reverse of K for names of one small letter: it encodes each candidate and compares the
// bytes, so it needs no tuple decoder. A key that is none of these comes back as "?", which shows
// up in a failed comparison.
std::string Name(MemRange key) {
  const std::string bytes = Text(key);
  for (char c = 'a'; c <= 'z'; ++c) {
    if (K(std::string(1, c)) == bytes) {
      return std::string(1, c);
    }
  }
  return "?";
}

// A handle that no store has given out. Point reads must refuse it, iterators ignore it, and the
// in-place lookup answers nothing for it.
class AnySnapshot : public SnapshotHandle {};

// Declines to end the process, so the exception still reaches the test, and counts how often a
// failing store has asked.
class CountingPolicy : public TerminationPolicy {
 public:
  bool ShouldTerminate() override {
    ++asked;
    return false;
  }
  int GetExitCode() override { return 129; }
  int asked = 0;
};

class TransactionKeyStoreTest : public ::testing::TestWithParam<Beneath> {
 protected:
  TransactionKeyStoreTest() : maker_(GetParam()), store_(maker_.Function()) {}

  // Writes straight into the store beneath, as a committed transaction would.
  void Stored(const std::string& name, const std::string& value) {
    store_.GetStore()->Put(Bytes(K(name)), Bytes(value));
  }

  // Get throws for an absent key, so Exists is asked first; the two must therefore agree. An
  // absent key gives no value, which keeps it apart from a key whose value is empty. Both calls
  // see the held changes.
  std::optional<std::string> Read(const std::string& name) {
    if (!store_.Exists(Bytes(K(name)), nullptr)) {
      return std::nullopt;
    }
    MutableBuffer buffer;
    return Text(store_.Get(Bytes(K(name)), &buffer, nullptr));
  }

  // Goes around the held changes, so it tells whether a change has really reached the store
  // beneath.
  bool ExistsBeneath(const std::string& name) { return store_.GetStore()->Exists(Bytes(K(name)), nullptr); }

  // Must stay declared before `store_`: members are built in this order, and the store's
  // constructor is given the function that the maker supplies.
  StoreMaker maker_;
  TransactionKeyStore store_;
};

TEST_P(TransactionKeyStoreTest, ReadsItsOwnWritesWithoutTouchingTheStoreBeneath) {
  store_.Put(Bytes(K("k")), Bytes("x"));
  store_.Put(Bytes(K("k")), Bytes("y"));
  EXPECT_EQ(Read("k"), "y");
  EXPECT_FALSE(ExistsBeneath("k"));
  // The second put replaces the first, so the iteration has one entry for the key and not one for
  // each put.
  auto iterator = store_.GetIterator(KeyRange(), nullptr);
  EXPECT_EQ(keystore_test::Entries(*iterator).size(), 1u);
}

TEST_P(TransactionKeyStoreTest, DeletionHidesTheStoredKey) {
  Stored("k", "old");
  store_.Put(Bytes(K("k")), Bytes("new"));
  store_.Delete(Bytes(K("k")));
  EXPECT_FALSE(store_.Exists(Bytes(K("k")), nullptr));
  MutableBuffer buffer;
  // The held deletion has to win over both the earlier held put and the value stored beneath. A
  // fall-through to the store beneath would find "old".
  ExpectWrapped<std::out_of_range>([&] { store_.Get(Bytes(K("k")), &buffer, nullptr); }, "Key not found.");
  // Deleting is itself a held change; with no commit the stored key stays where it is.
  EXPECT_TRUE(ExistsBeneath("k"));
}

// A page write puts and deletes thousands of keys in runs of its own order,
// each change looked up where it is stored: keys that arrive ascending,
// descending and scattered, changed again and deleted, come back in the
// order of the store beneath with their last state, as a plain ordered map
// of the same operations holds them.
TEST_P(TransactionKeyStoreTest, ManyChangesInAnyOrderKeepTheStoresOrderAndTheirLastState) {
  // Numbers as tuple elements: their tuple order is their numeric order,
  // which the bytes of their encoding do not follow.
  const auto key = [](uint64_t n) { return TupleBytes({TupleElement("P"), TupleElement(n)}); };
  // A deleted key stays in the model without a value, so the end of the test can also ask for keys
  // that must not exist.
  std::map<uint64_t, std::optional<std::string>> model;
  const auto put = [&](uint64_t n, const std::string& value) {
    store_.Put(Bytes(key(n)), Bytes(value));
    model[n] = value;
  };
  const auto erase = [&](uint64_t n) {
    store_.Delete(Bytes(key(n)));
    model[n] = std::nullopt;
  };
  Stored("a", "beneath");
  // Key 150 is also put through the store below, so one number key exists on both sides and must
  // come out once, with its held state.
  store_.GetStore()->Put(Bytes(key(150)), Bytes("stored"));
  for (uint64_t n = 100; n < 200; ++n) {
    put(n, "up" + std::to_string(n));
  }
  for (uint64_t n = 300; n > 200; --n) {
    put(n, "down" + std::to_string(n));
  }
  for (uint64_t i = 0; i < 400; ++i) {
    // 7919 is odd and so shares no factor with 512: the 400 steps hit 400 different keys. Step 0
    // deletes key 0, which never existed; step 1 gives 7919 % 512 = 239 and replaces "down239"
    // with "again1".
    const uint64_t n = (i * 7919) % 512;
    if (i % 3 == 0) {
      erase(n);
    } else {
      put(n, "again" + std::to_string(i));
    }
  }
  std::vector<std::pair<std::string, std::string>> expected = {{K("a"), "beneath"}};
  for (const auto& [n, value] : model) {
    if (value.has_value()) {
      expected.emplace_back(key(n), *value);
    }
  }
  // The text key orders after the number keys: "P" < "a".
  std::rotate(expected.begin(), expected.begin() + 1, expected.end());
  auto iterator = store_.GetIterator(KeyRange(), nullptr);
  EXPECT_EQ(keystore_test::Entries(*iterator), expected);
  // The iteration above shows which keys are there; this also asks for each deleted one by a point
  // read.
  for (const auto& [n, value] : model) {
    EXPECT_EQ(store_.Exists(Bytes(key(n)), nullptr), value.has_value()) << n;
  }
}

// The held changes keep copies of what they were given: the caller's bytes
// change right after each call, a value is put again from the held change's
// own bytes, and once the changes are dropped their memory serves the next
// round's, of which each reads back as it was put and none of an earlier
// round shows. Each round holds more than a few pages' worth of changes.
TEST_P(TransactionKeyStoreTest, HeldChangesKeepTheirOwnCopiesWhileTheirMemoryIsReused) {
  // The round is part of the key, so a change left over from an earlier round would show as an
  // extra entry instead of being overwritten unseen.
  const auto key = [](uint64_t round, uint64_t n) {
    return TupleBytes({TupleElement("P"), TupleElement(round), TupleElement(n)});
  };
  constexpr uint64_t kRounds = 3;
  constexpr uint64_t kKeys = 300;
  for (uint64_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::map<uint64_t, std::optional<std::string>> model;
    std::string keyBytes;
    std::string valueBytes;
    for (uint64_t n = 0; n < kKeys; ++n) {
      keyBytes = key(round, n);
      // The lengths run from 1 to 40 bytes, so memory used again rarely gets a value of the size
      // it held before. In round 1, n = 27 gives 27 times 'b' and then "1".
      valueBytes = std::string(n % 40, static_cast<char>('a' + n % 26)) + std::to_string(round);
      // Every fifth key, 4, 9, 14 and so on, is deleted without ever having been put in this
      // round.
      if (n % 5 == 4) {
        store_.Delete(Bytes(keyBytes));
        model[n] = std::nullopt;
      } else {
        store_.Put(Bytes(keyBytes), Bytes(valueBytes));
        model[n] = valueBytes;
      }
      // Both strings keep their length and get other bytes. A held change that still pointed at
      // the caller's memory would now read back as 0xff or '#'.
      keyBytes.assign(keyBytes.size(), '\xff');
      valueBytes.assign(valueBytes.size(), '#');
    }
    {
      // Key 1's value, put again under its own key and under key 0, from
      // the bytes the held change shows.
      auto iterator = store_.GetIterator(KeyRange(Bytes(key(round, 1)), Bytes(key(round, 1))), nullptr);
      ASSERT_TRUE(iterator->IsValid());
      store_.Put(Bytes(key(round, 1)), iterator->Value());
      // By now the put above has replaced the very change the iterator stands on, so the value it
      // shows must still be readable and unchanged after that.
      store_.Put(Bytes(key(round, 0)), iterator->Value());
      model[0] = model[1];
    }
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& [n, value] : model) {
      MutableBuffer buffer;
      if (value.has_value()) {
        expected.emplace_back(key(round, n), *value);
        ASSERT_TRUE(store_.Exists(Bytes(key(round, n)), nullptr)) << n;
        EXPECT_EQ(Text(store_.Get(Bytes(key(round, n)), &buffer, nullptr)), *value) << n;
      } else {
        EXPECT_FALSE(store_.Exists(Bytes(key(round, n)), nullptr)) << n;
      }
    }
    auto all = store_.GetIterator(KeyRange(), nullptr);
    EXPECT_EQ(keystore_test::Entries(*all), expected);
    store_.Reset();
    // Nothing was stored beneath in this test, so after the reset the iteration must be empty.
    auto after = store_.GetIterator(KeyRange(), nullptr);
    EXPECT_FALSE(after->IsValid());
  }
}

// The miss has to leave as the std::out_of_range of the store beneath, just as if there were no
// held changes at all.
TEST_P(TransactionKeyStoreTest, AKeyAbsentOnBothSidesFailsAsTheStoreBeneath) {
  MutableBuffer buffer;
  EXPECT_THROW(store_.Get(Bytes(K("k")), &buffer, nullptr), std::out_of_range);
}

// A held put of no bytes must not be taken for a deletion: the key exists and reads as an empty
// string.
TEST_P(TransactionKeyStoreTest, EmptyValuesAreValues) {
  store_.Put(Bytes(K("k")), MemRange());
  EXPECT_EQ(Read("k"), "");
}

// An empty key is refused by Put but accepted by Delete, which then leaves nothing for an
// iteration to show.
TEST_P(TransactionKeyStoreTest, EmptyKeys) {
  ExpectWrapped<std::invalid_argument>([&] { store_.Put(MemRange(), Bytes("v")); }, "Key cannot be empty.");
  store_.Delete(MemRange());
  auto iterator = store_.GetIterator(KeyRange(), nullptr);
  EXPECT_FALSE(iterator->IsValid());
}

// One merge to check: `stored` is written beneath, then `changes` go through the store in their
// order. Names are single letters, which the test turns into keys with K and back with Name.
struct MergeCase {
  std::string label;
  std::vector<std::pair<std::string, std::string>> stored;
  // A null value is a deletion.
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;
  std::string begin;  // "" no bound
  // Both bounds belong to the range: with "a" to "c", a key "c" is produced and "d" is not.
  std::string end;
  std::vector<std::string> forward;  // name=value in key order
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MergeCase. It makes a parameter print as its label.
void PrintTo(const MergeCase& merge, std::ostream* stream) { *stream << merge.label; }

// Each case puts the two sides in another position to each other. In the first, a, b and e are
// stored, b is deleted and d is put, which leaves a, d, e. The bound cases place the key at the
// bound among the changes alone, where a range taken from the store beneath would miss it.
std::vector<MergeCase> MergeCases() {
  return {
      {"DeletedAndPutAmongStored",
       {{"a", "1"}, {"b", "2"}, {"e", "5"}},
       {{"b", std::nullopt}, {"d", "4"}},
       "",
       "",
       {"a=1", "d=4", "e=5"}},
      {"ChangeWinsTheTie", {{"a", "1"}, {"c", "old"}, {"e", "5"}}, {{"c", "new"}}, "", "", {"a=1", "c=new", "e=5"}},
      {"OnlyChanges", {}, {{"b", "2"}, {"c", std::nullopt}, {"d", "4"}}, "", "", {"b=2", "d=4"}},
      {"OnlyStored", {{"a", "1"}, {"b", "2"}}, {}, "", "", {"a=1", "b=2"}},
      {"EndKeyOnlyAsChangeIsIncluded", {{"a", "1"}}, {{"c", "3"}, {"d", "4"}}, "a", "c", {"a=1", "c=3"}},
      {"BeginKeyOnlyAsChangeIsIncluded", {{"d", "4"}}, {{"a", "1"}, {"b", "2"}}, "b", "d", {"b=2", "d=4"}},
      {"ChangesOutsideTheRangeAreNotProduced",
       {{"c", "3"}},
       {{"a", "1"}, {"b", "2"}, {"d", "4"}, {"e", "5"}},
       "b",
       "d",
       {"b=2", "c=3", "d=4"}},
      {"DeletionsAtBothEnds",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       {{"a", std::nullopt}, {"c", std::nullopt}},
       "",
       "",
       {"b=2"}},
      {"EverythingDeleted", {{"a", "1"}, {"b", "2"}}, {{"a", std::nullopt}, {"b", std::nullopt}}, "", "", {}},
      {"DeletionsOfAbsentKeysProduceNothing",
       {{"b", "2"}},
       {{"a", std::nullopt}, {"c", std::nullopt}},
       "",
       "",
       {"b=2"}},
      {"InterleavedSides",
       {{"a", "1"}, {"c", "3"}, {"e", "5"}},
       {{"b", "2"}, {"d", "4"}, {"f", "6"}},
       "",
       "",
       {"a=1", "b=2", "c=3", "d=4", "e=5", "f=6"}},
  };
}

class MergeTest : public ::testing::TestWithParam<std::tuple<Beneath, MergeCase>> {};

TEST_P(MergeTest, BothDirectionsMergeTheChangesWithTheStoreBeneath) {
  const auto& [beneath, merge] = GetParam();
  StoreMaker maker(beneath);
  TransactionKeyStore store(maker.Function());
  for (const auto& [name, value] : merge.stored) {
    store.GetStore()->Put(Bytes(K(name)), Bytes(value));
  }
  // Applied through the store and never committed, so both iterations have to merge them with what
  // lies beneath.
  for (const auto& [name, value] : merge.changes) {
    if (value) {
      store.Put(Bytes(K(name)), Bytes(*value));
    } else {
      store.Delete(Bytes(K(name)));
    }
  }
  // A bound that is not given is passed on as it stands, because K would make a real tuple key of
  // it.
  const std::string begin = merge.begin.empty() ? "" : K(merge.begin);
  const std::string end = merge.end.empty() ? "" : K(merge.end);
  const KeyRange range(Bytes(begin), Bytes(end));
  AnySnapshot ignored;

  std::vector<std::string> forward;
  // The foreign handle must make no difference to an iterator, whereas Get and Exists throw when
  // given one.
  auto iterator = store.GetIterator(range, &ignored);
  for (; iterator->IsValid(); iterator->MoveNext()) {
    forward.push_back(Name(iterator->Key()) + "=" + Text(iterator->Value()));
  }
  EXPECT_EQ(forward, merge.forward);
  EXPECT_FALSE(iterator->StatusFlag());

  std::vector<std::string> reverse;
  auto reverseIterator = store.GetReverseIterator(range, &ignored);
  for (; reverseIterator->IsValid(); reverseIterator->MoveNext()) {
    reverse.push_back(Name(reverseIterator->Key()) + "=" + Text(reverseIterator->Value()));
  }
  // The reverse walk must give exactly the forward entries backwards, so a case states one order
  // only.
  EXPECT_EQ(reverse, std::vector<std::string>(merge.forward.rbegin(), merge.forward.rend()));

  // Reset starts both iterations again from their first element.
  iterator->Reset();
  reverseIterator->Reset();
  EXPECT_EQ(iterator->IsValid(), !merge.forward.empty());
  // front() and back() of an empty vector are undefined, and in "EverythingDeleted" there is no
  // element to come back to; there the iterator has to stay invalid after its reset.
  if (!merge.forward.empty()) {
    EXPECT_EQ(Name(iterator->Key()) + "=" + Text(iterator->Value()), merge.forward.front());
    EXPECT_EQ(Name(reverseIterator->Key()) + "=" + Text(reverseIterator->Value()), merge.forward.back());
  }
}

// Runs the 11 cases over both stores, 22 tests, each named after its store and its label.
INSTANTIATE_TEST_SUITE_P(Cases, MergeTest,
                         ::testing::Combine(::testing::Values(Beneath::Memory, Beneath::Lmdb),
                                            ::testing::ValuesIn(MergeCases())),
                         [](const auto& info) {
                           return cachestore_test::BeneathName(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).label;
                         });

// The keys alternate between the sides, a and c beneath, b and d held, so each step after a
// deletion moves to the other side.
TEST_P(TransactionKeyStoreTest, DeletingTheCurrentKeyLeavesTheNextStepDefined) {
  Stored("a", "1");
  Stored("c", "3");
  store_.Put(Bytes(K("b")), Bytes("2"));
  store_.Put(Bytes(K("d")), Bytes("4"));
  std::vector<std::string> seen;
  auto iterator = store_.GetIterator(KeyRange(), nullptr);
  for (; iterator->IsValid(); iterator->MoveNext()) {
    // Copied before the delete, since the range from Key() may lie in the very change that the
    // delete replaces.
    const std::string key = Text(iterator->Key());
    seen.push_back(Name(iterator->Key()));
    store_.Delete(Bytes(key));
  }
  // Deleting the current key must neither repeat it nor skip the next one, whether it was stored
  // or held.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d"}));
  auto after = store_.GetIterator(KeyRange(), nullptr);
  EXPECT_FALSE(after->IsValid());
}

// Key "k" exists on neither side, yet the error is not the one for an absent key: the handle is
// refused before any lookup.
TEST_P(TransactionKeyStoreTest, ASnapshotHandleFailsPointReads) {
  AnySnapshot snapshot;
  MutableBuffer buffer;
  ExpectWrapped<NotImplementedException>([&] { store_.Get(Bytes(K("k")), &buffer, &snapshot); },
                                         "This operation is not implemented.");
  ExpectWrapped<NotImplementedException>([&] { store_.Exists(Bytes(K("k")), &snapshot); },
                                         "This operation is not implemented.");
}

TEST_P(TransactionKeyStoreTest, OperationsNotOffered) {
  const std::vector<std::pair<std::string, std::function<void()>>> operations = {
      {"CreateSnapshot", [&] { store_.CreateSnapshot(); }},
      {"ReleaseSnapshot", [&] { store_.ReleaseSnapshot(std::make_unique<AnySnapshot>()); }},
      {"DeleteAll", [&] { store_.DeleteAll(); }},
      {"Backup", [&] { store_.Backup(boost::filesystem::path("/nonexistent")); }},
      {"Reconfigure", [&] { store_.Reconfigure(Config::SettingList()); }},
  };
  Stored("k", "v");
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    ExpectWrapped<NotImplementedException>(operation, "This operation is not implemented.");
  }
  // DeleteAll is among the refused calls, so the stored key shows that it threw before deleting
  // anything.
  EXPECT_TRUE(ExistsBeneath("k"));
  // Unlike the calls in the list, this one has to return without an exception.
  store_.Quiesce();
}

TEST_P(TransactionKeyStoreTest, CommittedBatchesJoinTheHeldChangesOnly) {
  Stored("gone", "v");
  auto batch = store_.CreateWriteBatch();
  batch->Put(Bytes(K("a")), Bytes("1"));
  batch->Put(Bytes(K("b")), Bytes("2"));
  batch->Delete(Bytes(K("gone")));
  // The batch joins the held changes as if each of its operations had been called on the store; it
  // is no commit to the store beneath.
  store_.CommitWrites(batch);
  EXPECT_EQ(Read("a"), "1");
  EXPECT_EQ(Read("b"), "2");
  EXPECT_EQ(Read("gone"), std::nullopt);
  // A flush does not write held changes either: "a" is still absent beneath and "gone" still
  // there, although the store itself already shows both changes.
  store_.Flush();
  EXPECT_FALSE(ExistsBeneath("a"));
  EXPECT_TRUE(ExistsBeneath("gone"));
}

TEST_P(TransactionKeyStoreTest, ABatchOfAnotherKindIsRefused) {
  // Built with the store's own comparator, so that the type of the batch is all there is to object
  // to.
  auto foreign = std::make_shared<MemWriteBatch>(store_.GetComparator());
  foreign->Put(Bytes(K("a")), Bytes("1"));
  EXPECT_THROW(store_.CommitWrites(foreign), std::bad_cast);
  // The refusal comes before any of the batch is taken over.
  EXPECT_EQ(Read("a"), std::nullopt);
}

TEST_P(TransactionKeyStoreTest, ResetDropsEveryHeldChange) {
  Stored("k", "stored");
  store_.Put(Bytes(K("k")), Bytes("held"));
  store_.Put(Bytes(K("n")), Bytes("held"));
  store_.Reset();
  // With the held value gone, the stored one beneath shows again; "n" had no stored value and is
  // absent.
  EXPECT_EQ(Read("k"), "stored");
  EXPECT_EQ(Read("n"), std::nullopt);
  // The store has no order of its own: it hands out the comparator of the store beneath, so held
  // and stored keys sort alike.
  EXPECT_EQ(store_.GetComparator(), store_.GetStore()->GetComparator());
}

TEST_P(TransactionKeyStoreTest, RecreatingStartsFromAnEmptyStore) {
  Stored("k", "stored");
  store_.Put(Bytes(K("n")), Bytes("held"));
  // Both the stored and the held key have to go: a held change kept over the swap would end up in
  // a store it was not made for.
  store_.RecreateStore(PersistentKeyStore::ResourcePolicy::Recreate);
  EXPECT_EQ(Read("k"), std::nullopt);
  EXPECT_EQ(Read("n"), std::nullopt);
  // The new store has to take changes at once, without a further call to open it.
  store_.Put(Bytes(K("m")), Bytes("1"));
  EXPECT_EQ(Read("m"), "1");
}

// The policy passes through to the function that makes the store, and with Keep the stored key is
// there again over either kind of store.
TEST_P(TransactionKeyStoreTest, RecreatingWithKeepReopensWhatIsStored) {
  Stored("k", "stored");
  store_.RecreateStore(PersistentKeyStore::ResourcePolicy::Keep);
  EXPECT_EQ(Read("k"), "stored");
}

TEST_P(TransactionKeyStoreTest, AFailedRecreationInstallsNoStore) {
  maker_.failNext = true;
  EXPECT_THROW(store_.RecreateStore(PersistentKeyStore::ResourcePolicy::Recreate), std::runtime_error);
  // The old store is already let go when the function throws, so there is none until a later
  // recreation succeeds. Using the store in between has nothing beneath it to read.
  EXPECT_EQ(store_.GetStore(), nullptr);
  // Succeeds without `failNext` being cleared here: the flag makes one call fail and no more.
  store_.RecreateStore(PersistentKeyStore::ResourcePolicy::Keep);
  EXPECT_NE(store_.GetStore(), nullptr);
}

// Inside a read scope the reads share one view of the store beneath, taken
// at the first of them (a write straight beneath, as no component makes one,
// shows that); a commit, a replacement of the store beneath and the end of
// the last scope each end the view, so that nothing committed is missed.
TEST_P(TransactionKeyStoreTest, AReadScopeSharesOneViewUntilACommit) {
  // The transaction wants shared ownership, but the store is a member of the fixture; the empty
  // deleter keeps the pointer from destroying it.
  BlockStore::CacheTransaction transaction(
      std::shared_ptr<TransactionKeyStore>(&store_, [](TransactionKeyStore*) {}));
  Stored("a", "1");
  {
    TransactionKeyStore::ReadScope scope(store_);
    EXPECT_EQ(Read("a"), "1");
    Stored("b", "2");
    EXPECT_EQ(Read("b"), std::nullopt);
    { TransactionKeyStore::ReadScope inner(store_); }
    // The inner scope has ended, but the outer one is still open, so the view and its ignorance of
    // "b" live on.
    EXPECT_EQ(Read("b"), std::nullopt);
    transaction.Begin();
    store_.Put(Bytes(K("c")), Bytes("3"));
    // Held changes are merged over the view, so a write made in the scope is seen before its
    // commit.
    EXPECT_EQ(Read("c"), "3");
    transaction.Commit();
    EXPECT_EQ(Read("c"), "3");
    // The first read after the commit took a new view, which also holds the "b" written beneath
    // earlier.
    EXPECT_EQ(Read("b"), "2");
    std::vector<std::string> names;
    for (auto walk = store_.GetIterator(KeyRange(), nullptr); walk->IsValid(); walk->MoveNext()) {
      names.push_back(Name(walk->Key()));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    store_.RecreateStore(PersistentKeyStore::ResourcePolicy::Recreate);
    // This read takes a view of the new, empty store; "d", written beneath after it, therefore
    // stays unseen until the scope ends.
    EXPECT_EQ(Read("a"), std::nullopt);
    Stored("d", "4");
    EXPECT_EQ(Read("d"), std::nullopt);
  }
  EXPECT_EQ(Read("d"), "4");
  Stored("e", "5");
  // With no scope open a read keeps no view, so it sees a write made beneath just before it.
  EXPECT_EQ(Read("e"), "5");
}

// The shortcut answers a stored key's value from the read scope's view, and
// nothing where the merged walk must decide (a held change) or where no view
// outlives the call (outside a scope); whatever it answers is what a read
// answers.
TEST_P(TransactionKeyStoreTest, FindInPlaceAnswersTheScopesViewOfKeysWithoutHeldChangesOnly) {
  // Over the memory store the lookup answers nothing throughout, which is allowed: no answer means
  // "read it the ordinary way", not "absent".
  const bool answers = GetParam() == Beneath::Lmdb;
  BlockStore::CacheTransaction transaction(
      std::shared_ptr<TransactionKeyStore>(&store_, [](TransactionKeyStore*) {}));
  // The bytes are copied at once, since the range belongs to a view that a commit or the end of
  // the scope takes away.
  const auto find = [&](const std::string& name) -> std::optional<std::string> {
    const std::optional<MemRange> value = store_.FindInPlace(Bytes(K(name)), nullptr);
    return value.has_value() ? std::optional<std::string>(Text(*value)) : std::nullopt;
  };
  Stored("a", "1");
  Stored("b", "2");
  Stored("c", "3");
  // "a" is stored, but outside a scope there is no view that would keep the found bytes valid
  // after the call.
  EXPECT_EQ(find("a"), std::nullopt);
  {
    TransactionKeyStore::ReadScope scope(store_);
    // The first read takes the scope's view.
    EXPECT_EQ(Read("a"), "1");
    transaction.Begin();
    store_.Put(Bytes(K("b")), Bytes("held"));
    store_.Delete(Bytes(K("c")));
    store_.Put(Bytes(K("d")), Bytes("new"));
    // Stored only after the scope's view was taken, so neither the lookup nor a read may see it
    // before the commit.
    Stored("e", "after the view");
    // `found` is what the lookup answers over LMDB, `read` what an ordinary read gives. For "b"
    // and "d" they differ because a held change decides, so a caller that gets nothing must still
    // read.
    struct Case {
      const char* name;
      std::optional<std::string> found;
      std::optional<std::string> read;
    };
    const Case cases[] = {{"a", "1", "1"},
                          {"b", std::nullopt, "held"},
                          {"c", std::nullopt, std::nullopt},
                          {"d", std::nullopt, "new"},
                          {"e", std::nullopt, std::nullopt},
                          {"f", std::nullopt, std::nullopt}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(find(c.name), answers ? c.found : std::nullopt);
      EXPECT_EQ(Read(c.name), c.read);
    }
    AnySnapshot snapshot;
    // "a" was found just above without a handle; with one the lookup answers nothing, where Get
    // and Exists would throw.
    EXPECT_EQ(store_.FindInPlace(Bytes(K("a")), &snapshot), std::nullopt);
    // No read stands between this commit and the next lookup, so over LMDB the lookup itself has
    // to take the new view.
    transaction.Commit();
    // The commit ended the view: the next one holds what was committed.
    EXPECT_EQ(find("b"), answers ? std::optional<std::string>("held") : std::nullopt);
    // Its held deletion is now committed, so the key is gone from the new view as well.
    EXPECT_EQ(find("c"), std::nullopt);
    EXPECT_EQ(find("e"), answers ? std::optional<std::string>("after the view") : std::nullopt);
  }
  EXPECT_EQ(find("a"), std::nullopt);
}

TEST_P(TransactionKeyStoreTest, TheTerminationPolicyGuardsEveryStoreBeneath) {
  CountingPolicy policy;
  store_.SetTerminationPolicy(&policy);
  MutableBuffer buffer;
  // The miss is thrown inside a call to the store beneath, so the policy is asked once; as it
  // declines, the exception goes on to the caller.
  EXPECT_THROW(store_.Get(Bytes(K("absent")), &buffer, nullptr), std::out_of_range);
  EXPECT_EQ(policy.asked, 1);
  // The policy was set once, on the first store beneath. The count of 2 after the next miss shows
  // that the replacement store is guarded by it too.
  store_.RecreateStore(PersistentKeyStore::ResourcePolicy::Keep);
  EXPECT_THROW(store_.Get(Bytes(K("absent")), &buffer, nullptr), std::out_of_range);
  EXPECT_EQ(policy.asked, 2);
}

TEST(TransactionKeyStoreConstruction, AFailingStoreFunctionLeavesTheConstructor) {
  StoreMaker maker(Beneath::Memory);
  maker.failNext = true;
  EXPECT_THROW(TransactionKeyStore store(maker.Function()), std::runtime_error);
  // The constructor calls the function once and does not try again after a failure.
  EXPECT_EQ(maker.calls, 1);
}

// Runs each TEST_P of the fixture over both kinds of store, since the merge must not depend on
// which one lies beneath.
INSTANTIATE_TEST_SUITE_P(Beneath, TransactionKeyStoreTest, ::testing::Values(Beneath::Memory, Beneath::Lmdb),
                         [](const auto& info) { return cachestore_test::BeneathName(info.param); });

}  // namespace
