#include "FileSystem/Actor/FileSystemActor.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorRef.h"
#include "Actors/CallAsync.h"
#include "Actors/PeerDeregistration.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Crypto/AESCrypto.h"
#include "FileSystem/Actor/ActorRelays.h"
#include "FileSystem/Actor/AttributeNotifications.h"
#include "FileSystem/Actor/FileSystemActorErrors.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Client/DirtyPathsCache.h"
#include "FileSystem/Client/Helpers/DirectLinkGenerator.h"
#include "FileSystem/Client/FileSystemHelper.h"
#include "FileSystem/Client/OsNotificationDispatcher.h"
#include "FileSystem/Client/PathManager.h"
#include "FileSystem/Client/ReadOnly/FileSystemAccessModeHelper.h"
#include "FileSystem/Client/SharesNotificationHandler.h"
#include "FileSystem/Client/UserActivityRecorder.h"
#include "FileSystem/ExternalFiles/ExternalFileSystemHelper.h"
#include "FileSystem/Locking/FileLockingAdapter.h"
#include "FileSystem/Pinning/PinningManager.h"
#include "FileSystem/Preloader/PreHydrationManager.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "MetaStore/Interface/CachePrefetcher.h"
#include "MetaStore/Interface/MetaStoreStoredProc.h"
#include "Metadata/DataStream/DataStreamHandlers.h"
#include "Metadata/DirReaderCommon.h"
#include "Metadata/FileAttributeManager.h"
#include "Metadata/FileAttributeKvHelperWrapper.h"
#include "Metadata/FileLayoutManager.h"
#include "Metadata/FileSystemConflicts.h"
#include "Metadata/FileSystemManager.h"
#include "Metadata/FileSystemPrefetcher.h"
#include "Metadata/FileSystemRequestBuilders.h"
#include "Metadata/FileSystemStoredProcs.h"
#include "Metadata/FsCryptoContext.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/KvHelpers/StatsKvHelper.h"
#include "Metadata/MoveCycleGuard.h"
#include "Metadata/RawFileSystemManagerCommon.h"
#include "Metadata/V3/FileSystemConflicts.h"
#include "Metadata/V3/PathKvHelperWrapper.h"
#include "Metadata/V3/RawFileSystemManager.h"
#include "Metadata/V4/FileSystemConflicts.h"
#include "Metadata/V4/RawFileSystemManager.h"
#include "Metadata/VersionFileIdGenerator.h"
#include "Platform/Unix/UnixFsPlatformHelper.h"

namespace {

/// The order in which start registers the client's stored procedures.
constexpr const char* kProcedureOrder[] = {"GetEntryInfo", "ReadDir", "RefreshDir"};

/// The audit directory's entry: always the same id under the root.
constexpr const char* kAuditDirName = ".orvik_audit";

// `nodes` is null below V4 only.
std::unique_ptr<RawFileSystemManagerBase> MakeRawManager(KelsumVersion version, TupleKeyStore& store,
                                                         const NodeKvHelper* nodes) {
  if (version < KelsumVersion::V4) {
    return std::make_unique<V3::RawFileSystemManager>(store);
  }
  if (version == KelsumVersion::V4) {
    return std::make_unique<V4::RawFileSystemManager>(store, *nodes);
  }
  return std::make_unique<RawFileSystemManager>(store, *nodes);
}

}  // namespace

/// The format-3 conflict strategy with the path helper it reads through.
class V3ConflictsWithPaths final : public ResolutionStrategy {
 public:
  explicit V3ConflictsWithPaths(FsCryptoContext& context) : paths_(context), strategy_(paths_) {}
  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& conflicts) const override {
    return strategy_.ResolveConflict(conflicts);
  }
  KeyFilter GetKeyFilter() override { return strategy_.GetKeyFilter(); }

 private:
  V3::PathKvHelperWrapper paths_;
  V3::FileSystemConflicts strategy_;
};

FileSystemActor::FileSystemActor(const FileSystemContext& context, const FileSystemParams& params,
                                 const ShareAccessList& shares, const Config::SettingList& settings)
    : metaStore_(context.metaStore),
      synchronizer_(context.synchronizer),
      fileStore_(context.fileStore),
      userSession_(context.userSession),
      idService_(context.idService),
      objectStore_(context.objectStore),
      configManager_(context.configManager),
      snapshotId_(context.snapshotId),
      hostOS_(context.hostOS),
      params_(params),
      initialSettings_(settings),
      startShares_(shares),
      auditor_(context.auditor),
      dataCache_(context.dataCache),
      singleOperation_(this),
      prefetcher_(context.prefetcher),
      activityTime_(context.time) {
  lockedStores_ = MakeLockedChangesStores();
  lockedChanges_ =
      std::make_unique<LockedChanges>(this, *lockedStores_, LockedWritesRecord(params.lockedWritesRecord, this));
  const KelsumVersion version = GetKelsumContext().GetKelsumVersion();
  metaStoreFacade_ = std::make_unique<AwaitingTupleKeyStore>(metaStore_, 0);
  fileLocking_ = std::make_unique<FileLockingAdapter>(context.fileLocking, version);
  FileSystemAccessModeHelper::Interface modes;
  modes.enableBackendWrites = [this] { SetBackendWrites(true); };
  modes.disableBackendWrites = [this] { SetBackendWrites(false); };
  modes.synchronizeMetadata = [this] { StartSynchronization(); };
  modes.logger = &logger_;
  accessModeHelper_ = std::make_unique<FileSystemAccessModeHelper>(context.accessMode, std::move(modes));

  cryptoContext_ = std::make_unique<FsCryptoContext>(shares, std::make_unique<AESCrypto>(),
                                                     FsCryptoContext::kDefaultCapacity, version);
  fileMetadataHelper_ = FileMetadataKvHelper::Create(version);
  dataStreamReader_ = std::make_unique<NullDataStreamReader>();
  attributeHelper_ = std::make_unique<FileAttributeKvHelperWrapper>(*cryptoContext_, *dataStreamReader_, version);
  // Formats below 4 keep paths, no node records: every use of the node
  // helper is on the newer formats' paths.
  nodeHelper_ = NodeKvHelper::CreateIfKept(version);
  rawManager_ = MakeRawManager(version, *this, nodeHelper_.get());
  cryptoContext_->SetRawFileSystemManager(rawManager_.get());
  if (version < KelsumVersion::V4) {
    conflicts_ = std::make_unique<V3ConflictsWithPaths>(*cryptoContext_);
  } else if (version == KelsumVersion::V4) {
    conflicts_ = std::make_unique<V4::FileSystemConflicts>(*cryptoContext_, *nodeHelper_, *this);
  } else {
    conflicts_ = std::make_unique<FileSystemConflicts>(*cryptoContext_, *nodeHelper_, *this);
  }
  if (const auto* records = dynamic_cast<const FileSystemConflictsBase*>(conflicts_.get())) {
    moveGuard_ = std::make_unique<MoveCycleGuard>(*records, *this);
  }

  FileSystemManagerParams managerParams;
  managerParams.keyStore = this;
  managerParams.procedureStore = this;
  managerParams.nodeId = params_.nodeNumber;
  managerParams.snapshotId = snapshotId_;
  managerParams.cryptoContext = cryptoContext_.get();
  managerParams.nodeHelper = nodeHelper_.get();
  managerParams.attributes = attributeHelper_.get();
  {
    // Every format's manager owns a reader: pinning lists a directory through
    // it in one go, with each child's key. Below format 4 the node helper
    // stays null; the one-go listing reads path records through the raw
    // manager and never asks for it.
    DirReaderCommon::Members reader;
    reader.snapshotId = snapshotId_;
    reader.nodeIndex = params_.nodeNumber;
    reader.crypto = cryptoContext_.get();
    reader.fileMetadata = fileMetadataHelper_.get();
    reader.attributes = attributeHelper_.get();
    reader.raw = rawManager_.get();
    reader.nodeHelper = nodeHelper_.get();
    reader.metaStore = metaStore_;
    managerParams.dirReader = CreateDirReader(reader);
  }
  fsManager_ = CreateFileSystemManager(version, std::move(managerParams));

  // The path manager starts without the user's shares: placing a share in
  // the tree reads the parent links of its root, an await on the metadata
  // store that only the started actor can make. The start hands them over.
  PathManagerParams paths;
  paths.snapshotId = snapshotId_;
  paths.manager = fsManager_.get();
  paths.nfdNames = context.nfdNames;
  pathManager_ = std::make_unique<PathManager>(paths);
  if (dataCache_ != nullptr) {
    dirtyPaths_ = std::make_unique<DirtyPathsCache>(*this, pathManager_.get(), dataCache_);
  }
  pinningManager_ =
      std::make_unique<PinningManager>(configManager_, pathManager_.get(), nodeHelper_.get(), *this, metaStore_);
  preHydrationManager_ = std::make_unique<PreHydrationManager>();
  fsHelper_ = std::make_unique<FileSystemHelper>(*pathManager_, *fsManager_, logger_);
  layoutHelper_ = ObjectLayout::LayoutKvHelper::Create(version);
  CreateLayoutManager();
  mountOptions_.accessMode = static_cast<uint32_t>(accessModeHelper_->GetFileSystemAccessMode());
  BuildAttributeSide();
  BuildShareAndTemplateSide();
}

FileSystemActor::~FileSystemActor() = default;

// ---- Life cycle -----------------------------------------------------------------------------------

void FileSystemActor::OnStart() {
  CallableActor::OnStart();
  prefetcher_.Validate();
  CreateDirectLinkComponents();
  RegisterStoredProcedures();
  ApplyStartSettings();
  if (hostOS_ != nullptr) {
    notifications_ = std::make_unique<OsNotificationDispatcher>(*this, *hostOS_, pathManager_.get());
    notifications_->SetEnabled(false);
  }
  StartRemoteUpdateQueue();
  ORVIK_LOG_INFO(logger_, "Kelsum running in full encryption mode");
  ReadStoredCounters();
  CreateExternalFileComponents();
  CreateFileIdGenerator();
  std::exception_ptr failure;
  try {
    RegisterHeartbeat(true);
    RegisterMetadataCache();
    RegisterAsMetaStoreObserver();
    RegisterForMetaStoreEviction();
    RegisterAsConflictStrategy();
    PinMetadataRanges();
    RegisterAsStaleMetadataObserver();
    // Now that the metadata cache can fetch the parent links of a share's
    // root, and before any path is looked up. The start's list is completed
    // with the audit directory as every later list is: the settings applied
    // above hold its keys, and a user who reaches it only through them
    // would otherwise wait for the first change of their access.
    pathManager_->ResetSharesVisibility(WithAuditShare(startShares_));
    CheckRootPoint(mountOptions_.rootPoint);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A failed start is not followed by a stop, and the registrations made
    // so far name this actor and filters over its metadata manager: they
    // must not outlive it. Taking them back awaits the metadata store, which
    // no call may do while it handles an exception.
    UndoRegistrations();
    std::rethrow_exception(failure);
  }
  // What a former run left recorded is dropped once the file-locking client
  // starts (LocksLost), before that run's locks go at the hub; the gate
  // keeps it from the hub until then.
  lockedChanges_->Start(IsLiveFileSystem() && synchronizer_ != nullptr);
  fileLocking_->SetFileSystemActor(GetSelf().lock());
  static_cast<void>(
      CallAsyncDelayed(*this, 0, kPathCacheResetMs, GetSelf().lock(), &FileSystemSelf::InvalidatePathCache));
  // The data an earlier life could not free after its removals, once the
  // start has ended: the hub may be slow to answer now.
  if (!pendingReleases_.empty()) {
    static_cast<void>(MakeQueryCall(*this, 0, GetSelf().lock(), &FileSystemSelf::RetryPendingReleases));
  }
  try {
    CreateUserActivityRecorder();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    UndoRegistrations();
    std::rethrow_exception(failure);
  }
}

void FileSystemActor::OnStop() {
  Guarded("flush", [this] { Flush(); });
  DeregisterFromMetaStore();
  StopRemoteUpdateQueue();
  // The session may have stopped first, or fail the call: the rest of the
  // stop runs whatever comes of it.
  Guarded("heartbeat", [this] { RegisterHeartbeat(false); });
  if (notifications_ != nullptr) {
    notifications_->Stop();
  }
  singleOperation_.Stop();
  if (fsManager_ != nullptr && fileIdGenerator_ != nullptr) {
    Guarded("generator", [this] { fsManager_->Stop(); });
  }
  CallableActor::OnStop();
}

void FileSystemActor::UndoRegistrations() noexcept {
  Guarded("undo registrations", [this] { DeregisterFromMetaStore(); });
  Guarded("undo heartbeat", [this] { RegisterHeartbeat(false); });
}

void FileSystemActor::Guarded(const char* what, const std::function<void()>& upkeep) const {
  try {
    upkeep();
  } catch (const InternalErrorException& error) {
    ORVIK_LOG_ERROR(logger_, "InternalErrorException: " << error.what());
  } catch (const std::exception& error) {
    ORVIK_LOG_DEBUG(logger_, "*** " << what << ": " << error.what());
  } catch (...) {
    ORVIK_LOG_DEBUG(logger_, "*** " << what << ": a failure that is no standard exception");
  }
}

void FileSystemActor::RegisterStoredProcedures() const {
  if (GetKelsumContext().GetKelsumVersion() < KelsumVersion::V4 || !IsLiveFileSystem()) {
    return;
  }
  auto procedures = FileSystemStoredProcs::ClientProcedures(nodeHelper_);
  for (const char* name : kProcedureOrder) {
    for (auto& [procName, procedure] : procedures) {
      if (procName == name) {
        AwaitCall(*const_cast<FileSystemActor*>(this), GetCurrentPriority(), metaStore_,
                  &MetaStoreProcControl::RegisterProcedure, procName, procedure);
      }
    }
  }
}

void FileSystemActor::RegisterMetadataCache() const {
  if (GetKelsumContext().GetKelsumVersion() < KelsumVersion::V4 || !IsLiveFileSystem()) {
    return;
  }
  for (auto& builder : FileSystemRequestBuilders::GetAll(nodeHelper_, prefetcher_.requestLimits)) {
    AwaitCall(*const_cast<FileSystemActor*>(this), GetCurrentPriority(), metaStore_,
              &MetaStoreCacheControl::RegisterRequestBuilder, builder);
  }
  // The siblings of a directory fetched from the hub come with it, so that
  // listing them next costs no round trip each.
  for (auto& prefetcher : CreateFileSystemPrefetchers(nodeHelper_, prefetcher_.prefetcherLimits)) {
    AwaitCall(*const_cast<FileSystemActor*>(this), GetCurrentPriority(), metaStore_,
              &MetaStoreCacheControl::RegisterCachePrefetcher, CachePrefetcherParcel(std::move(prefetcher)));
  }
}

uint64_t FileSystemActor::ReadStoredValue(const Tuple& key) {
  const std::unique_ptr<IteratorBase<ConstTuple>> found =
      GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
  if (!found->IsValid()) {
    return 0;
  }
  return StatsKvHelperBase::Create(GetKelsumContext().GetKelsumVersion())->ParseStatValue(found->GetValue());
}

void FileSystemActor::ReadStoredCounters() {
  using Counter = StatsKvHelper::Counter;
  // In the order the counters are kept: data, entries, storage, then the
  // external files' size before their count.
  fsHelper_->SetDataSize(ReadStoredValue(StatsKvHelper::MakeCounterKey(Counter::DataSize)));
  fsHelper_->SetEntries(ReadStoredValue(StatsKvHelper::MakeCounterKey(Counter::Entries)));
  fsHelper_->SetUsedStorage(ReadStoredValue(StatsKvHelper::MakeCounterKey(Counter::UsedStorage)));
  fsHelper_->SetExternalFilesSize(ReadStoredValue(StatsKvHelper::MakeCounterKey(Counter::ExternalFilesSize)));
  fsHelper_->SetExternalFilesCount(ReadStoredValue(StatsKvHelper::MakeCounterKey(Counter::ExternalFilesCount)));
}

void FileSystemActor::CreateFileIdGenerator() {
  if (GetKelsumContext().GetKelsumVersion() >= KelsumVersion::V4) {
    // The node's last reserved identifier may lie only at the hub: the
    // generator must start past it.
    const MutableBufferPair ids = KvPrefixRange(VersionFileIdGenerator::MakeKey(params_.nodeNumber));
    AwaitCall(*this, GetCurrentPriority(), metaStore_, &MetaStoreCacheControl::FetchRange,
              TupleRange(ids.first.GetRange(), ids.second.GetRange()));
  }
  std::vector<VersionFileIdGenerator::ReservedId> reserved{
      VersionFileIdGenerator::ReservedId{FileId::Root(), kAuditDirName, FileId::ReservedId5()}};
  fileIdGenerator_ =
      std::make_unique<VersionFileIdGenerator>(*this, params_.nodeNumber, std::nullopt, std::move(reserved));
  fsManager_->Start(fileIdGenerator_.get());
}

void FileSystemActor::RegisterHeartbeat(bool add) {
  const ActorRef session = FindActor(kServerSessionName);
  if (session == nullptr) {
    return;
  }
  if (add) {
    AwaitCall(*this, GetCurrentPriority(), session, &Heartbeat::AddObserver, GetSelf().lock());
  } else {
    AwaitCall(*this, GetCurrentPriority(), session, &Heartbeat::RemoveObserver, GetSelf().lock());
  }
}

void FileSystemActor::RegisterAsMetaStoreObserver() {
  if (!IsLiveFileSystem()) {
    return;
  }
  const MetaStoreObservable::KeyFilter filter = fsManager_->GetNotificationFilter();
  metaStoreObserverIds_.push_back(AwaitCall(*this, GetCurrentPriority(), metaStore_,
                                            &MetaStoreObservable::RegisterObserver, filter, GetSelf().lock(),
                                            MetaStoreObservable::Scope::CachedKeys));
}

void FileSystemActor::RegisterForMetaStoreEviction() {
  if (GetKelsumContext().GetKelsumVersion() < KelsumVersion::V4) {
    return;
  }
  // What OnRangeEvicted acts on: an entry's metadata, whose host view goes
  // stale, and directory entries, whose paths the path cache holds.
  const MetaStoreEvictionControl::RangeFilter nodeRanges = [nodes = nodeHelper_](const TupleRange& range) {
    const ConstTuple begin(range.start.GetRange());
    return nodes->IsMetadataKey(begin) || nodes->IsMetadataKey(ConstTuple(range.end.GetRange())) ||
           KvKeyIsKind40(begin);
  };
  evictionObserverId_ = AwaitCall(*this, GetCurrentPriority(), metaStore_,
                                  &MetaStoreEvictionControl::RegisterEvictionObserver, nodeRanges, GetSelf().lock());
}

void FileSystemActor::RegisterAsConflictStrategy() {
  if (!IsLiveFileSystem()) {
    return;
  }
  conflictStrategyId_ =
      AwaitCall(*this, GetCurrentPriority(), metaStore_, &ConflictResolvable::RegisterResolutionStrategy,
                conflicts_->GetKeyFilter(), GetSelf().lock());
}

void FileSystemActor::RegisterAsStaleMetadataObserver() {
  if (!IsLiveFileSystem() || synchronizer_ == nullptr) {
    return;
  }
  staleMetadataObserverId_ = AwaitCall(*this, GetCurrentPriority(), synchronizer_,
                                       &StaleMetadata::RegisterStaleMetaObserver, GetSelf().lock());
}

void FileSystemActor::DeregisterFromMetaStore() {
  // Each id is cleared before its call: updates still under way stop at the
  // next check instead of reaching a registration that is going.
  DeregisterFromPeer(logger_, "metadata store", [this] {
    if (evictionObserverId_ != 0) {
      const uint32_t id = std::exchange(evictionObserverId_, 0);
      AwaitCall(*this, GetCurrentPriority(), metaStore_, &MetaStoreEvictionControl::DeregisterEvictionObserver, id);
    }
    for (const uint32_t id : std::exchange(metaStoreObserverIds_, {})) {
      AwaitCall(*this, GetCurrentPriority(), metaStore_, &MetaStoreObservable::DeregisterObserver, id);
    }
    if (conflictStrategyId_ != 0) {
      const uint32_t id = std::exchange(conflictStrategyId_, 0);
      AwaitCall(*this, GetCurrentPriority(), metaStore_, &ConflictResolvable::DeregisterResolutionStrategy, id);
    }
  });
  if (staleMetadataObserverId_ != 0) {
    const uint32_t id = std::exchange(staleMetadataObserverId_, 0);
    DeregisterFromPeer(logger_, "synchronizer", [this, id] {
      AwaitCall(*this, GetCurrentPriority(), synchronizer_, &StaleMetadata::DeregisterStaleMetaObserver, id);
    });
  }
}

// ---- Operations of the actor's own state ----------------------------------------------------------

PrelockListGen::FilePrelockList FileSystemActor::GenerateFutureFileIds(uint64_t count) {
  // The ids the next directories made under a lock take (CreateItemIn): each
  // such directory holds its own lock from its make on, granted with the
  // lock of the directory it was made in, so that a make in a directory made
  // just before asks nothing of the hub. Drawn only while few are left, and
  // never more than a short while of makes takes: an id nobody takes holds a
  // lock for nothing until it lapses.
  PrelockListGen::FilePrelockList ids;
  if (futureDirectoryIds_.size() >= kFutureDirectoryIdsLow) {
    return ids;
  }
  const uint64_t wanted = std::min<uint64_t>(count, kFutureDirectoryIds - futureDirectoryIds_.size());
  ids.reserve(wanted);
  for (uint64_t i = 0; i < wanted; ++i) {
    ids.push_back(fileIdGenerator_->Generate(FileId(), std::string()));
    futureDirectoryIds_.push_back(ids.back());
  }
  return ids;
}

std::vector<FileId> FileSystemActor::FilesTheHubMayHold(const std::vector<FileId>& files) {
  // Asked once the hub has granted the locks, so that no other node takes
  // them from here on: before, another node could only have locked and
  // changed a file a push of this node had named to it. The common case is
  // the directory made just before a make in it that took no id drawn ahead.
  std::vector<FileId> held;
  for (const FileId& file : files) {
    const bool drawn =
        std::find(futureDirectoryIds_.begin(), futureDirectoryIds_.end(), file) != futureDirectoryIds_.end();
    if (!drawn && !lockedChanges_->MadeUnpushed(file)) {
      held.push_back(file);
    }
  }
  return held;
}

void FileSystemActor::RegisterRootPointObserver(const RootPointHandler& handler) {
  const bool known = std::any_of(rootPointObservers_.begin(), rootPointObservers_.end(),
                                 [&handler](const RootPointHandler& known) { return known->IsSame(handler.get()); });
  if (known) {
    return;
  }
  rootPointObservers_.push_back(handler);
  // Copies: a handler may register or deregister while it is told.
  const std::vector<RootPointHandler> observers = rootPointObservers_;
  const std::string rootPoint = mountOptions_.rootPoint;
  for (const RootPointHandler& observer : observers) {
    observer->Handle(rootPoint);
  }
}

void FileSystemActor::InvalidatePathCache() {
  Guarded("path cache reset", [this] { pathManager_->ClearPathCache(); });
  static_cast<void>(
      CallAsyncDelayed(*this, 0, kPathCacheResetMs, GetSelf().lock(), &FileSystemSelf::InvalidatePathCache));
}

// ---- User activity ---------------------------------------------------------------------------------

void FileSystemActor::CreateUserActivityRecorder() {
  if (userSession_ == nullptr) {
    return;
  }
  const Auth::Principal principal =
      AwaitCall(*this, GetCurrentPriority(), userSession_, &Auth::SessionInfoProvider::GetCurrentPrincipal);
  userActivity_ = std::make_unique<UserActivityRecorder>(metaStore_, boost::uuids::to_string(principal.id),
                                                         principal.name, params_.nodeNumber, activityTime_);
}

void FileSystemActor::RecordUserActivity() {
  if (userActivity_ != nullptr) {
    userActivity_->Touch();
  }
}

// ---- MetaStoreBase and TupleKeyStore ---------------------------------------------------------------

MetaStoreProcResult FileSystemActor::InvokeProc(const ProcParams& params) {
  return AwaitCall(*this, GetCurrentPriority(), metaStore_, &MetaStoreBase::InvokeProc, params);
}

std::shared_ptr<TupleWriteBatch> FileSystemActor::CreateWriteBatch() const {
  return metaStoreFacade_->CreateWriteBatch();
}

void FileSystemActor::Commit(std::shared_ptr<TupleWriteBatch> batch) { metaStoreFacade_->Commit(std::move(batch)); }

std::unique_ptr<IteratorBase<ConstTuple>> FileSystemActor::GetIterator(const KeyRangeQuery& query) const {
  // Every range read through this actor reads the data it serves, whatever
  // snapshot the caller's query named: a new query of the caller's range,
  // limits and wish to read only what the store holds, the rest at its
  // defaults.
  KeyRangeQuery forwarded(query, snapshotId_, query.GetLimits());
  forwarded.localOnly = query.localOnly;
  // Only a call of this actor may await; elsewhere CurrentActor refuses.
  return AwaitCall(*CurrentActor(), 0, metaStore_, &TupleKeyStore::GetIterator, forwarded);
}

void FileSystemActor::Flush() { metaStoreFacade_->Flush(); }

// ---- Share changes ---------------------------------------------------------------------------------

void FileSystemActor::OnAccessChanged(const ShareAccessList& shares) {
  sharesRootPoint_ = Path(mountOptions_.rootPoint);
  sharesHandler_->ScheduleSharesUpdate(WithAuditShare(shares));
}
