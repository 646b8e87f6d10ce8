/*
 * Brings up a hub in one process: an actor system, a TLS transport on loopback, and per kelsum two
 * LMDB stores with service actors around them. The constructor prepares state, credentials and
 * transport, then runs StartServices per kelsum, which builds the key store and has
 * StartMetaStoreService build the metadata store and the actors that depend on it. Client-facing
 * services are wrapped in WithFaults around one shared HubFaults, so the fault setters reach
 * services already running. Collection and probe methods skip the network: they find the kelsum's
 * actor and wait for it through CallExternal.
 */
#include "TestHub.h"

#include <fstream>
#include <limits>
#include <sstream>

#include <boost/filesystem/operations.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ProtoBufSerializer.h"
#include "Actors/TcpTransport/ConnectionHttpProxy.h"
#include "Actors/TcpTransport/TcpActorTransport.h"
#include "Actors/TcpTransport/TcpConnection.h"
#include "Actors/TcpTransport/TcpMessage.h"
#include "Actors/TcpTransport/TcpMessageCompressor.h"
#include "Actors/TcpTransport/TcpTransportConfig.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Proxy/ProxyResolver.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Utils/Settings.h"
#include "Crypto/TLSContext.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"
#include "HubClient.h"
#include "HubFileLockingGC.h"
#include "HubFileSystemProcedures.h"
#include "HubKelsumKeys.h"
#include "HubKeyRangeLockingService.h"
#include "HubKeyStoreService.h"
#include "HubKelsumSettings.h"
#include "HubMetaStoreService.h"
#include "HubPrincipalService.h"
#include "HubSnapshotService.h"
#include "HubServices.h"
#include "HubState.h"
#include "HubTransport.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"
#include "ObjectStore/S3Store/S3Store.h"
#include "Platform/Unix/FileReplace.h"
#include "Rendezvous/RendezvousService/RendezvousServiceActor.h"
#include "TestCertificates.h"

namespace TestHub {

namespace {

// A file that cannot be opened reads as an empty string, not as an exception, so callers check for
// existence beforehand.
std::string ReadText(const boost::filesystem::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Turns a false result of the replacement into an exception, so a hub that cannot save its
// identity fails to start instead of running with one it would lose.
void WriteText(const boost::filesystem::path& path, const std::string& text,
               FileReplaceMode mode = FileReplaceMode::KeepTarget) {
  if (!ReplaceFileContents(path, text, mode)) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

struct Credentials {
  std::string caPem;
  std::string certificatePem;
  std::string keyPem;
};

// The hub's TLS identity: made once per state directory, so that clients
// keep trusting a restarted hub.
Credentials LoadOrMakeCredentials(const boost::filesystem::path& directory) {
  const auto ca = directory / "hub-ca.pem";
  const auto certificate = directory / "hub-cert.pem";
  const auto key = directory / "hub-key.pem";
  // One missing file is enough to write all three again, because the certificate has to match both
  // the key and the CA. The CA is written last: a first start cut short after the key leaves no
  // hub-ca.pem, and the next start makes the set anew.
  if (!boost::filesystem::exists(ca) || !boost::filesystem::exists(certificate) || !boost::filesystem::exists(key)) {
    CryptoTest::TestPki& pki = CryptoTest::TestPki::Instance();
    WriteText(key, pki.LeafKeyPem(), FileReplaceMode::OwnerOnly);
    WriteText(certificate, pki.LeafPem({kHubCertificateName, "Orvik test hub", "", -1, 3650}));
    WriteText(ca, pki.CaPem());
  }
  // Read back from disk in both cases, so a first start uses the same bytes as later ones.
  return Credentials{ReadText(ca), ReadText(certificate), ReadText(key)};
}

}  // namespace

std::string ServiceAddress(const std::string& kelsumId, const std::string& service) {
  return "actor.tcp://" + kelsumId + "/" + kelsumId + "/" + service;
}

// The order matters: the directory exists before the state store, token key and certificates are
// put in it, and tls_ and system_ are set before StartTransport uses them. The object store comes
// before the kelsum loop because each metadata store copies its reference.
Hub::Hub(HubOptions options) : options_(std::move(options)) {
  boost::filesystem::create_directories(options_.stateDirectory);
  state_ = std::make_shared<HubState>(options_.stateDirectory);
  faults_ = std::make_shared<HubFaults>();
  users_ = std::make_shared<HubUsers>(options_.users);
  tokens_ = std::make_shared<HubTokens>(HubTokens::LoadOrMakeKey(options_.stateDirectory.string()));
  faults_->SetTokens(tokens_);
  kelsumTokens_ = std::make_shared<test_support::KelsumTokenCheck>(options_.kelsumTokenKey, options_.tokenTime);
  // Joins the previous drop thread first, since assigning to a std::thread that is still joinable
  // ends the process. Holding dropMutex_ during the join does not deadlock, because
  // DropAllConnections never takes that mutex; keep it so.
  faults_->SetConnectionCloser([this] {
    ThreadMutexLock lock(dropMutex_);
    if (dropThread_.joinable()) {
      dropThread_.join();
    }
    dropThread_ = std::thread([this] { DropAllConnections(); });
  });
  const Credentials credentials = LoadOrMakeCredentials(options_.stateDirectory);
  caPem_ = credentials.caPem;

  TLSConfiguration tls;
  tls.certificate = credentials.certificatePem;
  tls.privateKey = SecureString(credentials.keyPem.data(), credentials.keyPem.size());
  tls.clientVerification.caCertificates.push_back(credentials.caPem);

  // Kept as a member because DropAllConnections builds a second transport later, which has to
  // present the same certificate.
  tls_ = std::make_unique<TLSConfiguration>(std::move(tls));
  system_ =
      std::make_unique<ActorSystem>(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(4));
  // An exception leaving the constructor means ~Hub does not run, so the actor system is stopped
  // here. Listening comes before the AWS setup, which therefore needs no undoing on this path.
  try {
    StartTransport(options_.port);
  } catch (...) {
    // A port that cannot be listened on: the caller hears why, and the
    // actor system's threads end before it goes.
    system_->Stop(std::chrono::seconds(30));
    throw;
  }
  if (options_.objectStore) {
    AwsSdkManager::InitApi();
    // Tells ~Hub that there is a matching ShutdownApi to make; without an object store neither
    // call happens.
    awsApi_ = true;
    const HubOptions::BucketOptions& bucket = *options_.objectStore;
    const ObjectStoreConnectionParams params = {{"provider", "aws"},
                                                {"region", "us-east-1"},
                                                {"endpoint", bucket.endpoint},
                                                {"protocol", "http"},
                                                {"accessKeyId", bucket.accessKeyId},
                                                {"secretKey", bucket.secretKey}};
    objectStore_ = system_->CreateActorOf(system_->GetDispatcher(), "ObjectStore",
                                          MakeS3StoreBuilder(ObjectStoreProviderConfig(params), {16, 16},
                                                             StorageClass::Standard, std::nullopt, false));
  }
  // Hub-wide, not per kelsum: clients address it by the hub's address alone.
  ActorRef registry = system_->CreateActorOf(system_->GetDispatcher(), "RendezvousRegistry",
                                             [] { return new RendezvousRegistry(); });
  // The registry is a separate actor and the service gets a reference to it, so the list of
  // rendezvous lives outside the actor that faults are applied to.
  system_->CreateActorOf(system_->GetDispatcher(), kRendezvousServiceName, [faults = faults_, registry] {
    return new WithFaults<RendezvousServiceActor>(faults, registry);
  });

  // The configured kelsums are merged into the stored list first, and services are then started
  // from that list alone. With "a" remembered from an earlier run and "b" in the options, both are
  // served. StartServices runs once per entry, so the list must not hold a name twice.
  for (const std::string& kelsum : options_.kelsums) {
    state_->AddKelsum(kelsum);
  }
  for (const std::string& kelsum : state_->Kelsums()) {
    StartServices(kelsum);
  }
}

// The drop thread works on system_ and transport_, so it is joined before the system stops. The
// AWS API goes last because the object store actor may use it until then.
Hub::~Hub() {
  {
    ThreadMutexLock lock(dropMutex_);
    if (dropThread_.joinable()) {
      dropThread_.join();
    }
  }
  system_->Stop(std::chrono::seconds(30));
  if (awsApi_) {
    AwsSdkManager::ShutdownApi();
  }
}

// A known kelsum returns early, since starting it again would register the same actor names and
// open its LMDB directories a second time. A new one is recorded before its services start, so a
// restart finds it.
void Hub::AddKelsum(const std::string& kelsumId) {
  for (const std::string& known : state_->Kelsums()) {
    if (known == kelsumId) {
      return;
    }
  }
  state_->AddKelsum(kelsumId);
  StartServices(kelsumId);
}

// Running session services hold this same object through a pointer to const, so a login set here
// reaches them without a restart.
void Hub::SetMemberLogin(const std::string& principalId, const std::string& login) {
  memberLogins_->Set(principalId, login);
}

void Hub::StartServices(const std::string& kelsumId) {
  const KeyStackVersion keyStack = options_.keyStackVersion;
  // Local copies, so that the [=] lambdas below capture the shared pointers themselves. Naming
  // faults_ or state_ inside them would capture the Hub's this pointer instead and tie the
  // factories to its lifetime.
  auto faults = faults_;
  auto state = state_;
  system_->CreateActorOf(system_->GetDispatcher(), kelsumId + "/TimeSyncService",
                         [=] { return new WithFaults<TimeSyncService>(faults, keyStack); });
  system_->CreateActorOf(system_->GetDispatcher(), kelsumId + "/SessionService",
                         [=, tokens = tokens_, kelsumTokens = kelsumTokens_, sso = options_.ssoLogins,
                          members = std::shared_ptr<const HubMemberLogins>(memberLogins_)] {
                           return new WithFaults<HubSessionService>(faults, keyStack, kelsumId, tokens, kelsumTokens,
                                                                    sso, members);
                         });
  system_->CreateActorOf(system_->GetDispatcher(), kelsumId + "/AtomicCounter",
                         [=] { return new WithFaults<CounterService>(faults, keyStack, kelsumId, state); });
  system_->CreateActorOf(system_->GetDispatcher(), kelsumId + "/EpochService",
                         [=] { return new WithFaults<EpochService>(faults, keyStack, kelsumId, state); });
  system_->CreateActorOf(system_->GetDispatcher(), kelsumId + "/KeyRangeLockingService", [=, o = options_] {
    return new WithFaults<KeyRangeLockingService>(faults, keyStack, kelsumId, o.lockTime, o.lockObserver);
  });
  // A hub runs one key stack, and its clients address the kelsum's store as
  // "KeyStoreService" on every one: a versioned key store on key stack 1,
  // the metadata store on the newer ones. Only that one is served by name.
  const bool keyStackOne = ServedKeyStack() == KeyStackV1;
  // The key store and the metadata store live under separate roots, "keystore" and "metastore", so
  // each kelsum has two independent LMDB environments.
  const boost::filesystem::path storeDirectory = options_.stateDirectory / "keystore" / kelsumId;
  boost::filesystem::create_directories(storeDirectory);
  auto lmdb =
      std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  lmdb->Open(storeDirectory, PersistentKeyStore::ResourcePolicy::Keep);
  auto consistent = std::make_shared<V3::ConsistentKeyStore>(
      V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(lmdb), true, NodeInfo()));
  const HubOptions options = options_;
  const KeyStoreSnapshotOptions snapshots{options_.snapshotsEnabled, options_.protectedSnapshotId};
  // Binds the check to this kelsum's records in the hub state, so the store passes just node,
  // epoch and connection. StartMetaStoreService builds the same check over the same state, and
  // both stores judge by one epoch chain.
  ChangeEpochCheck epochs = [state = state_, kelsumId](uint32_t node, uint64_t epoch, uint64_t connection) {
    return CheckChangeEpoch(*state, kelsumId, node, epoch, connection);
  };
  // This name and metaStoreName are chosen by the same flag in opposite ways, so exactly one store
  // takes the public name. For "k1" on key stack 1 the key store becomes "k1/KeyStoreService"; on
  // other stacks the metadata store does.
  const std::string keyStoreName = keyStackOne ? kelsumId + "/" + kKeyStoreService : std::string();
  const ActorRef keyStore = system_->CreateActorOf(system_->GetDispatcher(), keyStoreName, [=] {
    // The collector reads its settings when the store is built.
    BasicSettings gcSettings;
    // One non-zero value is enough to set both. With a retention of 5000 and a marker interval of
    // 0, the interval is set to 0 explicitly and does not fall back to the collector's default;
    // defaults apply when both are 0.
    if (options.gcRetentionPeriodMs != 0 || options.gcMarkerIntervalMs != 0) {
      gcSettings.Set("metadataGC.retentionPeriod", options.gcRetentionPeriodMs);
      gcSettings.Set("metadataGC.markerInterval", options.gcMarkerIntervalMs);
    }
    V3::VersionedKeyStoreParams params;
    // Points at a local of this factory, which is gone once the factory returns. The store may
    // read it during construction but must not keep the pointer.
    params.hubGcSettings = &gcSettings;
    params.time = options.gcTime;
    params.store = consistent;
    params.nodeId = 0;
    params.gcType = static_cast<uint32_t>(V3::GcType::Hub);
    params.gcKeyPattern.Append(TupleElement(uint8_t{2})).Append(TupleElement(uint8_t{2}));
    return new WithFaults<KeyStoreService>(
        faults, keyStack, std::make_unique<V3::VersionedKeyStore>(std::move(params)), snapshots, epochs);
  });
  const ActorRef metaStore = StartMetaStoreService(kelsumId, keyStore, keyStackOne);
  // Published last and under the lock, so Stores() either finds both references or reports the
  // kelsum as unknown.
  ThreadMutexLock lock(storesMutex_);
  stores_[kelsumId] = KelsumStores{keyStore, metaStore};
}

// Creates the metadata store first, because the snapshot, locking, login and principal actors and
// the stored procedures all take its reference. The key store must exist already: it can back the
// snapshots, and the seeding calls take it too.
ActorRef Hub::StartMetaStoreService(const std::string& kelsumId, const ActorRef& keyStore, bool keyStackOne) {
  const boost::filesystem::path directory = options_.stateDirectory / "metastore" / kelsumId;
  boost::filesystem::create_directories(directory);
  auto lmdb =
      std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  lmdb->Open(directory, PersistentKeyStore::ResourcePolicy::Keep);
  const MetaStoreGCOptions gc{options_.gcRetentionPeriodMs, options_.gcMarkerIntervalMs, options_.gcTime};
  const KeyStackVersion keyStack = options_.keyStackVersion;
  const KeyStackVersion announced = options_.announcedKeyStackVersion;
  auto faults = faults_;
  const MetaStoreSnapshotOptions snapshots{options_.snapshotsEnabled, options_.protectedSnapshotId};
  const bool counters = options_.kelsumCounters;
  ChangeEpochCheck epochs = [state = state_, kelsumId](uint32_t node, uint64_t epoch, uint64_t connection) {
    return CheckChangeEpoch(*state, kelsumId, node, epoch, connection);
  };
  LayoutGCOptions layouts;
  // Without an object store the options keep their defaults, and layoutGcPeriodMs is not passed on
  // at all.
  if (options_.objectStore) {
    layouts.objectStore = objectStore_;
    layouts.bucket = options_.objectStore->bucket;
    layouts.objectPrefix = options_.objectStore->objectPrefix;
    layouts.periodMs = options_.layoutGcPeriodMs;
  }
  const std::string metaStoreName = keyStackOne ? std::string() : kelsumId + "/" + kKeyStoreService;
  const ActorRef metaStore = system_->CreateActorOf(system_->GetDispatcher(), metaStoreName, [=] {
    return new WithFaults<MetaStoreService>(
        faults, keyStack, std::shared_ptr<KeyStore>(lmdb), gc, snapshots, announced, epochs,
        [faults](const StoreTime& time) { return faults->AnsweredStoreTime(time); }, layouts, counters);
  });
  // Decided by the option alone, independent of the key stack, so the snapshot service can front
  // the store that clients do not reach by name.
  const ActorRef snapshotManager = options_.v3Snapshots ? keyStore : metaStore;
  system_->CreateActorOf(system_->GetDispatcher(), kelsumId + "/SnapshotService",
                         [=] { return new WithFaults<SnapshotService>(faults, keyStack, snapshotManager); });
  // ReleaseSilentLockHolders looks this actor up by this exact name. It is not wrapped in
  // WithFaults, so a silenced hub can still sweep its locks.
  const ActorRef lockGC =
      system_->CreateActorOf(system_->GetDispatcher(), kelsumId + "/FileLockingGC", [=, o = options_] {
        return new FileLockingGC(metaStore, o.lockTime, o.fileLockSilencePeriodMs, o.fileLockSweepPeriodMs);
      });
  // Needs both references, so it follows the collector. The timing option is a factory and is
  // called once for each kelsum.
  FileLockingService::StoredProc::RegisterAll(
      metaStore, lockGC, std::make_unique<FileLockingKeys::NodeKvHelper>(),
      options_.fileLockingTiming ? options_.fileLockingTiming() : FileLockingService::Timing::Real());
  RegisterFileSystemProcedures(metaStore);
  RegisterKelsumKeyProcedures(metaStore);
  if (!options_.serverPublicKeyPem.empty()) {
    SeedServerPublicKey(metaStore, keyStore, options_.serverPublicKeyPem);
  }
  if (options_.externalFilesSwitch != 0) {
    SeedExternalFilesSwitch(metaStore, keyStore, options_.externalFilesSwitch);
  }
  // Integer division to whole seconds drops the remainder: 30000 ms is published as 30, 1500 ms as
  // 1, and anything below 1000 ms as 0.
  if (options_.publishFileLockSilence) {
    SeedFileLockingGCTimeout(metaStore, keyStore, static_cast<uint32_t>(options_.fileLockSilencePeriodMs / 1000));
  }
  // The logins read the records that clients store in the metadata store.
  system_->CreateActorOf(system_->GetDispatcher(), kelsumId + "/AuthService", [=, users = users_, tokens = tokens_] {
    return new WithFaults<HubAuthService>(faults, keyStack, users, tokens, metaStore);
  });
  system_->CreateActorOf(system_->GetDispatcher(), kelsumId + "/PrincipalManagerService",
                         [=, tokens = tokens_, pageSize = options_.principalPageSize] {
                           return new WithFaults<PrincipalManagerService>(faults, keyStack, metaStore, tokens,
                                                                          pageSize);
                         });
  return metaStore;
}

// Finds the collector by actor name, since stores_ holds just the two stores. A null reference is
// how an unknown kelsum shows up here.
std::vector<NodeId> Hub::ReleaseSilentLockHolders(const std::string& kelsumId) {
  const ActorRef collector = system_->GetActorRef(kelsumId + "/FileLockingGC");
  if (collector == nullptr) {
    ORVIK_THROW(InvalidArgumentException("Unknown kelsum"), kelsumId);
  }
  return CallExternal(0, collector, &FileLockingGCControl::ReleaseSilentNodes);
}

// Stores() throws for an unknown kelsum before any call is made; the other methods that go through
// it behave the same.
LayoutGCResult Hub::CollectLayouts(const std::string& kelsumId) {
  const ActorRef service = Stores(kelsumId).metaStore;
  return CallExternal(0, service, &LayoutGCControl::CollectLayouts);
}

void Hub::CollectMetaStoreMetadata(const std::string& kelsumId) {
  const ActorRef service = Stores(kelsumId).metaStore;
  // Above every scheduled iteration's number: it runs, and the schedule goes
  // on from it.
  CallExternal(0, service, &MetaStoreGCControl::PerformGC, std::numeric_limits<uint64_t>::max());
}

uint64_t Hub::MetaStoreFlushCount(const std::string& kelsumId) {
  const ActorRef service = Stores(kelsumId).metaStore;
  return CallExternal(0, service, &MetaStoreFlushCount::GetFlushCount);
}

// Just the start and end tuples of the range are sent, rebuilt as Tuple values; nothing else the
// range may carry reaches the probe.
std::vector<Tuple> Hub::MetaStoreLiveKeys(const std::string& kelsumId, const TupleRange& range) {
  const ActorRef service = Stores(kelsumId).metaStore;
  return CallExternal(0, service, &MetaStoreRecordsProbe::GetLiveKeys, Tuple(ConstTuple(range.start.GetRange())),
                      Tuple(ConstTuple(range.end.GetRange())));
}

std::vector<HubRecord> Hub::MetaStoreRecords(const std::string& kelsumId) {
  const ActorRef service = Stores(kelsumId).metaStore;
  return CallExternal(0, service, &MetaStoreRecordsProbe::GetRecords);
}

// Addresses the versioned key store whichever key stack is served, because the reference comes
// from stores_ and not from the public name.
void Hub::CollectMetadata(const std::string& kelsumId) {
  const ActorRef service = Stores(kelsumId).keyStore;
  // The collector runs the most recent iteration it is given; no scheduled
  // one is numbered this high.
  CallExternal(0, service, &V3::KeyStoreControl::PerformGCIteration, std::numeric_limits<uint64_t>::max());
}

// With keyStackVersion unknown and version 1 announced, the result is version 1 and the key store
// is served. With both unknown the result is unknown, which is not version 1, so the metadata
// store is served.
KeyStackVersion Hub::ServedKeyStack() const {
  return options_.keyStackVersion != KeyStackUnknown ? options_.keyStackVersion : options_.announcedKeyStackVersion;
}

// Returns a copy of the two references, so the lock is released before the caller waits on an
// actor.
Hub::KelsumStores Hub::Stores(const std::string& kelsumId) const {
  ThreadMutexLock lock(storesMutex_);
  const auto found = stores_.find(kelsumId);
  if (found == stores_.end()) {
    ORVIK_THROW(InvalidArgumentException("Unknown kelsum"), kelsumId);
  }
  return found->second;
}

// Runs at construction with the configured port and again from DropAllConnections with port_. If 0
// was configured and the system picked 50123, port_ holds 50123 afterwards, and the replacement
// transport asks for that number and not for 0.
void Hub::StartTransport(uint16_t port) {
  TcpTransportParams params = HubTransportParams(system_.get(), *tls_, "TestHub");
  params.listenEndpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port);
  transport_ = std::make_shared<TcpActorTransport>(std::move(params), std::make_unique<ProtoBufSerializer>());
  // A hub reads the compressed frames of clients that compress theirs, as
  // the daemon's transport does; it sends its own uncompressed.
  transport_->SetCompressor(std::make_shared<TcpMessageCompressor>(false));
  system_->RegisterTransport(transport_);
  port_ = transport_->GetLocalEndpoint().port();
}

// This only arms the fault; the closing itself goes through the callback installed in the
// constructor.
void Hub::DropConnectionsAtRequest(int count) { faults_->DropConnectionsAtRequest(count); }

void Hub::SetStoreTimeDamage(std::function<StoreTime(const StoreTime&)> damage) {
  faults_->SetStoreTimeDamage(std::move(damage));
}

// Deregistering has to come first: StartTransport builds the new transport while transport_ still
// refers to the old one, and both want the same port. Actors and stores are left alone, so kelsum
// data and service state carry over.
void Hub::DropAllConnections() {
  // A new transport on the same port: every connection closes, and clients
  // find the hub where it was.
  system_->DeregisterTransport(transport_);
  StartTransport(port_);
}

uint64_t Hub::RequestCount() const { return faults_->RequestCount(); }

void Hub::SetSilent(bool silent) { faults_->SetSilent(silent); }

void Hub::SetServiceSilent(const std::string& service, bool silent) { faults_->SetServiceSilent(service, silent); }

void Hub::FailNextRequest(ServiceBaseProto::ResponseError::Status status, const std::string& text) {
  faults_->FailNextRequest(status, text);
}

// Stays in force across requests until std::nullopt is passed, unlike FailNextRequest, which a
// single request uses up.
void Hub::SetTerminateClients(std::optional<std::string> text) { faults_->SetTerminateClients(std::move(text)); }

}  // namespace TestHub
