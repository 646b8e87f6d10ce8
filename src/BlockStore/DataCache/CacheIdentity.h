// Whether the files an open finds belong to the configured cache: the id in
// the settings and the id in the page index must agree. A cache whose ids
// disagree is normally started over; one that still holds written data not
// yet uploaded is kept, because starting over would lose acknowledged writes.
#pragma once

#include <string>

#include "BlockStore/CacheStore/CacheIdStore.h"
#include "Common/Logging/Logger.h"
#include "KeyStore/Common/KeyStore.h"

namespace BlockStore {

/// A random (version 4) UUID, 36 lower-case characters.
std::string GenerateCacheId();

/// Inside the open's transaction, before the page index opens. Answers the
/// id the cache opens with, or the empty text when the cache must be reset:
/// - reset: a new id;
/// - equal ids: the stored one; both empty (first use): a new id;
/// - different ids: the empty text, unless the page index holds dirty pages:
///   then the stored id is kept (and becomes the configured one).
/// A new id is stored in the page index and in `configuredId`.
std::string ResolveCacheId(bool reset, CacheIdStore& ids, KeyStore& pageIndex, std::string* configuredId,
                           const Logger& logger);

}  // namespace BlockStore
