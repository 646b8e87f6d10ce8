// The option bits of a StageQuery's flag word that the metadata cache reads.
#pragma once

#include <cstdint>

#include "MetaStore/Common/StageRecords.h"

namespace CacheQueryFlags {

/// Read the local data only; never fetch. Not bit 0: the store marks every
/// query it builds from a key-range query with 1, and those are the reads
/// that must fetch what the cache lacks.
inline constexpr uint64_t kLocalOnly = kStageQueryLocalOnly;
/// Do not tell the prefetchers of this fetch.
inline constexpr uint64_t kDoNotTellPrefetchers = 2;
/// Hand out the bare iterator, without a persistent copy.
inline constexpr uint64_t kBareIterator = 8;

}  // namespace CacheQueryFlags
