// What the engine asks of the cache actor that owns it, through the actor's
// own mailbox: the answer may need calls of its own (the file's metadata),
// and the engine's caller must not wait for them with its state held.
#pragma once

#include <list>

#include "BlockStore/Common/BlockRequests.h"
#include "Common/FileId/FileId.h"

namespace BlockStore {

class CacheInternal {
 public:
  virtual ~CacheInternal() = default;
  /// The block intervals of the file whose cached pages are out of date, in
  /// the order to drop them; possibly none.
  virtual std::list<BlockInterval> GetInvalidationIntervals(const FileId& fileId) = 0;
};

}  // namespace BlockStore
