#include "KeyStore/V3/VersionedKeyStore/VersionedWriteBatch.h"

#include <ostream>
#include <tuple>
#include <utility>

#include "Common/Tuple/TupleElement.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedRecords.h"

namespace V3 {

namespace {

ConstTuple View(const std::pmr::string& bytes) { return ConstTuple(bytes.data(), bytes.size()); }

void Assign(std::optional<std::pmr::string>& slot, const ConstTuple& value, std::pmr::memory_resource* arena) {
  if (!slot.has_value()) {
    slot.emplace(arena);
  }
  // Keeps the bytes already held when the new value fits them.
  slot->assign(value.Data() == nullptr ? "" : value.Data(), value.DataSize());
}

}  // namespace

bool VersionedWriteBatch::KeyLess::operator()(const std::pmr::string& a, const std::pmr::string& b) const {
  return comparator->Compare(View(a).GetRange(), View(b).GetRange()) < 0;
}

bool VersionedWriteBatch::KeyLess::operator()(const std::pmr::string& a, const ConstTuple& b) const {
  return comparator->Compare(View(a).GetRange(), b.GetRange()) < 0;
}

bool VersionedWriteBatch::KeyLess::operator()(const ConstTuple& a, const std::pmr::string& b) const {
  return comparator->Compare(a.GetRange(), View(b).GetRange()) < 0;
}

VersionedWriteBatch::VersionedWriteBatch(const Logger* logger, ConsistentKeyStoreBase* store, bool checkDuplicates,
                                         bool mergeWildcards, const KeyUpdateHandler& handler)
    : logger_(logger),
      store_(store),
      keyVersions_(logger, checkDuplicates, store->GetComparator()),
      batch_(store->CreateWriteBatch()),
      handler_(handler),
      entries_(KeyLess{store->GetComparator()}, &arena_),
      mergeWildcards_(mergeWildcards) {}

VersionedWriteBatch::~VersionedWriteBatch() = default;

VersionedWriteBatch::Entries::iterator VersionedWriteBatch::FindOrCreate(const ConstTuple& key) {
  // Callers mostly fill a batch in key order: a key behind the last one is
  // placed with one comparison; any other key costs one comparison more
  // than a plain insert.
  const auto& less = entries_.key_comp();
  auto found = entries_.end();
  if (!entries_.empty() && !less(entries_.rbegin()->first, key)) {
    found = entries_.lower_bound(key);
    if (found != entries_.end() && !less(key, found->first)) {
      return found;
    }
  }
  return entries_.emplace_hint(found, std::piecewise_construct,
                               std::forward_as_tuple(key.Data() == nullptr ? "" : key.Data(), key.DataSize()),
                               std::forward_as_tuple());
}

void VersionedWriteBatch::Put(const ConstTuple& key, const ConstTuple& value) {
  auto entry = FindOrCreate(key);
  Assign(entry->second, value, &arena_);
}

void VersionedWriteBatch::Delete(const ConstTuple& key) { FindOrCreate(key)->second.reset(); }

void VersionedWriteBatch::Visit(const Visitor& visitor) {
  for (const auto& [key, value] : entries_) {
    if (value) {
      visitor(KeyStoreOperation::Put, View(key), View(*value));
    } else {
      visitor(KeyStoreOperation::Delete, View(key), ConstTuple());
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
    const std::pmr::string* first = nullptr;
    const std::pmr::string* last = nullptr;
    size_t count = 0;
    for (const auto& [key, value] : entries_) {
      if (value.has_value() == puts) {
        first = first == nullptr ? &key : first;
        last = &key;
        ++count;
      }
    }
    std::optional<AbsentVersions> absent;
    if (count > 1) {
      absent.emplace(store_, View(*first), View(*last));
    }
    for (auto& [key, value] : entries_) {
      if (value.has_value() == puts) {
        const ConstTuple userKey = View(key);
        WriteChange(userKey, value, absent.has_value() && absent->IsAbsent(userKey));
      }
    }
  }
}

void VersionedWriteBatch::WriteChange(const ConstTuple& userKey, std::optional<std::pmr::string>& value,
                                      bool knownAbsent) {
  const KeyStoreOperation operation = value ? KeyStoreOperation::Put : KeyStoreOperation::Delete;
  Tuple previousKey;
  Tuple previousValue;
  const Version previousCreation =
      knownAbsent ? Version() : RemovePreviousVersion(userKey, operation, &previousKey, &previousValue);
  const Version creation = previousCreation.IsNil() ? commitVersion_ : previousCreation;
  if (mergeWildcards_ && value) {
    const Tuple merged = MergeWildcards(previousValue, View(*value));
    Assign(value, merged, &arena_);
  }
  const ConstTuple newValue = value ? View(*value) : ConstTuple();
  const Tuple& written = PutNewVersion(userKey, value ? &newValue : nullptr, creation);
  if (handler_) {
    KeyUpdateInfo info;
    info.previousKey = previousKey;
    info.previousValue = previousValue;
    info.key = written;
    info.value = newValue;
    info.operation = operation;
    info.version = commitVersion_;
    handler_(info, batch_.get());
  }
}

Version VersionedWriteBatch::RemovePreviousVersion(const ConstTuple& userKey, KeyStoreOperation, Tuple* previousKey,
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

const Tuple& VersionedWriteBatch::PutNewVersion(const ConstTuple& userKey, const ConstTuple* value,
                                                const Version& creation) {
  const KeyStoreOperation operation = value != nullptr ? KeyStoreOperation::Put : KeyStoreOperation::Delete;
  const RecordKind kind = value != nullptr ? RecordKind::Value : RecordKind::Deletion;
  MakeDataKeyInto(&dataKey_, kind, userKey, commitVersion_, creation);
  batch_->Put(dataKey_.GetRange(), value != nullptr ? value->GetRange() : MemRange(), std::nullopt);
  ORVIK_LOG_TRACE(*logger_, "Put new key=" << dataKey_.ToString() << " creationTime=" << creation
                                           << " version=" << commitVersion_);
  MakeIndexKeyInto(&indexKey_, commitVersion_, userKey, creation);
  const char op = IndexValueByte(operation);
  batch_->Put(indexKey_.GetRange(), MemRange(&op, 1), std::nullopt);
  return dataKey_;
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
