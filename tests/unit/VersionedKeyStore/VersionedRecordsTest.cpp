#include "KeyStore/V3/VersionedKeyStore/VersionedRecords.h"

#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "ThrownBy.h"

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/VersionVector.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStoreTestSupport.h"

namespace {

using keystore_test::MakeTuple;

std::string Bytes(const Tuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); }

int Compare(const Tuple& a, const Tuple& b) { return TupleComparator().Compare(a.GetRange(), b.GetRange()); }

// ---- Version-vector bytes -----------------------------------------------------

VersionVector Vector(std::initializer_list<Version> versions) {
  VersionVector vector;
  for (const Version& version : versions) {
    vector.Add(version);
  }
  return vector;
}

std::string Serialized(const VersionVector& vector) {
  MutableBuffer buffer;
  vector.Serialize(&buffer);
  return std::string(buffer.Data(), buffer.Size());
}

std::string Count(uint64_t n) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<char>(n >> (8 * i));
  }
  return bytes;
}

TEST(VersionVectorBytesTest, LayoutIsCountThenVersions) {
  EXPECT_EQ(Serialized(VersionVector()), Count(0));
  const VersionVector vector = Vector({Version(7, 5), Version(2, 300)});
  const std::string bytes = Serialized(vector);
  const uint64_t versionSize = Version::GetSerializedSize();
  ASSERT_EQ(bytes.size(), 8 + 2 * versionSize);
  EXPECT_EQ(bytes.substr(0, 8), Count(2));
  // Node order, each in the Version's own serialised form.
  EXPECT_EQ(bytes.substr(8, versionSize), std::string(Version(2, 300).ToBuffer().Data(), versionSize));
  EXPECT_EQ(bytes.substr(8 + versionSize), std::string(Version(7, 5).ToBuffer().Data(), versionSize));
  const VersionVector back = VersionVector::Deserialize(MemRange(bytes.data(), bytes.size()));
  EXPECT_EQ(back.Entries(), vector.Entries());
}

TEST(VersionVectorBytesTest, TrailingBytesAreIgnored) {
  std::string bytes = Serialized(Vector({Version(1, 1)})) + "garbage";
  EXPECT_EQ(VersionVector::Deserialize(MemRange(bytes.data(), bytes.size())).Entries(),
            Vector({Version(1, 1)}).Entries());
}

TEST(VersionVectorBytesTest, MalformedBytesGetAClearError) {
  const std::string one = Serialized(Vector({Version(1, 1)}));
  const std::string outOfOrder = Count(2) + one.substr(8) + one.substr(8);
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;  // null: the range-size error
  };
  const std::vector<Case> cases = {
      {"empty", "", nullptr},
      {"short count", Count(1).substr(0, 7), nullptr},
      {"count beyond the bytes", Count(2) + one.substr(8), "Unable to deserialize Version"},
      {"huge count", Count(~uint64_t{0}), "Unable to deserialize Version"},
      {"2^59 entries", Count(uint64_t{1} << 59), "Unable to deserialize Version"},
      {"repeated node", outOfOrder, "Invalid version vector: node ids out of order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemRange range(c.bytes.data(), c.bytes.size());
    if (c.text == nullptr) {
      EXPECT_THROW(VersionVector::Deserialize(range), std::bad_cast);
    } else {
      EXPECT_EQ(MessageOf<SerializationException>([&] { VersionVector::Deserialize(range); }), std::string(c.text));
    }
  }
}

// ---- Record keys ----------------------------------------------------------------

TEST(VersionedRecordsTest, DataAndIndexKeysRoundTrip) {
  const Tuple userKey = MakeTuple({uint8_t{6}, TupleElement("file")});
  const Version commit(3, 17);
  const Version creation(2, 4);
  for (V3::RecordKind kind : {V3::RecordKind::Value, V3::RecordKind::Deletion}) {
    const Tuple key = V3::MakeDataKey(kind, userKey, commit, creation);
    const V3::DataRecordKey parsed = V3::ParseDataRecordKey(key);
    EXPECT_EQ(parsed.kind, kind);
    EXPECT_EQ(Bytes(Tuple(parsed.userKey)), Bytes(userKey));
    EXPECT_EQ(parsed.commit, commit);
    EXPECT_EQ(parsed.creation, creation);
    EXPECT_EQ(V3::GetRecordVersion(key), commit);

    const Tuple index = V3::MakeIndexKey(parsed);
    EXPECT_EQ(index.Size(), 4u);
    const char op = V3::IndexValueByte(parsed.operation);
    const V3::IndexRecordKey back = V3::ParseIndexRecord(index, MemRange(&op, 1));
    EXPECT_EQ(Bytes(V3::MakeDataKey(back)), Bytes(key));
    EXPECT_EQ(V3::GetRecordVersion(index), commit);
  }
}

// Keys built into one reused tuple, longer and shorter by turns, are the
// keys built afresh, with nothing left over from the longer ones.
TEST(VersionedRecordsTest, KeysBuiltIntoAReusedTupleEqualFreshOnes) {
  Tuple data;
  Tuple index;
  const std::vector<std::string> names = {"a-long-file-name-of-some-length", "b", "", "c-medium-name"};
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const Tuple userKey = MakeTuple({uint8_t{6}, TupleElement(names[i])});
    const Version commit(1, 100 + i);
    const Version creation(i == 1 ? 0 : 1, 90 + i);
    V3::MakeDataKeyInto(&data, V3::RecordKind::Value, userKey, commit, creation);
    EXPECT_EQ(Bytes(data), Bytes(V3::MakeDataKey(V3::RecordKind::Value, userKey, commit, creation)));
    EXPECT_EQ(data.Size(), 4u);
    V3::MakeIndexKeyInto(&index, commit, userKey, creation);
    EXPECT_EQ(Bytes(index), Bytes(V3::MakeIndexKey(commit, userKey, creation)));
    EXPECT_EQ(index.Size(), 4u);
    for (V3::RecordKind kind : {V3::RecordKind::Value, V3::RecordKind::Deletion}) {
      V3::MakeRecordKeysInto(&data, &index, kind, userKey, commit, creation);
      EXPECT_EQ(Bytes(data), Bytes(V3::MakeDataKey(kind, userKey, commit, creation)));
      EXPECT_EQ(Bytes(index), Bytes(V3::MakeIndexKey(commit, userKey, creation)));
    }
  }
}

TEST(VersionedRecordsTest, TaggedRecordsIndexTheirTagUnlessItIsNone) {
  const Tuple userKey = MakeTuple({TupleElement("k")});
  for (uint32_t tag : {V3::kNoTag, 42u}) {
    const Tuple key = V3::MakeTaggedKey(tag, userKey, Version(1, 2), Version(1, 1), KeyStoreOperation::Delete);
    const V3::DataRecordKey parsed = V3::ParseDataRecordKey(key);
    EXPECT_EQ(parsed.tag, tag);
    EXPECT_EQ(parsed.operation, KeyStoreOperation::Delete);
    const Tuple index = V3::MakeIndexKey(parsed);
    EXPECT_EQ(index.Size(), tag == V3::kNoTag ? 4u : 5u);
    if (tag != V3::kNoTag) {
      EXPECT_EQ(index.Get(4).GetUInt32(), tag);
      const char op = 2;
      EXPECT_EQ(Bytes(V3::MakeDataKey(V3::ParseIndexRecord(index, MemRange(&op, 1)))), Bytes(key));
    }
  }
}

TEST(VersionedRecordsTest, IndexRunOfOneNodeIsContiguousInCounterOrder) {
  std::vector<Tuple> keys;
  for (NodeId node : {1u, 2u, 3u}) {
    for (uint64_t counter : {4u, 5u, 7u, 9u, 10u}) {
      keys.push_back(V3::MakeIndexKey(Version(node, counter),
                                      MakeTuple({TupleElement("z" + std::to_string(counter))}), Version(node, 1)));
    }
  }
  Tuple low;
  low.Append(TupleElement(uint8_t{255})).Append(TupleElement(Version(2, 5))).Append(TupleElement::Min());
  Tuple high;
  high.Append(TupleElement(uint8_t{255})).Append(TupleElement(Version(2, 9))).Append(TupleElement::Max());
  std::vector<std::string> inside;
  for (const Tuple& key : keys) {
    if (Compare(low, key) <= 0 && Compare(key, high) <= 0) {
      inside.push_back(key.ToString());
    }
  }
  ASSERT_EQ(inside.size(), 3u);
  EXPECT_NE(inside[0].find("2:5"), std::string::npos);
  EXPECT_NE(inside[2].find("2:9"), std::string::npos);
  // Every record of a user key lies between its bounds.
  const Tuple user = MakeTuple({TupleElement("u")});
  const Tuple record = V3::MakeDataKey(V3::RecordKind::Value, user, Version(9, 9), Version(1, 1));
  EXPECT_LT(Compare(V3::MakeUserKeyLowerBound(V3::RecordKind::Value, user), record), 0);
  EXPECT_GT(Compare(V3::MakeUserKeyUpperBound(V3::RecordKind::Value, user), record), 0);
}

TEST(VersionedRecordsTest, MalformedRecordsGetAClearError) {
  const Tuple userKey = MakeTuple({TupleElement("k")});
  const Tuple good = V3::MakeDataKey(V3::RecordKind::Value, userKey, Version(1, 2), Version(1, 1));
  struct Case {
    const char* name;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"not a tuple", std::string("\xfe\x01", 2)},
      {"truncated", Bytes(good).substr(0, Bytes(good).size() - 3)},
      {"meta kind", Bytes(V3::MakeMetaKey(V3::MetaRecord::SyncTime))},
      {"index kind", Bytes(V3::MakeIndexKey(Version(1, 2), userKey, Version(1, 1)))},
      {"kind not u8", Bytes(MakeTuple({uint32_t{1}, TupleElement(userKey), Version(1, 2), Version(1, 1)}))},
      {"user key not nested", Bytes(MakeTuple({uint8_t{1}, TupleElement("k"), Version(1, 2), Version(1, 1)}))},
      {"missing creation", Bytes(MakeTuple({uint8_t{1}, TupleElement(userKey), Version(1, 2)}))},
      {"extra element",
       Bytes(MakeTuple({uint8_t{2}, TupleElement(userKey), Version(1, 2), Version(1, 1), uint8_t{0}}))},
      {"tagged op 3",
       Bytes(MakeTuple({uint8_t{3}, uint32_t{1}, TupleElement(userKey), Version(1, 2), Version(1, 1), uint8_t{3}}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConstTuple key(c.key);
    EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { V3::ParseDataRecordKey(key); }),
              std::string("Invalid record key"));
  }
  // Keys without a version read as the nil Version.
  for (const std::string& key :
       {std::string(), std::string("\xfe\x01", 2), Bytes(V3::MakeMetaKey(V3::MetaRecord::SyncTime)),
        Bytes(MakeTuple({uint8_t{7}, TupleElement(userKey), Version(1, 2)}))}) {
    EXPECT_TRUE(V3::GetRecordVersion(ConstTuple(key)).IsNil());
  }
  // A deletion carries no value; a put's value is any bytes, a tuple or a
  // bare block such as a file's 24 metadata bytes.
  const Tuple deletion = V3::MakeDataKey(V3::RecordKind::Deletion, userKey, Version(1, 2), Version(1, 1));
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { V3::ValidateDataRecord(deletion, MemRange("x", 1)); }),
            std::string("Invalid record value"));
  EXPECT_NO_THROW(V3::ValidateDataRecord(deletion, MemRange()));
  const std::string bare("\x05\0\0\0\0\0\0\0\xff\xee\xdd\xcc\xbb\xaa\x99\x88\x01\x02\x03\x04\x05\x06\x07\x08", 24);
  for (const std::string& value : {std::string("\xfe", 1), bare, std::string(), Bytes(userKey)}) {
    EXPECT_EQ(V3::ValidateDataRecord(good, MemRange(value.data(), value.size())).operation, KeyStoreOperation::Put);
  }
  const char op = 1;
  for (const std::string& value : {std::string(), std::string("\x03", 1), std::string("\x01\x01", 2)}) {
    EXPECT_EQ(MessageOf<InvalidArgumentException>([&] {
                V3::ParseIndexRecord(V3::MakeIndexKey(Version(1, 2), userKey, Version(1, 1)),
                                     MemRange(value.data(), value.size()));
              }),
              std::string("Invalid index record"));
  }
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { V3::ParseIndexRecord(good, MemRange(&op, 1)); }),
            std::string("Invalid index record"));
}

}  // namespace
