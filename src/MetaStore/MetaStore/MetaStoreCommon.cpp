#include "MetaStore/MetaStore/MetaStoreCommon.h"

#include <optional>
#include <utility>
#include <vector>

#include "Common/Tuple/ConstKeyValue.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/MetaStoreStage.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/MetaStore/TupleIteratorAdapters.h"

namespace MetaStoreCommon {

StageIndexBuilder CreateStageIndexBuilder(const MetaStoreIndexBuilder& builder) {
  StageIndexBuilder stage;
  stage.keyFilter = [filter = builder.filter](const ConstBoxedKey& key) {
    return key.GetIndexId() == BoxedIndex::App && filter(key.Unbox());
  };
  stage.entryBuilder = [build = builder.builder](const ConstBoxedKey& key, const ConstBoxedValue& value) {
    if (key.GetIndexId() != BoxedIndex::App) {
      return BoxedKeyValue();
    }
    const std::optional<uint8_t> state = value.GetFourthElementByte();
    if (state && *state == 1) {
      return BoxedKeyValue();
    }
    const std::pair<Tuple, Tuple> entry = build(ConstKeyValue(key.Unbox(), value.Unbox()));
    if (entry.first.DataSize() == 0) {
      return BoxedKeyValue();
    }
    return BoxedKeyValue(BoxedKey(BoxedIndex::App, entry.first), BoxedValue(entry.second, &value));
  };
  return stage;
}

std::unique_ptr<IteratorBase<ConstTuple>> GetTupleIterator(const KeyRangeQuery& query, StageAccessor* accessor) {
  const StageQuery stageQuery(query);
  return std::make_unique<UnboxedTupleIteratorAdapter>(accessor->GetIterator(stageQuery));
}

StageRequestBuilder WrapRequestBuilder(MetaStoreCacheControl::RequestBuilder builder) {
  return [builder = std::move(builder)](const std::vector<BoxedRange>& ranges, uint32_t figure) {
    FetchRequest<BoxedRange> request;
    // Only the application's ranges are shown to plain builders.
    if (ranges.front().GetBegin().GetIndexId() != BoxedIndex::App) {
      return request;
    }
    std::vector<TupleRange> plainRanges;
    plainRanges.reserve(ranges.size());
    for (const BoxedRange& range : ranges) {
      plainRanges.push_back(range.Unbox());
    }
    FetchRequest<TupleRange> plain = builder(plainRanges, figure);
    request.kind = plain.kind;
    if (plain.kind == 1) {
      request.range = BoxedRange(plain.range);
    } else if (plain.kind == 2) {
      request.procName = std::move(plain.procName);
      request.procParams = std::move(plain.procParams);
    }
    return request;
  };
}

void LinkStages(const std::deque<std::shared_ptr<MetaStoreStage>>& stages, MetaStore* owner, Settings* settings) {
  for (size_t i = 0; i < stages.size(); ++i) {
    MetaStoreStage* upper = i == 0 ? nullptr : stages[i - 1].get();
    MetaStoreStage* lower = i + 1 == stages.size() ? nullptr : stages[i + 1].get();
    stages[i]->SetLinks(owner, upper, lower, settings);
  }
}

}  // namespace MetaStoreCommon
