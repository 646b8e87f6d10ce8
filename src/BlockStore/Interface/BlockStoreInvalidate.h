// The invalidation the data cache serves to the stages around it: a stage
// that cannot restore a block it read, or the log store when a file's layout
// changed elsewhere, has the cache drop cached blocks so that the next read
// goes below the cache again.
#pragma once

#include "BlockStore/Common/BlockRequests.h"
#include "Common/FileId/FileId.h"

namespace BlockStore {

class BlockStoreInvalidate {
 public:
  virtual ~BlockStoreInvalidate() = default;
  /// With `rangeOnly` only the interval [first, end) of the file, else the
  /// whole file.
  virtual void InvalidateRange(const FileId& id, Interval<unsigned int> interval, bool rangeOnly) = 0;
};

}  // namespace BlockStore
