#include "MetaStore/MetaStore/MetaStorePartialValues.h"

#include <cstdint>
#include <optional>

#include "Common/Profile/Profiler.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Tuple/TupleElementIterator.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Common/ConstBoxedValue.h"
#include "MetaStore/Common/MetaStoreUpdates.h"

namespace {

// The new value's elements laid over the previous value's.
Tuple MergePartialValue(const ConstTuple& newValue, const ConstTuple& base) {
  Tuple result(base);
  // The merge sets element after element; room for both tuples up front
  // keeps each from growing the buffer again (the adaptive form of an
  // element is never larger than the form it came in).
  result.Reserve(base.DataSize() + newValue.DataSize());
  const uint64_t baseCount = base.Size();
  bool keepSuffix = false;
  uint64_t index = 0;
  for (TupleElementIterator element(newValue); element.IsValid(); element.Next(), ++index) {
    const TupleElement current = element.Get();
    switch (current.GetType()) {
      case TupleElementType::Any:
        if (index >= baseCount) {
          result.AppendCompact(TupleElement::Empty());
        }
        break;
      case TupleElementType::AnySuffix:
        keepSuffix = true;
        break;
      default:
        result.SetCompact(index, current);
        break;
    }
  }
  if (!keepSuffix) {
    result.ResizeElements(index);
  }
  return result;
}

void MergePut(MetaStoreUpdate& update) {
  if (update.GetKey().GetIndexId() != BoxedIndex::App) {
    return;
  }
  const ConstTuple newValue = update.GetValue().Unbox();
  const std::optional<BoxedValue>& previous = update.GetPreviousValue();
  const ConstTuple base = previous ? previous->Unbox() : ConstTuple();
  update.GetValue() = BoxedValue(MergePartialValue(newValue, base));
}

}  // namespace

MetaStorePartialValues::MetaStorePartialValues(const Logger& parent) : MetaStoreStage(parent, "PartialValues", 0) {}

void MetaStorePartialValues::ConnectStages() {
  MetaStoreStage::ConnectStages();
  nextUpdater_ = FindStage<MetaStoreUpdater>(GetLowerStage());
}

void MetaStorePartialValues::PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  ORVIK_PROFILE_FUNCTION();
  if (nextUpdater_ != nullptr) {
    nextUpdater_->PrepareUpdates(updates);
  }
}

void MetaStorePartialValues::CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  ORVIK_PROFILE_FUNCTION();
  for (MetaStoreUpdates* set : updates) {
    if (set->GetOrigin() != MetaStoreUpdates::UpdateOrigin::Local) {
      continue;
    }
    for (MetaStoreUpdate& update : *set) {
      if (update.IsPut()) {
        MergePut(update);
      }
    }
  }
  if (nextUpdater_ != nullptr) {
    nextUpdater_->CommitUpdates(updates);
  }
}

void MetaStorePartialValues::Flush() {
  if (nextUpdater_ != nullptr) {
    nextUpdater_->Flush();
  }
}
