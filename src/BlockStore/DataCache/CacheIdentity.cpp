#include "BlockStore/DataCache/CacheIdentity.h"

#include <random>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "BlockStore/CacheStore/CacheRecords.h"

namespace BlockStore {

namespace {

std::string NewId(CacheIdStore& ids, std::string* configuredId, const Logger& logger) {
  const std::string id = GenerateCacheId();
  ids.SetCacheId(id);
  *configuredId = id;
  ORVIK_LOG_INFO(logger, "Generated new cache id:" << id);
  return id;
}

bool HasDirtyPages(KeyStore& pageIndex) {
  return pageIndex.GetIterator(CacheRecords::FamilyRange("D"), nullptr)->IsValid();
}

}  // namespace

std::string GenerateCacheId() {
  std::random_device device("default");
  std::mt19937 engine(device());
  boost::uuids::basic_random_generator<std::mt19937> generator(engine);
  return boost::uuids::to_string(generator());
}

std::string ResolveCacheId(bool reset, CacheIdStore& ids, KeyStore& pageIndex, std::string* configuredId,
                           const Logger& logger) {
  if (reset) {
    ORVIK_LOG_INFO(logger, "Updating cache id due to reset.");
    return NewId(ids, configuredId, logger);
  }
  const std::string stored = ids.TryGetCacheId();
  if (stored == *configuredId) {
    if (!stored.empty()) {
      return stored;
    }
    ORVIK_LOG_INFO(logger, "Updating cache id due to first use.");
    return NewId(ids, configuredId, logger);
  }
  if (!stored.empty() && HasDirtyPages(pageIndex)) {
    ORVIK_LOG_WARNING(logger, "Keeping cache id " << stored << " instead of the configured " << *configuredId
                                                  << ": the cache holds data not yet uploaded.");
    *configuredId = stored;
    return stored;
  }
  ORVIK_LOG_INFO(
      logger, "Updating cache id due to inconsistancy. ConfiguredId: " << *configuredId << " actualId: " << stored);
  return std::string();
}

}  // namespace BlockStore
