// The register of the key ranges a client holds in its local metadata store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Common/Logging/Logger.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/MetaStore/MetaStoreWriteBatch.h"
#include "MetaStore/MetaStoreCache/CacheIndexKeys.h"

class MetaStoreUpdates;

/// Finds the registered range that bounds a range or a key.
class RangeBoundingHierarchy {
 public:
  virtual ~RangeBoundingHierarchy() = default;
  /// The registered range covering `range`, or the empty range.
  virtual BoxedRange GetBoundingRange(const BoxedRange& range) = 0;
};

/// The answer of a lookup: a registered range with its cache time and
/// state; nothing found is the empty range, cache time 0 and Floating.
struct CachedRange {
  BoxedRange range;
  uint64_t cacheTime = 0;
  CacheRangeState state = CacheRangeState::Floating;

  bool IsEmpty() const { return range.GetBegin().GetBoxedTuple().DataSize() == 0; }
};

/// Every registered range is one CacheRange record in the stages below the
/// cache (CacheIndexKeys); the registry keeps only two counts in memory: the
/// records, and those of them that are pinned.
///
/// Registered ranges are closed and pairwise disjoint, and never share a
/// key: registering merges every range that overlaps or touches the new one
/// into one record with the oldest cache time of all of them and the
/// strongest pin among them (Floating when none was pinned), so that no pin
/// is lost to a merge. So the first record whose end is not below a key is
/// the only one that can hold it.
///
/// Registration, deletion and pinning only add their record changes to the
/// caller's update set, and the counts follow the sets built whether or not
/// they are committed; construction, Close, SetRangeCacheTime and
/// UpdateRecentlyUsedFloatingRanges commit on their own through the updater.
/// Reads go to the accessor below, never through the cache stage.
///
/// Registering a range that a registered range already covers changes
/// nothing; the registry remembers the ranges it has read back as
/// registered, so that the next such registration needs no read. It
/// forgets them all whenever a range may go: at every deletion it builds
/// and whenever the owner says so (ForgetKnownRanges), which the cache
/// stage does when it commits a set that deletes a CacheRange record.
///
/// Durability: the counts are saved in the Counters record at Close and
/// taken back (the record deleted) at the next construction; after an
/// unclean end, construction recounts the CacheRange records instead.
///
/// Threading: used on the metadata store's actor only, one call at a time;
/// no locks. Errors of the stages below propagate unchanged.
class CacheRegistry final : public RangeBoundingHierarchy {
 public:
  /// Returns a new, larger cache time on every call.
  using NextCacheTime = std::function<uint64_t()>;
  /// Whether a range with the cache time was cached before the stale mark.
  using IsStaleCacheTime = std::function<bool(uint64_t cacheTime)>;

  /// Neither stage nor the logger is owned; all must outlive the registry.
  /// Loads or recounts the counts (see above). Without `isStale` no range
  /// counts as stale.
  CacheRegistry(StageAccessor* lowerAccessor, MetaStoreUpdater* lowerUpdater, NextCacheTime nextCacheTime,
                const Logger& logger, IsStaleCacheTime isStale = {});

  /// Registers (RangeUpdate::kAdd) with the cache time or deletes (any other
  /// operation) each range in order, adding the changes to `out`.
  void UpdateRanges(const RangeUpdates& updates, MetaStoreUpdates* out, uint64_t cacheTime);
  /// Deletes every registered range inside `range`. A registered range that
  /// overlaps it without lying inside is refused with NotImplementedException
  /// "Partial deletions not implemented"; the changes added before stay in
  /// `out` and the caller abandons the set.
  void DeleteRange(const BoxedRange& range, MetaStoreUpdates* out);
  /// Pins the range registered exactly as `range` hard or soft (nothing
  /// written when it already has that pin); a range merged into a larger
  /// record pins that record instead, never weakening the pin it holds.
  /// False when no registered range covers `range`.
  bool PinRange(const RangeUpdate& update, MetaStoreUpdates* out, MetaStorePinType type);
  /// Makes the range registered exactly as `range`, or the pinned record it
  /// was merged into, Floating. False when neither is there: not registered
  /// exactly and no pinned record covers it. A merged record may hold the
  /// pins of other ranges too; they go with it.
  bool UnpinRange(const RangeUpdate& update, MetaStoreUpdates* out);
  /// Gives the range registered exactly as `range` the cache time, committed
  /// at once; nothing happens for any other range.
  void SetRangeCacheTime(const BoxedRange& range, uint64_t cacheTime);
  /// Gives every listed range that is registered exactly and Floating a new
  /// cache time, the first in the list the newest; committed at once. Pinned
  /// and unregistered ranges keep theirs, and so do stale ones: use does not
  /// make a range cached before the stale mark fresh, only fetching it again
  /// does (or its eviction ends it).
  void UpdateRecentlyUsedFloatingRanges(std::vector<BoxedRange> ranges);

  /// Whether one registered range covers `range` entirely.
  bool IsRangeCached(const BoxedRange& range);
  /// The registered range covering `range`, or the empty answer.
  CachedRange FindCoveringRange(const BoxedRange& range);
  BoxedRange GetBoundingRange(const BoxedRange& range) override;
  /// The cache time of the registered range covering `range`.
  std::optional<uint64_t> GetRangeCacheTime(const BoxedRange& range);

  /// Saves the counts in the Counters record, committed at once.
  void Close();

  /// Drops the remembered ranges: the owner calls it whenever CacheRange
  /// records may have gone without this registry building the deletion
  /// just then.
  void ForgetKnownRanges() noexcept { knownRanges_.clear(); }
  /// Whether a range the registry remembers holds the key: true means it is
  /// registered; false only that it has to be read.
  bool IsKnownToHold(const ConstBoxedKey& key) const { return IsKnownToCover(key, key); }

  uint64_t GetRangeCount() const noexcept { return rangeCount_; }
  uint64_t GetPinnedRangeCount() const noexcept { return pinnedRangeCount_; }

 private:
  void RegisterRange(const RangeUpdate& update, MetaStoreUpdates* out, uint64_t cacheTime);
  // The put of a range's record, counted.
  void AddRangeRecord(const BoxedRange& range, uint64_t cacheTime, CacheRangeState state, MetaStoreUpdates* out);
  void DeleteRangeInternal(const RangeUpdate& update, MetaStoreUpdates* out);
  // Positioned on the first registered range whose end is not below `key`.
  std::unique_ptr<StageIterator> GetRangeIterator(const ConstBoxedKey& key);
  std::unique_ptr<StageIterator> GetExactRecord(const BoxedRange& range);
  void CommitAlone(MetaStoreUpdates& set);
  void LoadCounts();
  bool IsKnownToCover(const ConstBoxedKey& begin, const ConstBoxedKey& end) const;
  void RememberRange(const ConstBoxedKey& begin, const ConstBoxedKey& end);

  const Logger& logger_;
  StageAccessor* lowerAccessor_;
  MetaStoreUpdater* lowerUpdater_;
  NextCacheTime nextCacheTime_;
  IsStaleCacheTime isStale_;
  uint64_t rangeCount_ = 0;
  uint64_t pinnedRangeCount_ = 0;
  // Registered ranges read back since the last forgetting, begin by end;
  // after merges, one may lie inside another.
  std::map<BoxedKey, BoxedKey, std::less<>> knownRanges_;
};
