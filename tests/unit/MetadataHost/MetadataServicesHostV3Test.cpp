// The host of key-stack version 1 against the hub for tests started for that
// key stack: the choice of host by key-stack version, the priority fetch
// before use, the synchroniser that brings the rest, the consistency check
// of a database that a crash left behind with its corruption record and
// the reset of the index it reports, fetched from the hub again without a
// reused version, the check of one closed in order (in the background for a
// large one, whose finding the next link resets), the
// switch that turns the check off, a damaged file that refuses the link,
// random flips over copies of a database, and the phases of start and stop.
#include "FileSystem/MetadataHost/MetadataServicesHostV3.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/Settings.h"
#include "FileSystem/Client/KelsumStartupGuard.h"
#include "CrashChild.h"
#include "FileTestSupport.h"
#include "FileSystem/Client/KelsumStartupError.h"
#include "HubKeyStoreClient.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/SnapshotService/SnapshotProxy.h"
#include "KeyStore/V3/KeyStoreSynchronizer/KeyStoreSynchronizer.h"
#include "LmdbFlipTrials.h"
#include "Metadata/KvHelpers/V3/FileMetadataKvHelper.h"
#include "LogCapture.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "Platform/Termination.h"
#include "TempDir.h"
#include "TerminationSignals.h"
#include "TestHub.h"
#include "ThrownBy.h"
#include "TestDeadline.h"
#include "MissingPrerequisite.h"

namespace {

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";
constexpr char kProgress[] = "Performing a metadata integrity check (do not shut down Orvik during this step)... ";
using TestHub::SpaceKey;

class MetadataServicesHostV3Test : public ::testing::Test {
 protected:
  MetadataServicesHostV3Test() { Start(); }
  struct DeferStart {};
  explicit MetadataServicesHostV3Test(DeferStart) {}

  void Start() {
    CurrentKeyStackVersion().store(KeyStackV1);
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    options.keyStackVersion = KeyStackV1;
    options.v3Snapshots = true;
    hub_ = std::make_unique<TestHub::Hub>(options);
    writer_ = std::make_unique<TestHub::KeyStoreClient>(*hub_, kKelsum, 1, dir_.Path() / "writer");
    client_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), kKelsum, hub_->Port());
    boost::filesystem::create_directories(KelsumDir());
    node_.nodeUuid = boost::uuids::random_generator()();
    node_.nodeIndex = 7;
    node_.version = {1, 25, 0};
    telemetry_["Platform"] = "linux";
  }

  ~MetadataServicesHostV3Test() override {
    if (host_) {
      host_->StopActors();
    }
    client_.reset();
    writer_.reset();
    CurrentKeyStackVersion().store(KeyStackUnknown);
  }

  boost::filesystem::path KelsumDir() const { return dir_.Path() / "kelsum"; }
  boost::filesystem::path Database() const { return KelsumDir() / "metadb"; }

  MetadataServicesHostParams Params() {
    MetadataServicesHostParams params;
    params.system = &client_->System();
    params.kelsumDir = KelsumDir();
    params.layeredSettings = layered_;
    params.status = [this](int code, const std::string& text) {
      EXPECT_EQ(code, 0);
      status_.push_back(text);
    };
    params.guard = guard_.get();
    params.node = node_;
    params.information = &information_;
    params.telemetry = &telemetry_;
    params.resolveService = [](const std::string& service) { return TestHub::ServiceAddress(kKelsum, service); };
    return params;
  }

  V3::MetadataServicesHost& Link() {
    guard_ = std::make_unique<KelsumStartupGuard>(KelsumDir());
    status_.clear();
    information_.clear();
    host_ = MetadataServicesHost::Create(Params());
    auto* v3 = dynamic_cast<V3::MetadataServicesHost*>(host_.get());
    EXPECT_NE(v3, nullptr);
    return *v3;
  }

  void Unlink() {
    host_->StopServices();
    host_->StopActors();
    host_.reset();
  }

  std::map<std::string, std::string> Local() {
    std::map<std::string, std::string> live;
    auto iterator = CallExternal(0, host_->GetKeyStore(), &TupleKeyStore::GetIterator,
                                 KeyRangeQuery(TupleRange(), kNoSnapshotId));
    for (; iterator->IsValid(); iterator->MoveNext()) {
      live[iterator->GetKey().ToString()] = iterator->GetValue().ToString();
    }
    return live;
  }

  void LocalPut(int first, int count) {
    auto batch = CallExternal(0, host_->GetKeyStore(), &TupleKeyStore::CreateWriteBatch);
    for (int n = first; n < first + count; ++n) {
      batch->Put(SpaceKey(50, "own" + std::to_string(n)), TestHub::TextValue("value" + std::to_string(n)));
    }
    CallExternal(0, host_->GetKeyStore(), &TupleKeyStore::Commit, batch);
  }

  // The database as a process killed now would leave it: LMDB's committed
  // pages, with the store's record still saying it is open.
  void CopyDatabaseTo(const boost::filesystem::path& target) {
    boost::filesystem::create_directories(target);
    boost::filesystem::copy_file(Database() / "data.mdb", target / "data.mdb");
  }

  void PutDatabase(const boost::filesystem::path& source) {
    boost::filesystem::remove_all(Database());
    boost::filesystem::create_directories(Database());
    boost::filesystem::copy_file(source / "data.mdb", Database() / "data.mdb");
  }

  TempDir dir_;
  std::unique_ptr<TestHub::Hub> hub_;
  std::unique_ptr<TestHub::KeyStoreClient> writer_;
  std::unique_ptr<TestHub::HubClient> client_;
  std::unique_ptr<KelsumStartupGuard> guard_;
  std::unique_ptr<MetadataServicesHost> host_;
  std::shared_ptr<BasicSettings> layered_ = std::make_shared<BasicSettings>();
  NodeInfo node_;
  std::vector<std::string> status_;
  std::map<std::string, std::string> information_;
  std::map<std::string, std::string> telemetry_;
};

}  // namespace

TEST_F(MetadataServicesHostV3Test, TheKeyStackVersionPicksTheHost) {
  struct Case {
    KeyStackVersion version;
    bool v3;
  };
  const Case cases[] = {{KeyStackV1, true}, {KeyStackUnknown, false}, {KeyStackV2, false}, {KeyStackV3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.version));
    CurrentKeyStackVersion().store(c.version);
    boost::filesystem::remove_all(KelsumDir());
    boost::filesystem::create_directories(KelsumDir());
    guard_ = std::make_unique<KelsumStartupGuard>(KelsumDir());
    MetadataServicesHostParams params = Params();
    host_ = MetadataServicesHost::Create(params);
    EXPECT_EQ(dynamic_cast<V3::MetadataServicesHost*>(host_.get()) != nullptr, c.v3);
    EXPECT_EQ(client_->System().GetActorRef("KeyStoreSynchronizer") != nullptr, c.v3);
    EXPECT_EQ(host_->GetClientMetaStore() == host_->GetKeyStore(), !c.v3);
    host_->StopActors();
    host_.reset();
    EXPECT_EQ(client_->System().GetActorRef("GlobalKeystore"), nullptr);
  }
}

TEST_F(MetadataServicesHostV3Test, ALinkFetchesThePrioritySpacesFirstAndTheRestOnceStarted) {
  writer_->Put({{SpaceKey(1, "settings"), "a"}, {SpaceKey(6, "principal"), "b"}, {SpaceKey(50, "file"), "c"}});
  writer_->Sync();

  V3::MetadataServicesHost& host = Link();
  EXPECT_EQ(host.GetPhase(), V3::MetadataServicesHost::kIdle);
  EXPECT_EQ(host.GetClientMetaStore(), client_->System().GetActorRef("KeyStoreSynchronizer"));
  EXPECT_EQ(host.GetKeyStore(), client_->System().GetActorRef("GlobalKeystore"));
  // A new database: nothing to check, nothing shown.
  EXPECT_TRUE(status_.empty());
  EXPECT_EQ(information_.at("IntegrityCheckStats"), "duration: 0ms; checked keys: 0");
  // Nothing is asked before the services run.
  host.StopServices();
  EXPECT_EQ(host.GetPhase(), V3::MetadataServicesHost::kIdle);

  host.FetchRequiredMetadata();
  EXPECT_EQ(status_, std::vector<std::string>{"Fetching the required metadata..."});
  EXPECT_EQ(host.GetPhase(), V3::MetadataServicesHost::kPriorityFetched);
  std::map<std::string, std::string> local = Local();
  EXPECT_EQ(local.count(SpaceKey(1, "settings").ToString()), 1u);
  EXPECT_EQ(local.count(SpaceKey(6, "principal").ToString()), 1u);
  EXPECT_EQ(local.count(SpaceKey(50, "file").ToString()), 0u) << "only the priority spaces come first";

  host.PerformDbCompactionCheck();
  host.StartServices(nullptr);
  EXPECT_EQ(host.GetPhase(), V3::MetadataServicesHost::kStarted);
  // Nothing synchronised in full yet: an empty sync time.
  EXPECT_EQ(information_.at("SyncTime"), "");
  CallExternal(0, host.GetClientMetaStore(), &SynchronizerControl::Synchronize);
  EXPECT_EQ(Local().count(SpaceKey(50, "file").ToString()), 1u);

  host.StopServices();
  EXPECT_EQ(host.GetPhase(), V3::MetadataServicesHost::kServicesStopped);
  host.StopServices();
  EXPECT_EQ(host.GetPhase(), V3::MetadataServicesHost::kServicesStopped);
  host.StopActors();
  EXPECT_EQ(host.GetPhase(), V3::MetadataServicesHost::kIdle);
  for (const char* name : {"KeyStoreSynchronizer", "GlobalKeystore", "RemoteKeystore"}) {
    EXPECT_EQ(client_->System().GetActorRef(name), nullptr) << name;
  }
  host_.reset();

  // The next link records the sync time as the tuple of its versions: the
  // writer's node 1 at 1.
  V3::MetadataServicesHost& again = Link();
  again.FetchRequiredMetadata();
  again.StartServices(nullptr);
  Tuple expected;
  expected.Append(TupleElement(Version(1, 1)));
  EXPECT_EQ(information_.at("SyncTime"), std::string(expected.Data(), expected.DataSize()));
  Unlink();
}

// Two clients of a key-stack-1 kelsum: each node's local file-metadata
// records (133, node, id), and their deletions, stay on the node, while
// the records of the file system reach the other client.
TEST_F(MetadataServicesHostV3Test, EachNodesLocalFileRecordsStayOutOfTheHub) {
  const ::V3::FileMetadataKvHelper files;
  V3::MetadataServicesHost& first = Link();
  first.FetchRequiredMetadata();
  first.StartServices(nullptr);

  // The second client, node 8, in a process of its own as far as the actor
  // system goes.
  TestHub::HubClient otherClient(hub_->CaPem(), kKelsum, hub_->Port());
  const boost::filesystem::path otherDir = dir_.Path() / "other";
  boost::filesystem::create_directories(otherDir);
  KelsumStartupGuard otherGuard(otherDir);
  MetadataServicesHostParams params = Params();
  params.system = &otherClient.System();
  params.kelsumDir = otherDir;
  params.guard = &otherGuard;
  params.node.nodeUuid = boost::uuids::random_generator()();
  params.node.nodeIndex = 8;
  std::unique_ptr<MetadataServicesHost> second = MetadataServicesHost::Create(params);
  second->FetchRequiredMetadata();
  second->StartServices(nullptr);

  struct Node {
    MetadataServicesHost* host;
    uint32_t index;
  };
  const Node nodes[] = {{host_.get(), 7}, {second.get(), 8}};
  for (const Node& node : nodes) {
    auto batch = CallExternal(0, node.host->GetKeyStore(), &TupleKeyStore::CreateWriteBatch);
    batch->Put(files.MakeLocalMetadataKey(node.index, FileId(10, node.index)), TestHub::TextValue("kept"));
    batch->Put(files.MakeLocalMetadataKey(node.index, FileId(11, node.index)), TestHub::TextValue("deleted"));
    batch->Put(SpaceKey(50, "file of " + std::to_string(node.index)), TestHub::TextValue("shared"));
    CallExternal(0, node.host->GetKeyStore(), &TupleKeyStore::Commit, batch);
    auto deletion = CallExternal(0, node.host->GetKeyStore(), &TupleKeyStore::CreateWriteBatch);
    deletion->Delete(files.MakeLocalMetadataKey(node.index, FileId(11, node.index)));
    CallExternal(0, node.host->GetKeyStore(), &TupleKeyStore::Commit, deletion);
  }
  for (int round = 0; round < 2; ++round) {
    for (const Node& node : nodes) {
      CallExternal(0, node.host->GetClientMetaStore(), &SynchronizerControl::Synchronize);
    }
  }

  // Everything the hub hands out from the beginning, deletions included.
  std::vector<std::string> hubKeys;
  VersionVector start;
  for (;;) {
    VersionVector end;
    VersionVector gcTime;
    const std::unique_ptr<::V3::RawKeyStoreIterator> updates =
        CallExternal(0, writer_->Remote(), &::V3::KeyStoreUpdater::FetchUpdates, std::ref(start), std::ref(end),
                     uint64_t{0}, std::ref(gcTime), ::V3::FetchUpdatesOptions());
    if (!updates->IsValid()) {
      break;
    }
    for (; updates->IsValid(); updates->MoveNext()) {
      const ConstTuple key(updates->GetKey());
      const ConstTuple userKey(key.Get(1));
      EXPECT_FALSE(files.IsLocalMetadataKey(userKey)) << key.ToString();
      hubKeys.push_back(userKey.ToString());
    }
  }
  for (const uint32_t index : {7u, 8u}) {
    EXPECT_NE(std::find(hubKeys.begin(), hubKeys.end(), SpaceKey(50, "file of " + std::to_string(index)).ToString()),
              hubKeys.end())
        << index;
  }
  // Each node keeps its own record and sees the other's files, not its
  // local records.
  for (const Node& node : nodes) {
    std::map<std::string, std::string> live;
    auto iterator = CallExternal(0, node.host->GetKeyStore(), &TupleKeyStore::GetIterator,
                                 KeyRangeQuery(TupleRange(), kNoSnapshotId));
    for (; iterator->IsValid(); iterator->MoveNext()) {
      live[iterator->GetKey().ToString()] = iterator->GetValue().ToString();
    }
    const uint32_t other = node.index == 7 ? 8 : 7;
    EXPECT_EQ(live.count(files.MakeLocalMetadataKey(node.index, FileId(10, node.index)).ToString()), 1u);
    EXPECT_EQ(live.count(files.MakeLocalMetadataKey(other, FileId(10, other)).ToString()), 0u);
    EXPECT_EQ(live.count(SpaceKey(50, "file of " + std::to_string(other)).ToString()), 1u) << node.index;
  }
  second->StopServices();
  second->StopActors();
  Unlink();
}

TEST_F(MetadataServicesHostV3Test, ASnapshotMountGetsTheSnapshotKeyStore) {
  ActorSystem& system = client_->System();
  const ActorRef service = client_->Service("SnapshotService");
  const ActorRef snapshots = system.CreateActorOf(
      system.GetDispatcher(), "SnapshotProxy", [service] { return CreateSnapshotProxy(service, nullptr, nullptr); });
  // 1 one snapshot, 2 all of them; any other value is the live kelsum.
  const std::pair<uint8_t, bool> modes[] = {{0, false}, {1, true}, {2, true}, {3, false}};
  for (const auto& [mode, snapshot] : modes) {
    SCOPED_TRACE(static_cast<int>(mode));
    guard_ = std::make_unique<KelsumStartupGuard>(KelsumDir());
    MetadataServicesHostParams params = Params();
    params.snapshotMode = mode;
    params.snapshotManager = snapshots;
    host_ = MetadataServicesHost::Create(params);
    if (snapshot) {
      EXPECT_TRUE(CallExternal(0, host_->GetKeyStore(), &SnapshotManagerBase::ListSnapshots).empty());
    } else {
      EXPECT_THROW(CallExternal(0, host_->GetKeyStore(), &SnapshotManagerBase::ListSnapshots),
                   NotImplementedException);
    }
    // The principal ranges are no snapshot keys: cleared in every mode.
    host_->FetchRequiredMetadata();
    Unlink();
  }
  system.StopActor(snapshots, std::chrono::seconds(300));
}

TEST_F(MetadataServicesHostV3Test, ADatabaseACrashLeftIsCheckedAndAChangedOneRecordedAsAResetOfTheIndex) {
  Link();
  LocalPut(0, 500);
  const std::map<std::string, std::string> written = Local();
  CopyDatabaseTo(dir_.Path() / "crashed");
  Unlink();

  // Left by a crash: checked in full, with progress, and found sound.
  PutDatabase(dir_.Path() / "crashed");
  Link();
  EXPECT_EQ(Local(), written);
  ASSERT_FALSE(status_.empty());
  EXPECT_EQ(status_.front(), std::string(kProgress) + "0%");
  EXPECT_LE(status_.size(), 203u);
  const std::string stats = information_.at("IntegrityCheckStats");
  EXPECT_GE(std::stoull(stats.substr(stats.find("checked keys: ") + 14)), 500u) << stats;
  EXPECT_EQ(information_.count("ResetLocalIndex"), 0u);
  Unlink();

  // A value changed behind the store's back in the crashed copy.
  test_support::ChangeAValueBehindTheStoresBack(dir_.Path() / "crashed", std::make_shared<TupleIComparator>(),
                                                "value12");
  PutDatabase(dir_.Path() / "crashed");
  {
    LogCapture log("");
    // The start goes on, over an index reset as the report says.
    Link();
    EXPECT_EQ(log.Count("Detected local metadata corruption caused by system failure or hard reset/shutdown!"), 1);
    EXPECT_EQ(log.Count("Resetting the local file index in "), 1);
  }
  EXPECT_TRUE(Local().empty()) << "the own writes never reached the hub: the reset loses them";
  const std::string report = information_.at("ResetLocalIndex");
  EXPECT_NE(report.find(" Error code: InvalidChecksum\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Platform: linux; "), std::string::npos) << report;
  EXPECT_NE(report.find("LocalTime: "), std::string::npos) << report;
  EXPECT_NE(report.find("UTCTime: "), std::string::npos) << report;
  EXPECT_EQ(telemetry_.size(), 1u) << "the client's records are copied, not changed";
  // No marker: this key stack leaves the recovery to the store.
  EXPECT_FALSE(boost::filesystem::exists(KelsumStartupGuard::MarkerPath(KelsumDir())));
  Unlink();
}

TEST_F(MetadataServicesHostV3Test, TheCheckCanBeSwitchedOffAndANilNodeIsOnlyRecorded) {
  Link();
  LocalPut(0, 20);
  CopyDatabaseTo(dir_.Path() / "crashed");
  Unlink();
  PutDatabase(dir_.Path() / "crashed");

  layered_->Set("disableMetadataIntegrityCheck", true);
  node_.nodeUuid = boost::uuids::uuid{};
  LogCapture log("");
  Link();
  EXPECT_EQ(log.Count("Metadata integrity check is disabled! Enabling it back will mark the kelsum as corrupted!"),
            1);
  EXPECT_TRUE(status_.empty());
  EXPECT_EQ(information_.count("IntegrityCheckStats"), 0u);
  EXPECT_EQ(information_.at("BadNodeConfig"), "Missing or corrupted node config file.");
  EXPECT_EQ(Local().size(), 20u + 0u) << "the data is served unchecked";
  Unlink();
}

TEST_F(MetadataServicesHostV3Test, AValueChangedAfterAnOrderlyCloseIsFoundAtTheNextLink) {
  // An orderly close does not keep the file from changing before the next
  // open: the record it leaves is checked, not trusted.
  Link();
  LocalPut(0, 500);
  const std::map<std::string, std::string> written = Local();
  Unlink();
  Link();
  EXPECT_EQ(Local(), written);
  ASSERT_FALSE(status_.empty()) << "checked with progress";
  EXPECT_EQ(status_.front(), std::string(kProgress) + "0%");
  const std::string stats = information_.at("IntegrityCheckStats");
  EXPECT_GE(std::stoull(stats.substr(stats.find("checked keys: ") + 14)), 500u) << stats;
  EXPECT_EQ(information_.count("ResetLocalIndex"), 0u);
  Unlink();

  test_support::ChangeAValueBehindTheStoresBack(Database(), std::make_shared<TupleIComparator>(), "value12");
  {
    LogCapture log("");
    LogCapture store("ConsistentKeyStore");
    Link();
    EXPECT_EQ(store.Count("Mismatched database checksum after graceful exit! "), 1);
    EXPECT_EQ(log.Count("Detected local metadata corruption caused by system failure or hard reset/shutdown!"), 1);
  }
  const std::string report = information_.at("ResetLocalIndex");
  EXPECT_EQ(report.rfind("Mismatched database checksum detected! Error code: InvalidChecksum\n", 0), 0u) << report;
  EXPECT_TRUE(Local().empty()) << "reset";
  Unlink();
  // The index was made anew: the next link is clean.
  Link();
  EXPECT_EQ(information_.count("ResetLocalIndex"), 0u);
  Unlink();
}

// The reset drops the node's records and its sync time with them: the
// priority fetch brings the node's own updates that the hub holds back,
// and its version counter with them, before anything is written, so that
// a later write takes a version the hub has not seen (the hub would take a
// reused one for an update it holds, and never pass it on).
// The reset that reported damage noted for the next link, on a database path
// that is read-only, then full: the read-only path fails the link with a clear
// error and leaves the note and the files as they were; the full one does not
// stop the reset, and the index comes back from the hub.
TEST_F(MetadataServicesHostV3Test, AResetThatCannotFinishKeepsItsNoteForTheNextLink) {
  SmallTmpfs tmpfs(Database(), "size=64m");
  if (!tmpfs.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "mounting a tmpfs needs the right to mount";
  }
  V3::MetadataServicesHost& host = Link();
  host.FetchRequiredMetadata();
  host.StartServices(nullptr);
  LocalPut(0, 30);
  CallExternal(0, host.GetClientMetaStore(), &SynchronizerControl::Synchronize);
  const std::map<std::string, std::string> written = Local();
  ASSERT_EQ(written.size(), 30u);
  Unlink();
  const boost::filesystem::path note = Database() / "reset_local_index";
  test_support::WriteFile(note, "damage found\n");
  const std::string data = test_support::ReadFile(Database() / "data.mdb");

  ASSERT_TRUE(tmpfs.MakeReadOnly());
  {
    LogCapture log;
    const Thrown thrown = ThrownBy<IoException>([&] { Link(); });
    EXPECT_EQ(thrown.message, "Could not reset the local file index: Read-only file system");
    EXPECT_EQ(log.Count("Resetting the local file index in "), 1);
  }
  EXPECT_EQ(host_, nullptr);
  EXPECT_EQ(test_support::ReadFile(note), "damage found\n");
  EXPECT_EQ(test_support::ReadFile(Database() / "data.mdb"), data);

  ASSERT_EQ(::mount("tmpfs", Database().c_str(), "tmpfs", MS_REMOUNT, nullptr), 0);
  tmpfs.Fill();
  V3::MetadataServicesHost& again = Link();
  EXPECT_FALSE(boost::filesystem::exists(note));
  EXPECT_TRUE(Local().empty());
  again.FetchRequiredMetadata();
  again.StartServices(nullptr);
  CallExternal(0, again.GetClientMetaStore(), &SynchronizerControl::Synchronize);
  EXPECT_EQ(Local(), written) << "the hub kept the index";
  Unlink();
}

TEST_F(MetadataServicesHostV3Test, AResetIndexIsFetchedAgainAndReusesNoVersionTheHubHasSeen) {
  writer_->Put({{SpaceKey(6, "principal"), "p"}, {SpaceKey(50, "theirs"), "t"}});
  writer_->Sync();
  V3::MetadataServicesHost& host = Link();
  host.FetchRequiredMetadata();
  host.StartServices(nullptr);
  LocalPut(0, 30);
  CallExternal(0, host.GetClientMetaStore(), &SynchronizerControl::Synchronize);
  const std::map<std::string, std::string> written = Local();
  ASSERT_EQ(written.size(), 32u);
  const uint64_t ownCounter =
      CallExternal(0, host.GetKeyStore(), &V3::KeyStoreUpdater::GetSyncTime).GetCounterOf(node_.nodeIndex);
  EXPECT_GT(ownCounter, 0u);
  CopyDatabaseTo(dir_.Path() / "crashed");
  Unlink();
  test_support::ChangeAValueBehindTheStoresBack(dir_.Path() / "crashed", std::make_shared<TupleIComparator>(),
                                                "value12");
  PutDatabase(dir_.Path() / "crashed");

  V3::MetadataServicesHost& again = Link();
  ASSERT_EQ(information_.count("ResetLocalIndex"), 1u);
  EXPECT_TRUE(Local().empty());
  EXPECT_EQ(CallExternal(0, again.GetKeyStore(), &V3::KeyStoreUpdater::GetSyncTime).GetCounterOf(node_.nodeIndex),
            0u);
  again.FetchRequiredMetadata();
  EXPECT_EQ(CallExternal(0, again.GetKeyStore(), &V3::KeyStoreUpdater::GetSyncTime).GetCounterOf(node_.nodeIndex),
            ownCounter);
  again.StartServices(nullptr);
  CallExternal(0, again.GetClientMetaStore(), &SynchronizerControl::Synchronize);
  EXPECT_EQ(Local(), written) << "the changed value too is the hub's again";

  LocalPut(100, 1);
  const Version version =
      CallExternal(0, again.GetKeyStore(), &V3::KeyStoreControl::GetKeyVersion, ConstTuple(SpaceKey(50, "own100")));
  EXPECT_EQ(version, Version(node_.nodeIndex, ownCounter + 1));
  CallExternal(0, again.GetClientMetaStore(), &SynchronizerControl::Synchronize);
  writer_->Sync();
  const std::map<std::string, std::string> theirs = writer_->Live();
  EXPECT_EQ(theirs.count(SpaceKey(50, "own100").ToString()), 1u) << "the hub took the new write and passed it on";
  Unlink();

  Link();
  EXPECT_EQ(information_.count("ResetLocalIndex"), 0u);
  EXPECT_EQ(Local().size(), written.size() + 1);
  Unlink();
}

// Run in a child process, since what they test ends the process: SIGTERM
// is blocked before the first thread starts, so that the child can count
// the requests to end it.
class MetadataServicesHostV3Child : public MetadataServicesHostV3Test {
 protected:
  MetadataServicesHostV3Child() : MetadataServicesHostV3Test(DeferStart{}) {
    if (test_support::IsCrashChild()) {
      EXPECT_TRUE(test_support::BlockTerminationSignal());
      Start();
    }
  }

  void SetUp() override {
    if (!test_support::IsCrashChild()) {
      GTEST_SKIP() << "run in a child process by the test of the same name";
    }
  }

  void Report(bool value) { test_support::ReportCrashChildProgress(value ? 1 : 0); }

  uint32_t ActorsAlive() {
    uint32_t alive = 0;
    for (const char* name : {"KeyStoreSynchronizer", "GlobalKeystore", "RemoteKeystore"}) {
      alive += client_->System().GetActorRef(name) != nullptr ? 1 : 0;
    }
    return alive;
  }
};

TEST_F(MetadataServicesHostV3Child, DISABLED_ADamagedFile) {
  Link();
  LocalPut(0, 200);
  Unlink();
  Report(test_support::TakeTerminationSignal() == 0);
  boost::filesystem::resize_file(Database() / "data.mdb", 3 * 4096);
  // No critical step guards this key stack's open: the damage is recorded
  // for the next link, and the process ends.
  EXPECT_THROW(Link(), MetadataCorruptedException);
  Report(test_support::TakeTerminationSignal() == 1);
  Report(host_ == nullptr && ActorsAlive() == 0);
  const std::unique_ptr<KelsumStartupError> record = KelsumStartupGuard::ReadMarker(KelsumDir());
  Report(KelsumStartupGuard::MarkerExists(KelsumDir()) &&
         record->GetDetails().find("The LMDB data file is truncated.") != std::string::npos);
  // The next link is refused with that record.
  guard_ = std::make_unique<KelsumStartupGuard>(KelsumDir());
  Report(guard_->CheckPreviousStartup(KelsumStartupGuard::StartupMode::None) ==
         KelsumStartupGuard::CheckResult::Refuse);
}

TEST(MetadataServicesHostV3Ending, ADamagedFileRefusesTheLinkAndEndsTheProcess) {
  const test_support::CrashChildRun run =
      test_support::RunCrashChild("MetadataServicesHostV3Child.DISABLED_ADamagedFile", {});
  EXPECT_EQ(run.reported, (std::vector<uint32_t>{1, 1, 1, 1, 1}));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
}

TEST_F(MetadataServicesHostV3Child, DISABLED_AHubThatTerminatesTheClient) {
  V3::MetadataServicesHost& host = Link();
  hub_->SetTerminateClients(std::string("This client is no longer served."));
  EXPECT_THROW(host.FetchRequiredMetadata(), TerminateClientException);
  Report(test_support::TakeTerminationSignal() == 1);
  Report(GetTerminationReason() == "This client is no longer served.");
  // Asked for once per process.
  EXPECT_THROW(host.FetchRequiredMetadata(), TerminateClientException);
  Report(test_support::TakeTerminationSignal() == 1);
  hub_->SetTerminateClients(std::nullopt);
  host.FetchRequiredMetadata();
  Report(host.GetPhase() == V3::MetadataServicesHost::kPriorityFetched);
  Unlink();
}

TEST(MetadataServicesHostV3Ending, AHubThatTerminatesTheClientEndsTheProcessOnce) {
  const test_support::CrashChildRun run =
      test_support::RunCrashChild("MetadataServicesHostV3Child.DISABLED_AHubThatTerminatesTheClient", {});
  EXPECT_EQ(run.reported, (std::vector<uint32_t>{1, 1, 0, 1}));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
}

TEST_F(MetadataServicesHostV3Child, DISABLED_ALargeDatabaseClosedInOrder) {
  Link();
  LocalPut(0, 600);
  const std::map<std::string, std::string> written = Local();
  Unlink();
  // Sparse: the size makes a database large, not the blocks on the disk.
  boost::filesystem::resize_file(Database() / "data.mdb", MetadataServicesHost::kLargeDatabaseSize);
  {
    LogCapture log("");
    Link();
    // The record was trusted for the link: no check ran during it.
    Report(status_.empty());
    Report(log.WaitFor("Valid database checksum after graceful exit: ", test_support::kDeadline));
    // Written after the snapshot: not part of what the check compares.
    LocalPut(600, 5);
    Report(Local().size() == written.size() + 5);
    Unlink();
    Report(information_.count("ResetLocalIndex") == 0);
  }
  test_support::ChangeAValueBehindTheStoresBack(Database(), std::make_shared<TupleIComparator>(), "value12");
  {
    LogCapture log("");
    Link();
    Report(status_.empty());
    // Found after the link, and handled as a finding at the open: logged at
    // once, recorded by the unlink, which waits for the check, and the
    // start goes on.
    Report(log.WaitFor("Detected local metadata corruption caused by system failure or hard reset/shutdown!",
                       test_support::kDeadline));
    Report(log.Count("Mismatched database checksum after graceful exit! ") == 1);
    Report(information_.count("ResetLocalIndex") == 0);
    Report(Local().size() == written.size() + 5);
    Unlink();
  }
  const std::string report = information_.count("ResetLocalIndex") != 0 ? information_.at("ResetLocalIndex") : "";
  Report(report.rfind("Mismatched database checksum detected! Error code: InvalidChecksum\n", 0) == 0);
  Report(report.find("Platform: linux; ") != std::string::npos);
  // No marker, and no end of the process: this key stack leaves the
  // recovery to the store.
  Report(!boost::filesystem::exists(KelsumStartupGuard::MarkerPath(KelsumDir())));
  Report(test_support::TakeTerminationSignal() == 0);
  // The next link resets the index the check found damaged, as a finding
  // at the open is handled, and reports the damage no more.
  {
    LogCapture log("");
    Link();
    Report(log.Count("Resetting the local file index in ") == 1);
    Report(log.Count("Detected local metadata corruption") == 0 && log.Count("Mismatched database checksum") == 0);
    Report(information_.count("ResetLocalIndex") == 0);
    Report(Local().empty());
    Unlink();
  }
  Link();
  Report(information_.count("ResetLocalIndex") == 0 && Local().empty());
  Unlink();
}

TEST(MetadataServicesHostV3Ending, ALargeDatabaseClosedInOrderIsCheckedInTheBackgroundAndAMismatchRecorded) {
  const test_support::CrashChildRun run =
      test_support::RunCrashChild("MetadataServicesHostV3Child.DISABLED_ALargeDatabaseClosedInOrder", {});
  EXPECT_EQ(run.reported, std::vector<uint32_t>(18, 1));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
}

// A note of the reset that cannot be written (its name taken by a directory
// here, as a full disk or a read-only directory would refuse it): the failure
// is logged, nothing else changes, and the damage is found again at the next
// link, whose note then leads to the reset.
TEST_F(MetadataServicesHostV3Child, DISABLED_ANoteOfTheResetThatCannotBeWritten) {
  Link();
  LocalPut(0, 600);
  Unlink();
  boost::filesystem::resize_file(Database() / "data.mdb", MetadataServicesHost::kLargeDatabaseSize);
  test_support::ChangeAValueBehindTheStoresBack(Database(), std::make_shared<TupleIComparator>(), "value12");
  const boost::filesystem::path note = Database() / "reset_local_index";
  boost::filesystem::create_directories(note / "taken");
  {
    LogCapture log("");
    Link();
    Report(log.WaitFor("Could not note the reset of the local file index for the next link in ",
                       test_support::kDeadline));
    Report(Local().size() == 600);
    Unlink();
    Report(information_.count("ResetLocalIndex") == 1);
  }
  boost::filesystem::remove_all(note);
  {
    LogCapture log("");
    Link();
    Report(log.Count("Resetting the local file index in ") == 0);
    Report(log.WaitFor("Detected local metadata corruption caused by system failure or hard reset/shutdown!",
                       test_support::kDeadline));
    Unlink();
  }
  LogCapture log("");
  Link();
  Report(log.Count("Resetting the local file index in ") == 1 && Local().empty());
  Unlink();
  Report(test_support::TakeTerminationSignal() == 0);
}

TEST(MetadataServicesHostV3Ending, ANoteOfTheResetThatCannotBeWrittenIsLoggedAndTheDamageFoundAgain) {
  const test_support::CrashChildRun run =
      test_support::RunCrashChild("MetadataServicesHostV3Child.DISABLED_ANoteOfTheResetThatCannotBeWritten", {});
  EXPECT_EQ(run.reported, std::vector<uint32_t>(7, 1));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
}

// Links over copies of one store, closed in order, with random bytes of each
// copy flipped; one report per seed, so that a link that hangs is found by
// the silence after its predecessor's report.
TEST_F(MetadataServicesHostV3Child, DISABLED_LinkOverFlippedCopies) {
  const char* seeds = std::getenv(test_support::kFlipSeedsVariable);
  if (seeds == nullptr) {
    GTEST_SKIP() << "started only by TheLinkOverRandomFlipsEndsServingTheValuesReportingOrRefusingTheDamage";
  }
  Link();
  LocalPut(0, 600);
  const std::map<std::string, std::string> written = Local();
  Unlink();
  const std::string pristine = test_support::ReadFile(Database() / "data.mdb");
  // What the store holds after the writes of each trial, as a sound copy
  // gives it.
  Link();
  LocalPut(600, 50);
  const std::map<std::string, std::string> extended = Local();
  Unlink();
  const bool trace = std::getenv("ORVIK_TEST_FLIP_TRACE") != nullptr;
  std::istringstream list(seeds);
  for (std::string word; list >> word;) {
    const test_support::FlipTrial trial = test_support::FlipTrial::Parse(word);
    host_.reset();
    boost::filesystem::remove_all(KelsumDir());
    boost::filesystem::create_directories(Database());
    test_support::WriteFile(Database() / "data.mdb", test_support::FlipBytes(pristine, trial));
    uint32_t outcome = test_support::kOtherFailure;
    const auto reported = [this] { return information_.count("ResetLocalIndex") != 0; };
    // A link that reports the damage goes on over a reset index: its values
    // are read too, and each is served or the read refuses a record that
    // does not decode; none may take the process down. What it serves need
    // not be what was written: the report said so.
    const auto readOverTheDamage = [&](const std::map<std::string, std::string>& expected) {
      try {
        const bool same = Local() == expected;
        if (trace) {
          std::cerr << "seed " << trial.Text() << ": read after the report " << (same ? "as written" : "changed")
                    << "\n";
        }
      } catch (const InvalidArgumentException& e) {
        if (trace) {
          std::cerr << "seed " << trial.Text() << ": read after the report refused: " << e.what() << "\n";
        }
      }
    };
    try {
      Link();
      if (reported()) {
        readOverTheDamage(written);
        Unlink();
        outcome = test_support::kReportedForReset;
      } else {
        bool same = Local() == written;
        LocalPut(600, 50);
        same = same && Local() == extended;
        Unlink();
        // And as the next link finds it.
        Link();
        if (reported()) {
          readOverTheDamage(extended);
          outcome = test_support::kReportedForReset;
        } else {
          same = same && Local() == extended;
          outcome = same ? test_support::kServedAsWritten : test_support::kServedChanged;
        }
        Unlink();
      }
    } catch (const CriticalKelsumStartupException& e) {
      if (host_ == nullptr && ActorsAlive() == 0) {
        outcome = test_support::kRefusedAsDamaged;
      }
      if (trace) {
        std::cerr << "seed " << trial.Text() << ": " << e.what() << "\n";
      }
    } catch (const std::exception& e) {
      // For the parent's failure message, which is all it can show.
      std::cerr << "seed " << trial.Text() << ": " << e.what() << "\n";
    }
    if (trace) {
      std::cerr << "seed " << trial.Text() << " outcome " << outcome << "\n";
    }
    // A damage the guard records asks for the end of the process, once.
    static_cast<void>(test_support::TakeTerminationSignal());
    test_support::ReportCrashChildProgress(outcome);
  }
}

TEST(MetadataServicesHostV3Ending, TheLinkOverRandomFlipsEndsServingTheValuesReportingOrRefusingTheDamage) {
  // Seeds whose flips once broke the link, then fresh ones. 16, 18, 24,
  // 27, 39, 48, 84, 98 and 100 changed a value, or the bytes of one, and
  // the link served it as written: the record of the orderly close was
  // trusted. Now they are reported for a reset of the index. Reading the
  // values of a link that reported the damage once took the process down
  // in the text form of a stored key or value whose length a flip had
  // changed (which seed does varies with the node id the file holds).
  using test_support::FlipTrial;
  using Where = FlipTrial::Where;
  const std::vector<FlipTrial> kept = {{16, Where::Anywhere}, {18, Where::Anywhere}, {24, Where::Anywhere},
                                       {27, Where::Anywhere}, {39, Where::Anywhere}, {48, Where::Anywhere},
                                       {84, Where::Anywhere}, {98, Where::Anywhere}, {100, Where::Anywhere}};
  const std::vector<FlipTrial> trials = test_support::FlipTrials(kept, 200, 60);
  const std::string list = test_support::FlipTrialList(trials);
  // Each trial ends with a report: a link that hangs is the child's silence.
  const test_support::CrashChildRun run = test_support::RunCrashChild(
      "MetadataServicesHostV3Child.DISABLED_LinkOverFlippedCopies", {{test_support::kFlipSeedsVariable, list}});
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  ASSERT_EQ(run.reported.size(), trials.size());
  for (size_t i = 0; i < trials.size(); ++i) {
    EXPECT_TRUE(run.reported[i] == test_support::kServedAsWritten ||
                run.reported[i] == test_support::kRefusedAsDamaged ||
                run.reported[i] == test_support::kReportedForReset)
        << "seed " << trials[i].Text() << ": " << run.reported[i];
  }
  // 24, 27 and 39 damage a key's text: since the order of a damaged key no
  // longer reads past it, the walk finds that key out of order and the open
  // refuses the file instead.
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_TRUE(run.reported[i] == test_support::kReportedForReset ||
                run.reported[i] == test_support::kRefusedAsDamaged)
        << "seed " << trials[i].Text() << ": " << run.reported[i];
  }
}

TEST(MetadataServicesHostV3Keys, SnapshotsKeepTheFileSystemsKeysButNotTheLiveLayoutPointers) {
  const std::pair<uint8_t, bool> spaces[] = {
      {0, true},   {1, false},  {3, true},  {4, false},  {5, false},  {6, false},  {7, false}, {8, true},  {9, true},
      {10, false}, {11, false}, {12, true}, {13, false}, {14, false}, {15, false}, {16, true}, {200, true}};
  for (const auto& [space, kept] : spaces) {
    EXPECT_EQ(V3::MetadataServicesHost::ShouldSnapshotKey(SpaceKey(space, "x")), kept) << int(space);
  }
  Tuple layout;
  layout.Append(TupleElement(uint8_t{2})).Append(TupleElement(uint8_t{1})).Append(TupleElement(Version(3, 4)));
  EXPECT_FALSE(V3::MetadataServicesHost::ShouldSnapshotKey(layout));
  Tuple marker;
  marker.Append(TupleElement(uint8_t{2})).Append(TupleElement(uint8_t{2}));
  EXPECT_TRUE(V3::MetadataServicesHost::ShouldSnapshotKey(marker));
  EXPECT_FALSE(V3::MetadataServicesHost::ShouldSnapshotKey(Tuple()));
}

TEST(MetadataServicesHostV3Keys, TheComparatorIgnoresLetterCase) {
  const auto comparator = V3::MetadataServicesHost(MetadataServicesHostParams()).CreateComparator();
  const auto key = [](const std::string& text) {
    Tuple tuple;
    tuple.Append(TupleElement(text));
    return tuple;
  };
  const Tuple lower = key("abc");
  const Tuple upper = key("ABC");
  const Tuple a = key("a");
  const Tuple b = key("B");
  EXPECT_EQ(comparator->Compare(lower.GetRange(), upper.GetRange()), 0);
  EXPECT_LT(comparator->Compare(a.GetRange(), b.GetRange()), 0);
  EXPECT_GT(
      MetadataServicesHost(MetadataServicesHostParams()).CreateComparator()->Compare(a.GetRange(), b.GetRange()), 0);
}
