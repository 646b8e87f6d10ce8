// A small least-recently-used map: the prefetcher manager's caches of parent
// directories, directory listings and crypto keys.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace BlockStore {

/// Not synchronised: one owner (the prefetcher manager's actor).
template <typename Key, typename Value, typename Hash = std::hash<Key>>
class LruCache {
 public:
  explicit LruCache(uint32_t capacity) : capacity_(capacity) { index_.max_load_factor(1.0); }

  /// The value, its item made the most recently used; nullopt when absent.
  std::optional<Value> Lookup(const Key& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) {
      return std::nullopt;
    }
    items_.splice(items_.begin(), items_, found->second);
    return found->second->second;
  }

  /// Puts the item first, replacing one of the same key, and evicts the
  /// least recently used ones beyond the capacity.
  void Insert(const Key& key, Value value) {
    items_.emplace_front(key, std::move(value));
    const auto found = index_.find(key);
    if (found != index_.end()) {
      items_.erase(found->second);
      found->second = items_.begin();
    } else {
      index_.emplace(key, items_.begin());
    }
    while (items_.size() > capacity_) {
      index_.erase(items_.back().first);
      items_.pop_back();
    }
  }

  void Erase(const Key& key) {
    const auto found = index_.find(key);
    if (found != index_.end()) {
      items_.erase(found->second);
      index_.erase(found);
    }
  }

  size_t Size() const { return items_.size(); }

 private:
  using Items = std::list<std::pair<Key, Value>>;

  uint32_t capacity_;
  Items items_;  // most recently used first
  std::unordered_map<Key, typename Items::iterator, Hash> index_;
};

}  // namespace BlockStore
