#include "KeyRangeLocking/FileLockingManager.h"

#include <algorithm>
#include <array>
#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyRangeLocking/FileLockKeys.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"

namespace FileLockRecords {

namespace {

using KeyRangeLocking::LockedInterval;
using KeyRangeLocking::LockOwner;
using KeyRangeLocking::LockType;

Tuple OwnerTuple(const LockOwner& owner) {
  Tuple tuple;
  tuple.Append(TupleElement(static_cast<uint32_t>(owner.nodeId)));
  tuple.Append(TupleElement(static_cast<uint64_t>(owner.lockId)));
  return tuple;
}

[[noreturn]] void ThrowDamaged(const ConstTuple& key) {
  ORVIK_THROW(DataCorruptedException("Damaged file lock record"), key.IsValid() ? key.ToString() : "<no tuple>");
}

TupleElement Element(const ConstTuple& key, uint64_t index, TupleElementType type) {
  const TupleElement element = key.Get(index);
  if (element.GetType() != type) {
    ThrowDamaged(key);
  }
  return element;
}

}  // namespace

std::pair<Tuple, Tuple> MakeFileLockRecord(const LockedInterval& interval, LockType type) {
  const ConstTuple start = interval.Start();
  Tuple key;
  const bool range = FileLockKeys::IsBytePosition(start);
  key.Append(TupleElement(range ? kRangeRecordKind : kWholeFileRecordKind));
  key.Append(TupleElement(static_cast<ConstTuple>(OwnerTuple(interval.owner))));
  key.Append(TupleElement(static_cast<const Version&>(FileLockKeys::GetFileId(start))));
  if (range) {
    key.Append(TupleElement(FileLockKeys::GetPosition(start)));
    key.Append(TupleElement(FileLockKeys::GetPosition(interval.End())));
  }
  key.Append(TupleElement(static_cast<uint8_t>(type)));
  return {std::move(key), Tuple()};
}

ParsedFileLock ParseFileLockRecord(const ConstTuple& key) {
  if (!key.IsValid() || key.Size() < 4) {
    ThrowDamaged(key);
  }
  const bool wholeFile = Element(key, 0, TupleElementType::UInt8).GetUInt8() == kWholeFileRecordKind;
  if (key.Size() != (wholeFile ? 4u : 6u)) {
    ThrowDamaged(key);
  }
  const MemRange ownerBytes = Element(key, 1, TupleElementType::Tuple).GetMemRange();
  const ConstTuple owner(ownerBytes.Data(), ownerBytes.Size());
  if (!owner.IsValid() || owner.Size() != 2) {
    ThrowDamaged(key);
  }
  const LockOwner lockOwner{Element(owner, 0, TupleElementType::UInt32).GetUInt32(),
                            Element(owner, 1, TupleElementType::UInt64).GetUInt64()};
  const FileId file(Element(key, 2, TupleElementType::Version).GetVersion());

  ParsedFileLock parsed;
  if (wholeFile) {
    const Tuple whole = FileLockKeys::WholeFileKey(file);
    parsed.interval = LockedInterval(lockOwner, whole, whole);
    parsed.type = static_cast<LockType>(Element(key, 3, TupleElementType::UInt8).GetUInt8());
  } else {
    const Tuple first = FileLockKeys::BytePositionKey(file, Element(key, 3, TupleElementType::UInt64).GetUInt64());
    const Tuple last = FileLockKeys::BytePositionKey(file, Element(key, 4, TupleElementType::UInt64).GetUInt64());
    parsed.interval = LockedInterval(lockOwner, first, last);
    parsed.type = static_cast<LockType>(Element(key, 5, TupleElementType::UInt8).GetUInt8());
  }
  return parsed;
}

MutableBufferPair AllRecordsRange(uint8_t kind) {
  Tuple start;
  start.Append(TupleElement(kind));
  Tuple end(start, TupleElement::Max());
  start.Append(TupleElement::Min());
  return {MutableBuffer(start.GetRange()), MutableBuffer(end.GetRange())};
}

MutableBufferPair NodeRecordsRange(uint8_t kind, NodeId node) {
  // The owner element (node, lockId) of every lockId lies between (node,
  // __min__) and (node, __max__).
  Tuple low;
  low.Append(TupleElement(static_cast<uint32_t>(node)));
  Tuple high(low, TupleElement::Max());
  low.Append(TupleElement::Min());
  Tuple start;
  start.Append(TupleElement(kind));
  start.Append(TupleElement(static_cast<ConstTuple>(low)));
  Tuple end;
  end.Append(TupleElement(kind));
  end.Append(TupleElement(static_cast<ConstTuple>(high)));
  return {MutableBuffer(start.GetRange()), MutableBuffer(end.GetRange())};
}

}  // namespace FileLockRecords

namespace {

using KeyRangeLocking::LockType;
using KeyRangeLocking::VisitCondition;

constexpr std::array<LockType, 5> kTypes = {LockType::ConcurrentRead, LockType::ConcurrentWrite,
                                            LockType::ProtectedRead, LockType::ProtectedWrite, LockType::Exclusive};

// The type of a stored record; std::out_of_range for a value no bag has.
LockType CheckedType(LockType stored) { return kTypes.at(static_cast<size_t>(stored) - 1); }

KeyRangeQuery QueryOf(const MutableBufferPair& range) {
  return KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId);
}

}  // namespace

FileLockingManager::FileLockingManager(std::shared_ptr<ActorRefBase> keyStore) : keyStore_(std::move(keyStore)) {
  for (LockType type : kTypes) {
    ReplaceBag(type, CreateLockedIntervalsBag(keyStore_, type, {}));
  }
}

FileLockingManager::~FileLockingManager() { keyStore_.reset(); }

FileLockingManager::Bag FileLockingManager::CreateLockedIntervalsBag(std::shared_ptr<ActorRefBase> keyStore,
                                                                     LockType type,
                                                                     std::vector<LockedInterval>&& intervals) {
  return Bag(
      std::make_unique<AwaitingSnapshotTupleKeyStore>(std::move(keyStore), kStorePriority),
      [type](const LockedInterval& interval) { return FileLockRecords::MakeFileLockRecord(interval, type); },
      std::move(intervals));
}

bool FileLockingManager::Lock(const LockedInterval& interval, LockType type) {
  return LockReadingUnderOwnWrite(interval, type);
}

std::vector<FileLockingManager::LockOwner> FileLockingManager::GetLockOwners(const FileId& file) const {
  std::vector<LockOwner> owners;
  for (LockType type : kTypes) {
    BagOf(type).Visit([&](const LockedInterval& held) {
      if (FileLockKeys::GetFileId(held.Start()) == file) {
        owners.push_back(held.owner);
      }
      return VisitCondition::Continue;
    });
  }
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  return owners;
}

void FileLockingManager::Unlock(NodeId node) {
  LockingManager::Unlock(node);
  AwaitingSnapshotTupleKeyStore store(keyStore_, kStorePriority);
  for (uint8_t kind : {FileLockRecords::kRangeRecordKind, FileLockRecords::kWholeFileRecordKind}) {
    std::vector<Tuple> dangling;
    for (auto it = store.GetIterator(QueryOf(FileLockRecords::NodeRecordsRange(kind, node))); it->IsValid();
         it->MoveNext()) {
      dangling.emplace_back(it->GetKey());
    }
    for (const Tuple& key : dangling) {
      ORVIK_LOG_NOTICE(*this, "Deleting dangling file lock: " << static_cast<ConstTuple>(key));
      std::shared_ptr<TupleWriteBatch> batch = store.CreateWriteBatch();
      batch->Delete(key);
      store.Commit(std::move(batch));
    }
  }
}

void FileLockingManager::ApplyRemoteUpdate(const ConstTuple& recordKey, uint8_t put) {
  const FileLockRecords::ParsedFileLock record = FileLockRecords::ParseFileLockRecord(recordKey);
  const LockType type = CheckedType(record.type);
  // The record exists already (or is gone already): memory only.
  Bag& bag = BagOf(type);
  if (put == 1) {
    bag.AdoptInterval(record.interval);
  } else {
    bag.ForgetFirstWithRange(record.interval.Start(), record.interval.End(),
                             [&](const LockedInterval& held) { return held.owner == record.interval.owner; });
  }
}

void FileLockingManager::RebuildFromKeyStore() {
  std::array<std::vector<LockedInterval>, 5> byType;
  AwaitingSnapshotTupleKeyStore store(keyStore_, kStorePriority);
  for (uint8_t kind : {FileLockRecords::kRangeRecordKind, FileLockRecords::kWholeFileRecordKind}) {
    for (auto it = store.GetIterator(QueryOf(FileLockRecords::AllRecordsRange(kind))); it->IsValid();
         it->MoveNext()) {
      FileLockRecords::ParsedFileLock record = FileLockRecords::ParseFileLockRecord(it->GetKey());
      byType.at(static_cast<size_t>(CheckedType(record.type)) - 1).push_back(std::move(record.interval));
    }
  }
  for (size_t i = 0; i < kTypes.size(); ++i) {
    ReplaceBag(kTypes[i], CreateLockedIntervalsBag(keyStore_, kTypes[i], std::move(byType[i])));
  }
}
