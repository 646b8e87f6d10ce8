#include "MetaStore/MetaStore/MetaStoreProcResults.h"

#include <memory>
#include <utility>
#include <vector>

#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/MetaStore/TupleIteratorAdapters.h"

namespace MetaStoreCommon {

MetaStoreProcResult UnboxProcResult(const StageProcResult& result) {
  MetaStoreProcResult plain(result.value);
  plain.secondValue = result.secondValue;
  plain.storeStartTime = result.storeTime.start;
  plain.storeCurrentTime = result.storeTime.current;
  plain.extraValue = result.extraValue;
  plain.dataSets.reserve(result.results.size());
  for (const FetchResult& fetched : result.results) {
    std::unique_ptr<StagePersistentIterator> copies =
        fetched.GetIterator() != nullptr
            ? std::make_unique<StagePersistentIterator>(fetched.GetIterator(), nullptr)
            : std::make_unique<StagePersistentIterator>(std::vector<BoxedKeyValue>(), nullptr);
    ProcDataSet set;
    set.range = fetched.GetRange().Unbox();
    set.iterator = std::make_unique<UnboxedTupleIteratorAdapter>(std::move(copies));
    set.cursor = fetched.GetTuple();
    plain.dataSets.push_back(std::move(set));
  }
  return plain;
}

}  // namespace MetaStoreCommon
