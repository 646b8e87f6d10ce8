#include "FileSystem/MetadataHost/MetadataServicesHostV3.h"

#include <chrono>
#include <exception>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Time/Utils/LocalTime.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/Settings.h"
#include "KeyStore/Common/StartupChecksum.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/KeyStoreService/KeyStoreProxy.h"
#include "KeyStore/V3/KeyStoreSynchronizer/KeyStoreSynchronizer.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotKeyStore.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotManagerClient.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreActor.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreAtomicCounter.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedRecords.h"
#include "MetaStore/Interface/MetaStoreProxyConfig.h"
#include "Metadata/KvHelpers/V3/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/V3/LayoutKvHelper.h"
#include "Service/ServiceBase/ProxyBase.h"
#include "Common/Utils/CloseOnExecFiles.h"

namespace V3 {

namespace {

constexpr auto kStopTimeout = std::chrono::seconds(300);
constexpr std::chrono::milliseconds kStopRequestsTimeout{30000};
// The first element of the checksum record's key, as every store of this
// key stack keeps it.
constexpr uint8_t kChecksumKeyPrefix = 0;
constexpr uint32_t kSnapshotDeleteBatchSize = 5000;
// Left in the database directory by a damage that the background check
// found while the store was in use: the next link resets the index before
// it opens it, without a second report.
constexpr char kResetNoteName[] = "reset_local_index";

bool IsSnapshotMount(uint8_t snapshotMode) { return snapshotMode == 1 || snapshotMode == 2; }

}  // namespace

MetadataServicesHost::MetadataServicesHost(MetadataServicesHostParams params)
    : ::MetadataServicesHost(std::move(params)) {}

MetadataServicesHost::~MetadataServicesHost() { StopBackgroundCheck(); }

bool MetadataServicesHost::ShouldSnapshotKey(const ConstTuple& key) {
  if (key.Size() == 0) {
    return false;
  }
  const TupleElement first = key.Get(0);
  if (first.GetType() != TupleElementType::UInt8) {
    return false;
  }
  const uint8_t byte = first.GetUInt8();
  if (byte > 15) {
    return true;
  }
  switch (byte) {
    case 0:
    case 3:
    case 8:
    case 9:
    case 12:
      return true;
    case 2:
      // Live layout pointers name the objects of the current contents: a
      // snapshot keeps its own.
      return !ObjectLayout::V3::LayoutKvHelper().IsActiveLayoutKey(key);
    default:
      return false;
  }
}

std::string MetadataServicesHost::CorruptionReport(KeyStoreCorruptionError kind, const std::string& message,
                                                   const std::map<std::string, std::string>& telemetry) {
  std::string text = CorruptionText(kind, message) + "\n";
  std::map<std::string, std::string> records = telemetry;
  records["LocalTime"] = FormatCurrentTime(TimeZoneMode::Local);
  records["UTCTime"] = FormatCurrentTime(TimeZoneMode::Utc);
  for (const auto& [name, value] : records) {
    text += name + ": " + value + "; ";
  }
  return text;
}

void MetadataServicesHost::CreateServices() {
  try {
    remoteKeyStore_ = CreateRemoteKeyStoreProxy();
    keyStore_ = CreateKeyStore();
    clientMetaStore_ = CreateSynchronizer();
  } catch (const std::exception&) {
    ORVIK_LOG_ERROR(LoggingSystem::Instance(),
                    "Failed to create MetadataServicesHost service: " << CurrentExceptionToString(
                        "", ExceptionDetails::Level::Detailed));
    StopActors();
    throw;
  }
  phase_ = kIdle;
  if (params_.telemetry != nullptr) {
    backgroundTelemetry_ = *params_.telemetry;
  }
  StartBackgroundCheck(checkedAtOpen_);
}

PersistedChecksum MetadataServicesHost::ReadScannedRecord(const std::string* stored, const Logger& log) const {
  if (stored == nullptr) {
    return ::ReadPersistedChecksum(nullptr, log);
  }
  const ConstTuple value(MemRange(stored->data(), stored->size()));
  return ::ReadPersistedChecksum(&value, log);
}

void MetadataServicesHost::ReportBackgroundCorruption(KeyStoreCorruptionError kind, const std::string& message) {
  if (kind == KeyStoreCorruptionError::LowLevelError) {
    // Data the scan could not read is damage of the file, as the store's
    // own low-level failures are: the guard records it, and the process
    // that serves the link is asked to end.
    ::MetadataServicesHost::ReportBackgroundCorruption(kind, message);
    return;
  }
  if (!backgroundReport_) {
    backgroundReport_ = CorruptionReport(kind, message, backgroundTelemetry_);
  }
  ORVIK_LOG_ERROR(LoggingSystem::Instance(),
                  "Detected local metadata corruption caused by system failure or hard reset/shutdown! The file "
                  "index, the data cache and all local settings will be lost (reset)!");
  // The store in use cannot be reset under its actor; its clean close
  // would record the damaged data as sound. The note makes the next link
  // reset it, as a finding at the open is handled, and report it no more.
  const std::unique_ptr<std::ostream> note = CreateFileCloseOnExec((GetDatabasePath() / kResetNoteName).string());
  if (note) {
    *note << message << '\n';
    note->flush();
  }
  if (!note || !*note) {
    ORVIK_LOG_ERROR(LoggingSystem::Instance(),
                    "Could not note the reset of the local file index for the next link in "
                        << GetDatabasePath().string() << ": the damage is reported again then.");
  }
}

void MetadataServicesHost::ResetLocalIndex() {
  ORVIK_LOG_WARNING(LoggingSystem::Instance(), "Resetting the local file index in "
                                                   << GetDatabasePath().string()
                                                   << ": it is fetched from the hub again.");
  // Removing the files, rather than deleting the records, reads none of
  // the damaged pages. The own updates the hub holds, and with them the
  // node's version counter, come back at the priority fetch
  // (FetchRequiredMetadata), before the store takes a write.
  const boost::filesystem::path database = GetDatabasePath();
  const boost::filesystem::path note = database / kResetNoteName;
  boost::system::error_code error;
  if (boost::filesystem::exists(database, error)) {
    // The note goes last: a reset that stops half-way (a read-only path)
    // is taken up again at the next link instead of opening what is left.
    std::vector<boost::filesystem::path> entries;
    for (boost::filesystem::directory_iterator it(database, error), end; !error && it != end; it.increment(error)) {
      if (it->path() != note) {
        entries.push_back(it->path());
      }
    }
    for (const boost::filesystem::path& entry : entries) {
      if (error) {
        break;
      }
      boost::filesystem::remove_all(entry, error);
    }
    // The directory itself stays: it may be a mount point of its own.
    if (!error) {
      boost::filesystem::remove(note, error);
    }
  }
  if (error) {
    ORVIK_THROW(IoException("Could not reset the local file index: " + error.message()), database.string());
  }
}

ActorRef MetadataServicesHost::CreateRemoteKeyStoreProxy() {
  ActorSystem& system = *params_.system;
  const ActorRef service = system.GetActorRef(params_.resolveService("KeyStoreService"));
  if (service == nullptr) {
    ORVIK_THROW(InvalidArgumentException("Unknown address of the service \"KeyStoreService\"."));
  }
  return system.CreateActorOf(system.GetDispatcher(), "RemoteKeystore",
                              [service, heartbeat = params_.heartbeatSource, session = params_.sessionSource] {
                                return CreateKeyStoreProxy(service, heartbeat, session);
                              });
}

void MetadataServicesHost::OnCorruption(KeyStoreCorruptionError kind, const std::string& message) {
  static const std::map<std::string, std::string> kNoTelemetry;
  resetRequested_ = true;
  Record("ResetLocalIndex",
         CorruptionReport(kind, message, params_.telemetry != nullptr ? *params_.telemetry : kNoTelemetry));
  ORVIK_LOG_ERROR(LoggingSystem::Instance(),
                  "Detected local metadata corruption caused by system failure or hard reset/shutdown! The file "
                  "index, the data cache and all local settings will be lost (reset)!");
  if (kind == KeyStoreCorruptionError::LowLevelError) {
    ORVIK_THROW(DataCorruptedException(message));
  }
}

std::shared_ptr<ConsistentKeyStoreBase> MetadataServicesHost::CreateConsistentKeyStore() {
  if (boost::filesystem::is_regular_file(GetDatabasePath() / kResetNoteName)) {
    ResetLocalIndex();
  }
  OpenedStore opened = OpenPersistentStore();
  if (!IsNodeConfigValid(opened.result)) {
    Record("BadNodeConfig", "Missing or corrupted node config file.");
  }
  if (params_.layeredSettings != nullptr &&
      params_.layeredSettings->Get("disableMetadataIntegrityCheck", false).convert<bool>()) {
    ORVIK_LOG_WARNING(LoggingSystem::Instance(),
                      "Metadata integrity check is disabled! Enabling it back will mark the kelsum as corrupted!");
    return std::make_shared<ConsistentKeyStoreAdapter>(std::shared_ptr<KeyStore>(opened.store));
  }
  ConsistentKeyStoreParams params(
      kChecksumKeyPrefix, std::shared_ptr<KeyStore>(opened.store),
      opened.result == PersistentKeyStore::OpenResult::Created, params_.node,
      [this](KeyStoreCorruptionError kind, const std::string& message) { OnCorruption(kind, message); },
      ChecksumProgress{ProgressReporter(opened.entries), ProgressStep(opened.entries)});
  // An orderly close does not make a file safe from changes until the next
  // open: the record is checked, not trusted. A large database is checked
  // in the background, against a snapshot taken before the store's first
  // write, so that the link need not wait for a read of all of it.
  const Tuple recordKey = ConsistentKeyStore::ChecksumKeyOf(kChecksumKeyPrefix);
  params.verifyCleanRecord = !StartBackgroundScan(opened, std::string(), std::string(),
                                                  std::string(recordKey.Data(), recordKey.DataSize()));
  resetRequested_ = false;
  auto store = std::make_shared<ConsistentKeyStore>(std::move(params));
  const ConsistentKeyStoreStats stats = store->GetStats();
  checkedAtOpen_ = stats.checksummedKeys != 0;
  Record("IntegrityCheckStats", "duration: " + std::to_string(stats.lastChecksumMs) +
                                    "ms; checked keys: " + std::to_string(stats.checksummedKeys));
  if (!resetRequested_) {
    return store;
  }
  // The damage is reported: the index it holds is dropped, as the report
  // says, and opened anew, empty.
  StopBackgroundCheck();
  store.reset();
  opened = OpenedStore();
  ResetLocalIndex();
  opened = OpenPersistentStore();
  ConsistentKeyStoreParams fresh(
      kChecksumKeyPrefix, std::shared_ptr<KeyStore>(opened.store), true, params_.node,
      [this](KeyStoreCorruptionError kind, const std::string& message) { OnCorruption(kind, message); },
      ChecksumProgress{ProgressReporter(opened.entries), ProgressStep(opened.entries)});
  return std::make_shared<ConsistentKeyStore>(std::move(fresh));
}

ActorRef MetadataServicesHost::CreateKeyStore() {
  std::shared_ptr<ConsistentKeyStoreBase> consistent = CreateConsistentKeyStore();
  VersionedKeyStoreParams params;
  params.store = std::move(consistent);
  params.nodeId = params_.node.nodeIndex;
  params.gcType = static_cast<uint32_t>(GcType::Client);
  // The data GC markers (2, 2, ...): without the prefix every user key
  // would count as a marker for the collector.
  params.gcKeyPattern.Append(TupleElement(ObjectLayout::V3::LayoutKvHelper::kLayoutSpace))
      .Append(TupleElement(ObjectLayout::V3::LayoutKvHelper::kGcMarker));
  // Each node's local file-metadata records (133, node, id) and their
  // deletions are its own: the upload to the hub leaves them out.
  Tuple localMetadata;
  localMetadata.Append(TupleElement(::V3::FileMetadataKvHelper::kLocalPrefix))
      .Append(TupleElement::Any())
      .Append(TupleElement::Any());
  for (const RecordKind kind : {RecordKind::Value, RecordKind::Deletion}) {
    Tuple pattern;
    pattern.Append(TupleElement(static_cast<uint8_t>(kind))).Append(TupleElement(localMetadata));
    params.optionalKeySpaces.push_back(std::move(pattern));
  }
  ActorSystem& system = *params_.system;
  return system.CreateActorOf(
      system.GetDispatcher(), "GlobalKeystore",
      [&params, snapshot = IsSnapshotMount(params_.snapshotMode), manager = params_.snapshotManager]() -> Actor* {
        auto store = std::make_unique<VersionedKeyStore>(std::move(params));
        if (!snapshot) {
          return new KeyStoreActor(std::move(store));
        }
        auto client = std::make_unique<SnapshotManagerClient>(manager, store.get(), &ShouldSnapshotKey,
                                                              kSnapshotDeleteBatchSize);
        return new SnapshotKeyStore(std::move(store), std::move(client), nullptr, &ShouldSnapshotKey);
      });
}

ActorRef MetadataServicesHost::CreateSynchronizer() {
  KeyStoreSynchronizerParams params;
  params.localStore = keyStore_;
  params.remoteStore = remoteKeyStore_;
  params.ownNode = params_.node.nodeIndex;
  params.settings = params_.settings.get();
  params.prioritySpaces = {1, 6, 7};
  if (IsSnapshotMount(params_.snapshotMode)) {
    Tuple snapshots;
    snapshots.Append(TupleElement(uint8_t{3}));
    params.optionalKeys.push_back(std::move(snapshots));
  }
  ActorSystem& system = *params_.system;
  return system.CreateActorOf(system.GetDispatcher(), "KeyStoreSynchronizer",
                              [&params] { return new KeyStoreSynchronizer(std::move(params)); });
}

void MetadataServicesHost::DeleteLocalMetadata(uint32_t) {}

void MetadataServicesHost::FetchRequiredMetadata() {
  params_.status(0, "Fetching the required metadata...");
  CallExternal(0, clientMetaStore_, &Synchronizer::SynchronizePrioritySpaces);
  UpgradePrincipalRanges();
  phase_ = kPriorityFetched;
}

void MetadataServicesHost::UpgradeRange(const KeyRangeQuery& query) {
  CallExternal(0, keyStore_, &KeyStoreControl::ClearLocalRange, query);
}

void MetadataServicesHost::StartServices(const ActorRef&) {
  ReportSyncTime();
  CallExternal(0, clientMetaStore_, &Synchronizer::StartSyncingAllKeyspaces);
  phase_ = kStarted;
}

void MetadataServicesHost::ReportSyncTime() {
  const VersionVector syncTime = CallExternal(0, keyStore_, &KeyStoreUpdater::GetSyncTime);
  Tuple encoded;
  for (const Version& version : syncTime.Entries()) {
    encoded.Append(TupleElement(version));
  }
  Record("SyncTime", std::string(encoded.Data(), encoded.DataSize()));
}

void MetadataServicesHost::StopServices() {
  if (phase_ == kServicesStopped || phase_ == kIdle) {
    return;
  }
  if (remoteKeyStore_ != nullptr) {
    CallExternal(0, remoteKeyStore_, &TimeoutMonitor::SetMaxTimeout, kStopRequestsTimeout);
  }
  phase_ = kServicesStopped;
}

void MetadataServicesHost::StopActors() {
  StopBackgroundCheck();
  if (backgroundReport_) {
    Record("ResetLocalIndex", *backgroundReport_);
    backgroundReport_.reset();
  }
  ActorSystem& system = *params_.system;
  for (const ActorRef* actor : {&clientMetaStore_, &remoteKeyStore_, &keyStore_}) {
    if (*actor != nullptr) {
      system.StopActor(*actor, kStopTimeout);
    }
  }
  phase_ = kIdle;
}

void MetadataServicesHost::SetConfigManager(const ActorRef& configManager) {
  CallExternal(0, remoteKeyStore_, &MetaStoreProxyConfig::Configure, configManager);
}

void MetadataServicesHost::PerformDbCompactionCheck() {}

std::shared_ptr<KeyComparator> MetadataServicesHost::CreateComparator() const {
  return std::make_shared<TupleIComparator>();
}

}  // namespace V3
