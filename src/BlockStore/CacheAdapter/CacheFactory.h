// The cache actor replaces its engine whenever the cache is recycled or
// moved, so the engine and every part it is made of (page-index key store,
// transaction, allocator with its eviction list, page index, identity record
// and page store) come from one factory the actor owns for its whole life.
// The factory also owns the cache directory: it derives it from the client
// directory and the configured location, and answers it to the actor.
#pragma once

#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Common/Logging/Logger.h"
#include "KeyStore/Common/KeyStore.h"

class ActorRefBase;
class EventTracer;

namespace BlockStore {

class Cache;
class CacheObserver;
struct CacheParams;
struct CacheSettings;

/// Where the client keeps its files: `relative` below `root`. The relative
/// part names the client's own directory, which a configured cache location
/// repeats below itself.
struct ClientDirectory {
  boost::filesystem::path root;
  boost::filesystem::path relative;
};

/// Used by the cache actor only, on its actor.
class CacheFactoryBase {
 public:
  virtual ~CacheFactoryBase() = default;
  /// A complete engine that is not opened yet: over LMDB in the cache
  /// directory's "meta" and the data file "store", or all in memory when the
  /// settings say so. Any failure leaves the call and releases what was
  /// built. The observer (not owned) must outlive the engine.
  virtual std::unique_ptr<Cache> Create(std::shared_ptr<ActorRefBase> backend, const CacheSettings& settings,
                                        EventTracer* tracer, CacheObserver* observer) const = 0;
  /// The cache directory of engines created from now on.
  virtual void SetLocation(const std::string& location) = 0;
  virtual boost::filesystem::path GetCacheDirectory() const = 0;
  /// The cache directory the location would give; changes nothing.
  virtual boost::filesystem::path ResolveCacheDirectory(const std::string& location) const = 0;
  /// The engine class over the parts; a derived factory changes the class
  /// and nothing else.
  virtual std::unique_ptr<Cache> MakeCache(CacheParams&& params) const = 0;
};

/// The plain factory. The key stores it creates call back into it whenever
/// they recreate their database, so it must outlive them (its owner, the
/// cache actor, also owns the engine).
class CacheFactory : public CacheFactoryBase {
 public:
  /// An empty location places the cache in the client directory.
  CacheFactory(const ClientDirectory& clientDirectory, const KeyStoreFatalErrorHandler& fatalErrorHandler,
               const std::string& location);
  ~CacheFactory() override;

  std::unique_ptr<Cache> Create(std::shared_ptr<ActorRefBase> backend, const CacheSettings& settings,
                                EventTracer* tracer, CacheObserver* observer) const override;
  void SetLocation(const std::string& location) override;
  boost::filesystem::path GetCacheDirectory() const override { return cacheDirectory_; }
  /// The client directory and "cache" when the location is empty, else the
  /// location, the client's relative directory and "cache", lexically
  /// normalised.
  boost::filesystem::path ResolveCacheDirectory(const std::string& location) const override;
  std::unique_ptr<Cache> MakeCache(CacheParams&& params) const override;

 private:
  std::unique_ptr<Cache> CreatePersistedCache(std::shared_ptr<ActorRefBase> backend, const CacheSettings& settings,
                                              EventTracer* tracer, CacheObserver* observer) const;
  std::unique_ptr<Cache> CreateMemoryCache(std::shared_ptr<ActorRefBase> backend, const CacheSettings& settings,
                                           EventTracer* tracer, CacheObserver* observer) const;

  // Set in the constructor; the cache directory changes only by SetLocation.
  ClientDirectory clientDirectory_;
  boost::filesystem::path cacheDirectory_;
  KeyStoreFatalErrorHandler fatalErrorHandler_;
  Logger logger_;
};

/// A factory whose engines wait 100 ms before each range invalidation and
/// drop it when the actor stopped meanwhile; for exercising invalidations
/// that overlap other calls.
std::unique_ptr<CacheFactoryBase> MakeDelayedInvalidatesCacheFactory(const ClientDirectory& clientDirectory,
                                                                     const std::string& location);

}  // namespace BlockStore
