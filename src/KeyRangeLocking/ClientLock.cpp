#include "KeyRangeLocking/ClientLock.h"

#include <ostream>
#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"

namespace {

using KeyRangeLocking::LockType;

constexpr uint8_t kWholeFileForm = 1;
constexpr uint8_t kRangeForm = 2;
constexpr uint8_t kRecordKind = 9;

uint8_t FormOf(const ClientLock& lock) { return lock.range ? kRangeForm : kWholeFileForm; }

void CheckWellFormed(const ConstTuple& tuple) {
  if (!tuple.IsValid()) {
    ORVIK_THROW(InvalidArgumentException("Invalid client lock format"));
  }
}

std::string Hex(const ConstTuple& tuple) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(tuple.DataSize() * 2);
  for (uint64_t i = 0; i < tuple.DataSize(); ++i) {
    const auto byte = static_cast<uint8_t>(tuple.Data()[i]);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

[[noreturn]] void ThrowDamaged(const ConstTuple& key, const ConstTuple& value) {
  ORVIK_THROW(DataCorruptedException("Damaged client lock record"), "key:", Hex(key), "value:", Hex(value));
}

bool HasType(const ConstTuple& tuple, uint64_t index, TupleElementType type) {
  return tuple.Get(index).GetType() == type;
}

}  // namespace

bool operator<(const ClientLock& a, const ClientLock& b) {
  if (a.range.has_value() != b.range.has_value()) {
    return !a.range.has_value();
  }
  if (a.fileId != b.fileId) {
    return a.fileId < b.fileId;
  }
  if (!a.range) {
    return false;
  }
  if (a.range->start != b.range->start) {
    return a.range->start < b.range->start;
  }
  return a.range->end < b.range->end;
}

std::ostream& operator<<(std::ostream& stream, const ClientLock& lock) {
  stream << "File id: " << lock.fileId << ' ';
  if (lock.range) {
    stream << "Start: " << lock.range->start << " End: " << lock.range->end << ' ';
  }
  return stream;
}

Tuple SerializableClientLock::Serialize(const ClientLock& lock) {
  Tuple tuple;
  tuple.Append(TupleElement(static_cast<const Version&>(lock.fileId)));
  if (lock.range) {
    tuple.Append(TupleElement(lock.range->start));
    tuple.Append(TupleElement(lock.range->end));
  }
  return tuple;
}

ClientLock SerializableClientLock::Deserialize(const ConstTuple& tuple) {
  CheckWellFormed(tuple);
  const uint64_t count = tuple.Size();
  if (count != 1 && count != 3) {
    ORVIK_THROW(InvalidArgumentException("Invalid client lock format"), count);
  }
  ClientLock lock{FileId(tuple.Get(0).GetVersion()), std::nullopt};
  if (count == 3) {
    lock.range = ClientLock::Range{tuple.Get(1).GetUInt64(), tuple.Get(2).GetUInt64()};
  }
  return lock;
}

Tuple SerializableClientLock2::Serialize(const Data& data) {
  Tuple tuple;
  tuple.Append(TupleElement(FormOf(data.lock)));
  tuple.Append(TupleElement(static_cast<const Version&>(data.lock.fileId)));
  tuple.Append(TupleElement(static_cast<uint8_t>(data.lockType)));
  if (data.lock.range) {
    tuple.Append(TupleElement(data.lock.range->start));
    tuple.Append(TupleElement(data.lock.range->end));
  }
  return tuple;
}

SerializableClientLock2::Data SerializableClientLock2::Deserialize(const ConstTuple& tuple) {
  CheckWellFormed(tuple);
  const uint8_t form = tuple.Get(0).GetUInt8();
  const FileId file(tuple.Get(1).GetVersion());
  Data data;
  data.lockType = static_cast<LockType>(tuple.Get(2).GetUInt8());
  if (form == kWholeFileForm) {
    data.lock.fileId = file;
  } else if (form == kRangeForm) {
    data.lock.fileId = file;
    data.lock.range = ClientLock::Range{tuple.Get(3).GetUInt64(), tuple.Get(4).GetUInt64()};
  }
  return data;
}

MutableBufferPair MakeIntervalKeys(const ClientLock& lock) {
  Tuple start;
  start.Append(TupleElement(FormOf(lock)));
  start.Append(TupleElement(static_cast<const Version&>(lock.fileId)));
  if (!lock.range) {
    MutableBuffer key(start.GetRange());
    return {key, std::move(key)};
  }
  Tuple end(start, TupleElement(lock.range->end));
  start.Append(TupleElement(lock.range->start));
  return {MutableBuffer(start.GetRange()), MutableBuffer(end.GetRange())};
}

ClientLock ClientLockFromIntervalKeys(const ConstTuple& startKey, const ConstTuple& endKey) {
  CheckWellFormed(startKey);
  CheckWellFormed(endKey);
  ClientLock lock{FileId(startKey.Get(1).GetVersion()), std::nullopt};
  if (startKey.Get(0).GetUInt8() == kRangeForm) {
    lock.range = ClientLock::Range{startKey.Get(2).GetUInt64(), endKey.Get(2).GetUInt64()};
  }
  return lock;
}

std::pair<Tuple, Tuple> SerializeClientLockRecord(const ClientLockRecord& record) {
  Tuple key;
  key.Append(TupleElement(kRecordKind));
  key.Append(TupleElement(FormOf(record.lock)));
  key.Append(TupleElement(static_cast<const Version&>(record.lock.fileId)));
  key.Append(TupleElement(static_cast<uint32_t>(record.owner)));
  if (record.lock.range) {
    key.Append(TupleElement(record.lock.range->start));
    key.Append(TupleElement(record.lock.range->end));
  }
  Tuple value;
  value.Append(TupleElement(static_cast<uint8_t>(record.lockType)));
  value.Append(TupleElement(record.lockTime));
  return {std::move(key), std::move(value)};
}

ClientLockRecord DeserializeClientLockRecord(const ConstTuple& key, const ConstTuple& value) {
  // Records come from disk: every element is checked before it is read, so
  // that a damaged record is named instead of read as zeros.
  if (!key.IsValid() || !value.IsValid()) {
    ThrowDamaged(key, value);
  }
  const uint64_t keySize = key.Size();
  if (keySize != 4 && keySize != 6) {
    ThrowDamaged(key, value);
  }
  if (!HasType(key, 0, TupleElementType::UInt8) || key.Get(0).GetUInt8() != kRecordKind ||
      !HasType(key, 1, TupleElementType::UInt8) || !HasType(key, 2, TupleElementType::Version) ||
      !HasType(key, 3, TupleElementType::UInt32)) {
    ThrowDamaged(key, value);
  }
  const uint8_t form = key.Get(1).GetUInt8();
  if ((form == kWholeFileForm && keySize != 4) || (form == kRangeForm && keySize != 6) ||
      (form != kWholeFileForm && form != kRangeForm)) {
    ThrowDamaged(key, value);
  }
  if (form == kRangeForm &&
      (!HasType(key, 4, TupleElementType::UInt64) || !HasType(key, 5, TupleElementType::UInt64))) {
    ThrowDamaged(key, value);
  }
  if (value.Size() != 2 || !HasType(value, 0, TupleElementType::UInt8) ||
      !HasType(value, 1, TupleElementType::UInt64)) {
    ThrowDamaged(key, value);
  }
  const uint8_t type = value.Get(0).GetUInt8();
  if (type < static_cast<uint8_t>(LockType::ConcurrentRead) || type > static_cast<uint8_t>(LockType::Exclusive)) {
    ThrowDamaged(key, value);
  }

  ClientLockRecord record;
  record.lock.fileId = FileId(key.Get(2).GetVersion());
  if (form == kRangeForm) {
    record.lock.range = ClientLock::Range{key.Get(4).GetUInt64(), key.Get(5).GetUInt64()};
  }
  record.owner = key.Get(3).GetUInt32();
  record.lockType = static_cast<LockType>(type);
  record.lockTime = value.Get(1).GetUInt64();
  return record;
}

MutableBufferPair GetClientLockRecordsRange() {
  Tuple start;
  start.Append(TupleElement(kRecordKind));
  Tuple end(start, TupleElement::Max());
  start.Append(TupleElement::Min());
  return {MutableBuffer(start.GetRange()), MutableBuffer(end.GetRange())};
}
