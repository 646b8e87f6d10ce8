// The engine's tables of pages in a passing state: pages held by running
// requests (never evicted meanwhile) and pages whose upload is running.
// Only pages in such a state have an entry; every other page reads as the
// table's default.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

namespace BlockStore {

/// How the upload of a page stands.
enum class FlushingState : uint32_t {
  None = 0,       ///< no upload in progress (also every page without an entry)
  Flushing = 1,   ///< uploading, unchanged since
  Redirtied = 2,  ///< written again during the upload
  Removed = 3,    ///< deleted or truncated during the upload
};

/// Owner actor only.
template <typename V>
class PageTable {
 public:
  using RemovedCallback = std::function<void(uint64_t)>;

  explicit PageTable(V defaultValue = V(), RemovedCallback onRemoved = {})
      : default_(std::move(defaultValue)), onRemoved_(std::move(onRemoved)) {}

  /// The page's entry, or the default.
  const V& Get(uint64_t pageId) const {
    const auto entry = entries_.find(pageId);
    return entry == entries_.end() ? default_ : entry->second;
  }
  void Set(uint64_t pageId, V value) { entries_[pageId] = std::move(value); }
  /// Drops the page's entry and runs the callback with the page id.
  void Remove(uint64_t pageId) {
    entries_.erase(pageId);
    if (onRemoved_) {
      onRemoved_(pageId);
    }
  }
  bool Contains(uint64_t pageId) const { return entries_.count(pageId) != 0; }
  size_t Size() const { return entries_.size(); }

 private:
  V default_;
  // Looked up, set and dropped for every page a read holds; never walked,
  // so no order is kept.
  std::unordered_map<uint64_t, V> entries_;
  RemovedCallback onRemoved_;
};

}  // namespace BlockStore
