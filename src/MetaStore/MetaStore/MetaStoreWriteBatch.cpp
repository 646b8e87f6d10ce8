#include "MetaStore/MetaStore/MetaStoreWriteBatch.h"

#include <memory>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Tuple/Tuple.h"
#include "MetaStore/Common/BoxedKeyValue.h"

MetaStoreWriteBatch::MetaStoreWriteBatch() = default;

std::shared_ptr<TupleWriteBatch> MetaStoreWriteBatch::NewEmpty() const {
  return std::make_shared<MetaStoreWriteBatch>();
}

// Ranges go before the update set, the reverse of their declaration.
MetaStoreWriteBatch::~MetaStoreWriteBatch() {
  droppedRanges_.clear();
  deletedRanges_.clear();
  rangeUpdates_.clear();
}

void MetaStoreWriteBatch::Put(const ConstTuple& key, const ConstTuple& value) {
  updates_.AddPut(BoxedKeyValue::Make(BoxedIndex::App, key, value, nullptr));
}

void MetaStoreWriteBatch::Delete(const ConstTuple& key) {
  updates_.AddDelete(BoxedKeyValue::Make(BoxedIndex::App, key, Tuple(), nullptr));
}

void MetaStoreWriteBatch::Visit(const Visitor& /*visitor*/) { ORVIK_THROW(NotImplementedException()); }

size_t MetaStoreWriteBatch::GetSize() { return static_cast<size_t>(updates_.GetCount()); }

void MetaStoreWriteBatch::RegisterCacheRange(const TupleRange& range) {
  rangeUpdates_.push_back(RangeUpdate{RangeUpdate::kAdd, BoxedRange(range)});
}

void MetaStoreWriteBatch::DeleteCacheRange(const TupleRange& range) {
  rangeUpdates_.push_back(RangeUpdate{RangeUpdate::kRemove, BoxedRange(range)});
}

void MetaStoreWriteBatch::DeleteRange(const TupleRange& range) { deletedRanges_.emplace_back(range); }

void MetaStoreWriteBatch::DropLocalRange(const TupleRange& range) { droppedRanges_.emplace_back(range); }

void MetaStoreWriteBatch::MarkCommitted() {
  if (!committed_) {
    committed_ = true;
    return;
  }
  LoggingSystem& root = LoggingSystem::Instance();
  ORVIK_LOG_WARNING(root, "Received already committed write batch in the metastore!");
  if (!updates_.IsEmpty() && root.IsEnabled(LogLevel::kWarning)) {
    const MetaStoreUpdate& first = *updates_.begin();
    ORVIK_LOG_WARNING(root, "First KeyValue in already committed write batch: "
                                << first.GetKey().ToString() << " -> " << first.GetValue().ToString());
  }
}

void MetaStoreWriteBatch::TakeUpdates(MetaStoreUpdates* updates) noexcept { std::swap(updates_, *updates); }

void MetaStoreWriteBatch::TakeRangeUpdates(RangeUpdates* rangeUpdates) noexcept {
  rangeUpdates_.swap(*rangeUpdates);
}

void MetaStoreWriteBatch::TakeDeletedRanges(std::vector<BoxedRange>* ranges) noexcept {
  deletedRanges_.swap(*ranges);
}

void MetaStoreWriteBatch::TakeDroppedRanges(std::vector<BoxedRange>* ranges) noexcept {
  droppedRanges_.swap(*ranges);
}
