/*
 * Decides whether cache files need an upgrade, once mismatched and too new versions have been
 * refused.
 */
#include "BlockStore/DataCache/CacheVersions.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace BlockStore {

bool ShouldUpgrade(CacheVersion store, CacheVersion allocator) {
  if (store != allocator) {
    ORVIK_THROW(InvalidStateException("Versions of store, allocator mismatch"), store, allocator);
  }
  // Both versions are equal from here on, so testing `store` covers the allocator too.
  if (store > kCurrentCacheVersion) {
    ORVIK_THROW(InvalidStateException("Persisted cache version is newer than the one supported by this binary."),
                kCurrentCacheVersion);
  }
  return store <= 3;
}

}  // namespace BlockStore
