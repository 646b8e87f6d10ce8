#include "KeyStore/V3/VersionedKeyStore/KeyVersionsHelper.h"

#include <map>
#include <string>

#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedRecords.h"

namespace V3 {

namespace {

// Index key (255, commit, (user key), creation) of a value or deletion
// record key (kind, (user key), commit, creation).
Tuple IndexKeyOfDataKey(const ConstTuple& dataKey) {
  Tuple index;
  index.Append(TupleElement(static_cast<uint8_t>(RecordKind::Index)))
      .Append(dataKey.Get(2))
      .Append(dataKey.Get(1))
      .Append(dataKey.Get(3));
  return index;
}

uint8_t KindOf(const ConstTuple& key) {
  if (key.DataSize() == 0 || key.Get(0).GetType() != TupleElementType::UInt8) {
    return static_cast<uint8_t>(RecordKind::Meta);
  }
  return key.Get(0).GetUInt8();
}

bool IsValueOrDeletion(uint8_t kind) {
  return kind == static_cast<uint8_t>(RecordKind::Value) || kind == static_cast<uint8_t>(RecordKind::Deletion);
}

}  // namespace

// Records skipped one by one before a walk searches afresh: stepping costs
// far less than a search, but an unbounded walk could cross a whole store.
constexpr int kMaxWalkSteps = 8;

AbsentVersions::AbsentVersions(ConsistentKeyStoreBase* store, const ConstTuple& first, const ConstTuple& last)
    : store_(store), comparator_(store->GetComparator()) {
  const RecordKind kinds[2] = {RecordKind::Value, RecordKind::Deletion};
  for (int i = 0; i < 2; ++i) {
    Walk& walk = walks_[i];
    walk.kind = static_cast<uint8_t>(kinds[i]);
    walk.end = MakeUserKeyUpperBound(kinds[i], last);
    const Tuple begin = MakeUserKeyLowerBound(kinds[i], first);
    walk.records = store_->GetIterator(KeyRange(begin.GetRange(), walk.end.GetRange()));
  }
}

AbsentVersions::~AbsentVersions() = default;

bool AbsentVersions::IsAbsent(const ConstTuple& userKey) {
  return NoRecordIn(walks_[0], userKey) && NoRecordIn(walks_[1], userKey);
}

bool AbsentVersions::NoRecordIn(Walk& walk, const ConstTuple& userKey) {
  bool searched = false;
  for (int steps = 0; walk.records != nullptr; ++steps) {
    if (!walk.records->IsValid()) {
      // Later keys lie further on in the same range, where the walk found
      // nothing: it is dropped instead of being asked again for every key.
      walk.records.reset();
      return true;
    }
    // Records of one kind lie in the order of their user keys.
    const ConstTuple recordUserKey(ConstTuple(walk.records->Key()).Get(1));
    const int order = comparator_->Compare(recordUserKey.GetRange(), userKey.GetRange());
    if (order > 0) {
      return true;
    }
    if (order == 0) {
      return false;
    }
    if (steps == kMaxWalkSteps) {
      if (searched) {
        return false;
      }
      searched = true;
      const Tuple begin = MakeUserKeyLowerBound(static_cast<RecordKind>(walk.kind), userKey);
      walk.records = store_->GetIterator(KeyRange(begin.GetRange(), walk.end.GetRange()));
      steps = -1;
      continue;
    }
    walk.records->MoveNext();
  }
  return true;
}

KeyVersionsHelper::KeyVersionsHelper(const Logger* logger, bool checkDuplicates,
                                     std::shared_ptr<KeyComparator> comparator)
    : logger_(logger), checkDuplicates_(checkDuplicates), comparator_(std::move(comparator)) {}

bool KeyVersionsHelper::Equal(const ConstTuple& a, const ConstTuple& b) const {
  return comparator_->Compare(a.GetRange(), b.GetRange()) == 0;
}

void KeyVersionsHelper::ProcessPreviousVersion(const ConstTuple& userKey, ConsistentKeyStoreBase* store,
                                               ConsistentWriteBatchBase* batch, const Decide& decide) const {
  std::unique_ptr<KeyStoreIterator> iterator;
  for (RecordKind kind : {RecordKind::Value, RecordKind::Deletion}) {
    const Tuple low = MakeUserKeyLowerBound(kind, userKey);
    const Tuple high = MakeUserKeyUpperBound(kind, userKey);
    iterator = store->GetIterator(KeyRange(low.GetRange(), high.GetRange()));
    if (iterator->IsValid()) {
      break;
    }
  }
  if (!iterator->IsValid()) {
    return;
  }
  Tuple key{ConstTuple(iterator->Key())};
  Tuple value{ConstTuple(iterator->Value())};

  auto deleteVersion = [batch](const ConstTuple& dataKey, const ConstTuple& dataValue) {
    batch->Delete(dataKey.GetRange(), dataValue.GetRange());
    const Tuple index = IndexKeyOfDataKey(dataKey);
    const char kind = static_cast<char>(dataKey.Get(0).GetUInt8());
    batch->Delete(index.GetRange(), MemRange(&kind, 1));
  };

  iterator->MoveNext();
  const bool hasDuplicates = iterator->IsValid();
  if (hasDuplicates) {
    iterator->Reset();
    uint64_t count = 0;
    for (; iterator->IsValid(); iterator->MoveNext()) {
      ORVIK_LOG_WARNING(*logger_, "Detected duplicate key: " << ConstTuple(iterator->Key()).ToString());
      ++count;
    }
    ORVIK_LOG_FATAL(*logger_, "Found " << count << " key duplicates in previous versions!");
    if (checkDuplicates_) {
      iterator->Reset();
      while (iterator->IsValid()) {
        key = Tuple(ConstTuple(iterator->Key()));
        value = Tuple(ConstTuple(iterator->Value()));
        iterator->MoveNext();
        if (iterator->IsValid()) {
          deleteVersion(key, value);
        }
      }
    }
  }
  const bool remove = decide(key, value, hasDuplicates);
  if (remove) {
    deleteVersion(key, value);
    if (hasDuplicates && checkDuplicates_) {
      ORVIK_LOG_WARNING(*logger_,
                        "All previous version duplicates for " << userKey.ToString() << " have been removed");
    }
  }
}

std::vector<ConstTuple> KeyVersionsHelper::CheckForDuplicates(ConsistentWriteBatchBase* batch) const {
  std::vector<ConstTuple> result;
  if (!checkDuplicates_) {
    return result;
  }
  struct UserKeyLess {
    bool operator()(const ConstTuple& a, const ConstTuple& b) const {
      return comparator->Compare(a.GetRange(), b.GetRange()) < 0;
    }
    const KeyComparator* comparator;
  };
  std::map<ConstTuple, ConstTuple, UserKeyLess> newest(UserKeyLess{comparator_.get()});
  batch->Visit([&](KeyStoreOperation operation, MemRange rawKey, OptionalValue, OptionalValue) {
    if (operation != KeyStoreOperation::Put) {
      return;
    }
    const ConstTuple dataKey(rawKey);
    if (!IsValueOrDeletion(KindOf(dataKey))) {
      return;
    }
    const ConstTuple userKey(dataKey.Get(1));
    auto [found, inserted] = newest.emplace(userKey, dataKey);
    if (inserted) {
      return;
    }
    // A deletion and a later put of one key must leave the put: the commit
    // Version decides, not the key order of the kinds.
    if (dataKey.Get(2).GetVersion() >= found->second.Get(2).GetVersion()) {
      result.push_back(found->second);
      found->second = dataKey;
    } else {
      result.push_back(dataKey);
    }
  });
  if (!result.empty()) {
    ORVIK_LOG_FATAL(*logger_, "Found " << result.size() << " duplicates to remove from write batch:");
    LogWriteBatch(batch);
  }
  return result;
}

void KeyVersionsHelper::RemoveDuplicates(const std::vector<ConstTuple>& duplicates, ConsistentWriteBatchBase* from,
                                         ConsistentWriteBatchBase* to) const {
  from->Visit([&](KeyStoreOperation operation, MemRange rawKey, OptionalValue value, OptionalValue previous) {
    if (operation == KeyStoreOperation::Delete) {
      to->Delete(rawKey, previous.value_or(MemRange()));
      return;
    }
    const ConstTuple key(rawKey);
    const uint8_t kind = KindOf(key);
    Tuple dataKey;
    bool isIndex = false;
    if (IsValueOrDeletion(kind)) {
      dataKey = Tuple(key);
    } else if (kind == static_cast<uint8_t>(RecordKind::Index)) {
      isIndex = true;
      const MemRange indexValue = value.value_or(MemRange());
      const uint8_t recordKind = static_cast<uint8_t>(indexValue.Read<char>());
      if (key.Size() < 5 || key.Get(4).GetUInt32() == kNoTag) {
        dataKey.Append(TupleElement(recordKind)).Append(key.Get(2)).Append(key.Get(1)).Append(key.Get(3));
      } else {
        dataKey.Append(TupleElement(static_cast<uint8_t>(RecordKind::Tagged)))
            .Append(key.Get(4))
            .Append(key.Get(2))
            .Append(key.Get(1))
            .Append(key.Get(3))
            .Append(TupleElement(recordKind));
      }
    } else {
      to->Put(rawKey, value.value_or(MemRange()), previous);
      return;
    }
    for (const ConstTuple& duplicate : duplicates) {
      if (Equal(dataKey, duplicate)) {
        ORVIK_LOG_WARNING(*logger_, "Removing duplicate" << (isIndex ? "'s version" : "") << " key "
                                                         << key.ToString() << " from the write batch.");
        return;
      }
    }
    to->Put(rawKey, value.value_or(MemRange()), previous);
  });
}

void KeyVersionsHelper::LogWriteBatch(ConsistentWriteBatchBase* batch) const {
  if (!logger_->IsEnabled(LogLevel::kTrace)) {
    return;
  }
  const uint64_t size = batch->Size();
  uint64_t i = 0;
  batch->Visit([&](KeyStoreOperation operation, MemRange key, OptionalValue, OptionalValue) {
    ++i;
    ORVIK_LOG_TRACE(*logger_, "   | [" << i << "/" << size
                                       << "] op=" << (operation == KeyStoreOperation::Put ? "Put" : "Delete")
                                       << ", key=" << ConstTuple(key).ToString());
  });
}

}  // namespace V3
