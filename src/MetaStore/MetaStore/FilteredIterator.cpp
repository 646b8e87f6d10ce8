#include "MetaStore/MetaStore/FilteredIterator.h"

#include <utility>

#include "Common/Profile/Profiler.h"

namespace Detail {

FilteredIteratorBase::FilteredIteratorBase(std::unique_ptr<StageIterator> wrapped, Predicate predicate) noexcept
    : wrapped_(std::move(wrapped)), predicate_(std::move(predicate)) {}

}  // namespace Detail

FilteredIterator<StageIterator>::FilteredIterator(std::unique_ptr<StageIterator> wrapped, Predicate predicate)
    : FilteredIteratorBase(std::move(wrapped), std::move(predicate)) {
  // Virtual calls here reach this class's own MoveFirst and SkipStep, which
  // is what a fresh filter positions itself with.
  FilteredIterator::MoveFirst();
}

void FilteredIterator<StageIterator>::MoveFirst() {
  ORVIK_PROFILE_FUNCTION();
  GetWrapped()->MoveFirst();
  SkipRejected();
}

void FilteredIterator<StageIterator>::MoveNext() {
  ORVIK_PROFILE_FUNCTION();
  GetWrapped()->MoveNext();
  SkipRejected();
}

void FilteredIterator<StageIterator>::SkipStep() { GetWrapped()->MoveNext(); }

void FilteredIterator<StageIterator>::SkipRejected() {
  while (IsValid() && !Accepts()) {
    SkipStep();
  }
}
