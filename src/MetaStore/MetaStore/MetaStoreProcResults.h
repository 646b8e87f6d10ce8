// The answer of a stored procedure crossing from the stages to plain
// callers: boxed fetch results become plain data sets that own copies of
// their entries.
#pragma once

#include "KeyStore/Common/MetaStoreBase.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"

namespace MetaStoreCommon {

/// Copies the result tuple, the second tuple, the store times and the extra
/// value, and turns each fetch result, in order, into a data set: its range
/// (the narrowed one when set) unboxed, a plain iterator over copies of all
/// its entries from the first on, and a copy of its cursor. The data sets
/// stay readable after the stage answer is gone. A fetch result without an
/// iterator gives an empty data set. The fetch results' iterators are moved
/// along as they are read; their errors pass through.
MetaStoreProcResult UnboxProcResult(const StageProcResult& result);

}  // namespace MetaStoreCommon
