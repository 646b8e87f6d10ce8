// The V3 snapshot record value, the key ranges and the scan of physical
// snapshot keys, over a real in-memory store in tuple order.
#include "KeyStore/V3/SnapshotKeyStore/SnapshotKvHelper.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/MemKeyStore/MemKeyStore.h"

namespace {

Tuple RecordKey(uint32_t id) {
  Tuple key;
  key.Append(TupleElement(uint8_t{5})).Append(TupleElement(uint8_t{1})).Append(TupleElement(id));
  return key;
}

Tuple Logical(const std::string& name) {
  Tuple key;
  key.Append(TupleElement(name));
  return key;
}

std::string Text(MemRange bytes) { return ConstTuple(bytes).ToString(); }

TEST(V3SnapshotRecordTest, ValuesRoundTripWithEveryField) {
  const V3::SnapshotKvHelper helper;
  SnapshotInfo info;
  info.id = 12;
  info.state = static_cast<uint8_t>(SnapshotState::DELETING);
  info.label = "before upgrade";
  info.version.Add(Version(0, 7));
  info.version.Add(Version(3, 5));
  info.creationTime = 1'700'000'000'123'456'789ull;
  info.scheduleId.data[0] = 0xAB;

  const Tuple value = helper.EncodeSnapshotValue(info);
  ASSERT_EQ(value.Size(), 5u);
  const MemRange version = value.Get(2).GetMemRange();
  ASSERT_EQ(version.Size(), 8u + 2u * Version::GetSerializedSize());
  EXPECT_EQ(static_cast<uint8_t>(version.Data()[0]), 2u) << "the count, little-endian";

  EXPECT_EQ(helper.DecodeSnapshot(RecordKey(12), value), info);

  SnapshotInfo empty;
  const Tuple emptyValue = helper.EncodeSnapshotValue(empty);
  EXPECT_EQ(std::string(emptyValue.Get(2).GetMemRange().Data(), 8), std::string(8, '\0'));
  EXPECT_EQ(helper.DecodeSnapshot(RecordKey(0), emptyValue), empty);
}

TEST(V3SnapshotRecordTest, OlderValuesWithoutAScheduleAreManualSnapshots) {
  const V3::SnapshotKvHelper helper;
  SnapshotInfo info;
  info.id = 3;
  info.state = 1;
  info.label = "old";
  info.scheduleId.data[5] = 1;
  const Tuple full = helper.EncodeSnapshotValue(info);

  Tuple fourElements(full.SubTuple(0, 4));
  const SnapshotInfo fromFour = helper.DecodeSnapshot(RecordKey(3), fourElements);
  EXPECT_TRUE(fromFour.scheduleId.is_nil());
  EXPECT_EQ(fromFour.label, "old");

  Tuple emptyMarker(full.SubTuple(0, 4));
  emptyMarker.Append(TupleElement::Empty());
  EXPECT_TRUE(helper.DecodeSnapshot(RecordKey(3), emptyMarker).scheduleId.is_nil());
}

TEST(V3SnapshotRecordTest, DamagedValuesFailClearly) {
  const V3::SnapshotKvHelper helper;
  SnapshotInfo info;
  info.version.Add(Version(0, 7));
  info.version.Add(Version(3, 5));
  const Tuple good = helper.EncodeSnapshotValue(info);
  const MemRange goodVersion = good.Get(2).GetMemRange();

  auto withVersion = [&](const std::string& bytes) {
    Tuple value;
    value.Append(good.Get(0)).Append(TupleElement(good.Get(1).GetMemRange()));
    value.Append(TupleElement(MemRange(bytes.data(), bytes.size()))).Append(good.Get(3));
    return value;
  };

  EXPECT_THROW(helper.DecodeSnapshot(RecordKey(1), withVersion(std::string(7, '\0'))), std::bad_cast);

  std::string countThree(goodVersion.Data(), goodVersion.Size());
  countThree[0] = 3;
  try {
    helper.DecodeSnapshot(RecordKey(1), withVersion(countThree));
    ADD_FAILURE() << "a count beyond the entries was read";
  } catch (const SerializationException& e) {
    EXPECT_NE(std::string(e.what()).find("Unable to deserialize Version"), std::string::npos) << e.what();
  }

  std::string zeroWithTrailing(8, '\0');
  zeroWithTrailing += "xyz";
  EXPECT_TRUE(helper.DecodeSnapshot(RecordKey(1), withVersion(zeroWithTrailing)).version.IsEmpty());

  EXPECT_THROW(helper.DecodeSnapshot(RecordKey(1), Tuple(good.SubTuple(0, 3))), std::out_of_range);
}

/// The store beneath the snapshot layer: a real in-memory store in tuple
/// order, read as stored.
class StoredKeys : public V3::SnapshotKeyStoreInternal {
 public:
  VersionVector GetSnapshotVersion(uint32_t) override { return {}; }
  std::vector<uint32_t> GetSnapshotChain(uint32_t) override { return {}; }
  std::unique_ptr<KeyStoreIterator> GetInnerIterator(const KeyRange& range) const override {
    ++opened_;
    return store_.GetIterator(range, nullptr);
  }

  void PutPhysical(uint32_t snapshot, const std::string& name, uint8_t marker, const std::string& value) {
    Tuple key;
    key.Append(TupleElement(V3::kPhysicalSnapshotKeySpace)).Append(TupleElement(snapshot));
    key.Append(TupleElement(Logical(name))).Append(TupleElement(Version(1, 1)));
    key.Append(TupleElement(Version(1, 2))).Append(TupleElement(marker));
    Put(key, value);
  }
  void PutLive(const std::string& name, const std::string& value) {
    Tuple key;
    key.Append(TupleElement(V3::kLiveKeySpace))
        .Append(TupleElement(Logical(name)))
        .Append(TupleElement(Version(1, 3)));
    Put(key, value);
  }
  KeyStore& Store() { return store_; }
  int Opened() const { return opened_; }

 private:
  void Put(const Tuple& key, const std::string& value) {
    const Tuple stored = Logical(value);
    store_.Put(key.GetRange(), stored.GetRange());
  }

  mutable MemKeyStore store_{std::make_shared<TupleComparator>()};
  mutable int opened_ = 0;
};

std::vector<std::pair<std::string, std::string>> Drain(KeyStoreIterator& iterator) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (; iterator.IsValid(); iterator.MoveNext()) {
    pairs.emplace_back(Text(iterator.Key()), Text(iterator.Value()));
  }
  return pairs;
}

KeyRange Logicals(const std::string& begin, const std::string& end) {
  return KeyRange(Logical(begin).GetRange(), Logical(end).GetRange());
}

TEST(V3PhysicalScanTest, CollectsLiveRecordsOfEachSnapshotInTheOrderGiven) {
  StoredKeys keys;
  keys.PutPhysical(4, "b", V3::kLiveMarker, "b in 4");
  keys.PutPhysical(4, "c", V3::kDeletedMarker, "");
  keys.PutPhysical(4, "d", 7, "other marker");
  keys.PutPhysical(6, "a", V3::kLiveMarker, "a in 6");
  keys.PutPhysical(6, "b", V3::kLiveMarker, "b in 6");
  keys.PutPhysical(6, "z", V3::kLiveMarker, "outside");
  keys.PutPhysical(5, "b", V3::kLiveMarker, "not listed");
  keys.PutLive("b", "live b");

  auto scan = V3::MakePhysicalSnapshotIterator({6, 4}, keys, Logicals("a", "d"));
  const auto pairs = Drain(*scan);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {Logical("a").ToString(), Logical("a in 6").ToString()},
      {Logical("b").ToString(), Logical("b in 6").ToString()},
      {Logical("b").ToString(), Logical("b in 4").ToString()},
  };
  EXPECT_EQ(pairs, expected) << "bounds inclusive, DELETED and unknown markers skipped, no merge";
  EXPECT_EQ(keys.Opened(), 2);

  scan->MoveNext();
  EXPECT_FALSE(scan->IsValid()) << "the end stays the end";
  EXPECT_FALSE(scan->StatusFlag());
  scan->Reset();
  ASSERT_TRUE(scan->IsValid());
  EXPECT_EQ(Text(scan->Key()), Logical("a").ToString());

  keys.PutPhysical(6, "a", V3::kLiveMarker, "changed later");
  EXPECT_EQ(Text(scan->Value()), Logical("a in 6").ToString()) << "the scan owns its copies";
}

TEST(V3PhysicalScanTest, NoSnapshotsOrOnlyDeletedRecordsGiveAnEmptyScan) {
  StoredKeys keys;
  keys.PutPhysical(2, "a", V3::kDeletedMarker, "");
  EXPECT_FALSE(V3::MakePhysicalSnapshotIterator({}, keys, Logicals("a", "z"))->IsValid());
  EXPECT_EQ(keys.Opened(), 0);
  EXPECT_FALSE(V3::MakePhysicalSnapshotIterator({2}, keys, Logicals("a", "z"))->IsValid());
}

TEST(V3KeyRangesTest, LiveAndPhysicalRangesHoldExactlyTheirLogicalBounds) {
  StoredKeys keys;
  for (const char* name : {"a", "b", "c", "d"}) {
    keys.PutLive(name, name);
    keys.PutPhysical(9, name, V3::kLiveMarker, name);
    keys.PutPhysical(10, name, V3::kLiveMarker, name);
  }
  auto live = keys.Store().GetIterator(V3::MakeLiveRange(Logical("b"), Logical("c")), nullptr);
  std::vector<std::string> names;
  for (; live->IsValid(); live->MoveNext()) {
    names.push_back(Text(live->Key()));
  }
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0].find("\"b\""), std::string::npos) << names[0];
  EXPECT_NE(names[1].find("\"c\""), std::string::npos) << names[1];

  auto physical = keys.Store().GetIterator(V3::MakePhysicalSnapshotRange(9, Logical("b"), Logical("c")), nullptr);
  int count = 0;
  for (; physical->IsValid(); physical->MoveNext()) {
    EXPECT_EQ(ConstTuple(physical->Key()).Get(1).GetUInt32(), 9u);
    ++count;
  }
  EXPECT_EQ(count, 2);
}

}  // namespace
