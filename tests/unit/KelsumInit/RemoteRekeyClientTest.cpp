// Remote re-keying as a starting client meets it: the kelsum's settings in a
// real client configuration manager, the real initialisation manager, the
// real telemetry client writing into the metadata store, and for S3 kelsums
// the SigV4-checking S3 server with two key pairs it knows.
#include "KelsumInit/RemoteRekeyClient.h"

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include "CrashChild.h"
#include "ScopedDebugPoints.h"
#include "KelsumInit/FileSystemInitHelper.h"
#include "KelsumInit/FileSystemInitManager.h"
#include "KelsumInit/ObjectStoreBuilder.h"
#include "MetaStoreActors.h"
#include "ObjectStore/Interface/ObjectStore.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"
#include "Telemetry/V6/TelemetryClient.h"
#include "Telemetry/V6/TelemetryKeyValueHelper.h"
#include "unit/KelsumInit/KelsumConfigFixture.h"
#include "unit/KelsumInit/S3PeerSupport.h"
#include "TestDeadline.h"

/// Failure messages name a pair by its texts (test pairs only).
void PrintTo(const ObjectStoreCredentials& pair, std::ostream* out) {
  *out << "{" << pair.accessKeyId << ", " << pair.secretKey << "}";
}

namespace config_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kOldId = "S3RVER";
constexpr const char* kOldSecret = "S3RVER";
constexpr const char* kNewId = S3rverPeer::kAccessKeyId;
constexpr const char* kNewSecret = S3rverPeer::kSecretKey;

class RemoteRekeyClientTest : public KelsumConfigFixture {
 protected:
  void SetUp() override {
    MakeClient(KelsumVersion::V10);
    telemetry_ = system_.CreateActorOf(system_.GetDispatcher(), "TelemetryClient", [store = clientStore_] {
      return new V6::TelemetryClient(kNode, store, store, true);
    });
    log_.Take();
  }

  /// An in-memory kelsum whose pair in use is (kOldId, kOldSecret).
  void MakeRamKelsum() {
    FileSystemInitHelper::ApplyInitParams(manager_, {{"objectStore", "ram"}, {"bucketName", "ram-bucket"}},
                                          KelsumVersion::V10, {});
    FileSystemInitHelper::StoreObjectStoreCredentials(manager_, {kOldId, kOldSecret});
  }

  /// An S3 kelsum on the S3 server in a bucket of its own that the pair in
  /// use made.
  void MakeS3Kelsum() {
    bucket_ = NewBucket("rekey");
    FileSystemInitHelper::ApplyInitParams(manager_, S3PeerParams(bucket_), KelsumVersion::V10, {});
    FileSystemInitHelper::StoreObjectStoreCredentials(manager_, {kOldId, kOldSecret});
    const ActorRef store = KelsumStore();
    CallExternal(0, store, &ObjectStore::CreateBucket, bucket_, std::string());
    system_.StopActor(store, test_support::kDeadline);
  }

  /// The kelsum's store as the client builds it, from the stored pair.
  ActorRef KelsumStore() {
    ObjectStoreBuilderParams params;
    params.actorSystem = &system_;
    params.actorName = "KelsumStore" + std::to_string(++built_);
    params.configManager = manager_;
    return ObjectStoreBuilder(std::move(params))
        .BuildWithClientCredentials({4, 4}, ObjectStoreAccess::Full, std::nullopt);
  }

  /// Whether the kelsum's own store, built from its stored pair, writes and
  /// reads back an object.
  bool ReachesStorage() {
    const ActorRef store = KelsumStore();
    bool reached = false;
    try {
      const std::string data = "block after rekey";
      CallExternal(0, store, &ObjectStore::PutObject, bucket_, std::string("probe"),
                   MemRange(data.data(), data.size()), ObjectStoreRetryStrategy::NoRetry);
      reached = CallExternal(0, store, &ObjectStore::HeadObject, bucket_, std::string("probe")).size == data.size();
    } catch (const ObjectStoreException&) {
      reached = false;
    }
    system_.StopActor(store, test_support::kDeadline);
    return reached;
  }

  void SetPending(const std::string& id, const std::string& secret) {
    SetGlobal({{"RemoteRekey.pendingAccessKeyId", id}, {"RemoteRekey.pendingSecretKey", secret}});
  }

  /// One client start's re-keying step.
  void RunRekey() {
    FileSystemInitManager initManager(&system_, manager_, TestKelsumUuid(), KelsumVersion::V10);
    RemoteRekeyClient(&initManager, manager_, synchronizer_, telemetry_).Run();
  }

  /// The four re-keying settings and the pair in use, as the kelsum holds
  /// them.
  struct Stored {
    ObjectStoreCredentials current;
    ObjectStoreCredentials pending;
    ObjectStoreCredentials rotated;
  };
  Stored Read() {
    Stored stored;
    stored.current = ReadClientCredentials(TargetSettings("KelsumConfig"));
    for (const Setting& setting : TargetSettings("RemoteRekey")) {
      const std::string text = setting.GetStringValue();
      if (setting.name == "pendingAccessKeyId") {
        stored.pending.accessKeyId = text;
      } else if (setting.name == "pendingSecretKey") {
        stored.pending.secretKey = text;
      } else if (setting.name == "rotatedAccessKeyId") {
        stored.rotated.accessKeyId = text;
      } else if (setting.name == "rotatedSecretKey") {
        stored.rotated.secretKey = text;
      }
    }
    return stored;
  }

  /// The elements of this node's "RemoteRekey" telemetry record; empty when
  /// there is none.
  std::vector<std::string> TelemetryRecord() {
    const std::optional<Tuple> value = store_->Get(V6::TelemetryKeyValueHelper::MakeKey(kNode, "RemoteRekey"));
    std::vector<std::string> elements;
    if (value) {
      for (uint64_t index = 0; index < value->Size(); ++index) {
        elements.push_back(value->Get(index).TextAsString());
      }
    }
    return elements;
  }

  ActorRef telemetry_;
  std::string bucket_;
  int built_ = 0;
};

// ---- The states ------------------------------------------------------------------------------

TEST(RemoteRekeyStateTest, StatesOfTheSettings) {
  const ObjectStoreCredentials none;
  const ObjectStoreCredentials used{"AKUSED", "used-secret"};
  const ObjectStoreCredentials fresh{"AKNEW", "new-secret"};
  const ObjectStoreCredentials old{"AKOLD", "old-secret"};
  struct Case {
    const char* what;
    RemoteRekeyParams params;
    RemoteRekeyState state;
  };
  const std::vector<Case> cases = {
      {"nothing set", {used, none, none}, RemoteRekeyState::Clear},
      {"a new pair", {used, fresh, none}, RemoteRekeyState::Pending},
      {"a replaced pair", {used, none, old}, RemoteRekeyState::Rotated},
      {"pending id only", {used, {"AKNEW", ""}, none}, RemoteRekeyState::Invalid},
      {"pending secret only", {used, {"", "new-secret"}, none}, RemoteRekeyState::Invalid},
      {"rotated id only", {used, none, {"AKOLD", ""}}, RemoteRekeyState::Invalid},
      {"a new pair while the replaced one awaits revocation", {used, fresh, old}, RemoteRekeyState::Invalid},
      {"no pair in use", {none, fresh, none}, RemoteRekeyState::Invalid},
      {"no secret in use", {{"AKUSED", ""}, fresh, none}, RemoteRekeyState::Invalid},
      {"no id in use", {{"", "used-secret"}, none, none}, RemoteRekeyState::Invalid},
      // A rotation that stopped after recording the pair it replaces, or
      // after switching to the new pair: both are finished.
      {"stopped after recording", {used, fresh, used}, RemoteRekeyState::Pending},
      {"stopped after switching", {fresh, fresh, old}, RemoteRekeyState::Pending},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(RemoteRekeyClient::GetState(entry.params), entry.state) << entry.what;
  }
  EXPECT_EQ(RemoteRekeyStateToString(RemoteRekeyState::Clear), "CLEAR");
  EXPECT_EQ(RemoteRekeyStateToString(RemoteRekeyState::Pending), "PENDING");
  EXPECT_EQ(RemoteRekeyStateToString(RemoteRekeyState::Rotated), "ROTATED");
  EXPECT_EQ(RemoteRekeyStateToString(RemoteRekeyState::Invalid), "INVALID");
  EXPECT_EQ(RemoteRekeyStateToString(static_cast<RemoteRekeyState>(9)), "UNKNOWN");
}

// ---- In-memory kelsums -------------------------------------------------------------------------

TEST_F(RemoteRekeyClientTest, APendingPairIsAppliedOnceAndReported) {
  MakeRamKelsum();
  SetPending(kNewId, kNewSecret);
  const uint64_t sequence = FileSystemInitHelper::GetReconfigureSequence(manager_);
  TakeLog();
  RunRekey();

  const Stored after = Read();
  EXPECT_EQ(after.current, (ObjectStoreCredentials{kNewId, kNewSecret}));
  EXPECT_EQ(after.pending, ObjectStoreCredentials{});
  EXPECT_EQ(after.rotated, (ObjectStoreCredentials{kOldId, kOldSecret}));
  EXPECT_EQ(FileSystemInitHelper::GetReconfigureSequence(manager_), sequence + 1);
  const std::vector<std::string> record = TelemetryRecord();
  ASSERT_EQ(record.size(), 4u);
  EXPECT_THAT(record[0], ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  EXPECT_EQ(record[1], "success");
  EXPECT_EQ(record[2], kNewId);
  EXPECT_EQ(record[3], kOldId);
  const std::string text = TakeLog();
  EXPECT_THAT(text, HasSubstr(std::string("Re-configuring object store with new access key ") + kNewId));
  EXPECT_THAT(text, HasSubstr("Re-configuration completed."));
  EXPECT_THAT(text, Not(HasSubstr(kNewSecret)));

  // The next start finds the replaced pair waiting for revocation: nothing
  // more happens, and no record is written.
  store_->Put(V6::TelemetryKeyValueHelper::MakeKey(kNode, "RemoteRekey"), MakeTuple("seen"));
  RunRekey();
  EXPECT_EQ(Read().current, (ObjectStoreCredentials{kNewId, kNewSecret}));
  EXPECT_EQ(Read().rotated, (ObjectStoreCredentials{kOldId, kOldSecret}));
  EXPECT_EQ(TelemetryRecord(), std::vector<std::string>{"seen"});
  EXPECT_THAT(TakeLog(), Not(HasSubstr("Re-configuring")));
}

TEST_F(RemoteRekeyClientTest, APendingPairAlreadyInUseReplacesNothing) {
  MakeRamKelsum();
  SetPending(kOldId, kOldSecret);
  RunRekey();
  // Recording the pair in use as rotated would have it revoked.
  const Stored after = Read();
  EXPECT_EQ(after.current, (ObjectStoreCredentials{kOldId, kOldSecret}));
  EXPECT_EQ(after.pending, ObjectStoreCredentials{});
  EXPECT_EQ(after.rotated, ObjectStoreCredentials{});
  EXPECT_EQ(TelemetryRecord().at(1), "success");
}

TEST_F(RemoteRekeyClientTest, SettingsThatDoNotMakeARotationChangeNothing) {
  const SettingList newPair = {{"RemoteRekey.pendingAccessKeyId", std::string(kNewId)},
                               {"RemoteRekey.pendingSecretKey", std::string(kNewSecret)}};
  struct Case {
    const char* what;
    const char* kind;
    ObjectStoreCredentials current;
    SettingList rekey;
  };
  const std::vector<Case> cases = {
      {"pending id without its secret",
       "ram",
       {kOldId, kOldSecret},
       {{"RemoteRekey.pendingAccessKeyId", std::string(kNewId)}}},
      {"a new pair while a replaced one awaits revocation",
       "ram",
       {kOldId, kOldSecret},
       {newPair[0],
        newPair[1],
        {"RemoteRekey.rotatedAccessKeyId", std::string("AKEARLIER")},
        {"RemoteRekey.rotatedSecretKey", std::string("earlier-secret")}}},
      {"no pair in use", "ram", {}, newPair},
      {"an Azure kelsum", "azure", {kOldId, kOldSecret}, newPair},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.what);
    FileSystemInitHelper::ApplyInitParams(manager_, {{"objectStore", entry.kind}}, KelsumVersion::V10, {});
    FileSystemInitHelper::StoreObjectStoreCredentials(manager_, entry.current);
    SetGlobal(entry.rekey);
    const Stored before = Read();
    TakeLog();
    RunRekey();
    const Stored after = Read();
    EXPECT_EQ(after.current, before.current);
    EXPECT_EQ(after.pending, before.pending);
    EXPECT_EQ(after.rotated, before.rotated);
    EXPECT_TRUE(TelemetryRecord().empty());
    EXPECT_THAT(TakeLog(), Not(HasSubstr("Re-configuring")));
    SetGlobal({{"RemoteRekey.pendingAccessKeyId", std::string()},
               {"RemoteRekey.pendingSecretKey", std::string()},
               {"RemoteRekey.rotatedAccessKeyId", std::string()},
               {"RemoteRekey.rotatedSecretKey", std::string()}});
  }
}

TEST_F(RemoteRekeyClientTest, ARotationStoppedHalfWayIsFinishedByTheNextStartWithTheReplacedPairKept) {
  MakeRamKelsum();
  SetPending(kNewId, kNewSecret);
  {
    ScopedDebugPoints conditions;
    conditions.SetCondition("RemoteRekeyClient.FailBeforeRotating");
    conditions.SetCondition("RemoteRekeyClient.SuspendSync");
    RunRekey();
  }
  EXPECT_THAT(events_->Events(), ::testing::Contains("suspend"));
  const std::vector<std::string> failed = TelemetryRecord();
  ASSERT_EQ(failed.size(), 5u);
  EXPECT_EQ(failed[1], "error");
  EXPECT_EQ(failed[2], kNewId);
  EXPECT_EQ(failed[3], kOldId);
  EXPECT_EQ(failed[4], "Failed to rotate");
  EXPECT_THAT(TakeLog(), HasSubstr("Remote rekey error: "));
  const Stored stopped = Read();
  EXPECT_EQ(stopped.current, (ObjectStoreCredentials{kNewId, kNewSecret}));
  EXPECT_EQ(stopped.pending, (ObjectStoreCredentials{kNewId, kNewSecret}));

  // The next start must not take the new pair, already in use, for the one
  // it replaces: the old pair is the one to revoke.
  RunRekey();
  const Stored after = Read();
  EXPECT_EQ(after.current, (ObjectStoreCredentials{kNewId, kNewSecret}));
  EXPECT_EQ(after.pending, ObjectStoreCredentials{});
  EXPECT_EQ(after.rotated, (ObjectStoreCredentials{kOldId, kOldSecret}));
  const std::vector<std::string> finished = TelemetryRecord();
  ASSERT_EQ(finished.size(), 4u);
  EXPECT_EQ(finished[1], "success");
  EXPECT_EQ(finished[3], kOldId);
}

TEST_F(RemoteRekeyClientTest, AnUnreachableTelemetryClientLeavesTheRotationDone) {
  MakeRamKelsum();
  SetPending(kNewId, kNewSecret);
  system_.StopActor(telemetry_, test_support::kDeadline);
  TakeLog();
  RunRekey();
  EXPECT_EQ(Read().current, (ObjectStoreCredentials{kNewId, kNewSecret}));
  EXPECT_EQ(Read().rotated, (ObjectStoreCredentials{kOldId, kOldSecret}));
  const std::string text = TakeLog();
  EXPECT_THAT(text, HasSubstr("Failed to send remote rekey telemetry: *** "));
  EXPECT_THAT(text, Not(HasSubstr("Remote rekey error")));
}

// ---- S3 kelsums ------------------------------------------------------------------------------

TEST_F(RemoteRekeyClientTest, AnS3KelsumSwitchesToAPairTheStoreAccepts) {
  ASSERT_TRUE(S3Peer().Ready());
  MakeS3Kelsum();
  ASSERT_TRUE(ReachesStorage());
  SetPending(kNewId, kNewSecret);
  RunRekey();
  const Stored after = Read();
  EXPECT_EQ(after.current, (ObjectStoreCredentials{kNewId, kNewSecret}));
  EXPECT_EQ(after.pending, ObjectStoreCredentials{});
  EXPECT_EQ(after.rotated, (ObjectStoreCredentials{kOldId, kOldSecret}));
  EXPECT_TRUE(ReachesStorage());
  EXPECT_EQ(TelemetryRecord().at(1), "success");
  EXPECT_THAT(TakeLog(), Not(HasSubstr(kNewSecret)));
}

TEST_F(RemoteRekeyClientTest, AnS3KelsumKeepsItsPairWhenTheStoreRefusesTheNewOne) {
  ASSERT_TRUE(S3Peer().Ready());
  MakeS3Kelsum();
  const std::string wrongSecret = "not-the-secret-of-the-new-key";
  struct Case {
    const char* what;
    ObjectStoreCredentials pending;
  };
  for (const Case& entry : std::vector<Case>{{"a wrong secret", {kNewId, wrongSecret}},
                                             {"an id the store does not know", {"AKIAUNKNOWNKEY", kNewSecret}}}) {
    SCOPED_TRACE(entry.what);
    SetPending(entry.pending.accessKeyId, entry.pending.secretKey);
    TakeLog();
    RunRekey();
    const Stored after = Read();
    EXPECT_EQ(after.current, (ObjectStoreCredentials{kOldId, kOldSecret}));
    EXPECT_EQ(after.pending, entry.pending);
    EXPECT_EQ(after.rotated, ObjectStoreCredentials{});
    EXPECT_TRUE(ReachesStorage());
    const std::vector<std::string> record = TelemetryRecord();
    ASSERT_EQ(record.size(), 5u);
    EXPECT_EQ(record[1], "error");
    EXPECT_EQ(record[2], entry.pending.accessKeyId);
    EXPECT_EQ(record[3], kOldId);
    // The check's first write is refused.
    EXPECT_EQ(record[4], "Operation PutObject failed!");
    for (const std::string& element : record) {
      EXPECT_THAT(element, Not(HasSubstr(entry.pending.secretKey)));
    }
    const std::string text = TakeLog();
    EXPECT_THAT(text, HasSubstr("Remote rekey error: "));
    for (const std::string& secret : {wrongSecret, std::string(kNewSecret)}) {
      EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
  }
}

// ---- A client killed between the steps ------------------------------------------------------

/// The kelsum's configuration in LMDB files that outlive the process: a
/// client metadata store over the hub's, under a user key every process of
/// the test shares.
class RemoteRekeyCrashTest : public RemoteRekeyClientTest {
 protected:
  void SetUp() override {}
  void TearDown() override { Close(); }

  void Open(const boost::filesystem::path& directory) {
    boost::filesystem::create_directories(directory / "hub");
    boost::filesystem::create_directories(directory / "client");
    hub_ = StoreActorsTest::StartHubStore(system_, StoreActorsTest::OpenTupleLmdb(directory / "hub"));
    const ActorRef client = StoreActorsTest::StartClientStore(
        system_, "ClientMetaStore", StoreActorsTest::OpenTupleLmdb(directory / "client"), kNode, hub_);
    const std::string key(32, 'k');
    userCrypto_ = std::make_shared<TestUserCrypto>(SecureString(key.data(), key.size()));
    MakeClient(KelsumVersion::V10, true, client);
    telemetry_ = system_.CreateActorOf(system_.GetDispatcher(), "TelemetryClient",
                                       [client] { return new V6::TelemetryClient(kNode, client, client, true); });
  }

  void Close() {
    for (ActorRef* actor : {&telemetry_, &manager_, &clientStore_, &hub_}) {
      if (*actor != nullptr) {
        system_.StopActor(*actor, test_support::kDeadline);
        *actor = nullptr;
      }
    }
  }

  ActorRef hub_;
};

// Opens the kelsum the parent prepared, arms the kill and starts re-keying.
TEST_F(RemoteRekeyCrashTest, DISABLED_RekeyUntilKilled) {
  const char* directory = std::getenv("ORVIK_REKEY_DIR");
  const char* point = std::getenv("ORVIK_REKEY_POINT");
  if (directory == nullptr || point == nullptr || !test_support::IsCrashChild()) {
    GTEST_SKIP();
  }
  AwsSdkManager::InitApi();
  Open(directory);
  test_support::ReportCrashChildProgress(0);
  ScopedDebugPoints crash;
  crash.Arm(point, "Crash", 0, 1);
  RunRekey();
  // Not killed: the parent sees a child that ended by itself.
  test_support::ReportCrashChildProgress(1);
}

TEST_F(RemoteRekeyCrashTest, AKillBetweenTheStepsLosesNeitherPairNorTheStorage) {
  ASSERT_TRUE(S3Peer().Ready());
  const ObjectStoreCredentials oldPair{kOldId, kOldSecret};
  const ObjectStoreCredentials newPair{kNewId, kNewSecret};
  struct Case {
    const char* point;
    Stored atKill;
  };
  const std::vector<Case> cases = {
      // Before the first change lands: nothing is written.
      {"ConsistentKeyStore.BeforeCommit", {oldPair, newPair, {}}},
      // After the first: the pair to replace is recorded, still in use.
      {"ConsistentKeyStore.AfterCommit", {oldPair, newPair, oldPair}},
      // After the switch: the new pair is in use and still pending.
      {"RemoteRekeyClient.Switched", {newPair, newPair, oldPair}},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.point);
    TempDir directory;
    Open(directory.Path());
    MakeS3Kelsum();
    SetPending(kNewId, kNewSecret);
    Close();

    const test_support::CrashChildRun child = test_support::RunCrashChild(
        "RemoteRekeyCrashTest.DISABLED_RekeyUntilKilled",
        {{"ORVIK_REKEY_DIR", directory.Path().string()}, {"ORVIK_REKEY_POINT", entry.point}});
    ASSERT_TRUE(child.KilledBySigkill()) << child.status;
    ASSERT_EQ(child.reported, std::vector<uint32_t>{0});

    Open(directory.Path());
    const Stored atKill = Read();
    EXPECT_EQ(atKill.current, entry.atKill.current);
    EXPECT_EQ(atKill.pending, entry.atKill.pending);
    EXPECT_EQ(atKill.rotated, entry.atKill.rotated);
    // The kelsum works with whatever pair it holds at the kill.
    EXPECT_TRUE(ReachesStorage());

    // The next start finishes the rotation with the old pair kept for
    // revocation.
    RunRekey();
    const Stored after = Read();
    EXPECT_EQ(after.current, newPair);
    EXPECT_EQ(after.pending, ObjectStoreCredentials{});
    EXPECT_EQ(after.rotated, oldPair);
    EXPECT_TRUE(ReachesStorage());
    Close();
  }
}

}  // namespace
}  // namespace config_test
