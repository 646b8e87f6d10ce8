// The engine's tables of pages in a passing state: pages held by running
// requests (never evicted meanwhile) and pages whose upload is running.
// Only pages in such a state have an entry; every other page reads as the
// table's default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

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
  void Set(uint64_t pageId, V value) {
    if (spares_.empty()) {
      entries_[pageId] = std::move(value);
      return;
    }
    typename Entries::node_type node = std::move(spares_.back());
    spares_.pop_back();
    node.key() = pageId;
    node.mapped() = std::move(value);
    auto placed = entries_.insert(std::move(node));
    if (!placed.inserted) {
      placed.position->second = std::move(placed.node.mapped());
      spares_.push_back(std::move(placed.node));
    }
  }
  /// Drops the page's entry and runs the callback with the page id.
  void Remove(uint64_t pageId) {
    typename Entries::node_type node = entries_.extract(pageId);
    if (!node.empty() && spares_.size() < kMostSpares) {
      spares_.push_back(std::move(node));
    }
    if (onRemoved_) {
      onRemoved_(pageId);
    }
  }
  bool Contains(uint64_t pageId) const { return entries_.count(pageId) != 0; }
  size_t Size() const { return entries_.size(); }

 private:
  using Entries = std::unordered_map<uint64_t, V>;
  // Enough for the pages of a large read.
  static constexpr size_t kMostSpares = 1024;

  V default_;
  // Looked up, set and dropped for every page a read holds; never walked,
  // so no order is kept.
  Entries entries_;
  // The nodes of entries dropped, kept for the next entries set: a read
  // sets and drops one per page, which would otherwise allocate and free a
  // node each.
  std::vector<typename Entries::node_type> spares_;
  RemovedCallback onRemoved_;
};

}  // namespace BlockStore
