/*
 * Answers forward reads that begin inside a registered range from a generator and passes other
 * reads to the accessor below. Ranges are kept disjoint in an ordered map, so one lookup finds the
 * single candidate view. Its factory then makes a generator for that read, which the returned
 * iterator owns and steps through.
 */
#include "MetaStore/MetaStore/MetaStoreView.h"

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/MetaStore/MetaStore.h"

StageKvGeneratorAdaptor::StageKvGeneratorAdaptor(std::unique_ptr<MetaStoreKvGenerator> generator) noexcept
    : generator_(std::move(generator)) {}

BoxedKeyValue StageKvGeneratorAdaptor::Generate(bool first) {
  const std::pair<Tuple, Tuple> entry = generator_->Generate(first);
  return BoxedKeyValue::Make(BoxedIndex::App, entry.first, entry.second, nullptr);
}

MetaStoreViewIterator::MetaStoreViewIterator(std::unique_ptr<StageKvGenerator> generator)
    : generator_(std::move(generator)) {
  Take(generator_->Generate(true));
  atFirst_ = true;
}

void MetaStoreViewIterator::MoveFirst() {
  if (atFirst_) {
    return;
  }
  // Restarting recomputes the first entry, which is why a repeated MoveFirst is answered from
  // atFirst_.
  Take(generator_->Generate(true));
  atFirst_ = true;
}

void MetaStoreViewIterator::MoveNext() {
  Take(generator_->Generate(false));
  atFirst_ = false;
}

void MetaStoreViewIterator::Take(BoxedKeyValue&& entry) {
  key_ = std::move(entry.GetKey());
  value_ = std::move(entry.GetValue());
}

MetaStoreView::MetaStoreView(const Logger& parent) : MetaStoreStage(parent, "View", 0) {}

void MetaStoreView::ConnectStages() {
  MetaStoreStage::ConnectStages();
  lowerAccessor_ = FindStage<StageAccessor>(GetLowerStage());
}

MetaStoreView::Views::const_iterator MetaStoreView::FirstEndingAtOrAfter(const ConstBoxedKey& key) const {
  // The key is looked up as a range of one key. With views 10-20 and 30-40, key 20 finds the first
  // and key 25 the second.
  return views_.lower_bound(BoxedRange(key, key));
}

void MetaStoreView::EnsureNoOverlap(const BoxedRange& range) const {
  const auto view = FirstEndingAtOrAfter(range.GetBegin());
  // Checking one view suffices, since later ones begin higher. Beside those views, 21-29 fits and
  // 21-30 throws.
  if (view != views_.end() && !(range.GetEnd() < view->first.GetBegin())) {
    ORVIK_THROW(InternalErrorException());
  }
}

void MetaStoreView::RegisterView(const BoxedRange& range, StageViewGenerator generator) {
  // Must come first: overlapping ranges compare as equivalent, and emplace would silently keep the
  // old view.
  EnsureNoOverlap(range);
  views_.emplace(range, std::move(generator));
}

std::unique_ptr<StageIterator> MetaStoreView::GetIterator(const StageQuery& query) {
  // Every read of the chain passes here; most chains register no view, and
  // the lookup copies the key.
  if (views_.empty()) {
    return lowerAccessor_->GetIterator(query);
  }
  const auto view = FirstEndingAtOrAfter(query.range.GetBegin());
  if (view != views_.end() && view->first.GetBegin() <= query.range.GetBegin()) {
    TupleKeyStore* store = GetOwner();
    return std::make_unique<MetaStoreViewIterator>(view->second(store, query.range));
  }
  return lowerAccessor_->GetIterator(query);
}

std::unique_ptr<StageReverseIterator> MetaStoreView::GetReverseIterator(const StageQuery& query) {
  return lowerAccessor_->GetReverseIterator(query);
}
