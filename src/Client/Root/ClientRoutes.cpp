/*
 * Builds the REST handlers of one kelsum client and puts them on, or takes them off, a REST
 * service. A table pairs each path segment with an optional condition on the client's components
 * and a function that makes the handler; Register walks it from top to bottom. Unregister walks a
 * separate list and needs no client, only the file system name. Both get the route text from
 * RouteOf, so a route is removed under the name it was added with. The handlers are given the
 * client's facade and component pointers, so the routes must be removed before the client is
 * destroyed.
 */
#include "Client/Root/ClientRoutes.h"

#include <array>
#include <utility>

#include "BlockStore/CacheAdapter/CacheRest.h"
#include "BlockStore/LogStore/Actor/LogStoreRest.h"
#include "BlockStore/Pipeline/MemCache/MemCacheRest.h"
#include "Client/Kelsum/FileSystemClientBase.h"
#include "Client/Stats/BlockCompressorRest.h"
#include "Client/Stats/BlockStorePrefetcherRest.h"
#include "Client/Stats/CryptoStoreRest.h"
#include "Client/Stats/KeyStoreRest.h"
#include "Client/Stats/MetaStoreRest.h"
#include "Client/Stats/ObjectStoreSchedulerRest.h"
#include "DevSupport/EventTracingRest.h"
#include "FileSystem/Auth/EntryPoint/SessionAuthorizer.h"
#include "FileSystem/Client/Audit/AuditDirCreator.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Pinning/PinningRest.h"
#include "FileSystem/Preloader/PreloaderRest.h"
#include "FileSystem/Rest/ClientConfigRest.h"
#include "FileSystem/Rest/ExternalFilesRest.h"
#include "FileSystem/Rest/FileLockingRest.h"
#include "FileSystem/Rest/FileSystemRest.h"
#include "FileSystem/Rest/FilesRest.h"
#include "FileSystem/Rest/FsEntryRest.h"
#include "FileSystem/Rest/V1KelsumRest.h"
#include "KeyStore/SnapshotManager/SnapshotEntryPoint.h"
#include "KeyStore/SnapshotManager/SnapshotRest.h"
#include "KeyStore/SnapshotManager/SnapshotSchedulerClient.h"
#include "KeyStore/V3/KeyStoreSynchronizer/KeyStoreSynchronizerRest.h"
#include "ObjectStore/RemoteCache/Rest/RemoteCacheRest.h"
#include "Rest/RestfulServiceBase.h"

namespace ClientRoutes {
namespace {

// The one segment used as a prefix: RouteOf recognises it by its text and appends the file system
// name.
constexpr char kKelsumRoute[] = "v1/";

// When a route is added.
bool HasObjectScheduler(const ClientComponents& c) { return c.objectScheduler != nullptr; }
bool HasLogStore(const ClientComponents& c) { return c.logStore != nullptr; }
bool HasDataCache(const ClientComponents& c) { return c.dataCache != nullptr; }
bool HasFileStore(const ClientComponents& c) { return c.fileStore != nullptr; }
bool HasCryptoStore(const ClientComponents& c) { return c.cryptoStore != nullptr; }
bool HasCompressor(const ClientComponents& c) { return c.compressor != nullptr; }
bool HasFileSystem(const ClientComponents& c) { return c.fileSystem != nullptr; }
bool HasPreloader(const ClientComponents& c) { return c.preloader != nullptr; }
bool HasKeyStore(const ClientComponents& c) { return c.keyStore != nullptr; }
bool HasSynchronizer(const ClientComponents& c) { return c.synchronizer != nullptr; }
// The session counts too, because MakeConfig builds the handler's authorizer from it.
bool HasConfig(const ClientComponents& c) { return c.configManager != nullptr && c.userSession != nullptr; }
// MakeSnapshot uses all four: the session for the authorizer, the manager for the entry point, the
// key store and the range locking for the scheduler client. If one is null, there is no snapshot
// route.
bool HasSnapshots(const ClientComponents& c) {
  return c.snapshotManager != nullptr && c.keyRangeLocking != nullptr && c.userSession != nullptr &&
         c.keyStore != nullptr;
}
bool HasMetaStore(const ClientComponents& c) { return c.metaStore != nullptr; }

// The handlers built here.
std::shared_ptr<HttpHandlerBase> MakeObjectStore(const Inputs& in) {
  return std::make_shared<ObjectStoreSchedulerRest>(in.components.objectScheduler);
}
std::shared_ptr<HttpHandlerBase> MakeLogStore(const Inputs& in) {
  return std::make_shared<BlockStore::LogStoreRest>(in.components.logStore);
}
std::shared_ptr<HttpHandlerBase> MakeCache(const Inputs& in) {
  return std::make_shared<BlockStore::CacheRest>(in.components.dataCache);
}
// Fed from the file store, as is the prefetcher handler, so both rows of the table share the
// condition HasFileStore.
std::shared_ptr<HttpHandlerBase> MakeMemCache(const Inputs& in) {
  return std::make_shared<BlockStore::MemCacheRest>(in.components.fileStore);
}
std::shared_ptr<HttpHandlerBase> MakePrefetcher(const Inputs& in) {
  return std::make_shared<BlockStore::BlockStorePrefetcherRest>(in.components.fileStore);
}
std::shared_ptr<HttpHandlerBase> MakeEncryptor(const Inputs& in) {
  return std::make_shared<BlockStore::CryptoStoreRest>(in.components.cryptoStore);
}
std::shared_ptr<HttpHandlerBase> MakeCompressor(const Inputs& in) {
  return std::make_shared<BlockStore::BlockCompressorRest>(in.components.compressor);
}
std::shared_ptr<HttpHandlerBase> MakeFiles(const Inputs& in) {
  // Through the facade: a local tool meets the rules the mount meets.
  FileSystemAspects* facade = in.client.GetFileSystemAspects();
  return std::make_shared<FilesRest>(facade, facade);
}
// Takes no facade: the handler gets the client's external files together with an authorizer of its
// own, made from the user session.
std::shared_ptr<HttpHandlerBase> MakeExternalFiles(const Inputs& in) {
  const ClientComponents& c = in.components;
  return std::make_shared<ExternalFilesRest>(
      in.client.GetExternalFiles(), std::make_shared<Auth::SessionAuthorizer>(c.userSession, c.telemetryClient));
}
std::shared_ptr<HttpHandlerBase> MakeKelsum(const Inputs& in) {
  FileSystemAspects* facade = in.client.GetFileSystemAspects();
  return std::make_shared<V1KelsumRest>(facade, facade);
}
std::shared_ptr<HttpHandlerBase> MakeFileSystem(const Inputs& in) {
  return std::make_shared<FileSystemRest>(in.client.GetFileSystemAspects());
}
std::shared_ptr<HttpHandlerBase> MakeFsEntry(const Inputs& in) {
  FileSystemAspects* facade = in.client.GetFileSystemAspects();
  return std::make_shared<FsEntryRest>(facade, facade);
}
std::shared_ptr<HttpHandlerBase> MakePin(const Inputs& in) {
  FileSystemAspects* facade = in.client.GetFileSystemAspects();
  return std::make_shared<PinningRest>(facade, facade, facade, in.components.dataCache);
}
// The row has no condition, so this also runs for a client without a remote cache or object
// scheduler; the handler then receives null for them.
std::shared_ptr<HttpHandlerBase> MakeTrevane(const Inputs& in) {
  FileSystemAspects* facade = in.client.GetFileSystemAspects();
  return std::make_shared<RemoteCacheRest>(in.components.remoteCache, in.components.objectScheduler, facade, facade);
}
std::shared_ptr<HttpHandlerBase> MakePreloader(const Inputs& in) {
  return std::make_shared<PreloaderRest>(in.components.preloader, in.client.GetFileSystemAspects());
}
std::shared_ptr<HttpHandlerBase> MakeKeyStore(const Inputs& in) {
  // Kelsums of the first key stack keep the versioned key store.
  if (in.keyStackVersion < KeyStackVersion{2}) {
    return std::make_shared<V3::KeyStoreRest>(in.components.keyStore);
  }
  // Version 2 and later. Both handler types serve the same segment "keyStore", so removal does not
  // need to know the key stack version.
  return std::make_shared<KeyStoreRest>(in.components.keyStore);
}
std::shared_ptr<HttpHandlerBase> MakeSynchronizer(const Inputs& in) {
  return std::make_shared<V3::KeyStoreSynchronizerRest>(in.components.synchronizer);
}
std::shared_ptr<HttpHandlerBase> MakeConfig(const Inputs& in) {
  const ClientComponents& c = in.components;
  // The telemetry actor may stop before the handler goes; the handler then
  // sends no events.
  return std::make_shared<ClientConfigRest>(
      ClientConfigEntryPoint(c.configManager, c.fileSystem,
                             std::make_shared<Auth::SessionAuthorizer>(c.userSession, c.telemetryClient),
                             AddAuditDirCryptoKeySetting),
      ActorRefWeak(c.telemetryActor));
}
// The node index is read once, when the route is added. The scheduler client passes by unique_ptr
// into the entry point, which is then moved into the handler, so nothing built here is left
// behind.
std::shared_ptr<HttpHandlerBase> MakeSnapshot(const Inputs& in) {
  const ClientComponents& c = in.components;
  SnapshotEntryPoint entryPoint(std::make_shared<Auth::SessionAuthorizer>(c.userSession, c.telemetryClient),
                                c.snapshotManager,
                                std::make_unique<SyncSnapshotSchedulerClient>(c.keyStore, c.keyRangeLocking,
                                                                              in.client.GetNodeInfo().nodeIndex));
  return std::make_shared<SnapshotRest>(std::move(entryPoint));
}
std::shared_ptr<HttpHandlerBase> MakeTrace(const Inputs&) { return std::make_shared<EventTracingRest>(); }
std::shared_ptr<HttpHandlerBase> MakeMetaStore(const Inputs& in) {
  return std::make_shared<MetaStoreClientRest>(in.components.metaStore);
}
// Works on the file system component itself, not on the facade, hence the condition HasFileSystem
// on its row.
std::shared_ptr<HttpHandlerBase> MakeLocks(const Inputs& in) {
  return std::make_shared<FileLockingRest>(in.components.fileSystem);
}

// Segment, condition, maker. A null condition means the route is added for every client. The
// makers do not check their components, so a maker that needs one to be present relies on the
// condition in its row.
constexpr std::array kTable{
    Route{"objectstore", HasObjectScheduler, MakeObjectStore},
    Route{"logstore", HasLogStore, MakeLogStore},
    Route{"cache", HasDataCache, MakeCache},
    Route{"memcache", HasFileStore, MakeMemCache},
    Route{"prefetcher", HasFileStore, MakePrefetcher},
    Route{"encryptor", HasCryptoStore, MakeEncryptor},
    Route{"compressor", HasCompressor, MakeCompressor},
    Route{"files", HasFileSystem, MakeFiles},
    Route{"external-files", nullptr, MakeExternalFiles},
    Route{kKelsumRoute, HasFileSystem, MakeKelsum},
    Route{"fs", nullptr, MakeFileSystem},
    Route{"fsEntry", nullptr, MakeFsEntry},
    Route{"pin", nullptr, MakePin},
    Route{"trevane", nullptr, MakeTrevane},
    Route{"preloader", HasPreloader, MakePreloader},
    Route{"keyStore", HasKeyStore, MakeKeyStore},
    Route{"synchronizer", HasSynchronizer, MakeSynchronizer},
    Route{"config", HasConfig, MakeConfig},
    Route{"snapshot", HasSnapshots, MakeSnapshot},
    Route{"trace", nullptr, MakeTrace},
    Route{"metastore", HasMetaStore, MakeMetaStore},
    Route{"locks", HasFileSystem, MakeLocks},
};

// The same 22 segments as in kTable, in another order. A new row there needs an entry here, or its
// handler stays on the service after the teardown. Raise the count along with it: too many entries
// do not compile, while too few leave null pointers at the end, from which RouteOf cannot build a
// string.
constexpr std::array<const char*, 22> kRemovalOrder{
    kKelsumRoute, "locks",     "metastore",  "trace",      "synchronizer",   "keyStore", "logstore",  "memcache",
    "cache",      "encryptor", "prefetcher", "compressor", "objectstore",    "fs",       "preloader", "snapshot",
    "fsEntry",    "pin",       "trevane",    "files",      "external-files", "config"};

}  // namespace

std::span<const Route> Table() { return kTable; }

std::span<const char* const> RemovalOrder() { return kRemovalOrder; }

// For a file system "alpha", "v1/" gives "v1/alpha" while "cache" stays "cache". Only the first
// kind tells file systems apart; the other routes read the same whatever the name.
std::string RouteOf(const char* segment, const std::string& fileSystemName) {
  const std::string route(segment);
  return route == kKelsumRoute ? route + fileSystemName : route;
}

// If a maker or the service throws, the routes added so far stay; Unregister can still remove
// them, since it does not depend on how far this loop came.
void Register(RestfulServiceBase& service, const Inputs& inputs) {
  for (const Route& route : kTable) {
    // The condition is tested before the maker runs: with a null logStore, "logstore" is skipped
    // and MakeLogStore is never called, while "fs", having no condition, goes ahead.
    if (route.make == nullptr || (route.required != nullptr && !route.required(inputs.components))) {
      continue;
    }
    service.RegisterHandler(RouteOf(route.segment, inputs.fileSystemName), route.make(inputs));
  }
}

// Goes through every segment, also those Register skipped, because the components are not known
// here. The name must be the one given to Register, or the "v1/" route is not found.
void Unregister(RestfulServiceBase& service, const std::string& fileSystemName) {
  for (const char* segment : kRemovalOrder) {
    service.UnregisterHandler(RouteOf(segment, fileSystemName));
  }
}

}  // namespace ClientRoutes
