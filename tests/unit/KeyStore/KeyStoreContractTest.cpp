// The behaviour every byte key store shares, run over the in-memory store
// and the LMDB store on real files.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/Common/DefaultKeyComparator.h"
#include "KeyStore/Common/KeyStore.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/MemKeyStore/MemKeyStore.h"
#include "KeyStoreTestSupport.h"

namespace {

using keystore_test::Bytes;
using keystore_test::ForwardKeys;
using keystore_test::GetText;
using keystore_test::Keys;
using keystore_test::ReverseKeys;
using keystore_test::TempDir;
using keystore_test::Text;
using keystore_test::TupleBytes;
using Strings = std::vector<std::string>;

enum class Kind { Memory, Lmdb };
void PrintTo(Kind kind, std::ostream* os) { *os << (kind == Kind::Memory ? "Memory" : "Lmdb"); }

std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::Memory ? "Memory" : "Lmdb";
}

class KeyStoreContractTest : public ::testing::TestWithParam<Kind> {
 protected:
  std::unique_ptr<KeyStore> MakeStore(std::shared_ptr<KeyComparator> comparator, const std::string& name = "db") {
    if (GetParam() == Kind::Memory) {
      return std::make_unique<MemKeyStore>(std::move(comparator));
    }
    auto store = std::make_unique<LMDBStore>(std::move(comparator), LMDBStore::kDefaultEnvironmentFlags, nullptr);
    store->Open(dir_.Path() / name, PersistentKeyStore::ResourcePolicy::Recreate);
    return store;
  }

  void SetUp() override { store_ = MakeStore(comparator_); }

  void PutAll(const Strings& keys) {
    for (const std::string& key : keys) {
      store_->Put(Bytes(key), Bytes("v" + key));
    }
  }

  static std::string LongValue() { return std::string(3000, 'x'); }

  // A snapshot of "a" and "c" (their values "va", "vc"), "e" (empty) and "g"
  // (LongValue()), taken before "a" changes, "c" goes and "b" comes: the
  // snapshot's view holds none of those changes.
  std::unique_ptr<SnapshotHandle> SnapshotBeforeChanges() {
    PutAll({"a", "c"});
    store_->Put(Bytes("e"), MemRange());
    store_->Put(Bytes("g"), Bytes(LongValue()));
    std::unique_ptr<SnapshotHandle> snapshot = store_->CreateSnapshot();
    store_->Put(Bytes("a"), Bytes("changed"));
    store_->Delete(Bytes("c"));
    store_->Put(Bytes("b"), Bytes("vb"));
    return snapshot;
  }

  TempDir dir_;
  std::shared_ptr<KeyComparator> comparator_ = std::make_shared<DefaultKeyComparator>();
  std::unique_ptr<KeyStore> store_;
};

TEST_P(KeyStoreContractTest, MissingKeyThrowsOnGetAndIsAbsentOtherwise) {
  PutAll({"a"});
  MutableBuffer buffer;
  EXPECT_THROW(store_->Get(Bytes("b"), &buffer, nullptr), std::out_of_range);
  EXPECT_FALSE(store_->Exists(Bytes("b"), nullptr));
  store_->Delete(Bytes("b"));
  EXPECT_EQ(ForwardKeys(*store_, "", ""), Strings{"a"});
}

TEST_P(KeyStoreContractTest, GetCopiesIntoGrowingBufferAndPutReplaces) {
  store_->Put(Bytes("k"), Bytes("short"));
  const std::string longer(300, 'x');
  store_->Put(Bytes("k"), Bytes(longer));
  MutableBuffer buffer;
  const MemRange value = store_->Get(Bytes("k"), &buffer, nullptr);
  EXPECT_EQ(Text(value), longer);
  EXPECT_GE(buffer.Size(), longer.size());
  EXPECT_EQ(value.Data(), buffer.Data());
}

// The shortcut to a key's value answers only what a walk over the key would
// find, in a snapshot's view, in place; every other look-up answers nothing
// and raises nothing. The LMDB store answers from its read transaction; the
// in-memory store has no shortcut.
TEST_P(KeyStoreContractTest, FindInPlaceAnswersASnapshotsValueInPlaceOrNothing) {
  const bool answers = GetParam() == Kind::Lmdb;
  const std::string longer = LongValue();
  std::unique_ptr<SnapshotHandle> snapshot = SnapshotBeforeChanges();
  const auto find = [&](const std::string& key) -> std::optional<std::string> {
    const std::optional<MemRange> value = store_->FindInPlace(Bytes(key), snapshot.get());
    return value.has_value() ? std::optional<std::string>(Text(*value)) : std::nullopt;
  };
  struct Case {
    const char* key;
    std::optional<std::string> value;
  };
  const Case cases[] = {{"a", "va"},   {"b", std::nullopt}, {"c", "vc"},          {"d", std::nullopt}, {"e", ""},
                        {"g", longer}, {"0", std::nullopt}, {"aa", std::nullopt}, {"z", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(find(c.key), answers ? c.value : std::nullopt);
  }
  // In place: the bytes stay where the store holds them while the snapshot
  // lives, whatever is written meanwhile.
  const std::optional<MemRange> kept = store_->FindInPlace(Bytes("g"), snapshot.get());
  for (int i = 0; i < 50; ++i) {
    store_->Put(Bytes("g"), Bytes(std::string(3000, static_cast<char>('a' + i % 26))));
  }
  if (answers) {
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(Text(*kept), longer);
  }
  // Nothing to answer from, or keys the store would refuse: no answer, no
  // exception.
  EXPECT_EQ(store_->FindInPlace(Bytes("a"), nullptr), std::nullopt);
  EXPECT_EQ(store_->FindInPlace(MemRange(), snapshot.get()), std::nullopt);
  if (answers) {
    const std::string oversized(store_->GetMaxKeySize() + 1, 'a');
    EXPECT_EQ(store_->FindInPlace(Bytes(oversized), snapshot.get()), std::nullopt);
  }
  store_->ReleaseSnapshot(std::move(snapshot));
}

// A look-up answers what a walk over the one key finds, a miss included, in
// a snapshot's view and in the current state; the LMDB store answers by a
// direct search, without an iterator.
TEST_P(KeyStoreContractTest, LookupAnswersWhatAWalkOverTheKeyFinds) {
  const std::string longer = LongValue();
  std::unique_ptr<SnapshotHandle> snapshot = SnapshotBeforeChanges();
  using Answer = std::optional<std::string>;
  struct Case {
    const char* key;
    Answer inSnapshot;
    Answer now;
  };
  const Case cases[] = {{"a", "va", "changed"},
                        {"b", std::nullopt, "vb"},
                        {"c", "vc", std::nullopt},
                        {"d", std::nullopt, std::nullopt},
                        {"e", "", ""},
                        {"g", longer, longer},
                        {"0", std::nullopt, std::nullopt},
                        {"aa", std::nullopt, std::nullopt},
                        {"z", std::nullopt, std::nullopt}};
  MutableBuffer buffer;
  const auto lookUp = [&](const std::string& key, const SnapshotHandle* view) -> Answer {
    const std::optional<MemRange> found = store_->Lookup(Bytes(key), &buffer, view);
    return found.has_value() ? Answer(Text(*found)) : std::nullopt;
  };
  const auto walk = [&](const std::string& key, const SnapshotHandle* view) -> Answer {
    const std::unique_ptr<KeyStoreIterator> entries = store_->GetIterator(KeyRange(Bytes(key), Bytes(key)), view);
    return entries->IsValid() ? Answer(Text(entries->Value())) : std::nullopt;
  };
  const uint64_t iteratorsBefore = store_->GetCounters().getIterators;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(lookUp(c.key, snapshot.get()), c.inSnapshot);
    EXPECT_EQ(lookUp(c.key, nullptr), c.now);
  }
  if (GetParam() == Kind::Lmdb) {
    EXPECT_EQ(store_->GetCounters().getIterators, iteratorsBefore) << "a look-up walked";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(walk(c.key, snapshot.get()), c.inSnapshot);
    EXPECT_EQ(walk(c.key, nullptr), c.now);
  }
  store_->ReleaseSnapshot(std::move(snapshot));
}

TEST_P(KeyStoreContractTest, EmptyValueIsAValue) {
  store_->Put(Bytes("k"), MemRange());
  EXPECT_TRUE(store_->Exists(Bytes("k"), nullptr));
  EXPECT_EQ(GetText(*store_, "k"), "");
}

TEST_P(KeyStoreContractTest, EmptyKeyIsRejected) {
  EXPECT_THROW(store_->Put(MemRange(), Bytes("v")), std::invalid_argument);
  EXPECT_EQ(ForwardKeys(*store_, "", ""), Strings{});
}

TEST_P(KeyStoreContractTest, RangesAreInclusiveInBothDirections) {
  PutAll({"a", "b", "c", "d", "e"});
  struct Case {
    const char* start;
    const char* end;
    Strings forward;
    Strings reverse;
  };
  const Case cases[] = {
      {"b", "d", {"b", "c", "d"}, {"d", "c", "b"}},
      {"", "", {"a", "b", "c", "d", "e"}, {"e", "d", "c", "b", "a"}},
      {"c", "c", {"c"}, {"c"}},
      {"d", "b", {}, {}},
      {"bb", "dd", {"c", "d"}, {"d", "c"}},
      {"", "c", {"a", "b", "c"}, {"c", "b", "a"}},
      {"c", "", {"c", "d", "e"}, {"e", "d", "c"}},
      {"f", "", {}, {}},
      {"", "0", {}, {}},
      {"0", "z", {"a", "b", "c", "d", "e"}, {"e", "d", "c", "b", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("[") + c.start + ", " + c.end + "]");
    EXPECT_EQ(ForwardKeys(*store_, c.start, c.end), c.forward);
    EXPECT_EQ(ReverseKeys(*store_, c.start, c.end), c.reverse);
  }
}

TEST_P(KeyStoreContractTest, ResetRepeatsTheFirstPositioning) {
  PutAll({"a", "b", "c"});
  auto forward = store_->GetIterator(KeyRange(Bytes("b"), MemRange()), nullptr);
  forward->MoveNext();
  forward->MoveNext();
  EXPECT_FALSE(forward->IsValid());
  forward->Reset();
  EXPECT_EQ(Keys(*forward), (Strings{"b", "c"}));

  auto reverse = store_->GetReverseIterator(KeyRange(MemRange(), Bytes("b")), nullptr);
  reverse->MoveNext();
  reverse->Reset();
  EXPECT_EQ(Keys(*reverse), (Strings{"b", "a"}));
  EXPECT_FALSE(reverse->StatusFlag());
}

TEST_P(KeyStoreContractTest, SnapshotDoesNotSeeLaterChanges) {
  PutAll({"a", "b"});
  std::unique_ptr<SnapshotHandle> snapshot = store_->CreateSnapshot();
  store_->Put(Bytes("c"), Bytes("vc"));
  store_->Put(Bytes("a"), Bytes("changed"));
  store_->Delete(Bytes("b"));

  EXPECT_EQ(GetText(*store_, "a", snapshot.get()), "va");
  EXPECT_TRUE(store_->Exists(Bytes("b"), snapshot.get()));
  EXPECT_FALSE(store_->Exists(Bytes("c"), snapshot.get()));
  EXPECT_EQ(ForwardKeys(*store_, "", "", snapshot.get()), (Strings{"a", "b"}));
  EXPECT_EQ(ReverseKeys(*store_, "", "", snapshot.get()), (Strings{"b", "a"}));
  EXPECT_EQ(ForwardKeys(*store_, "", ""), (Strings{"a", "c"}));
  EXPECT_EQ(GetText(*store_, "a"), "changed");

  EXPECT_EQ(store_->GetCounters().openSnapshots, 1u);
  store_->ReleaseSnapshot(std::move(snapshot));
  EXPECT_EQ(store_->GetCounters().openSnapshots, 0u);
  EXPECT_EQ(ForwardKeys(*store_, "", ""), (Strings{"a", "c"}));
}

TEST_P(KeyStoreContractTest, IteratorKeepsTheViewOfItsCreation) {
  PutAll({"a", "c"});
  auto iterator = store_->GetIterator(KeyRange(), nullptr);
  store_->Put(Bytes("b"), Bytes("vb"));
  store_->Delete(Bytes("c"));
  EXPECT_EQ(keystore_test::Entries(*iterator),
            (std::vector<std::pair<std::string, std::string>>{{"a", "va"}, {"c", "vc"}}));
  EXPECT_EQ(ForwardKeys(*store_, "", ""), (Strings{"a", "b"}));
}

TEST_P(KeyStoreContractTest, BatchKeepsOneEntryPerKeyInKeyOrder) {
  PutAll({"x"});
  std::shared_ptr<WriteBatch> batch = store_->CreateWriteBatch();
  batch->Put(Bytes("k"), Bytes("1"));
  batch->Delete(Bytes("k"));
  batch->Delete(Bytes("x"));
  batch->Put(Bytes("x"), Bytes("first"));
  batch->Put(Bytes("x"), Bytes("latest"));
  batch->Put(Bytes("b"), Bytes("vb"));
  EXPECT_EQ(batch->GetSize(), 3u);

  Strings visited;
  batch->Visit([&](KeyStoreOperation operation, MemRange key, MemRange value) {
    visited.push_back(std::to_string(static_cast<int>(operation)) + Text(key) + "=" + Text(value));
  });
  EXPECT_EQ(visited, (Strings{"1b=vb", "2k=", "1x=latest"}));

  store_->CommitWrites(batch);
  EXPECT_FALSE(store_->Exists(Bytes("k"), nullptr));
  EXPECT_EQ(GetText(*store_, "x"), "latest");
  EXPECT_EQ(ForwardKeys(*store_, "", ""), (Strings{"b", "x"}));
}

TEST_P(KeyStoreContractTest, BatchOfAnotherKindOfStoreIsRefused) {
  PutAll({"a"});
  TempDir otherDir;
  std::unique_ptr<KeyStore> other;
  if (GetParam() == Kind::Memory) {
    auto lmdb = std::make_unique<LMDBStore>(comparator_, LMDBStore::kDefaultEnvironmentFlags, nullptr);
    lmdb->Open(otherDir.Path(), PersistentKeyStore::ResourcePolicy::Recreate);
    other = std::move(lmdb);
  } else {
    other = std::make_unique<MemKeyStore>(comparator_);
  }
  std::shared_ptr<WriteBatch> foreign = other->CreateWriteBatch();
  foreign->Put(Bytes("b"), Bytes("vb"));
  EXPECT_THROW(store_->CommitWrites(foreign), std::bad_cast);
  EXPECT_EQ(ForwardKeys(*store_, "", ""), Strings{"a"});
}

TEST_P(KeyStoreContractTest, GetComparatorIsTheStoresOwnObject) { EXPECT_EQ(store_->GetComparator(), comparator_); }

TEST_P(KeyStoreContractTest, DeleteAllEmptiesTheStore) {
  PutAll({"a", "b", "c"});
  store_->DeleteAll();
  EXPECT_EQ(ForwardKeys(*store_, "", ""), Strings{});
  store_->Put(Bytes("d"), Bytes("vd"));
  EXPECT_EQ(ForwardKeys(*store_, "", ""), Strings{"d"});
}

INSTANTIATE_TEST_SUITE_P(Stores, KeyStoreContractTest, ::testing::Values(Kind::Memory, Kind::Lmdb), KindName);

// ---- Tuple key order -----------------------------------------------------------

std::string T(std::initializer_list<TupleElement> elements) { return TupleBytes(elements); }
// Text elements from std::string: a C string would keep its NUL as content.
std::string S(const char* text) { return text; }

std::vector<std::string> Readable(const Strings& keys) {
  Strings texts;
  for (const std::string& key : keys) {
    texts.push_back(ConstTuple(key).ToString());
  }
  return texts;
}

class TupleOrderTest : public KeyStoreContractTest {};

TEST_P(TupleOrderTest, CaseSensitiveOrderComparesTuplesElementByElement) {
  comparator_ = std::make_shared<TupleComparator>();
  store_ = MakeStore(comparator_, "tuples");
  // Inserted out of order; integers are stored little-endian, so byte order
  // would put 256 before 2.
  const Strings keys = {T({uint32_t{256}}),  T({S("b")}), T({uint32_t{2}}),        T({S("B")}),
                        T({S("a"), S("z")}), T({S("a")}), T({uint32_t{2}, S("x")})};
  for (const std::string& key : keys) {
    store_->Put(Bytes(key), Bytes("v"));
  }
  // Numbers sort before texts: the element type decides first.
  const Strings expected = {"(2)", "(2, \"x\")", "(256)", "(\"B\")", "(\"a\")", "(\"a\", \"z\")", "(\"b\")"};
  Strings all = Readable(ForwardKeys(*store_, "", ""));
  EXPECT_EQ(all, expected);
  Strings reversed(expected.rbegin(), expected.rend());
  EXPECT_EQ(Readable(ReverseKeys(*store_, "", "")), reversed);

  // Inclusive tuple bounds; a prefix orders before its extensions.
  EXPECT_EQ(Readable(ForwardKeys(*store_, T({S("a")}), T({S("b")}))),
            (Strings{"(\"a\")", "(\"a\", \"z\")", "(\"b\")"}));
  EXPECT_EQ(Readable(ReverseKeys(*store_, T({uint32_t{2}}), T({uint32_t{300}}))),
            (Strings{"(256)", "(2, \"x\")", "(2)"}));
}

TEST_P(TupleOrderTest, CaseInsensitiveOrderFoldsCaseAndMergesKeys) {
  comparator_ = std::make_shared<TupleIComparator>();
  store_ = MakeStore(comparator_, "tuplesi");
  store_->Put(Bytes(T({S("Beta")})), Bytes("1"));
  store_->Put(Bytes(T({S("alpha")})), Bytes("2"));
  store_->Put(Bytes(T({S("GAMMA")})), Bytes("3"));
  // The same key as "Beta" under this order: replaces its value.
  store_->Put(Bytes(T({S("BETA")})), Bytes("4"));

  EXPECT_EQ(Readable(ForwardKeys(*store_, "", "")).size(), 3u);
  EXPECT_EQ(GetText(*store_, T({S("beta")})), "4");
  EXPECT_TRUE(store_->Exists(Bytes(T({S("ALPHA")})), nullptr));
  auto iterator = store_->GetIterator(KeyRange(Bytes(T({S("ALPHA")})), Bytes(T({S("beta")}))), nullptr);
  Strings values;
  for (; iterator->IsValid(); iterator->MoveNext()) {
    values.push_back(Text(iterator->Value()));
  }
  EXPECT_EQ(values, (Strings{"2", "4"}));
  EXPECT_EQ(ReverseKeys(*store_, T({S("b")}), T({S("z")})).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Stores, TupleOrderTest, ::testing::Values(Kind::Memory, Kind::Lmdb), KindName);

}  // namespace
