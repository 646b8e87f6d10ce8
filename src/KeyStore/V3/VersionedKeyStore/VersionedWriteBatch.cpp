#include "KeyStore/V3/VersionedKeyStore/VersionedWriteBatch.h"

#include <ostream>
#include <utility>

#include "Common/Tuple/TupleElement.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedRecords.h"

namespace V3 {

bool VersionedWriteBatch::KeyLess::operator()(const Tuple& a, const Tuple& b) const {
  return comparator->Compare(a.GetRange(), b.GetRange()) < 0;
}

VersionedWriteBatch::VersionedWriteBatch(const Logger* logger, ConsistentKeyStoreBase* store, bool checkDuplicates,
                                         bool mergeWildcards, const KeyUpdateHandler& handler)
    : logger_(logger),
      store_(store),
      keyVersions_(logger, checkDuplicates, store->GetComparator()),
      batch_(store->CreateWriteBatch()),
      handler_(handler),
      entries_(KeyLess{store->GetComparator()}),
      mergeWildcards_(mergeWildcards) {}

VersionedWriteBatch::~VersionedWriteBatch() = default;

// Callers mostly fill a batch in key order: the end as the hint places such
// a key with one comparison; any other key costs one comparison more than a
// plain insert.
void VersionedWriteBatch::Put(const ConstTuple& key, const ConstTuple& value) {
  entries_.insert_or_assign(entries_.end(), Tuple(key), std::make_shared<Tuple>(value));
}

void VersionedWriteBatch::Delete(const ConstTuple& key) {
  entries_.try_emplace(entries_.end(), Tuple(key))->second.reset();
}

void VersionedWriteBatch::Visit(const Visitor& visitor) {
  for (const auto& [key, value] : entries_) {
    if (value) {
      visitor(KeyStoreOperation::Put, key, *value);
    } else {
      visitor(KeyStoreOperation::Delete, key, ConstTuple());
    }
  }
}

size_t VersionedWriteBatch::GetSize() { return entries_.size(); }

void VersionedWriteBatch::WriteRecords(const Version& version) {
  commitVersion_ = version;
  // Deletes before puts: a handler that reacts to a put sees the deletes of
  // the same commit already written.
  for (bool puts : {false, true}) {
    // Keys new to the store, the bulk of a large commit, are found absent by
    // one walk over the pass's key range instead of two searches per key.
    // Nothing is committed meanwhile, so the walk sees what a search per key
    // would.
    const Tuple* first = nullptr;
    const Tuple* last = nullptr;
    size_t count = 0;
    for (const auto& [key, value] : entries_) {
      if (static_cast<bool>(value) == puts) {
        first = first == nullptr ? &key : first;
        last = &key;
        ++count;
      }
    }
    std::optional<AbsentVersions> absent;
    if (count > 1) {
      absent.emplace(store_, *first, *last);
    }
    for (auto& [key, value] : entries_) {
      if (static_cast<bool>(value) == puts) {
        WriteChange(key, value, absent.has_value() && absent->IsAbsent(key));
      }
    }
  }
}

void VersionedWriteBatch::WriteChange(const Tuple& userKey, std::shared_ptr<Tuple>& value, bool knownAbsent) {
  const KeyStoreOperation operation = value ? KeyStoreOperation::Put : KeyStoreOperation::Delete;
  Tuple previousKey;
  Tuple previousValue;
  const Version previousCreation =
      knownAbsent ? Version() : RemovePreviousVersion(userKey, operation, &previousKey, &previousValue);
  const Version creation = previousCreation.IsNil() ? commitVersion_ : previousCreation;
  if (mergeWildcards_ && value) {
    value = std::make_shared<Tuple>(MergeWildcards(previousValue, *value));
  }
  const Tuple written = PutNewVersion(userKey, value.get(), creation);
  if (handler_) {
    KeyUpdateInfo info;
    info.previousKey = previousKey;
    info.previousValue = previousValue;
    info.key = written;
    info.value = value ? ConstTuple(*value) : ConstTuple();
    info.operation = operation;
    info.version = commitVersion_;
    handler_(info, batch_.get());
  }
}

Version VersionedWriteBatch::RemovePreviousVersion(const Tuple& userKey, KeyStoreOperation, Tuple* previousKey,
                                                   Tuple* previousValue) {
  Version creation;
  keyVersions_.ProcessPreviousVersion(userKey, store_, batch_.get(),
                                      [&](const ConstTuple& key, const ConstTuple& value, bool) {
                                        *previousKey = Tuple(key);
                                        *previousValue = Tuple(value);
                                        creation = key.Get(3).GetVersion();
                                        return true;
                                      });
  return creation;
}

Tuple VersionedWriteBatch::PutNewVersion(const Tuple& userKey, const Tuple* value, const Version& creation) {
  const KeyStoreOperation operation = value != nullptr ? KeyStoreOperation::Put : KeyStoreOperation::Delete;
  const RecordKind kind = value != nullptr ? RecordKind::Value : RecordKind::Deletion;
  Tuple dataKey = MakeDataKey(kind, userKey, commitVersion_, creation);
  batch_->Put(dataKey.GetRange(), value != nullptr ? value->GetRange() : MemRange(), std::nullopt);
  ORVIK_LOG_TRACE(*logger_, "Put new key=" << dataKey.ToString() << " creationTime=" << creation
                                           << " version=" << commitVersion_);
  const Tuple index = MakeIndexKey(commitVersion_, userKey, creation);
  const char op = IndexValueByte(operation);
  batch_->Put(index.GetRange(), MemRange(&op, 1), std::nullopt);
  return dataKey;
}

Tuple VersionedWriteBatch::MergeWildcards(const ConstTuple& previous, const ConstTuple& value) {
  Tuple result(previous);
  const uint64_t count = value.Size();
  if (count == 0) {
    result.ResizeElements(0);
    return result;
  }
  bool anySuffix = false;
  for (uint64_t i = 0; i < count; ++i) {
    const TupleElement element = value.Get(i);
    if (element.GetType() == TupleElementType::Any) {
      if (i >= result.Size()) {
        result.Set(i, TupleElement::Empty());
      }
    } else if (element.GetType() == TupleElementType::AnySuffix) {
      anySuffix = true;
    } else {
      result.Set(i, element);
    }
  }
  if (!anySuffix && result.Size() > count) {
    result.ResizeElements(count);
  }
  return result;
}

std::ostream& operator<<(std::ostream& stream, const VersionedWriteBatch& batch) {
  stream << "Versioned write batch commit:" << std::endl << "{" << std::endl;
  batch.GetConsistentBatch()->Visit([&](KeyStoreOperation operation, MemRange key, OptionalValue, OptionalValue) {
    stream << "Committing " << (operation == KeyStoreOperation::Put ? "put" : "delete") << ConstTuple(key).ToString()
           << std::endl;
  });
  return stream << "}" << std::endl;
}

}  // namespace V3
