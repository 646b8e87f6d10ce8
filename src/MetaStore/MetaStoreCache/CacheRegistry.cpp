#include "MetaStore/MetaStoreCache/CacheRegistry.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageRecords.h"

namespace {

StageQuery QueryOf(BoxedRange&& range) {
  return StageQuery(std::move(range), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
}

bool IsPinned(CacheRangeState state) { return state != CacheRangeState::Floating; }

// A merged record stands for every range it absorbed, so it holds the
// strongest pin among them: a pin that went floating on a merge would let
// the eviction take data its owner asked to keep local.
CacheRangeState Stronger(CacheRangeState a, CacheRangeState b) {
  const auto rank = [](CacheRangeState state) {
    switch (state) {
      case CacheRangeState::HardPin:
        return 2;
      case CacheRangeState::SoftPin:
        return 1;
      case CacheRangeState::Floating:
        break;
    }
    return 0;
  };
  return rank(b) > rank(a) ? b : a;
}

// A damaged Counters record would give wrong counts for good; the records
// themselves are the truth and are counted instead.
bool HoldsTwoCounts(const ConstBoxedValue& value) {
  if (value.IsBad() || value.IsDeleted()) {
    return false;
  }
  const ConstTuple plain = value.Unbox();
  return plain.Size() == 2 && plain.Get(0).GetType() == TupleElementType::UInt64 &&
         plain.Get(1).GetType() == TupleElementType::UInt64;
}

BoxedValue CopyOf(const ConstBoxedValue& value) { return BoxedValue::FromConstBoxedValue(value); }

// Enough for the directories a client works in at once; past it the
// registry starts over rather than keep a map that only grows.
constexpr size_t kKnownRangesLimit = 1024;

}  // namespace

CacheRegistry::CacheRegistry(StageAccessor* lowerAccessor, MetaStoreUpdater* lowerUpdater,
                             NextCacheTime nextCacheTime, const Logger& logger, IsStaleCacheTime isStale)
    : logger_(logger),
      lowerAccessor_(lowerAccessor),
      lowerUpdater_(lowerUpdater),
      nextCacheTime_(std::move(nextCacheTime)),
      isStale_(std::move(isStale)) {
  LoadCounts();
}

void CacheRegistry::LoadCounts() {
  const BoxedKey countersKey = CacheIndexKeys::CountersKey();
  std::unique_ptr<StageIterator> counters = lowerAccessor_->GetIterator(QueryOf(BoxedRange::FromKey(countersKey)));
  counters->MoveFirst();
  if (counters->IsValid()) {
    const bool usable = HoldsTwoCounts(counters->GetValue());
    if (usable) {
      std::tie(rangeCount_, pinnedRangeCount_) = CacheIndexKeys::CountersOfValue(counters->GetValue());
    }
    counters.reset();
    // The record is only true until the next change: a process that ends
    // without Close must recount at its next start, not trust stale counts.
    MetaStoreUpdates drop;
    drop.AddDelete(BoxedKey(countersKey));
    CommitAlone(drop);
    if (usable) {
      return;
    }
  }
  counters.reset();
  std::unique_ptr<StageIterator> ranges = lowerAccessor_->GetIterator(QueryOf(CacheIndexKeys::AllCacheRanges()));
  for (ranges->MoveFirst(); ranges->IsValid(); ranges->MoveNext()) {
    ++rangeCount_;
    if (IsPinned(CacheIndexKeys::StateOfValue(ranges->GetValue()))) {
      ++pinnedRangeCount_;
    }
  }
}

void CacheRegistry::CommitAlone(MetaStoreUpdates& set) {
  lowerUpdater_->PrepareUpdates({&set});
  lowerUpdater_->CommitUpdates({&set});
}

std::unique_ptr<StageIterator> CacheRegistry::GetRangeIterator(const ConstBoxedKey& key) {
  std::unique_ptr<StageIterator> ranges = lowerAccessor_->GetIterator(QueryOf(CacheIndexKeys::CacheRangesFrom(key)));
  ranges->MoveFirst();
  return ranges;
}

std::unique_ptr<StageIterator> CacheRegistry::GetExactRecord(const BoxedRange& range) {
  std::unique_ptr<StageIterator> record =
      lowerAccessor_->GetIterator(QueryOf(BoxedRange::FromKey(CacheIndexKeys::CacheRangeKey(range))));
  record->MoveFirst();
  return record;
}

void CacheRegistry::UpdateRanges(const RangeUpdates& updates, MetaStoreUpdates* out, uint64_t cacheTime) {
  ORVIK_PROFILE_FUNCTION();
  for (const RangeUpdate& update : updates) {
    if (update.operation == RangeUpdate::kAdd) {
      RegisterRange(update, out, cacheTime);
    } else {
      DeleteRangeInternal(update, out);
    }
  }
}

void CacheRegistry::DeleteRange(const BoxedRange& range, MetaStoreUpdates* out) {
  DeleteRangeInternal(RangeUpdate{RangeUpdate::kRemove, range}, out);
}

bool CacheRegistry::IsKnownToCover(const ConstBoxedKey& begin, const ConstBoxedKey& end) const {
  if (knownRanges_.empty()) {
    return false;
  }
  // Of the ranges ending at or after the end, the first is the one that can
  // hold the range, unless a merge left a smaller one there: then the
  // answer is only missed, and read.
  const auto known = knownRanges_.lower_bound(end);
  return known != knownRanges_.end() && known->second <= begin && begin <= end;
}

void CacheRegistry::RememberRange(const ConstBoxedKey& begin, const ConstBoxedKey& end) {
  if (knownRanges_.size() >= kKnownRangesLimit) {
    knownRanges_.clear();
  }
  knownRanges_.insert_or_assign(BoxedKey(end), BoxedKey(begin));
}

void CacheRegistry::RegisterRange(const RangeUpdate& update, MetaStoreUpdates* out, uint64_t cacheTime) {
  const BoxedRange& added = update.range;
  // Most registrations find their range already covered, often by a range
  // the registry has read before.
  if (IsKnownToCover(added.GetBegin(), added.GetEnd())) {
    return;
  }
  std::unique_ptr<StageIterator> ranges = GetRangeIterator(added.GetBegin());
  // Else the answer is read from views of the record's key, before
  // anything is copied.
  bool overlaps = false;
  if (ranges->IsValid()) {
    const ConstBoxedKey record = ranges->GetKey();
    const auto [begin, end] = CacheIndexKeys::EndsOfCacheRangeKey(record);
    if (!(added.GetEnd() < begin) && begin <= added.GetBegin() && added.GetEnd() <= end) {
      RememberRange(begin, end);
      return;
    }
    overlaps = !(added.GetEnd() < begin);
  }
  if (!overlaps) {
    // Mostly a new key's range of its own: nothing to absorb or copy out.
    AddRangeRecord(added, cacheTime, CacheRangeState::Floating, out);
    return;
  }
  BoxedRange current = CacheIndexKeys::RangeOfCacheRangeKey(ranges->GetKey());
  CacheRangeState state = CacheRangeState::Floating;
  BoxedKey begin = std::min(current.GetBegin(), added.GetBegin());
  BoxedKey end = added.GetEnd();
  while (true) {
    if (end < current.GetEnd()) {
      end = current.GetEnd();
    }
    const ConstBoxedValue value = ranges->GetValue();
    out->AddDelete(BoxedKey(ranges->GetKey()), CopyOf(value));
    cacheTime = std::min(cacheTime, CacheIndexKeys::CacheTimeOfValue(value));
    --rangeCount_;
    const CacheRangeState absorbed = CacheIndexKeys::StateOfValue(value);
    if (IsPinned(absorbed)) {
      --pinnedRangeCount_;
    }
    state = Stronger(state, absorbed);
    ranges->MoveNext();
    if (!ranges->IsValid()) {
      break;
    }
    current = CacheIndexKeys::RangeOfCacheRangeKey(ranges->GetKey());
    if (end < current.GetBegin()) {
      break;
    }
  }
  AddRangeRecord(BoxedRange(std::move(begin), std::move(end)), cacheTime, state, out);
}

void CacheRegistry::AddRangeRecord(const BoxedRange& range, uint64_t cacheTime, CacheRangeState state,
                                   MetaStoreUpdates* out) {
  ORVIK_LOG_DEBUG(logger_, "Cache range registered: " << range);
  out->AddPut(CacheIndexKeys::CacheRangeRecord(range, cacheTime, state));
  ++rangeCount_;
  if (IsPinned(state)) {
    ++pinnedRangeCount_;
  }
}

void CacheRegistry::DeleteRangeInternal(const RangeUpdate& update, MetaStoreUpdates* out) {
  knownRanges_.clear();
  const BoxedRange& deleted = update.range;
  std::unique_ptr<StageIterator> ranges = GetRangeIterator(deleted.GetBegin());
  bool any = false;
  for (; ranges->IsValid(); ranges->MoveNext()) {
    const BoxedRange current = CacheIndexKeys::RangeOfCacheRangeKey(ranges->GetKey());
    if (deleted.GetEnd() < current.GetBegin()) {
      break;
    }
    if (current.GetBegin() < deleted.GetBegin() || deleted.GetEnd() < current.GetEnd()) {
      ORVIK_THROW(NotImplementedException("Partial deletions not implemented"));
    }
    const ConstBoxedValue value = ranges->GetValue();
    if (IsPinned(CacheIndexKeys::StateOfValue(value))) {
      --pinnedRangeCount_;
    }
    --rangeCount_;
    out->AddDelete(BoxedKey(ranges->GetKey()), CopyOf(value));
    any = true;
  }
  if (any) {
    ORVIK_LOG_DEBUG(logger_, "Cache range deleted: " << deleted);
  }
}

bool CacheRegistry::PinRange(const RangeUpdate& update, MetaStoreUpdates* out, MetaStorePinType type) {
  const CacheRangeState target =
      type == MetaStorePinType::HardPin ? CacheRangeState::HardPin : CacheRangeState::SoftPin;
  std::unique_ptr<StageIterator> record = GetExactRecord(update.range);
  if (!record->IsValid()) {
    record.reset();
    // A range that a merge took into a larger record is cached there: the
    // pin goes to that record, or the pin of an entry whose records were
    // merged could never be taken again. It never weakens the record's pin,
    // which may be another range's.
    const CachedRange covering = FindCoveringRange(update.range);
    if (covering.IsEmpty()) {
      return false;
    }
    const CacheRangeState pinned = Stronger(covering.state, target);
    if (pinned != covering.state) {
      out->AddPut(CacheIndexKeys::CacheRangeRecord(covering.range, covering.cacheTime, pinned));
      if (!IsPinned(covering.state)) {
        ++pinnedRangeCount_;
      }
    }
    return true;
  }
  const CacheRangeState state = CacheIndexKeys::StateOfValue(record->GetValue());
  if (state == target) {
    return true;
  }
  out->AddPut(
      CacheIndexKeys::CacheRangeRecord(update.range, CacheIndexKeys::CacheTimeOfValue(record->GetValue()), target));
  if (!IsPinned(state)) {
    ++pinnedRangeCount_;
  }
  return true;
}

bool CacheRegistry::UnpinRange(const RangeUpdate& update, MetaStoreUpdates* out) {
  std::unique_ptr<StageIterator> record = GetExactRecord(update.range);
  if (!record->IsValid()) {
    record.reset();
    // The record a pinned range was merged into cannot tell whose pins it
    // holds: the unpin of any of them lets it float, so that an unpinned
    // tree's metadata can be evicted again rather than stay pinned for good.
    const CachedRange covering = FindCoveringRange(update.range);
    if (covering.IsEmpty() || !IsPinned(covering.state)) {
      return false;
    }
    out->AddPut(CacheIndexKeys::CacheRangeRecord(covering.range, covering.cacheTime, CacheRangeState::Floating));
    --pinnedRangeCount_;
    return true;
  }
  if (IsPinned(CacheIndexKeys::StateOfValue(record->GetValue()))) {
    out->AddPut(CacheIndexKeys::CacheRangeRecord(update.range, CacheIndexKeys::CacheTimeOfValue(record->GetValue()),
                                                 CacheRangeState::Floating));
    --pinnedRangeCount_;
  }
  return true;
}

void CacheRegistry::SetRangeCacheTime(const BoxedRange& range, uint64_t cacheTime) {
  std::unique_ptr<StageIterator> ranges = GetRangeIterator(range.GetBegin());
  if (!ranges->IsValid() || CacheIndexKeys::RangeOfCacheRangeKey(ranges->GetKey()) != range) {
    return;
  }
  ORVIK_LOG_DEBUG(logger_, "Setting cache range: " << range << " ctime to " << cacheTime);
  MetaStoreUpdates set;
  set.AddPut(CacheIndexKeys::CacheRangeRecord(range, cacheTime, CacheIndexKeys::StateOfValue(ranges->GetValue())),
             CopyOf(ranges->GetValue()));
  ranges.reset();
  CommitAlone(set);
}

void CacheRegistry::UpdateRecentlyUsedFloatingRanges(std::vector<BoxedRange> ranges) {
  ORVIK_PROFILE_FUNCTION();
  ORVIK_LOG_DEBUG(logger_, "Updating recently used floating ranges...");
  if (ranges.empty()) {
    return;
  }
  std::reverse(ranges.begin(), ranges.end());
  MetaStoreUpdates set;
  for (const BoxedRange& range : ranges) {
    set.AddPut(CacheIndexKeys::CacheRangeRecord(range, nextCacheTime_(), CacheRangeState::Floating));
  }
  lowerUpdater_->PrepareUpdates({&set});
  // A stale range that got a new time here would be served as fresh for
  // good: the stale pass, which walks the ranges up to the mark, would miss
  // it and end the mark.
  set.EraseIf([this](const MetaStoreUpdate& update) {
    const std::optional<BoxedValue>& previous = update.GetPreviousValue();
    return !previous || previous->IsDeleted() || IsPinned(CacheIndexKeys::StateOfValue(*previous)) ||
           (isStale_ && isStale_(CacheIndexKeys::CacheTimeOfValue(*previous)));
  });
  if (set.GetCount() > 0) {
    lowerUpdater_->CommitUpdates({&set});
  }
}

CachedRange CacheRegistry::FindCoveringRange(const BoxedRange& range) {
  std::unique_ptr<StageIterator> ranges = GetRangeIterator(range.GetEnd());
  if (!ranges->IsValid()) {
    return CachedRange();
  }
  BoxedRange current = CacheIndexKeys::RangeOfCacheRangeKey(ranges->GetKey());
  if (range.GetBegin() < current.GetBegin()) {
    return CachedRange();
  }
  return CachedRange{std::move(current), CacheIndexKeys::CacheTimeOfValue(ranges->GetValue()),
                     CacheIndexKeys::StateOfValue(ranges->GetValue())};
}

bool CacheRegistry::IsRangeCached(const BoxedRange& range) { return !FindCoveringRange(range).IsEmpty(); }

BoxedRange CacheRegistry::GetBoundingRange(const BoxedRange& range) { return FindCoveringRange(range).range; }

std::optional<uint64_t> CacheRegistry::GetRangeCacheTime(const BoxedRange& range) {
  CachedRange found = FindCoveringRange(range);
  if (found.IsEmpty()) {
    return std::nullopt;
  }
  return found.cacheTime;
}

void CacheRegistry::Close() {
  MetaStoreUpdates set;
  set.AddPut(CacheIndexKeys::CountersRecord(rangeCount_, pinnedRangeCount_));
  CommitAlone(set);
}
