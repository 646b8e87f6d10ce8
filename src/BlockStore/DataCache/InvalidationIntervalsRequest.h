// Which cached blocks of an object are out of date: the cache asks the stage
// below for the current version of every block it holds a page of, and
// answers the runs of blocks whose cached version differs.
#pragma once

#include <list>

#include "BlockStore/Common/BlockRequests.h"
#include "Common/FileId/FileId.h"

namespace BlockStore {

class CacheBase;

class InvalidationIntervalsRequest {
 public:
  /// The intervals of the object's cached blocks whose version changed
  /// below the cache, ascending, none empty, none touching; blocks not
  /// cached both before and after the backend's answer are never named. An
  /// object without cached pages answers an empty list without asking the
  /// backend. Parks the calling call of the cache's actor while the backend
  /// answers; the backend's error passes to the caller.
  static std::list<BlockInterval> AwaitGet(CacheBase* cache, const FileId& objectId);
};

}  // namespace BlockStore
