/*
 * Builds a complete cache engine as a set of parts that all hang on one TransactionKeyStore.
 * Create chooses the persisted or the in-memory builder; both have AddBookKeeping wire the common
 * parts, add their own page store, backend and tracer, and hand the filled CacheParams to the
 * virtual MakeCache. Because both builders end there, a derived factory swaps the engine class for
 * either variant. The one member that changes after construction is cacheDirectory_, which
 * SetLocation recomputes and the persisted builder reads.
 */
#include "BlockStore/CacheAdapter/CacheFactory.h"

#include <utility>

#include "Actors/ActorHost.h"
#include "Actors/ActorState.h"
#include "Actors/CallAsync.h"
#include "Actors/ResumableActor.h"
#include "BlockStore/CacheStore/CacheAllocator.h"
#include "BlockStore/CacheStore/CacheIdStore.h"
#include "BlockStore/CacheStore/CacheMapper.h"
#include "BlockStore/CacheStore/CacheStore.h"
#include "BlockStore/CacheStore/CacheTransaction.h"
#include "BlockStore/CacheStore/InvalidationPersistence.h"
#include "BlockStore/CacheStore/LRUEviction.h"
#include "BlockStore/CacheStore/MemCacheStore.h"
#include "BlockStore/CacheStore/PageIndexStore.h"
#include "BlockStore/CacheStore/TransactionKeyStore.h"
#include "BlockStore/DataCache/Cache.h"
#include "BlockStore/DataCache/CacheSettings.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/MemKeyStore/MemKeyStore.h"

namespace BlockStore {

namespace {

// Passed to the page store, which only the persisted builder does; the allocator's number below
// goes into both variants. The two are equal but independent, so changing one does not change the
// other.
constexpr CacheVersion kStoreVersion = 4;
constexpr CacheVersion kAllocatorVersion = 4;

/// The parts both variants share over one key store: transaction, eviction
/// list and allocator, page index and the pending invalidations. The
/// identity record and the page store differ and are added by the caller.
void AddBookKeeping(const std::shared_ptr<TransactionKeyStore>& keyStore, CacheObserver* observer,
                    CacheParams* params) {
  // This one transaction object goes to the eviction list, the allocator, the mapper and the
  // invalidation persistence. Giving one of them its own would separate its index changes from
  // those of the others.
  auto transaction = std::make_shared<CacheTransaction>(keyStore);
  params->pageIndexStore = keyStore;
  params->transaction = transaction;
  CacheAllocator::Parameters allocator;
  allocator.version = kAllocatorVersion;
  allocator.eviction = std::make_unique<LRUEviction>(keyStore, transaction);
  allocator.pageIndex = keyStore;
  allocator.transaction = transaction;
  params->allocator = std::make_unique<CacheAllocator>(std::move(allocator));
  // The mapper has to exist before the invalidation persistence below, which receives a bare
  // pointer to it. Moving the params later moves ownership but not the mapper itself, so that
  // pointer stays valid as long as nobody replaces params->mapper.
  params->mapper = std::make_unique<CacheMapper>(keyStore, transaction, observer);
  // Record ids come from the page index's modification times.
  params->invalidationPersistence =
      std::make_unique<InvalidationPersistence>(keyStore, params->mapper.get(), transaction);
}

/// An engine whose range invalidations first give the actor up for 100 ms.
class CacheWithDelayedInvalidates : public Cache {
 public:
  using Cache::Cache;

  // Has to run inside an actor's call, as the current actor is used without a null test. The delay
  // suspends that call and lets the actor change state, hence the state is tested after the wait
  // and not before it. When the actor is no longer RUNNING the method returns normally, so the
  // caller cannot tell a dropped invalidation from one carried out.
  void InvalidateRange(const FileId& fileId, const BlockInterval& interval, InvalidationStrategy strategy) override {
    ResumableActor* actor = CurrentActor();
    actor->AwaitDelay(kDelayMilliseconds);
    if (actor->GetHost()->GetState() == ActorState::RUNNING) {
      Cache::InvalidateRange(fileId, interval, strategy);
    }
  }

 private:
  static constexpr int64_t kDelayMilliseconds = 100;
};

// Overrides MakeCache alone; the choice of variant, the wiring and the location handling are
// inherited, so persisted and in-memory engines both get the delay.
class DelayedInvalidatesCacheFactory : public CacheFactory {
 public:
  using CacheFactory::CacheFactory;

  std::unique_ptr<Cache> MakeCache(CacheParams&& params) const override {
    return std::make_unique<CacheWithDelayedInvalidates>(std::move(params));
  }
};

}  // namespace

CacheFactory::CacheFactory(const ClientDirectory& clientDirectory,
                           const KeyStoreFatalErrorHandler& fatalErrorHandler, const std::string& location)
    : clientDirectory_(clientDirectory), fatalErrorHandler_(fatalErrorHandler), logger_("DataCache.Factory") {
  // Not virtual on purpose: a derived factory is not built yet.
  CacheFactory::SetLocation(location);
}

CacheFactory::~CacheFactory() = default;

std::unique_ptr<Cache> CacheFactory::Create(std::shared_ptr<ActorRefBase> backend, const CacheSettings& settings,
                                            EventTracer* tracer, CacheObserver* observer) const {
  if (settings.inMemory) {
    return CreateMemoryCache(std::move(backend), settings, tracer, observer);
  }
  return CreatePersistedCache(std::move(backend), settings, tracer, observer);
}

// Works out a path and nothing more: no directory is created, moved or opened here.
void CacheFactory::SetLocation(const std::string& location) { cacheDirectory_ = ResolveCacheDirectory(location); }

// With the relative part "client", root "/srv" and an empty location the result is
// "/srv/client/cache"; the location "D:" gives "D:/", then "D:/client" and finally
// "D:/client/cache".
boost::filesystem::path CacheFactory::ResolveCacheDirectory(const std::string& location) const {
  boost::filesystem::path base;
  if (location.empty()) {
    base = clientDirectory_.root / clientDirectory_.relative;
  } else {
    base = boost::filesystem::path(location);
    // Makes a bare Windows drive a rooted path. Boost puts no separator after the colon, so
    // without this step "D:" and "client" would join to "D:client", which is relative to the
    // drive's current directory.
    base /= "/";
    base /= clientDirectory_.relative;
  }
  // Normalising works on the text alone: doubled separators, "." and ".." disappear, but the disk
  // is not consulted, so links stay unresolved and the directory need not exist.
  return (base / "cache").lexically_normal();
}

std::unique_ptr<Cache> CacheFactory::MakeCache(CacheParams&& params) const {
  return std::make_unique<Cache>(std::move(params));
}

std::unique_ptr<Cache> CacheFactory::CreatePersistedCache(std::shared_ptr<ActorRefBase> backend,
                                                          const CacheSettings& settings, EventTracer* tracer,
                                                          CacheObserver* observer) const {
  ORVIK_LOG_INFO(logger_, "Creating persisted cache at " << cacheDirectory_ << " ...");
  // Runs again whenever the key store recreates its database, and then reads
  // the cache directory of that moment.
  KeyStoreFunction storeFunction = [this](PersistentKeyStore::ResourcePolicy policy) -> std::shared_ptr<KeyStore> {
    // The policy is passed on as the key store gives it, unlike in the in-memory variant, which
    // ignores it.
    return OpenPageIndexStore(&MakePageIndexStore, cacheDirectory_ / "meta", policy, fatalErrorHandler_);
  };
  auto keyStore = std::make_shared<TransactionKeyStore>(std::move(storeFunction));
  CacheParams params;
  AddBookKeeping(keyStore, observer, &params);
  CacheStoreParams storeParams;
  storeParams.version = kStoreVersion;
  // Fixed as a string when the engine is built, whereas the index path above is worked out again
  // at each opening.
  storeParams.path = (cacheDirectory_ / "store").string();
  storeParams.pageSize = settings.pageSize;
  params.store = std::make_shared<CacheStore>(std::move(storeParams));
  // Only this variant sets the notification, with the same handler the index store gets; an
  // in-memory engine is given no fatal-error handler at all.
  params.writeNotification = fatalErrorHandler_;
  params.cacheIdHolder = std::make_unique<CacheIdStore>(keyStore);
  params.backend = std::move(backend);
  params.eventTracer = tracer;
  // The engine hands itself to the key store and the data file as their
  // termination policy.
  return MakeCache(std::move(params));
}

std::unique_ptr<Cache> CacheFactory::CreateMemoryCache(std::shared_ptr<ActorRefBase> backend,
                                                       const CacheSettings& settings, EventTracer* tracer,
                                                       CacheObserver* observer) const {
  ORVIK_LOG_INFO(logger_, "Creating in-memory cache...");
  // Every call starts from an empty index, whatever the policy.
  KeyStoreFunction storeFunction = [](PersistentKeyStore::ResourcePolicy /*policy*/) -> std::shared_ptr<KeyStore> {
    return std::make_shared<MemKeyStore>(std::make_shared<TupleComparator>());
  };
  auto keyStore = std::make_shared<TransactionKeyStore>(std::move(storeFunction));
  CacheParams params;
  AddBookKeeping(keyStore, observer, &params);
  params.cacheIdHolder = std::make_unique<CacheIdStore>(keyStore);
  // The capacity is settled here from the settings: 1000 pages of 4096 bytes make a store of
  // 4,096,000 bytes. The persisted store is given only the page size.
  params.store = std::make_shared<MemCacheStore>(settings.pageSize, settings.pageCount);
  params.backend = std::move(backend);
  params.eventTracer = tracer;
  return MakeCache(std::move(params));
}

std::unique_ptr<CacheFactoryBase> MakeDelayedInvalidatesCacheFactory(const ClientDirectory& clientDirectory,
                                                                     const std::string& location) {
  // The fatal-error handler is default-constructed, and that empty one is what a persisted engine
  // from this factory passes to its index store and write notification.
  return std::make_unique<DelayedInvalidatesCacheFactory>(clientDirectory, KeyStoreFatalErrorHandler(), location);
}

}  // namespace BlockStore
