/*
 * Stores the cache's id as a one-element tuple under one fixed key, and keeps in memory whether a
 * marked lookup has run since the mark was last cleared.
 */
#include "BlockStore/CacheStore/CacheIdStore.h"

#include "BlockStore/CacheStore/CacheRecords.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"

namespace BlockStore {

namespace {

Tuple IdKey() { return CacheRecords::CacheIdKey(); }

}  // namespace

void CacheIdStore::SetCacheId(const std::string& id) {
  Tuple value;
  value.Append(id);
  keyStore_->Put(IdKey().GetRange(), value.GetRange());
}

std::string CacheIdStore::GetCacheId() const {
  MutableBuffer buffer;
  const MemRange value = keyStore_->Get(IdKey().GetRange(), &buffer, nullptr);
  const ConstTuple tuple(value);
  // A value of another shape reads as the empty text, which TryGetCacheId also answers for a
  // missing record.
  if (!tuple.IsValid() || tuple.Size() < 1 || tuple.Get(0).GetType() != TupleElementType::String) {
    return std::string();
  }
  return tuple.Get(0).TextAsString();
}

std::string CacheIdStore::TryGetCacheId() const {
  return keyStore_->Exists(IdKey().GetRange(), nullptr) ? GetCacheId() : std::string();
}

std::string CacheIdStore::TryGetCacheIdMarked() {
  // Raised before the lookup, so it stays up even if reading the id throws.
  mark_ = true;
  return TryGetCacheId();
}

}  // namespace BlockStore
