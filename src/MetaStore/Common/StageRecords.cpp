#include "MetaStore/Common/StageRecords.h"

#include <ostream>
#include <utility>

StageQuery::StageQuery(const KeyRangeQuery& query)
    : range(query),
      snapshotId(query.snapshotId),
      maxKeys(query.maxKeys),
      maxSize(query.maxSize),
      fromKeyRangeQuery(query.localOnly ? 1 | kStageQueryLocalOnly : 1) {}

FetchResult::FetchResult(BoxedRange&& requestedRange, std::unique_ptr<StageIterator>&& iterator,
                         Tuple&& cursor) noexcept
    : requestedRange_(std::move(requestedRange)), iterator_(std::move(iterator)), cursor_(std::move(cursor)) {}

void FetchResult::SetRange(const BoxedRange& range) {
  if (narrowedRange_) {
    narrowedRange_->Assign(range);
  } else {
    narrowedRange_.emplace(range);
  }
}

bool FetchResult::HasNarrowedEnd() const {
  return narrowedRange_ && narrowedRange_->GetEnd() != requestedRange_.GetEnd();
}

std::ostream& operator<<(std::ostream& stream, const StoreTime& time) {
  return stream << "StoreTime(start=" << time.start.ToString() << ", current=" << time.current.ToString() << ")";
}

std::ostream& operator<<(std::ostream& stream, PrefetchRequestKind kind) {
  return stream << (kind == PrefetchRequestKind::ClientRequest ? "ClientRequest" : "PrefetchRequest");
}
