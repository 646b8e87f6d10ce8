// The conversions the metadata store applies where plain callers meet its
// stages: plain reads become stage queries and their stage iterators plain
// iterators, plain request builders become boxed ones, and the store's
// stage queue becomes a linked chain. Plain keys always belong to index 1
// ("App"); keys of other indices never reach plain code.
#pragma once

#include <deque>
#include <memory>

#include "Common/Tuple/ConstTuple.h"
#include "KeyStore/Common/IteratorBase.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"

class MetaStore;
class MetaStoreStage;
class Settings;
class StageAccessor;

namespace MetaStoreCommon {

/// A request builder over boxed ranges: (ranges, figure) → request.
using StageRequestBuilder = std::function<FetchRequest<BoxedRange>(const std::vector<BoxedRange>&, uint32_t)>;

/// The stage form of a plain index. Its key filter answers false for a key
/// outside index 1 and otherwise asks the plain filter about the inner key.
/// Its entry builder gives the empty entry (BoxedKeyValue()) for a key
/// outside index 1, for a value whose state is deleted (1), and when the
/// plain builder answers an empty index key; otherwise the index key boxed
/// into index 1 and the index value boxed over the record's value (its
/// sTime, mTime and state). Each callable keeps its own copy of the plain
/// definition; an empty plain callable throws std::bad_function_call when
/// reached.
StageIndexBuilder CreateStageIndexBuilder(const MetaStoreIndexBuilder& builder);

/// Reads the query's plain range, boxed into index 1, through the accessor
/// stage and returns the entries in plain form (UnboxedTupleIteratorAdapter,
/// which owns the stage iterator). The accessor's errors pass through.
std::unique_ptr<IteratorBase<ConstTuple>> GetTupleIterator(const KeyRangeQuery& query, StageAccessor* accessor);

/// Wraps a plain request builder: ranges whose first begin key is not of
/// index 1 give a request of kind 0 without asking the plain builder;
/// otherwise the ranges are unboxed in order and the plain answer boxed back
/// (a range request's range into index 1, a procedure request copied). Must
/// be called with at least one range.
StageRequestBuilder WrapRequestBuilder(MetaStoreCacheControl::RequestBuilder builder);

/// Gives every stage of the queue (top first) the owner, its upper and lower
/// neighbour in the queue (none at the ends) and the settings.
void LinkStages(const std::deque<std::shared_ptr<MetaStoreStage>>& stages, MetaStore* owner, Settings* settings);

}  // namespace MetaStoreCommon
