// Client locks in all their forms: order, text, procedure arguments,
// interval keys and stored records, including damaged records.
#include "KeyRangeLocking/ClientLock.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LockTestSupport.h"
#include "ThrownBy.h"

namespace {

using KeyRangeLocking::LockType;

ClientLock Whole(uint64_t counter, NodeId node) { return ClientLock{FileId(counter, node), std::nullopt}; }
ClientLock Ranged(uint64_t counter, NodeId node, uint64_t start, uint64_t end) {
  return ClientLock{FileId(counter, node), ClientLock::Range{start, end}};
}

std::string Text(const ClientLock& lock) {
  std::ostringstream stream;
  stream << lock;
  return stream.str();
}

Tuple Of(std::initializer_list<TupleElement> elements) {
  Tuple tuple;
  for (const TupleElement& element : elements) {
    tuple.Append(element);
  }
  return tuple;
}

const std::vector<ClientLock> kSamples = {Whole(9, 1), Whole(0, 0), Ranged(1, 1, 0, 0), Ranged(7, 3, 10, 5),
                                          // The largest ids the narrow layout of the tests keeps.
                                          Ranged((uint64_t{1} << 48) - 1, 0xFFFF, UINT64_MAX, UINT64_MAX)};

TEST(ClientLockTest, OrderPutsWholeFilesFirstThenFileThenStartThenEnd) {
  // Each lock orders strictly before the next.
  const std::vector<ClientLock> ascending = {
      Whole(5, 1),         Whole(9, 1),        Whole(1, 2),  // whole files by Version: node, then counter
      Ranged(1, 1, 0, 10), Ranged(1, 1, 5, 6), Ranged(1, 1, 5, 9), Ranged(0, 2, 0, 0)};
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(Text(ascending[i]) + "< " + Text(ascending[i + 1]));
    EXPECT_TRUE(ascending[i] < ascending[i + 1]);
    EXPECT_FALSE(ascending[i + 1] < ascending[i]);
  }
  EXPECT_FALSE(Whole(9, 1) < Whole(9, 1));
  EXPECT_EQ(Whole(9, 1), Whole(9, 1));
  EXPECT_FALSE(Whole(9, 1) == Ranged(9, 1, 0, 0));
}

TEST(ClientLockTest, TextForms) {
  EXPECT_EQ(Text(Whole(0, 0)), "File id: <nil> ");
  EXPECT_EQ(Text(Ranged(12, 3, 0, 4096)), "File id: " + FileId(12, 3).ToString() + " Start: 0 End: 4096 ");
}

TEST(ClientLockTest, ProcedureArgumentsRoundTrip) {
  for (const ClientLock& lock : kSamples) {
    SCOPED_TRACE(Text(lock));
    const Tuple plain = SerializableClientLock::Serialize(lock);
    EXPECT_EQ(plain.Size(), lock.range ? 3u : 1u);
    EXPECT_EQ(SerializableClientLock::Deserialize(plain), lock);

    const Tuple leveled = SerializableClientLock2::Serialize({lock, LockType::ProtectedWrite});
    EXPECT_EQ(leveled.Get(0).GetUInt8(), lock.range ? 2 : 1);
    const SerializableClientLock2::Data back = SerializableClientLock2::Deserialize(leveled);
    EXPECT_EQ(back.lock, lock);
    EXPECT_EQ(back.lockType, LockType::ProtectedWrite);
  }
}

TEST(ClientLockTest, MalformedProcedureArgumentsAreRefused) {
  const FileId file(3, 4);
  const std::vector<Tuple> wrongCounts = {
      Tuple(), Of({TupleElement(file), TupleElement(uint64_t{1})}),
      Of({TupleElement(file), TupleElement(uint64_t{1}), TupleElement(uint64_t{2}), TupleElement(uint64_t{3})})};
  for (const Tuple& tuple : wrongCounts) {
    EXPECT_EQ(WrappedMessageOf<InvalidArgumentException>([&] { SerializableClientLock::Deserialize(tuple); }),
              "Invalid client lock format");
  }
  // Bytes that are no tuple at all (a String element whose length runs past
  // the end) are refused before anything is read.
  const std::string garbage("\x01\xFF\x00", 3);
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { SerializableClientLock::Deserialize(ConstTuple(garbage)); }),
            "Invalid client lock format");
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { SerializableClientLock2::Deserialize(ConstTuple(garbage)); }),
            "Invalid client lock format");

  // An unknown form reads as the zero file without range and keeps its type.
  const SerializableClientLock2::Data odd = SerializableClientLock2::Deserialize(
      Of({TupleElement(uint8_t{3}), TupleElement(file), TupleElement(uint8_t{5})}));
  EXPECT_EQ(odd.lock, Whole(0, 0));
  EXPECT_EQ(odd.lockType, LockType::Exclusive);
  // A range form without its offsets is short of elements.
  EXPECT_THROW(SerializableClientLock2::Deserialize(
                   Of({TupleElement(uint8_t{2}), TupleElement(file), TupleElement(uint8_t{5})})),
               std::out_of_range);
}

TEST(ClientLockTest, IntervalKeysRoundTripAndKeepWholeFilesApartFromRanges) {
  for (const ClientLock& lock : kSamples) {
    SCOPED_TRACE(Text(lock));
    const MutableBufferPair keys = MakeIntervalKeys(lock);
    EXPECT_EQ(ClientLockFromIntervalKeys(ConstTuple(keys.first), ConstTuple(keys.second)), lock);
  }
  const MutableBufferPair whole = MakeIntervalKeys(Whole(7, 3));
  EXPECT_EQ(ConstTuple(whole.first).ToString(), ConstTuple(whole.second).ToString());
  // The whole file's key sorts before every range key of the same file, the
  // widest range included, so the two kinds never overlap.
  const MutableBufferPair widest = MakeIntervalKeys(Ranged(7, 3, 0, UINT64_MAX));
  EXPECT_LT(ConstTuple::Compare(ConstTuple(whole.second), ConstTuple(widest.first), true), 0);
  EXPECT_FALSE(
      lock_test::LockedInterval({1, 0}, ConstTuple(whole.first), ConstTuple(whole.second))
          .Intersects(lock_test::LockedInterval({2, 0}, ConstTuple(widest.first), ConstTuple(widest.second))));
}

TEST(ClientLockRecordTest, RecordsRoundTripAndShareTheirKeyAcrossLevels) {
  for (const ClientLock& lock : kSamples) {
    SCOPED_TRACE(Text(lock));
    const ClientLockRecord record{lock, 4000000000u, LockType::ConcurrentWrite, 1234567890123ull};
    const auto [key, value] = SerializeClientLockRecord(record);
    EXPECT_EQ(key.Size(), lock.range ? 6u : 4u);
    const ClientLockRecord back = DeserializeClientLockRecord(key, value);
    EXPECT_EQ(back.lock, lock);
    EXPECT_EQ(back.owner, record.owner);
    EXPECT_EQ(back.lockType, record.lockType);
    EXPECT_EQ(back.lockTime, record.lockTime);

    ClientLockRecord other = record;
    other.lockType = LockType::Exclusive;
    other.lockTime = 0;
    EXPECT_EQ(SerializeClientLockRecord(other).first.ToString(), key.ToString());

    // Every record lies inside the records' range.
    const MutableBufferPair range = GetClientLockRecordsRange();
    EXPECT_LT(ConstTuple::Compare(ConstTuple(range.first), key, true), 0);
    EXPECT_GT(ConstTuple::Compare(ConstTuple(range.second), key, true), 0);
  }
  EXPECT_EQ(ConstTuple(GetClientLockRecordsRange().first).ToString(), "(9, __min__)");
  EXPECT_EQ(ConstTuple(GetClientLockRecordsRange().second).ToString(), "(9, __max__)");
}

TEST(ClientLockRecordTest, DamagedRecordsAreNamedNotReadAsZeros) {
  const ClientLockRecord good{Ranged(1, 2, 3, 4), 7, LockType::Exclusive, 99};
  // Named, not bound: clang 14 (the sanitizer build's) lets no lambda
  // capture a structured binding.
  const auto serialized = SerializeClientLockRecord(good);
  const auto& key = serialized.first;
  const auto& value = serialized.second;
  const FileId file(1, 2);
  const TupleElement u89(uint8_t{9});
  const TupleElement owner(uint32_t{7});
  struct Case {
    const char* what;
    Tuple key;
    Tuple value;
  };
  const std::vector<Case> cases = {
      {"lock type 0", key, Of({TupleElement(uint8_t{0}), TupleElement(uint64_t{99})})},
      {"lock type 6", key, Of({TupleElement(uint8_t{6}), TupleElement(uint64_t{99})})},
      {"value short", key, Of({TupleElement(uint8_t{5})})},
      {"time not a number", key, Of({TupleElement(uint8_t{5}), TupleElement("x")})},
      {"empty key", Tuple(), value},
      {"form 3", Of({u89, TupleElement(uint8_t{3}), TupleElement(file), owner}), value},
      {"whole file with offsets",
       Of({u89, TupleElement(uint8_t{1}), TupleElement(file), owner, TupleElement(uint64_t{1}),
           TupleElement(uint64_t{2})}),
       value},
      {"range without offsets", Of({u89, TupleElement(uint8_t{2}), TupleElement(file), owner}), value},
      {"file not a version", Of({u89, TupleElement(uint8_t{1}), TupleElement(uint64_t{1}), owner}), value},
      {"owner of 64 bits", Of({u89, TupleElement(uint8_t{1}), TupleElement(file), TupleElement(uint64_t{7})}),
       value},
      {"another kind", Of({TupleElement(uint8_t{8}), TupleElement(uint8_t{1}), TupleElement(file), owner}), value},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Thrown thrown = ThrownBy<DataCorruptedException>([&] { DeserializeClientLockRecord(c.key, c.value); });
    EXPECT_EQ(thrown.message, "Damaged client lock record");
    EXPECT_TRUE(thrown.wrapped);
    EXPECT_EQ(thrown.extras.size(), 4u);
  }
  // Bytes that are no tuple: a cut-off key.
  const ConstTuple cut(key.Data(), key.DataSize() - 3);
  EXPECT_EQ(MessageOf<DataCorruptedException>([&] { DeserializeClientLockRecord(cut, value); }),
            "Damaged client lock record");
}

}  // namespace
