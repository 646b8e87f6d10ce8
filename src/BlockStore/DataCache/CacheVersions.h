// The persistent format of a data cache has a version; an open upgrades
// files of an older one and refuses files it cannot read.
#pragma once

#include "BlockStore/CacheStore/CacheStoreBase.h"

namespace BlockStore {

/// Whether the data file and the allocator, both of `store` and
/// `allocator`, need an upgrade (versions up to 3). Different versions throw
/// InvalidStateException "Versions of store, allocator mismatch" (both as
/// extras); a version above the current one "Persisted cache version is
/// newer than the one supported by this binary." (the current one as extra).
bool ShouldUpgrade(CacheVersion store, CacheVersion allocator);

}  // namespace BlockStore
