/*
 * Decides whether the cache's files may be opened under the configured id, by comparing it with
 * the id kept in the id store. A reset or a first use writes a fresh id to both places, and equal
 * ids open at once. When they differ, the page index is asked for dirty pages: without them the
 * answer is Reset, with them the files are opened under the stored id or left alone, so that
 * pending writes are not lost.
 */
#include "BlockStore/DataCache/CacheIdentity.h"

#include <random>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "BlockStore/CacheStore/CacheRecords.h"

namespace BlockStore {

namespace {

// The store is written first: if that throws, the configured id keeps its old value.
std::string NewId(CacheIdStore& ids, std::string* configuredId, const Logger& logger) {
  const std::string id = GenerateCacheId();
  ids.SetCacheId(id);
  *configuredId = id;
  ORVIK_LOG_INFO(logger, "Generated new cache id:" << id);
  return id;
}

// Looks for a first record in the family and stops there, so the cost does not grow with the
// number of dirty pages.
bool HasDirtyPages(KeyStore& pageIndex) {
  return pageIndex.GetIterator(CacheRecords::FamilyRange("D"), nullptr)->IsValid();
}

}  // namespace

// The generator refers to the engine, which must outlive it. Both are made anew per call, so calls
// share no state here.
std::string GenerateCacheId() {
  std::random_device device("default");
  std::mt19937 engine(device());
  boost::uuids::basic_random_generator<std::mt19937> generator(engine);
  return boost::uuids::to_string(generator());
}

CacheIdOutcome ResolveCacheId(bool reset, CacheIdStore& ids, KeyStore& pageIndex, std::string* configuredId,
                              const Logger& logger) {
  // Comes before the dirty-page test, so a reset goes through even when writes are pending.
  if (reset) {
    ORVIK_LOG_INFO(logger, "Updating cache id due to reset.");
    NewId(ids, configuredId, logger);
    return CacheIdOutcome::Open;
  }
  const std::string stored = ids.TryGetCacheId();
  if (stored == *configuredId) {
    // Equal and empty means neither side has an id yet.
    if (stored.empty()) {
      ORVIK_LOG_INFO(logger, "Updating cache id due to first use.");
      NewId(ids, configuredId, logger);
    }
    return CacheIdOutcome::Open;
  }
  // Neither id is changed on this path: with stored A and configured B, both still read so when
  // the caller gets Reset.
  if (!HasDirtyPages(pageIndex)) {
    ORVIK_LOG_INFO(logger, "Updating cache id due to inconsistancy. ConfiguredId: " << *configuredId
                                                                                    << " actualId: " << stored);
    return CacheIdOutcome::Reset;
  }
  if (!stored.empty() && configuredId->empty()) {
    ORVIK_LOG_WARNING(logger, "Keeping cache id " << stored
                                                  << ": the configuration names none, and the cache holds data not "
                                                     "yet uploaded.");
    *configuredId = stored;
    return CacheIdOutcome::Open;
  }
  // Either id may be the right one: the writes are kept for whoever can
  // tell, and an explicit reset of the cache gives them up.
  ORVIK_LOG_ERROR(
      logger,
      "The data cache's files belong to "
          << (stored.empty() ? std::string("a cache whose id the page index lost") : "the cache " + stored)
          << ", not to the configured cache " << *configuredId
          << ", and hold writes not yet uploaded: they are kept as they are, neither uploaded "
             "nor deleted, and the cache does not open. A reset of the cache (its \"on\" command) starts it over "
             "without them.");
  return CacheIdOutcome::Keep;
}

}  // namespace BlockStore
