#include "MetaStore/Common/Iterators/StagePersistentIterator.h"

#include <utility>

StagePersistentIterator::StagePersistentIterator(std::vector<BoxedKeyValue>&& entries,
                                                 std::unique_ptr<IteratorLimiterBase> limiter)
    : entries_(std::move(entries)), limiter_(std::move(limiter)) {}

StagePersistentIterator::StagePersistentIterator(StageIterator* source, std::unique_ptr<IteratorLimiterBase> limiter)
    : marked_(source->IsOffline()), tag_(source->GetTag()), limiter_(std::move(limiter)) {
  source->MoveFirst();
  Fill([source] {
    if (!source->IsValid()) {
      return BoxedKeyValue();
    }
    BoxedKeyValue entry(source->GetKey(), source->GetValue());
    source->MoveNext();
    return entry;
  });
  hasMore_ = hasMore_ || source->HasMore();
}

StagePersistentIterator::StagePersistentIterator(const Generator& generator,
                                                 std::unique_ptr<IteratorLimiterBase> limiter)
    : limiter_(std::move(limiter)) {
  Fill(generator);
}

StagePersistentIterator::StagePersistentIterator(std::vector<BoxedKeyValue>&& entries, const Limits& limits)
    : StagePersistentIterator(std::move(entries), std::make_unique<IteratorLimiter>(limits)) {}

StagePersistentIterator::StagePersistentIterator(StageIterator* source, const Limits& limits)
    : StagePersistentIterator(source, std::make_unique<IteratorLimiter>(limits)) {}

StagePersistentIterator::StagePersistentIterator(const Generator& generator, const Limits& limits)
    : StagePersistentIterator(generator, std::make_unique<IteratorLimiter>(limits)) {}

void StagePersistentIterator::Fill(const Generator& generator) {
  BoxedKeyValue entry = generator();
  while (entry.HasInnerKey() && (!limiter_ || limiter_->Admit(entry))) {
    entries_.push_back(std::move(entry));
    entry = generator();
  }
  // Ended by a refused real entry rather than by the end of the data.
  hasMore_ = entry.HasInnerKey();
}
