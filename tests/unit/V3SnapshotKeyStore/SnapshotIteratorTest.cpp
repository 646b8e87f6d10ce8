// Reading one snapshot by merging live keys with physical snapshot keys,
// over a real in-memory store in tuple order.
#include "KeyStore/V3/SnapshotKeyStore/SnapshotIterator.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/MemKeyStore/MemKeyStore.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotKvHelper.h"

namespace {

// Builds a tuple with the string as its single element. Keys, range bounds and values all take
// this shape, which is why Read can take element 0 of both key and value.
Tuple Named(const std::string& name) {
  Tuple key;
  key.Append(TupleElement(name));
  return key;
}

/// Snapshots with their versions over a real store; the chain of a snapshot
/// is it and every higher id, as the manager keeps it.
class Kelsum : public V3::SnapshotKeyStoreInternal {
 public:
  // The version has an entry for node 0 alone, so a snapshot added with 10 covers counters up to
  // and including 10. Adding an id again replaces its version.
  void AddSnapshot(uint32_t id, uint64_t hubCounter) {
    VersionVector version;
    version.Add(Version(0, hubCounter));
    versions_[id] = version;
  }
  VersionVector GetSnapshotVersion(uint32_t id) override {
    auto found = versions_.find(id);
    if (found == versions_.end()) {
      // An unknown id must throw here, not yield an empty version: the last test relies on this
      // exception leaving the iterator's constructor.
      ORVIK_THROW(SnapshotDoesNotExistException("Snapshot does not exist", id));
    }
    return found->second;
  }
  std::vector<uint32_t> GetSnapshotChain(uint32_t id) override {
    std::vector<uint32_t> chain;
    // The map is sorted by id, so the walk yields the snapshot itself and then newer ones, nearest
    // first. With 4, 6 and 8 stored, the chain of 6 is {6, 8}.
    for (auto it = versions_.lower_bound(id); it != versions_.end(); ++it) {
      chain.push_back(it->first);
    }
    return chain;
  }
  std::unique_ptr<KeyStoreIterator> GetInnerIterator(const KeyRange& range) const override {
    return store_.GetIterator(range, nullptr);
  }

  /// A live key written at hub counter `counter`.
  void Live(const std::string& name, uint64_t counter, const std::string& value) {
    // The name is nested as one tuple element ahead of the versions, so live keys sort by name
    // first. The same counter fills both version places.
    Tuple key;
    key.Append(TupleElement(V3::kLiveKeySpace)).Append(TupleElement(Named(name)));
    key.Append(TupleElement(Version(0, counter))).Append(TupleElement(Version(0, counter)));
    Put(key, value);
  }
  /// A physical record of snapshot `id` whose compared version is `counter`.
  void Physical(uint32_t id, const std::string& name, uint8_t marker, const std::string& value,
                uint64_t counter = 1) {
    // The snapshot id stands before the name, so the records of one snapshot lie together, sorted
    // by name. The default counter 1 is covered by every snapshot these tests add.
    Tuple key;
    key.Append(TupleElement(V3::kPhysicalSnapshotKeySpace)).Append(TupleElement(id));
    key.Append(TupleElement(Named(name))).Append(TupleElement(Version(0, counter)));
    key.Append(TupleElement(Version(0, counter))).Append(TupleElement(marker));
    Put(key, value);
  }

 private:
  void Put(const Tuple& key, const std::string& value) { store_.Put(key.GetRange(), Named(value).GetRange()); }

  std::map<uint32_t, VersionVector> versions_;
  mutable MemKeyStore store_{std::make_shared<TupleComparator>()};
};

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries Read(V3::SnapshotIterator& iterator) {
  // Reads on from the current position without rewinding, so a drained iterator yields nothing
  // until MoveFirst. A vector keeps order and repeats, so a key delivered twice would fail the
  // comparison.
  Entries entries;
  for (; iterator.IsValid(); iterator.MoveNext()) {
    entries.emplace_back(iterator.GetKey().Get(0).TextAsString(), iterator.GetValue().Get(0).TextAsString());
  }
  return entries;
}

KeyRangeQuery Query(uint32_t snapshot, const std::string& begin = "a", const std::string& end = "z") {
  return KeyRangeQuery(TupleRange(Named(begin).GetRange(), Named(end).GetRange()), snapshot);
}

TEST(V3SnapshotIteratorTest, WithoutPhysicalRecordsShowsTheCoveredLiveKeys) {
  Kelsum kelsum;
  kelsum.AddSnapshot(4, 10);
  kelsum.Live("a", 3, "a live");
  // Counter 10 equals the snapshot's own counter and still counts as covered; 11 is the first one
  // outside.
  kelsum.Live("b", 10, "b live");
  kelsum.Live("c", 11, "c written after the snapshot");
  V3::SnapshotIterator iterator(&kelsum, Query(4));
  EXPECT_EQ(Read(iterator), (Entries{{"a", "a live"}, {"b", "b live"}}));
}

TEST(V3SnapshotIteratorTest, PhysicalRecordsTakePrecedenceInChainOrder) {
  Kelsum kelsum;
  kelsum.AddSnapshot(4, 10);
  kelsum.AddSnapshot(6, 20);
  kelsum.AddSnapshot(8, 30);
  kelsum.Live("a", 5, "a live");
  kelsum.Physical(4, "a", V3::kLiveMarker, "a in 4");
  kelsum.Physical(6, "a", V3::kLiveMarker, "a in 6");
  // Counter 25 lies beyond snapshot 4 (10) and snapshot 6 (20), so just a physical record can
  // supply b to either of them.
  kelsum.Live("b", 25, "b rewritten");
  kelsum.Physical(6, "b", V3::kLiveMarker, "b in 6");
  kelsum.Physical(8, "b", V3::kLiveMarker, "b in 8");
  kelsum.Live("c", 5, "c live");
  kelsum.Physical(4, "c", V3::kDeletedMarker, "");
  kelsum.Physical(6, "c", V3::kLiveMarker, "c in 6");
  kelsum.Physical(4, "d", V3::kLiveMarker, "d not covered", 11);
  kelsum.Physical(6, "e", V3::kLiveMarker, "e in 6");
  // Counter 12 is above 10 but within 20: the same record is skipped when reading 4 and shown when
  // reading 6.
  kelsum.Physical(6, "f", V3::kLiveMarker, "f after 4", 12);
  kelsum.Physical(2, "g", V3::kLiveMarker, "older snapshot");

  V3::SnapshotIterator iterator(&kelsum, Query(4));
  EXPECT_EQ(Read(iterator), (Entries{{"a", "a in 4"}, {"b", "b in 6"}, {"e", "e in 6"}}))
      << "own record first, then newer snapshots; DELETED hides live and newer records; uncovered records skipped";

  V3::SnapshotIterator newer(&kelsum, Query(6));
  EXPECT_EQ(Read(newer),
            (Entries{{"a", "a in 6"}, {"b", "b in 6"}, {"c", "c in 6"}, {"e", "e in 6"}, {"f", "f after 4"}}))
      << "older snapshots' records are not in the chain; 6's version covers f";
}

TEST(V3SnapshotIteratorTest, BoundsAreInclusiveAndTheEndIsStable) {
  Kelsum kelsum;
  kelsum.AddSnapshot(1, 10);
  for (const char* name : {"a", "b", "c", "d"}) {
    kelsum.Live(name, 1, name);
  }
  // This record competes with the live d, and d is also the end bound, so the expected "d kept"
  // checks precedence and the inclusive end together.
  kelsum.Physical(1, "d", V3::kLiveMarker, "d kept");
  V3::SnapshotIterator iterator(&kelsum, Query(1, "b", "d"));
  EXPECT_EQ(Read(iterator), (Entries{{"b", "b"}, {"c", "c"}, {"d", "d kept"}}));
  EXPECT_FALSE(iterator.IsValid());
  iterator.MoveNext();
  EXPECT_FALSE(iterator.IsValid());
  EXPECT_FALSE(iterator.HasMore());
  EXPECT_FALSE(iterator.IsOffline());

  // Written after the iterator was built and drained, so c can disappear from the result just if
  // MoveFirst seeks in the store again.
  kelsum.Physical(1, "c", V3::kDeletedMarker, "");
  iterator.MoveFirst();
  EXPECT_EQ(Read(iterator), (Entries{{"b", "b"}, {"d", "d kept"}})) << "MoveFirst reads the store afresh";
}

TEST(V3SnapshotIteratorTest, AnUnknownSnapshotFailsAtConstruction) {
  Kelsum kelsum;
  kelsum.AddSnapshot(1, 10);
  try {
    // Id 2 is above the one stored snapshot, so the version lookup throws and the next line is not
    // reached.
    V3::SnapshotIterator iterator(&kelsum, Query(2));
    ADD_FAILURE() << "an iterator over an unknown snapshot was made";
  } catch (const SnapshotDoesNotExistException& e) {
    EXPECT_EQ(std::string(e.what()).find("Snapshot does not exist") != std::string::npos, true) << e.what();
  }
}

}  // namespace
