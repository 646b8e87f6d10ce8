// A map of bounded size that forgets the least recently used entry first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

/// Entries in a list, most recently used first, found through a hash map of
/// list positions. Not thread-safe: one owner uses it.
template <typename Key, typename Value, typename Hash = std::hash<Key>, typename Equal = std::equal_to<Key>>
class LruMapBase {
 public:
  using EvictionCallback = std::function<void(const Key&)>;

  explicit LruMapBase(uint64_t capacity) : capacity_(capacity) {}

  /// Puts the entry first, replacing one of the same key, then drops entries
  /// from the back (telling the callback each key) while there are more than
  /// the capacity.
  void Put(const Key& key, Value value, const EvictionCallback& onEvict = {}) {
    Erase(key);
    entries_.emplace_front(key, std::move(value));
    positions_.emplace(key, entries_.begin());
    while (positions_.size() > capacity_) {
      const Key& last = entries_.back().first;
      if (onEvict) {
        onEvict(last);
      }
      positions_.erase(last);
      entries_.pop_back();
    }
  }

  /// The entry's value, moved to the front; null when absent. Valid until
  /// the map next changes.
  Value* Find(const Key& key) {
    const auto found = positions_.find(key);
    if (found == positions_.end()) {
      return nullptr;
    }
    entries_.splice(entries_.begin(), entries_, found->second);
    return &found->second->second;
  }

  void Erase(const Key& key) {
    const auto found = positions_.find(key);
    if (found == positions_.end()) {
      return;
    }
    entries_.erase(found->second);
    positions_.erase(found);
  }

  void Clear() {
    positions_.clear();
    entries_.clear();
  }

  size_t Size() const { return positions_.size(); }
  uint64_t Capacity() const { return capacity_; }

 private:
  using Entries = std::list<std::pair<Key, Value>>;

  uint64_t capacity_;
  Entries entries_;
  std::unordered_map<Key, typename Entries::iterator, Hash, Equal> positions_;
};
