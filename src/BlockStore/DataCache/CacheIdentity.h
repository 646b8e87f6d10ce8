// Whether the files an open finds belong to the configured cache: the id in
// the settings and the id in the page index must agree. A cache whose ids
// disagree is started over, rather than serving another cache's data; but
// one that still holds written data not yet uploaded is neither started
// over, which would lose acknowledged writes, nor used, which would upload
// another cache's writes under this one: its files are kept as they are.
#pragma once

#include <string>

#include "BlockStore/CacheStore/CacheIdStore.h"
#include "Common/Logging/Logger.h"
#include "KeyStore/Common/KeyStore.h"

namespace BlockStore {

/// A random (version 4) UUID, 36 lower-case characters.
std::string GenerateCacheId();

/// What the open does with the files it found.
enum class CacheIdOutcome {
  /// Opens them with the id `configuredId` now holds.
  Open,
  /// Starts the cache over.
  Reset,
  /// Neither: they hold dirty pages of no known or of another cache.
  Keep,
};

/// Inside the open's transaction, before the page index opens:
/// - reset: a new id, Open;
/// - equal ids: the stored one; both empty (first use): a new id; Open;
/// - different ids, no dirty page in the page index: Reset;
/// - different ids with dirty pages: Open with the stored id when the
///   settings name no id (the configuration never recorded one); Keep, with
///   an error line, when they name another id, or when the page index lost
///   its id (the pages' cache is unknown).
/// A new or adopted id is stored in the page index and in `configuredId`.
CacheIdOutcome ResolveCacheId(bool reset, CacheIdStore& ids, KeyStore& pageIndex, std::string* configuredId,
                              const Logger& logger);

}  // namespace BlockStore
