#include "MetaStore/Common/StageInterfaces.h"

#include "MetaStore/Common/StageRecords.h"

std::optional<BoxedValue> StageAccessor::FindValue(const ConstBoxedKey& key) {
  const std::unique_ptr<StageIterator> stored =
      GetIterator(StageQuery(BoxedRange::FromKey(key), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  if (!stored->IsValid()) {
    return std::nullopt;
  }
  return BoxedValue::FromConstBoxedValue(stored->GetValue());
}
