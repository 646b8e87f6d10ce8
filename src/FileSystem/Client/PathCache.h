// Resolved directory paths of one path resolver, so that repeated operations
// in one directory cost a single name lookup instead of a walk from the root.
// Plain object of the file-system actor's turns; it takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "Metadata/FileSystemManagerBase.h"

/// The cache's counters, in this order.
struct PathCacheStats {
  /// Lookups answered by the cache.
  uint64_t hits = 0;
  /// Walks that succeeded and were inserted.
  uint64_t misses = 0;
  /// Entries removed by InvalidatePrefix, one per entry.
  uint64_t invalidations = 0;
  /// Whole-cache clears.
  uint64_t clears = 0;
  /// Walks that found nothing (never cached).
  uint64_t failures = 0;
};

/// Least-recently-used map from a (lower-case) path text to the full key of
/// the entry it resolved to, key material included. Capacity 0 keeps
/// nothing: every insertion is evicted at once, and the counters still count.
class PathCache {
 public:
  static constexpr size_t kDefaultCapacity = 4096;

  explicit PathCache(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  /// Copies the cached key into `key` and makes the entry the most recent;
  /// counts a hit. False, `key` untouched, when the path is not cached.
  /// `viaLink`, when given, tells whether the walk that found the entry
  /// followed a link anywhere on its way, `otherSpelling` whether it found
  /// an entry stored in another normal form.
  bool Find(const std::string& path, EntryKey* key, bool* viaLink = nullptr, bool* otherSpelling = nullptr);
  /// Find for an entry whose walk ended on a directory itself, not on a
  /// link followed to one: what a lookup of the path that follows no final
  /// link finds. An entry reached through a final link is no hit here and
  /// is left where it stands.
  bool FindDirect(const std::string& path, EntryKey* key);
  /// Caches the result of a successful walk as the most recent entry,
  /// replacing an older one for the same path; counts a miss.
  /// `throughLink`: the walk followed a link at the path's last component;
  /// `viaLink`: at any component (`throughLink` among them);
  /// `otherSpelling`: a component of the path found an entry stored in
  /// another normal form than its own (EntryNames.h), which a new entry of
  /// that component's own spelling would take from it.
  void Insert(const std::string& path, const EntryKey& key, bool throughLink = false, bool viaLink = false,
              bool otherSpelling = false);
  /// Insert of a directory a walk passed on its way, counted as no walk of
  /// its own.
  void Keep(const std::string& path, const EntryKey& key, bool throughLink, bool viaLink,
            bool otherSpelling = false);
  /// Whether an entry reached through another spelling is cached: only
  /// then do two texts of the cache lead to one entry otherwise than by
  /// letter case.
  bool HoldsOtherSpellings() const { return otherSpellings_ != 0; }
  /// Removes the entries reached through another spelling.
  void DropOtherSpellings();
  /// Counts a walk that found nothing.
  void CountFailure() { ++stats_.failures; }
  /// Removes the entry of `path` and of every path beneath it ("a/b" and
  /// "a/b/..." but not "a/bc"); counts one invalidation per entry.
  void InvalidatePrefix(const std::string& path);
  /// Removes every entry that leads to the entry kept under `link`, by
  /// whatever text (another letter case or normal form, through a link);
  /// counts one invalidation per entry. Costs the entries removed alone.
  void InvalidateEntry(const LinkId& link);
  /// Removes every entry; counts one clear.
  void Clear();

  const PathCacheStats& Stats() const { return stats_; }
  size_t Size() const { return map_.size(); }
  size_t Capacity() const { return capacity_; }

 private:
  struct Entry {
    std::string path;
    EntryKey key;
    bool throughLink = false;
    bool viaLink = false;
    bool otherSpelling = false;
  };
  using EntryList = std::list<Entry>;
  struct LinkHash {
    size_t operator()(const LinkId& link) const noexcept { return static_cast<size_t>(FileId(link).ToInode()); }
  };

  bool Find(const std::string& path, EntryKey* key, bool direct, bool* viaLink, bool* otherSpelling);
  EntryList::iterator Erase(EntryList::iterator entry);

  const size_t capacity_;
  /// Front: the most recently used entry.
  EntryList recency_;
  std::unordered_map<std::string, EntryList::iterator> map_;
  /// The entries by the link of the entry they lead to.
  std::unordered_multimap<LinkId, EntryList::iterator, LinkHash> byLink_;
  PathCacheStats stats_;
  /// How many entries are reached through another spelling.
  size_t otherSpellings_ = 0;
};
