// An iterator that owns copies of the entries of another iterator, taken at
// construction up to a pair of limits: what a store returns when the
// iterator must not keep anything of the store alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "KeyStore/Common/IteratorBase.h"

/// OwnedType holds a copy of a key or value (Tuple); Source is the iterator
/// interface it copies from (IteratorBase<ConstTuple, ConstTuple>). The
/// wrapper is that interface itself.
template <typename OwnedType, typename Source>
class IteratorTupleWrapper
    : public IteratorBase<typename Source::KeyElementType, typename Source::ValueElementType> {
 public:
  using KeyType = typename Source::KeyElementType;
  using ValueType = typename Source::ValueElementType;

  /// Copies entries from the source's current position while it is valid,
  /// fewer than maxKeys entries are held and the key and value bytes of all
  /// copied entries stay within maxSize; the first entry that would exceed
  /// maxSize is not taken. The source is not owned and may be destroyed
  /// afterwards; a null source leaves the wrapper empty.
  IteratorTupleWrapper(uint64_t maxKeys, uint64_t maxSize, Source* source) {
    if (source == nullptr) {
      return;
    }
    // One fill over the whole result: a read stopped by maxSize must not
    // take a further slice, or the caller would receive more bytes than it
    // asked for.
    uint64_t totalSize = 0;
    while (source->IsValid() && entries_.size() < maxKeys) {
      const KeyType key = source->GetKey();
      const ValueType value = source->GetValue();
      const uint64_t entrySize = key.DataSize() + value.DataSize();
      if (entrySize > maxSize - totalSize) {  // totalSize never exceeds maxSize
        break;
      }
      totalSize += entrySize;
      entries_.emplace_back(OwnedType(key), OwnedType(value));
      source->MoveNext();
    }
    hasMore_ = source->IsValid() || source->HasMore();
    offline_ = source->IsOffline();
  }

  bool IsValid() override { return position_ < entries_.size(); }
  bool HasMore() override { return hasMore_; }
  bool IsOffline() override { return offline_; }
  /// Views of the current copy; empty views once the wrapper has stopped.
  KeyType GetKey() const override {
    return position_ < entries_.size() ? KeyType(entries_[position_].first) : KeyType();
  }
  ValueType GetValue() const override {
    return position_ < entries_.size() ? ValueType(entries_[position_].second) : ValueType();
  }
  void MoveFirst() override { position_ = 0; }
  void MoveNext() override {
    if (position_ < entries_.size()) {
      ++position_;
    }
  }

  /// The number of entries copied.
  size_t GetCount() const { return entries_.size(); }

 private:
  std::vector<std::pair<OwnedType, OwnedType>> entries_;
  size_t position_ = 0;
  bool hasMore_ = false;
  bool offline_ = false;
};
