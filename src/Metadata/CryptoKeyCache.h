// What the crypto chains learned of an entry's keys while walking its parent
// chain, kept per FileId so that the next request does not walk and decrypt
// the chain again. Bounded: it keeps `capacity` ordinary entries, dropping
// the least recently used one when full, and any number of pinned entries
// (the shares), which are never dropped, never reordered and never unpinned.
//
// Values carry their keys in SecureStrings, so an entry's keys are wiped when
// it is dropped or overwritten and when the cache goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

#include "Common/FileId/FileId.h"
#include "Common/Profile/Profiler.h"

template <typename T>
class CryptoKeyCacheBase {
 public:
  virtual ~CryptoKeyCacheBase() = default;
  /// True and a copy of the value when the id is cached (making an unpinned
  /// entry the most recently used); false and `out` untouched otherwise.
  virtual bool TryGetCryptoKey(const FileId& id, T* out) const = 0;
  /// Stores a copy under the id, pinned when asked (an entry once pinned
  /// stays pinned); may drop the least recently used unpinned entry.
  virtual void PutCryptoKey(const FileId& id, const T& value, bool pinned) = 0;
};

/// No lock: every call on one cache, lookups included (they reorder), comes
/// from one thread at a time.
template <typename T>
class CryptoKeyCache : public CryptoKeyCacheBase<T> {
 public:
  explicit CryptoKeyCache(uint32_t capacity) : capacity_(capacity) {}
  // The index holds positions in the list: a copy would point into the
  // original.
  CryptoKeyCache(const CryptoKeyCache&) = delete;
  CryptoKeyCache& operator=(const CryptoKeyCache&) = delete;

  bool TryGetCryptoKey(const FileId& id, T* out) const override {
    // Built by GCC, every instance reports to one profiler,
    // "CryptoKeyCache<T>::...": its signature text names the template, where
    // clang's names each instance.
    ORVIK_PROFILE_FUNCTION();
    auto found = index_.find(id);
    if (found == index_.end()) {
      return false;
    }
    if (!found->second.pinned) {
      MakeMostRecent(found->second.position);
    }
    *out = found->second.position->second;
    return true;
  }

  void PutCryptoKey(const FileId& id, const T& value, bool pinned) override {
    ORVIK_PROFILE_FUNCTION();
    auto found = index_.find(id);
    if (found != index_.end()) {
      Slot& slot = found->second;
      slot.position->second = value;
      if (!slot.pinned) {
        MakeMostRecent(slot.position);
        if (pinned) {
          slot.pinned = true;
          ++pinnedCount_;
          firstUnpinned_ = std::next(slot.position);
        }
      }
      return;
    }
    if (!pinned && capacity_ == 0) {
      return;
    }
    const auto position = entries_.emplace(firstUnpinned_, id, value);
    index_.emplace(id, Slot{position, pinned});
    if (pinned) {
      ++pinnedCount_;
      return;
    }
    firstUnpinned_ = position;
    if (capacity_ < entries_.size() - pinnedCount_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
  }

  /// The number of entries, pinned ones included.
  size_t Size() const { return entries_.size(); }
  size_t PinnedCount() const { return pinnedCount_; }

 private:
  using Entries = std::list<std::pair<FileId, T>>;

  struct Slot {
    typename Entries::iterator position;
    bool pinned;
  };

  struct Hash {
    size_t operator()(const FileId& id) const { return std::hash<uint64_t>()(id.ToInode()); }
  };

  // Moves an unpinned entry to the front of the unpinned part.
  void MakeMostRecent(typename Entries::iterator position) const {
    if (position != firstUnpinned_) {
      entries_.splice(firstUnpinned_, entries_, position);
      firstUnpinned_ = position;
    }
  }

  const uint64_t capacity_;
  // Pinned entries first, in pinning order; then the unpinned ones, most
  // recently used first. Mutable: a lookup reorders.
  mutable Entries entries_;
  std::unordered_map<FileId, Slot, Hash> index_;
  mutable typename Entries::iterator firstUnpinned_ = entries_.end();
  uint64_t pinnedCount_ = 0;
};
