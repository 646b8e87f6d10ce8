#include "MetaStore/MetaStoreCache/AccessTimeCache.h"

#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "Common/GuardedExecution.h"
#include "Common/Logging/Logger.h"
#include "Common/Utils/ExponentialBackoff.h"
#include "DevSupport/DebugPointManager.h"
#include "MetaStore/MetaStoreCache/CacheRegistry.h"

namespace {

bool LiesInside(const BoxedRange& inner, const BoxedRange& outer) {
  return outer.GetBegin() <= inner.GetBegin() && inner.GetEnd() <= outer.GetEnd();
}

}  // namespace

LruAccessTimeCache::LruAccessTimeCache(uint64_t capacity, uint8_t batchPercentage, RangeBoundingHierarchy* registry)
    : registry_(registry), batchPercentage_(batchPercentage), capacity_(capacity) {}

void LruAccessTimeCache::Touch(const BoxedRange& range) {
  if (range.IsSingleKey()) {
    TouchKey(range);
  } else {
    TouchRange(range);
  }
}

void LruAccessTimeCache::TouchKey(const BoxedRange& range) {
  auto after = index_.upper_bound(range.GetBegin());
  if (after != index_.begin()) {
    Records::iterator covering = std::prev(after)->second;
    if (covering->Contains(range.GetBegin())) {
      MoveToFront(covering);
      return;
    }
  }
  Insert(range);
}

void LruAccessTimeCache::TouchRange(const BoxedRange& range) {
  auto same = index_.find(range.GetBegin());
  if (same != index_.end() && !same->second->IsSingleKey()) {
    MoveToFront(same->second);
    return;
  }
  // The keys it covers need no records of their own, the one at its begin
  // included (kept, it would stand for the range and never be found as the
  // range when taken); stop at the first record that is not such a key.
  for (auto entry = index_.lower_bound(range.GetBegin()); entry != index_.end();) {
    const BoxedRange& recorded = *entry->second;
    if (!recorded.IsSingleKey() || !LiesInside(recorded, range)) {
      break;
    }
    records_.erase(entry->second);
    entry = index_.erase(entry);
  }
  Insert(range);
}

void LruAccessTimeCache::Insert(const BoxedRange& range) {
  records_.push_front(range);
  auto [entry, added] = index_.try_emplace(range.GetBegin(), records_.begin());
  if (!added) {
    records_.erase(entry->second);
    entry->second = records_.begin();
  }
  while (index_.size() > capacity_) {
    Remove(std::prev(records_.end()));
  }
}

void LruAccessTimeCache::MoveToFront(Records::iterator record) {
  records_.splice(records_.begin(), records_, record);
}

LruAccessTimeCache::Records::iterator LruAccessTimeCache::Remove(Records::iterator record) {
  index_.erase(record->GetBegin());
  return records_.erase(record);
}

bool LruAccessTimeCache::Contains(const BoxedRange& range) const {
  if (index_.empty()) {
    return false;
  }
  auto after = index_.upper_bound(range.GetBegin());
  if (after != index_.begin() && LiesInside(range, *std::prev(after)->second)) {
    return true;
  }
  auto inside = index_.lower_bound(range.GetBegin());
  return inside != index_.end() && LiesInside(*inside->second, range);
}

std::vector<BoxedRange> LruAccessTimeCache::TakeRecent() { return Take(batchPercentage_); }

std::vector<BoxedRange> LruAccessTimeCache::TakeAll() { return Take(100); }

std::vector<BoxedRange> LruAccessTimeCache::Take(uint32_t percentage) {
  std::vector<BoxedRange> taken;
  if (records_.empty()) {
    return taken;
  }
  uint64_t quota = capacity_;
  if (percentage < 100) {
    quota = capacity_ * percentage > 199 ? capacity_ * percentage / 100 : 1;
  }
  // Ranges already handed out in this take: a key whose registered range
  // was taken before is dropped rather than handed out a second time.
  std::set<BoxedKey, std::less<>> takenBegins;
  Records::iterator record = records_.begin();
  while (record != records_.end() && taken.size() < quota) {
    if (record->IsSingleKey() && registry_ != nullptr) {
      BoxedRange bounding = registry_->GetBoundingRange(*record);
      if (bounding.GetBegin().HasInnerKey()) {
        if (takenBegins.count(bounding.GetBegin()) != 0) {
          record = Remove(record);
          continue;
        }
        // Touching brings the registered range's record to the front (and
        // may absorb this one); that record is taken in its place.
        Touch(bounding);
        record = records_.begin();
        if (record == records_.end()) {
          break;
        }
      }
    }
    takenBegins.insert(record->GetBegin());
    taken.push_back(*record);
    record = Remove(record);
  }
  return taken;
}

void LruAccessTimeCache::Clear() {
  records_.clear();
  index_.clear();
}

AccessTimeFlush::AccessTimeFlush(AccessTimeCache& cache, CacheRegistry& registry, AccessTimeFlushControl& control,
                                 const Logger& logger)
    : cache_(cache), registry_(registry), control_(control), logger_(logger) {}

AccessTimeFlush::~AccessTimeFlush() = default;

void AccessTimeFlush::Flush() {
  const bool all = ORVIK_DEBUG_CONDITION("AccessTimeCacheFlushAll");
  std::vector<BoxedRange> taken;
  const bool flushed = ExecuteGuarded(
      [&] {
        taken = all ? cache_.TakeAll() : cache_.TakeRecent();
        registry_.UpdateRecentlyUsedFloatingRanges(taken);
        return true;
      },
      [&](const std::string& failure) {
        // Oldest first, so that the most recent is in front again.
        for (auto range = taken.rbegin(); range != taken.rend(); ++range) {
          cache_.Touch(*range);
        }
        if (retry_ == nullptr) {
          retry_ = std::make_unique<ExponentialBackOff>(kAccessTimeFlushRetryMs, kAccessTimeFlushMaxRetryMs, 0);
        }
        ++failuresInARow_;
        const int64_t delayMs = retry_->NextDelay();
        ORVIK_LOG_WARNING(logger_, "Failed to update the access times of cached ranges ("
                                       << failuresInARow_ << " in a row), next try in " << delayMs
                                       << " ms: " << failure);
        control_.ScheduleAccessTimeFlush(static_cast<uint64_t>(delayMs));
        return false;
      },
      ExceptionDetails::Level::Detailed);
  if (!flushed) {
    return;
  }
  failuresInARow_ = 0;
  retry_.reset();
  control_.ScheduleAccessTimeFlush(all ? kAccessTimeFlushAllIntervalMs : kAccessTimeFlushIntervalMs);
}
