/*
 * Opens the node's local metadata database, has it checked and runs it as an actor that works with
 * the hub through a proxy actor. Create picks the host for the current key stack version and calls
 * CreateServices, which makes the proxy first and then, inside the startup guard's critical path,
 * the local store. A large existing database is scanned against a snapshot and judged on a
 * separate thread; otherwise the check is left to the open. Corruption found on either path goes
 * to the guard's handler. The later service calls need both actors in place, and StopActors ends
 * the background check before it stops them.
 */
#include "FileSystem/MetadataHost/MetadataServicesHost.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Tuple/ConstKeyValue.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/OwnThreads.h"
#include "Common/Utils/Settings.h"
#include "Common/Utils/TextUtils.h"
#include "DevSupport/DebugPointManager.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "FileSystem/Client/KelsumStartupGuard.h"
#include "FileSystem/MetadataHost/MetadataServicesHostV3.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "KeyStore/Common/StartupChecksum.h"
#include "KeyStore/Common/TupleRange.h"
#include "KeyStore/LMDBStore/LMDBChecksumScan.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/Interface/MetaStoreControlInternal.h"
#include "MetaStore/Interface/MetaStoreHashControl.h"
#include "MetaStore/Interface/MetaStoreProxyConfig.h"
#include "MetaStore/Interface/MetaStoreServices.h"
#include "MetaStore/Interface/MetaStoreSyncControl.h"
#include "MetaStore/Interface/SyncStore.h"
#include "MetaStore/MetaStore/ClientMetaStoreActor.h"
#include "MetaStore/MetaStore/MetaStoreRecords.h"
#include "MetaStore/MetaStoreBuilder/ClientMetaStoreBuilder.h"
#include "MetaStore/MetaStoreHash/MetaStoreHash.h"
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"
#include "MetaStore/MetaStoreSynchronizer/SynchronizationScheduler.h"
#include "Metadata/AsyncFlushKeyStoreWrapper.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Platform/Termination.h"

namespace {

// Passed to each StopActor call on its own, so it bounds one actor and not the whole shutdown: two
// actors stopped in turn can take up to 600 seconds.
constexpr auto kStopTimeout = std::chrono::seconds(300);

// The debug point that lets a developer trigger the corruption path, once
// per process whatever the number of hosts.
void RegisterSimulatedCorruption(const StartupErrorHandler& handler) {
  static std::atomic<bool> registered{false};
  // The exchange is reached only while debug points are enabled, so a call made with them disabled
  // does not use up the single registration. Of several callers just the first gets through, and
  // its handler is the one that stays registered.
  if (DebugPointManager::IsEnabled() && !registered.exchange(true)) {
    DebugPointManager::Instance().RegisterHandler("FileSystemClient.SimulateCorruption", handler);
  }
}

std::shared_ptr<Settings> SnapshotOf(const std::shared_ptr<Settings>& source) {
  // A copy, so that later changes of the source do not reach the store.
  if (const auto* basic = dynamic_cast<const BasicSettings*>(source.get())) {
    return std::make_shared<BasicSettings>(*basic);
  }
  // A null source ends here too, because dynamic_cast of a null pointer gives null, as does a
  // Settings object of another kind. The store then starts with empty settings instead of failing.
  return std::make_shared<BasicSettings>();
}

// The order of the elements matters: {18, 20} stands for keys whose first element is 18 and whose
// second is 20, while {1} stands for all keys that begin with 1.
TupleRange PrefixRange(std::initializer_list<TupleElement> prefix) {
  Tuple elements;
  for (const TupleElement& element : prefix) {
    elements.AppendCompact(element);
  }
  const MutableBufferPair range = KvPrefixRange(elements);
  return TupleRange(range.first.GetRange(), range.second.GetRange());
}

// The records this node writes and never needs to read back from the hub
// first: the layouts' GC markers, telemetry, the kelsum key entries and
// SCRAM records of the principals, last-activity records and the schedules
// of external files. A local update in them goes on without a fetch, and
// the collection of write-only keys drops them from the local store.
std::vector<TupleRange> WriteOnlyRanges() {
  const Auth::V6::PrincipalKeyValueHelper principals{};
  std::vector<TupleRange> ranges;
  ranges.push_back(PrefixRange({TupleElement(uint8_t{1})}));
  ranges.push_back(PrefixRange({TupleElement(uint8_t{13})}));
  ranges.push_back(principals.KelsumKeyEntryRange());
  ranges.push_back(principals.ScramKeyRangeAll());
  ranges.push_back(PrefixRange({TupleElement(uint8_t{15})}));
  ranges.push_back(PrefixRange({TupleElement(uint8_t{18}), TupleElement(uint8_t{20})}));
  return ranges;
}

}  // namespace

// The key stack version is read here and again in later steps, so it has to be settled before this
// call. CreateServices runs only once the object is complete, since a virtual call made in the
// base constructor would not reach a derived class. If it throws, the unique_ptr destroys the host
// and the caller gets none.
std::unique_ptr<MetadataServicesHost> MetadataServicesHost::Create(const MetadataServicesHostParams& params) {
  std::unique_ptr<MetadataServicesHost> host;
  if (CurrentKeyStackVersion().load() == KeyStackV1) {
    host = std::make_unique<V3::MetadataServicesHost>(params);
  } else {
    host = std::make_unique<MetadataServicesHost>(params);
  }
  host->CreateServices();
  return host;
}

MetadataServicesHost::MetadataServicesHost(MetadataServicesHostParams params) : params_(std::move(params)) {}

// The check's thread uses this object, so it must be joined before the members go away. The actors
// are not stopped here; that takes a call to StopActors.
MetadataServicesHost::~MetadataServicesHost() { StopBackgroundCheck(); }

// Gives roughly 200 reports whatever the size: 1,000,000 entries give a step of 5000, and 400 give
// 2. Below 400 the step is fixed at 1, which also keeps it from becoming zero for an empty or very
// small store.
uint64_t MetadataServicesHost::ProgressStep(uint64_t entries) { return entries < 400 ? 1 : entries / 200; }

std::string MetadataServicesHost::ProgressDetail(uint64_t processed, uint64_t entries) {
  // Without a known total there is no percentage to give, and the division below would be by zero,
  // so the plain count is shown. With a total the share is rounded to the nearest whole number: 25
  // of 1000 is 2.5 and appears as 3%.
  if (entries == 0) {
    return "processed keys: " + std::to_string(processed);
  }
  const double percent = static_cast<double>(processed) * 100.0 / static_cast<double>(entries);
  return std::to_string(static_cast<uint64_t>(std::round(percent))) + "%";
}

// Looks at the first element of the key alone. A key without elements, or one whose first element
// is neither a one-byte integer nor text or bytes, is left out of snapshots.
bool MetadataServicesHost::KeptInSnapshots(const ConstTuple& key) {
  if (key.Size() == 0) {
    return false;
  }
  const TupleElement first = key.Get(0);
  uint8_t byte = 0;
  switch (first.GetType()) {
    case TupleElementType::UInt8:
      byte = first.GetUInt8();
      break;
    case TupleElementType::String:
    case TupleElementType::String8:
    case TupleElementType::String32:
    case TupleElementType::MemRange:
    case TupleElementType::MemRange8:
    case TupleElementType::MemRange32: {
      // Text and byte elements are judged by their first byte, with the same rule as integers. An
      // empty one has no such byte and must be turned away before the read.
      const MemRange bytes = first.GetMemRange();
      if (bytes.Size() == 0) {
        return false;
      }
      byte = static_cast<uint8_t>(*bytes.Data());
      break;
    }
    default:
      return false;
  }
  // Kept are 2, 3, 15, 17 and everything from 19 up; 0, 1, 4 to 14, 16 and 18 are left out. A key
  // that begins with the integer 13 is dropped, for example, while one that begins with the text
  // "a" (byte 97) is kept.
  return byte > 18 || byte == 2 || byte == 3 || byte == 15 || byte == 17;
}

std::string MetadataServicesHost::CorruptionText(KeyStoreCorruptionError kind, const std::string& message) {
  return message + " Error code: " + ToString(kind);
}

boost::filesystem::path MetadataServicesHost::GetDatabasePath() const {
  return params_.kelsumDir / params_.databaseName;
}

// An all-zero node UUID is accepted only together with a database that was created by this very
// open. With any other open result it means that the node's identity is lost while its data is
// still there, and CreateKeyStore reports it as corruption.
bool MetadataServicesHost::IsNodeConfigValid(PersistentKeyStore::OpenResult openResult) const {
  const bool nilNode = std::all_of(params_.node.nodeUuid.begin(), params_.node.nodeUuid.end(),
                                   [](uint8_t byte) { return byte == 0; });
  return !nilNode || openResult == PersistentKeyStore::OpenResult::Created;
}

void MetadataServicesHost::Record(const std::string& key, const std::string& value) {
  if (params_.information != nullptr) {
    params_.information->emplace(key, value);
  }
}

void MetadataServicesHost::CreateServices() {
  // Refused before any actor exists, so this exit needs no cleanup, unlike the failures inside the
  // try block below.
  if (params_.layeredSettings != nullptr &&
      params_.layeredSettings->Get("disableMetadataIntegrityCheck", false).convert<bool>()) {
    ORVIK_THROW(NotImplementedException("Disabling the metadata integrity check is not supported for V4 kelsums."));
  }
  bool checkedAtOpen = false;
  try {
    // Has to come before the critical path, because CreateKeyStore passes this proxy on to the
    // local store's actor.
    remoteKeyStore_ = CreateRemoteKeyStoreProxy();
    params_.guard->RunCriticalPath(
        [this, &checkedAtOpen] {
          // The points let a developer stop the process at each stage of the
          // step, to see the next link refuse what this one left.
          ORVIK_DEBUG_POINT("MetadataServicesHost.CriticalPathBegun");
          keyStore_ = CreateKeyStore();
          ORVIK_DEBUG_POINT("MetadataServicesHost.KeyStoreCreated");
          const IntegrityCheckData data =
              CallExternal(0, keyStore_, &MetaStoreControlInternal::GetIntegrityCheckData);
          Record("IntegrityCheckStats", "duration: " + std::to_string(data.lastCheckDurationMs) +
                                            "ms; checked keys: " + std::to_string(data.checkedKeys));
          // A count other than zero means that the open has already read the data itself.
          // StartBackgroundCheck uses this to drop a scan that would only repeat the work.
          checkedAtOpen = data.checkedKeys != 0;
          ORVIK_DEBUG_POINT("MetadataServicesHost.CheckRecorded");
        },
        kCriticalPathReason, CurrentKeyStackVersion().load());
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(LoggingSystem::Instance(),
                    "Failed to create MetadataServicesHost service: " << CurrentExceptionToString(
                        "", ExceptionDetails::Level::Detailed));
    // The failure can come at any stage, so StopActors skips the actors that were not made yet and
    // also cancels a scan already begun in CreateKeyStore. The bare throw below keeps the type of
    // the exception, which lets callers still recognise the guard's own.
    StopActors();
    throw;
  }
  // Both names refer to one actor here. StopActors compares them so that it is not stopped twice.
  clientMetaStore_ = keyStore_;
  StartBackgroundCheck(checkedAtOpen);
}

// Returns true only when a scan is running; with false the caller must have the record verified
// during the open. Falling back this way means that a scan which cannot start costs time but does
// not skip the check.
bool MetadataServicesHost::StartBackgroundScan(const OpenedStore& opened, std::string first, std::string last,
                                               std::string recordKey) {
  // The result is tested first, so the file size is read only for an existing database. A file of
  // exactly kLargeDatabaseSize already counts as large.
  if (opened.result != PersistentKeyStore::OpenResult::Existing ||
      boost::filesystem::file_size(GetDatabasePath() / "data.mdb") < kLargeDatabaseSize) {
    return false;
  }
  try {
    backgroundScan_ = opened.lmdb->StartChecksumScan(std::move(first), std::move(last), std::move(recordKey));
    return true;
  } catch (const SystemException& e) {
    ORVIK_LOG_WARNING(
        LoggingSystem::Instance(),
        "No background check of the metadata database, which is checked now: " << GetExceptionMessage(e));
    return false;
  }
}

void MetadataServicesHost::StartBackgroundCheck(bool checkedAtOpen) {
  if (backgroundScan_ == nullptr) {
    return;
  }
  if (checkedAtOpen) {
    // The record was not one of an orderly close: the open has checked the
    // data itself, as after an unclean stop.
    StopBackgroundCheck();
    return;
  }
  // Started only after the critical path has ended, although the scan itself began during the
  // open. From here on the thread uses this object until StopBackgroundCheck joins it.
  backgroundCheck_ = StartOwnThread([this] { RunBackgroundCheck(); });
}

PersistedChecksum MetadataServicesHost::ReadScannedRecord(const std::string* stored, const Logger& log) const {
  return MetaStoreHash::ReadStoredRecord(stored, log);
}

// The handler answers with an exception, which travels back through the comparison to
// RunBackgroundCheck and is dealt with there, on the check's own thread.
void MetadataServicesHost::ReportBackgroundCorruption(KeyStoreCorruptionError kind, const std::string& message) {
  params_.guard->GetCorruptionErrorHandler(CurrentKeyStackVersion().load())(CorruptionText(kind, message));
}

void MetadataServicesHost::RunBackgroundCheck() {
  const Logger& log = LoggingSystem::Instance();
  const CorruptionHandler report = [this](KeyStoreCorruptionError kind, const std::string& message) {
    ReportBackgroundCorruption(kind, message);
  };
  ORVIK_LOG_NOTICE(log, "Checking the metadata database in the background.");
  try {
    std::optional<LmdbChecksumScanResult> scanned;
    try {
      // Blocks until the scan ends. An empty result is also what a cancelled scan leaves, so a
      // shutdown in the middle of the check ends quietly below and compares nothing.
      scanned = backgroundScan_->Wait();
    } catch (const DataCorruptedException& e) {
      ReportLowLevelError(e, log, report);
    }
    if (!scanned) {
      ORVIK_LOG_NOTICE(log, "The background check of the metadata database was stopped.");
      return;
    }
    const PersistedChecksum record = ReadScannedRecord(scanned->record ? &*scanned->record : nullptr, log);
    // Any other record was checked at the open, as after an unclean stop.
    if (record.state == PersistedChecksumState::Valid) {
      // The record and the checksum both come out of the same scan. Writes made by the running
      // store since the open therefore cannot make them differ.
      CompareWithRecord(record.checksum, scanned->checksum, "graceful exit", log, report);
    }
  } catch (const CriticalKelsumStartupException&) {
    // The handler's own: the failure is recorded for the next link. Met
    // while another step of the start-up runs, the handler leaves the end
    // to that step, which knows nothing of it: the process is asked to end
    // here (once per process, whoever asks first).
    RequestTermination("");
  } catch (const std::exception&) {
    // Other standard exceptions end only the check: they are logged and the process goes on. The
    // critical startup exception is caught before this clause so that it can end the process
    // instead.
    ORVIK_LOG_ERROR(log, "The background check of the metadata database failed: " << CurrentExceptionToString(
                             "", ExceptionDetails::Level::Detailed));
  }
}

// The order is fixed: without the cancel, the join would wait for the rest of a large scan, and a
// reset before the join would destroy the scan while the thread still waits on it. A repeated call
// finds nothing left to do, which matters because both StopActors and the destructor come here. It
// must not run on the check's own thread, which cannot join itself.
void MetadataServicesHost::StopBackgroundCheck() {
  if (backgroundScan_ != nullptr) {
    backgroundScan_->Cancel();
  }
  if (backgroundCheck_.joinable()) {
    backgroundCheck_.join();
  }
  // Gives the scan's snapshot back before the store closes.
  backgroundScan_.reset();
}

ActorRef MetadataServicesHost::CreateRemoteKeyStoreProxy() {
  ActorSystem& system = *params_.system;
  const ActorRef service = system.GetActorRef(params_.resolveService("KeyStoreService"));
  if (service == nullptr) {
    ORVIK_THROW(InvalidArgumentException("Unknown address of the service \"KeyStoreService\"."));
  }
  // The factory holds copies of all it needs and not the host, so it does not depend on this
  // object's lifetime.
  return system.CreateActorOf(system.GetDispatcher(), "RemoteKeystore",
                              [service, heartbeat = params_.heartbeatSource, session = params_.sessionSource] {
                                return CreateMetaStoreProxy(service, heartbeat, session);
                              });
}

// Returns the raw LMDB store next to its wrapper: the wrapper is what the metadata store works on,
// while the raw one is needed for the counters and the background scan.
MetadataServicesHost::OpenedStore MetadataServicesHost::OpenPersistentStore() {
  const StartupErrorHandler onCorruption = params_.guard->GetCorruptionErrorHandler(CurrentKeyStackVersion().load());
  RegisterSimulatedCorruption(onCorruption);

  OpenedStore opened;
  opened.lmdb = std::make_shared<LMDBStore>(CreateComparator(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  // LMDB has no page checksums: an existing file is walked in a child
  // process before this one maps it (the checksum below covers the values).
  opened.lmdb->SetStructureCheckOnOpen(true);
  auto store = std::make_shared<AsyncFlushKeyStoreWrapper>(opened.lmdb);
  // Set before Open, so that damage met while opening already reaches the guard.
  store->SetCorruptionHandler(onCorruption);
  opened.result =
      store->Open(GetDatabasePath(), params_.resourcePolicy == 1 ? PersistentKeyStore::ResourcePolicy::Recreate
                                                                 : PersistentKeyStore::ResourcePolicy::Keep);
  opened.store = std::move(store);
  const KeyStoreStats counters = opened.lmdb->GetCounters();
  // Zero when LMDB gives no statistics. Progress is then shown as a count of keys instead of a
  // percentage.
  opened.entries = counters.lmdbStats ? counters.lmdbStats->entries : 0;
  return opened;
}

std::function<void(uint64_t)> MetadataServicesHost::ProgressReporter(uint64_t entries) const {
  return [status = params_.status, entries](uint64_t processed) {
    if (status) {
      std::string text = kProgressText;
      // kProgressText must contain "%s": without it find returns npos and replace throws
      // std::out_of_range.
      text.replace(text.find("%s"), 2, ProgressDetail(processed, entries));
      status(0, text);
    }
  };
}

ActorRef MetadataServicesHost::CreateKeyStore() {
  const KeyStackVersion version = CurrentKeyStackVersion().load();
  const StartupErrorHandler onCorruption = params_.guard->GetCorruptionErrorHandler(version);
  OpenedStore opened = OpenPersistentStore();
  ORVIK_DEBUG_POINT("MetadataServicesHost.StoreOpened");
  // Can be asked only after the open, because the answer depends on whether the database was just
  // created.
  if (!IsNodeConfigValid(opened.result)) {
    onCorruption("Missing or corrupted node config file.");
  }
  const uint64_t entries = opened.entries;
  std::shared_ptr<PersistentKeyStore> store = opened.store;

  // hash and sync below are references into this object, so everything set through them must be in
  // place before CreateClientMetaStore reads it.
  MetaStoreParams params;
  params.keyStore = store;
  params.nodeId = params_.node.nodeIndex;
  params.settings = SnapshotOf(params_.settings);
  params.snapshotParams.filter = [](const ConstKeyValue& entry) { return KeptInSnapshots(entry.GetKey()); };
  params.writeOnlyRanges = WriteOnlyRanges();
  MetaStoreHashParams& hash = params.hashParams;
  // Tells the checksum code that a newly created database holds nothing yet, as opposed to an
  // existing one whose content should match its record.
  hash.emptyMetadata = opened.result == PersistentKeyStore::OpenResult::Created;
  // An orderly close does not make a file safe from changes until the next
  // open: the record is checked, not trusted. A large database is checked
  // in the background, against a snapshot taken before the store's first
  // write, so that the link need not wait for a read of all of it.
  hash.verifyCleanRecord = !StartBackgroundScan(opened, MetaStoreHash::CoveredFirstKey(),
                                                MetaStoreHash::CoveredLastKey(), MetaStoreHash::RecordKey());
  std::copy(params_.node.nodeUuid.begin(), params_.node.nodeUuid.end(), hash.creator.id.begin());
  hash.creator.index = params_.node.nodeIndex;
  hash.creator.version = params_.node.version;
  hash.creator.text = params_.node.hashedMachineId;
  hash.corruptionHandler = [onCorruption](KeyStoreCorruptionError kind, const std::string& message) {
    onCorruption(CorruptionText(kind, message));
  };
  hash.progress = MetaStoreHashProgress{ProgressReporter(entries), ProgressStep(entries)};

  ClientSynchronizerParams& sync = params.clientSyncParams;
  sync.syncStaleMetadata = params_.guard->IsStaleMetadataSyncRequested();
  sync.staleMetadataErrorHandler = params_.guard->GetStaleMetadataErrorHandler(version);
  sync.unresolvableConflictHandler = params_.guard->GetUnresolvableConflictFailureErrorHandler(version);
  sync.localStateReset = params_.guard->IsLocalStateReset();

  // Opened here, so that the check runs on this thread inside the critical
  // path and its finding leaves as the guard's exception; the actor's start
  // finds the store open.
  std::unique_ptr<MetaStore> metaStore = CreateClientMetaStore(params);
  metaStore->Open();
  auto actor = std::make_unique<ClientMetaStoreActor>(std::move(metaStore), params.settings, remoteKeyStore_,
                                                      &CreateSynchronizationScheduler);
  ActorSystem& system = *params_.system;
  // The factory refers to the local variable actor, so it has to run before this function returns.
  // It can deliver the actor only once, since release() gives up the pointer and leaves null
  // behind.
  return system.CreateActorOf(system.GetDispatcher(), "GlobalKeystore", [&actor] { return actor.release(); });
}

// Goes through the proxy to the hub and does not touch the local store. The procedure is chosen by
// its name and gets the node index as its only argument; its result is dropped.
void MetadataServicesHost::DeleteLocalMetadata(uint32_t nodeIndex) {
  Tuple argument;
  argument.AppendCompact(TupleElement(nodeIndex));
  static_cast<void>(
      CallExternal(0, remoteKeyStore_, &SyncStore::InvokeStageProc, ProcParams("DeleteLocalMetadata", argument)));
}

void MetadataServicesHost::StartServices(const ActorRef& configManager) {
  // Comes first so that the recorded times show the state the store was opened with, before the
  // services can move them on.
  ReportModTimes();
  CallExternal(0, keyStore_, &MetaStoreServices::StartServices, configManager);
}

void MetadataServicesHost::StopServices() { CallExternal(0, keyStore_, &MetaStoreServices::StopServices); }

// The check goes first because its scan holds a snapshot of the store. The proxy goes last because
// the local store's actor was built on it and may still use it while stopping.
void MetadataServicesHost::StopActors() {
  StopBackgroundCheck();
  ActorSystem& system = *params_.system;
  if (clientMetaStore_ != nullptr && clientMetaStore_ != keyStore_) {
    system.StopActor(clientMetaStore_, kStopTimeout);
  }
  if (keyStore_ != nullptr) {
    system.StopActor(keyStore_, kStopTimeout);
  }
  if (remoteKeyStore_ != nullptr) {
    system.StopActor(remoteKeyStore_, kStopTimeout);
  }
}

void MetadataServicesHost::SetConfigManager(const ActorRef& configManager) {
  // The proxy's calls wait "MetadataUpdatesTimeout" as the node's settings
  // say, not the default it was made with, and follow its changes at once.
  if (remoteKeyStore_ != nullptr) {
    CallExternal(0, remoteKeyStore_, &MetaStoreProxyConfig::Configure, configManager);
  }
}

void MetadataServicesHost::FetchRequiredMetadata() { UpgradePrincipalRanges(); }

// Makes two DropKeys calls to the local store's actor, one after the other, each for one kind of
// principal key.
void MetadataServicesHost::UpgradePrincipalRanges() {
  const Auth::V6::PrincipalKeyValueHelper principals{};
  UpgradeRange(KeyRangeQuery(principals.PrincipalKeyRangeKind1(), kNoSnapshotId));
  UpgradeRange(KeyRangeQuery(principals.PrincipalKeyRangeKind3(), kNoSnapshotId));
}

void MetadataServicesHost::UpgradeRange(const KeyRangeQuery& query) {
  CallExternal(0, keyStore_, &UpgradeProcedure::DropKeys, query);
}

// LMDB keeps its keys in the order of this comparator, so a database must be opened with the same
// ordering it was written with; under another one, lookups would miss existing keys.
std::shared_ptr<KeyComparator> MetadataServicesHost::CreateComparator() const {
  return std::make_shared<TupleComparator>();
}

// An LMDB file does not shrink when records are deleted, so a low share of used space points to a
// file much larger than its content. Nothing is returned above 70% use. With a size of 1000 and
// 500 used, 500 is not above 700, and the warning says 50%; with 800 used there is none.
std::optional<std::string> MetadataServicesHost::CompactionWarning(uint64_t fileSize, uint64_t used) {
  const auto size = static_cast<double>(fileSize);
  if (static_cast<double>(used) > 0.7 * size) {
    return std::nullopt;
  }
  const auto percent = static_cast<uint64_t>((1.0 - (size - static_cast<double>(used)) / size) * 100.0);
  return "The metadata cache file is utilized at " + std::to_string(percent) +
         "%. If performance issues are observed, consider resetting the local metadata cache.\n    Metadata file "
         "size: " +
         FormatSizeWithUnit(fileSize) + "\n    Metadata size: " + FormatSizeWithUnit(used);
}

void MetadataServicesHost::PerformDbCompactionCheck() {
  const uint64_t size = boost::filesystem::file_size(GetDatabasePath() / "data.mdb");
  // Small databases leave here, before the call to the store's actor, unless the debug condition
  // asks for the check regardless of size.
  if (size < kLargeDatabaseSize && !ORVIK_DEBUG_CONDITION("AlwaysPerformDbCompactionCheck")) {
    return;
  }
  const MetaStorePerf perf = CallExternal(0, keyStore_, &MetaStoreControlInternal::GetMetaStorePerf);
  if (std::optional<std::string> warning = CompactionWarning(size, perf.currentCacheSize)) {
    ORVIK_LOG_WARNING(LoggingSystem::Instance(), *warning);
  }
}

void MetadataServicesHost::ReportModTimes() {
  const Version syncTime = CallExternal(0, keyStore_, &MetaStoreSynchronizerTime::GetSyncTime);
  const Version modTime = CallExternal(0, keyStore_, &MetaStoreModTime::GetModTime);
  // Asked of the local store like the other two, so this is the hub's time as that store knows it,
  // not a fresh answer from the proxy. The three values come from separate calls and need not
  // belong to one instant.
  const Version hubTime = CallExternal(0, keyStore_, &MetaStoreSynchronizerTime::GetHubTime);
  ORVIK_LOG_INFO(LoggingSystem::Instance(),
                 "Starting metadata services host with mTime: " << modTime << ", sTime: " << syncTime
                                                                << ", mTimeOnRemote: " << hubTime);
  Record("SyncTime", syncTime.ToString());
  Record("ModTime", modTime.ToString());
  Record("ModTimeOnRemote", hubTime.ToString());
}
