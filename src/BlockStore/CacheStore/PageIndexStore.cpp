#include "BlockStore/CacheStore/PageIndexStore.h"

#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"

namespace BlockStore {

std::shared_ptr<LMDBStore> MakePageIndexStore() {
  return std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                     LMDBStore::GrowthPolicy());
}

std::shared_ptr<LMDBStore> OpenPageIndexStore(const PageIndexStoreMaker& make,
                                              const boost::filesystem::path& directory,
                                              PersistentKeyStore::ResourcePolicy policy,
                                              const KeyStoreFatalErrorHandler& corruptionHandler) {
  const auto open = [&](PersistentKeyStore::ResourcePolicy how) {
    std::shared_ptr<LMDBStore> store = make();
    store->SetStructureCheckOnOpen(true);
    // The handler hears of damage met once the cache runs; what the open
    // finds is this function's to handle.
    store->Open(directory, how);
    store->SetCorruptionHandler(corruptionHandler);
    return store;
  };
  std::string damage;
  try {
    return open(policy);
  } catch (const DataCorruptedException&) {
    if (policy == PersistentKeyStore::ResourcePolicy::Recreate) {
      throw;
    }
    damage = CurrentExceptionToString("", ExceptionDetails::Level::Detailed);
  }
  const Logger logger("DataCache.PageIndex");
  ORVIK_LOG_WARNING(logger, "The data cache's page index in "
                                << directory
                                << " is damaged and is reset: every block comes again "
                                   "from the object store. The index could not be "
                                   "read, so the dirty pages it held that were not yet "
                                   "uploaded, if any, are lost unnamed. The damage: "
                                << damage);
  try {
    return open(PersistentKeyStore::ResourcePolicy::Recreate);
  } catch (...) {
    ORVIK_LOG_ERROR(logger, CurrentExceptionToString("The damaged page index could not be reset: ",
                                                     ExceptionDetails::Level::Detailed));
    throw;
  }
}

}  // namespace BlockStore
