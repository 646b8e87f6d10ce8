// The metadata services host of a linked kelsum over a real "metadb" and the
// hub for tests: the integrity check inside the start-up guard's critical
// path with its progress and statistics, the refusal to run without it, and
// a damaged database that becomes a failure record in the guard's marker, so
// that the next link is refused, or archived and reset with "resetLocalFs",
// after which what the reset link and the next commit before they reach the
// hub still reaches it.
#include "FileSystem/MetadataHost/MetadataServicesHost.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <iostream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/Settings.h"
#include "ConfigManager/Client/ClientConfigManager.h"
#include "DevSupport/DebugPointControl.h"
#include "DevSupport/DebugPointManager.h"
#include "FileSystem/Client/KelsumStartupError.h"
#include "FileSystem/Client/KelsumStartupGuard.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "CrashChild.h"
#include "HubClient.h"
#include "LmdbFlipTrials.h"
#include "LogCapture.h"
#include "SessionSwitch.h"
#include "TempDir.h"
#include "TerminationSignals.h"
#include "TestHub.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace {

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";
constexpr size_t kPage = test_support::kLmdbPage;
using Mode = KelsumStartupGuard::StartupMode;
using test_support::FlipTrial;
using test_support::ReadFile;
using test_support::WriteFile;
using Result = KelsumStartupGuard::CheckResult;

Tuple KeyOf(int n) {
  Tuple key;
  key.Append(TupleElement(static_cast<uint8_t>(50)));
  key.Append(TupleElement("key" + std::to_string(n)));
  return key;
}

Tuple ValueOf(const std::string& text) {
  Tuple value;
  value.Append(TupleElement(text));
  return value;
}

// One byte of a value the test wrote, so that it still decodes.
void ChangeAValueBehindTheStoresBack(const boost::filesystem::path& file) {
  test_support::ChangeAValueBehindTheStoresBack(file.parent_path(), std::make_shared<TupleComparator>(), "value12");
}

class MetadataServicesHostTest : public ::testing::Test {
 protected:
  MetadataServicesHostTest() {
    CurrentKeyStackVersion().store(KeyStackVersion(3));
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    hub_ = std::make_unique<TestHub::Hub>(options);
    client_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), kKelsum, hub_->Port());
    boost::filesystem::create_directories(KelsumDir());
    // The node file the reset carries over.
    WriteFile(KelsumDir() / "node.cfg", "{}");
    node_.nodeUuid = boost::uuids::random_generator()();
    node_.nodeIndex = 7;
    node_.version = {1, 25, 0};
  }

  ~MetadataServicesHostTest() override {
    if (host_) {
      host_->StopActors();
    }
  }

  boost::filesystem::path KelsumDir() const { return dir_.Path() / "kelsum"; }
  boost::filesystem::path DataFile() const { return KelsumDir() / "metadb" / "data.mdb"; }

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
    params.resolveService = [](const std::string& service) { return TestHub::ServiceAddress(kKelsum, service); };
    params.heartbeatSource = heartbeat_;
    return params;
  }

  // A link: the guard's check, then the host.
  void Link(Mode mode = Mode::None) {
    guard_ = std::make_unique<KelsumStartupGuard>(KelsumDir());
    status_.clear();
    information_.clear();
    if (guard_->CheckPreviousStartup(mode) == Result::Refuse) {
      guard_->RaiseStartupError();
    }
    host_ = MetadataServicesHost::Create(Params());
  }

  void Unlink() {
    host_->StopActors();
    host_.reset();
  }

  void Put(int first, int count) {
    auto batch = CallExternal(0, host_->GetKeyStore(), &TupleKeyStore::CreateWriteBatch);
    for (int n = first; n < first + count; ++n) {
      batch->Put(KeyOf(n), ValueOf("value" + std::to_string(n)));
    }
    CallExternal(0, host_->GetKeyStore(), &TupleKeyStore::Commit, batch);
  }

  std::map<std::string, std::string> Live() {
    std::map<std::string, std::string> live;
    // Every key of the test's key space (50, ...), none of the stages' own.
    Tuple start;
    start.Append(TupleElement(static_cast<uint8_t>(50)));
    Tuple end;
    end.Append(TupleElement(static_cast<uint8_t>(51)));
    auto iterator = CallExternal(
        0, host_->GetKeyStore(), &TupleKeyStore::GetIterator,
        KeyRangeQuery(TupleRange(MemRange(start.Data(), start.DataSize()), MemRange(end.Data(), end.DataSize())),
                      kNoSnapshotId));
    for (; iterator->IsValid(); iterator->MoveNext()) {
      live[iterator->GetKey().ToString()] = iterator->GetValue().ToString();
    }
    return live;
  }

  // A kelsum linked once with 600 keys, unlinked in order.
  std::map<std::string, std::string> Prepare() {
    Link();
    Put(0, 600);
    std::map<std::string, std::string> live = Live();
    Unlink();
    return live;
  }

  TempDir dir_;
  std::unique_ptr<TestHub::Hub> hub_;
  std::unique_ptr<TestHub::HubClient> client_;
  std::unique_ptr<KelsumStartupGuard> guard_;
  std::unique_ptr<MetadataServicesHost> host_;
  std::shared_ptr<BasicSettings> layered_ = std::make_shared<BasicSettings>();
  /// The links' session, when a test chooses it (empty: always reachable).
  ActorRef heartbeat_;
  NodeInfo node_;
  std::vector<std::string> status_;
  std::map<std::string, std::string> information_;
};

TEST(MetadataServicesHostTexts, ProgressStepsDetailsAndCorruptionTexts) {
  EXPECT_EQ(MetadataServicesHost::ProgressStep(0), 1u);
  EXPECT_EQ(MetadataServicesHost::ProgressStep(399), 1u);
  EXPECT_EQ(MetadataServicesHost::ProgressStep(400), 2u);
  EXPECT_EQ(MetadataServicesHost::ProgressStep(1000000), 5000u);
  struct Case {
    uint64_t processed;
    uint64_t entries;
    const char* detail;
  };
  const Case cases[] = {
      {0, 0, "processed keys: 0"},
      {17, 0, "processed keys: 17"},
      {1, 8, "13%"},
      {1, 3, "33%"},
      {401, 400, "100%"},
      {0, 5, "0%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MetadataServicesHost::ProgressDetail(c.processed, c.entries), c.detail);
  }
  EXPECT_EQ(MetadataServicesHost::CorruptionText(KeyStoreCorruptionError::MissingChecksum,
                                                 "Inconsistent local file index: missing metadata checksum."),
            "Inconsistent local file index: missing metadata checksum. Error code: MissingChecksum");
  EXPECT_EQ(MetadataServicesHost::CorruptionText(static_cast<KeyStoreCorruptionError>(9), "x"), "x Error code: ");
}

TEST_F(MetadataServicesHostTest, ALinkChecksTheDatabaseAndRecordsTheCheckOnce) {
  Link();
  EXPECT_NE(host_->GetKeyStore(), nullptr);
  EXPECT_NE(host_->GetRemoteKeyStore(), nullptr);
  EXPECT_EQ(host_->GetClientMetaStore(), host_->GetKeyStore());
  EXPECT_FALSE(boost::filesystem::exists(KelsumStartupGuard::MarkerPath(KelsumDir())));
  // A new database is not checked: nothing to report.
  EXPECT_TRUE(status_.empty());
  EXPECT_EQ(information_.at("IntegrityCheckStats").rfind("ms; checked keys: 0"),
            information_.at("IntegrityCheckStats").size() - 19);
  Put(0, 600);
  const std::map<std::string, std::string> live = Live();
  ASSERT_EQ(live.size(), 600u);
  Unlink();

  // After an orderly close the record is checked too, with progress.
  Link();
  EXPECT_FALSE(boost::filesystem::exists(KelsumStartupGuard::MarkerPath(KelsumDir())));
  EXPECT_EQ(Live(), live);
  ASSERT_FALSE(status_.empty());
  const std::string prefix = "Performing a metadata integrity check (do not shut down Orvik during this step)... ";
  EXPECT_EQ(status_.front(), prefix + "0%");
  EXPECT_LE(status_.size(), 203u);
  for (const std::string& text : status_) {
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  }
  const std::string stats = information_.at("IntegrityCheckStats");
  EXPECT_EQ(stats.rfind("duration: ", 0), 0u) << stats;
  const uint64_t checked = std::stoull(stats.substr(stats.find("checked keys: ") + 14));
  EXPECT_GE(checked, 600u);

  // A later host of the same client keeps the statistics first recorded.
  Unlink();
  information_["IntegrityCheckStats"] = "first";
  host_ = MetadataServicesHost::Create(Params());
  EXPECT_EQ(information_.at("IntegrityCheckStats"), "first");
}

// The records a node only writes (layout GC markers, telemetry, the kelsum
// key entries and SCRAM records of the principals, last activity, external
// files' schedules) commit without a fetch from the hub first; a record of
// any other range is fetched before it is written.
TEST_F(MetadataServicesHostTest, WriteOnlyRecordsAreWrittenWithoutAFetchFromTheHub) {
  LogCapture cache("MetaStore.Cache");
  Link();
  EXPECT_EQ(cache.Count("Registering write-only range:"), 6) << cache.Joined();

  const auto keyOf = [](std::initializer_list<TupleElement> elements) {
    Tuple key;
    for (const TupleElement& element : elements) {
      key.AppendCompact(element);
    }
    return key;
  };
  const auto requestsOfWriting = [&](const Tuple& key) {
    const uint64_t before = hub_->RequestCount();
    auto batch = CallExternal(0, host_->GetKeyStore(), &TupleKeyStore::CreateWriteBatch);
    batch->Put(key, ValueOf("written"));
    CallExternal(0, host_->GetKeyStore(), &TupleKeyStore::Commit, batch);
    return hub_->RequestCount() - before;
  };
  const FileId file(41, 7);
  const ObjectLayout::Pointer replaced =
      ObjectLayout::Pointer::MakeData(boost::uuids::random_generator()(), {0, 4096}, FileId(42, 7));
  const std::unique_ptr<ObjectLayout::LayoutKvHelperBase> layouts =
      ObjectLayout::LayoutKvHelper::Create(KelsumVersion::V11);
  const uint8_t u1 = 1;
  const uint8_t u6 = 6;
  const uint8_t u7 = 7;
  const uint8_t u13 = 13;
  const uint8_t u15 = 15;
  const uint8_t u18 = 18;
  const uint8_t u20 = 20;
  struct Case {
    const char* what;
    Tuple key;
  };
  const Case writeOnly[] = {
      {"a layout's GC marker", layouts->MakeGcMarkerKey(file, replaced)},
      {"telemetry", keyOf({TupleElement(u13), TupleElement(u1), TupleElement("event")})},
      {"a kelsum key entry", keyOf({TupleElement(u6), TupleElement(u6), TupleElement(uint64_t{3})})},
      {"a SCRAM record", keyOf({TupleElement(u6), TupleElement(u7), TupleElement("alice")})},
      {"last activity", keyOf({TupleElement(u15), TupleElement(uint32_t{7})})},
      {"an external file's schedule", keyOf({TupleElement(u18), TupleElement(u20), TupleElement("s")})},
  };
  for (const Case& entry : writeOnly) {
    EXPECT_EQ(requestsOfWriting(entry.key), 0u) << entry.what;
  }
  // The count sees a fetch: a node record is fetched before it is written.
  EXPECT_GE(requestsOfWriting(layouts->MakeRootPointerKey(file)), 1u);
  EXPECT_EQ(cache.Count("Detected write-only update for"), 6) << cache.Joined();
}

TEST_F(MetadataServicesHostTest, DisablingTheCheckIsRefusedBeforeAnythingIsCreated) {
  layered_->Set("disableMetadataIntegrityCheck", true);
  guard_ = std::make_unique<KelsumStartupGuard>(KelsumDir());
  EXPECT_EQ(MessageOf<NotImplementedException>([&] { MetadataServicesHost::Create(Params()); }),
            "Disabling the metadata integrity check is not supported for V4 kelsums.");
  EXPECT_FALSE(boost::filesystem::exists(KelsumStartupGuard::MarkerPath(KelsumDir())));
  EXPECT_FALSE(boost::filesystem::exists(KelsumDir() / "metadb"));
  EXPECT_EQ(client_->System().GetActorRef("RemoteKeystore"), nullptr);
  layered_->Set("disableMetadataIntegrityCheck", false);
  Link();
  EXPECT_NE(host_->GetKeyStore(), nullptr);
}

TEST_F(MetadataServicesHostTest, ADamagedDatabaseIsRecordedRefusedAtTheNextLinkAndResetOnRequest) {
  struct Case {
    const char* name;
    std::function<void(const boost::filesystem::path&)> damage;
    const char* found;  // a text the record's details hold
  };
  const Case cases[] = {
      {"data pages overwritten",
       [](const boost::filesystem::path& file) {
         std::string bytes = ReadFile(file);
         bytes.replace(2 * kPage, 8 * kPage, std::string(8 * kPage, '\x5a'));
         WriteFile(file, bytes);
       },
       "The LMDB data file is damaged."},
      {"truncated", [](const boost::filesystem::path& file) { boost::filesystem::resize_file(file, 3 * kPage); },
       "The LMDB data file is truncated."},
      {"emptied", [](const boost::filesystem::path& file) { boost::filesystem::resize_file(file, 0); },
       "The LMDB data file is empty."},
      {"a value changed behind the store's back", &ChangeAValueBehindTheStoresBack,
       "Mismatched database checksum detected! Error code: InvalidChecksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::filesystem::remove_all(KelsumDir());
    boost::filesystem::remove_all(KelsumStartupGuard::ArchivePath(KelsumDir()));
    boost::filesystem::create_directories(KelsumDir());
    WriteFile(KelsumDir() / "node.cfg", "{}");
    Prepare();
    c.damage(DataFile());
    const std::string damaged = ReadFile(DataFile());

    EXPECT_THROW(Link(), MetadataCorruptedException);
    EXPECT_EQ(host_, nullptr);
    std::unique_ptr<KelsumStartupError> record = KelsumStartupGuard::ReadMarker(KelsumDir());
    ASSERT_TRUE(KelsumStartupGuard::MarkerExists(KelsumDir()));
    EXPECT_EQ(record->ToJson().find("\"error\": \"kelsum corruption\""), 6u) << record->ToJson();
    EXPECT_NE(record->GetDetails().find(c.found), std::string::npos) << record->GetDetails();
    EXPECT_NE(record->GetDetails().find("; KeyStackVersion: 3"), std::string::npos);
    // Nothing is lost: the file is as the damage left it, and the actors
    // are gone, so a later link can create them again.
    EXPECT_EQ(ReadFile(DataFile()), damaged);
    EXPECT_EQ(client_->System().GetActorRef("GlobalKeystore"), nullptr);
    EXPECT_EQ(client_->System().GetActorRef("RemoteKeystore"), nullptr);

    // The next link is refused with the recorded failure.
    EXPECT_THROW(Link(), MetadataCorruptedException);
    EXPECT_TRUE(boost::filesystem::exists(KelsumStartupGuard::MarkerPath(KelsumDir())));

    // "resetLocalFs": archived, then a fresh database.
    Link(Mode::ResetLocalFs);
    EXPECT_TRUE(guard_->IsLocalStateReset());
    const boost::filesystem::path archive = KelsumStartupGuard::ArchivePath(KelsumDir());
    EXPECT_EQ(ReadFile(archive / "metadb" / "data.mdb"), damaged);
    EXPECT_TRUE(boost::filesystem::exists(archive / KelsumStartupError::kMarkerFileName));
    EXPECT_TRUE(boost::filesystem::exists(KelsumDir() / "node.cfg"));
    EXPECT_FALSE(boost::filesystem::exists(KelsumStartupGuard::MarkerPath(KelsumDir())));
    EXPECT_TRUE(Live().empty());
    // What the hub still holds of this node's local records goes as well.
    host_->DeleteLocalMetadata(node_.nodeIndex);
    Put(0, 3);
    EXPECT_EQ(Live().size(), 3u);
    Unlink();
  }
}

// A link that reset the local state, and the next, both before the hub is
// reached: the reset store counts from 0, below the hub's time for the node,
// and what either link committed reaches the hub once it is, each change
// once.
TEST_F(MetadataServicesHostTest, WhatAResetLinkAndTheNextCommitBeforeReachingTheHubReachesIt) {
  // Commits of their own, each with a time of the node the hub then holds.
  Link();
  for (int n = 0; n < 20; ++n) {
    Put(n, 1);
  }
  CallExternal(0, host_->GetClientMetaStore(), &SynchronizerControl::ResumeSync);
  CallExternal(0, host_->GetClientMetaStore(), &SynchronizerControl::Synchronize);
  ASSERT_GE(hub_->MetaStoreRecords(kKelsum).size(), 20u);
  Unlink();
  ChangeAValueBehindTheStoresBack(DataFile());
  EXPECT_THROW(Link(), MetadataCorruptedException);
  // Cut off from the hub: the store finds the session by its name and
  // works offline while it reports no connection.
  ActorSystem& system = client_->System();
  heartbeat_ = system.CreateActorOf(system.GetDispatcher(), "ServerSession",
                                    [] { return new test_support::SessionActor(false); });
  Link(Mode::ResetLocalFs);
  ASSERT_TRUE(guard_->IsLocalStateReset());
  Put(700, 2);
  Unlink();
  Link();
  ASSERT_FALSE(guard_->IsLocalStateReset());
  Put(800, 2);
  const std::map<std::string, std::string> committed = Live();
  ASSERT_EQ(committed.size(), 4u);
  CallExternal(0, heartbeat_, &test_support::ConnectionSwitch::SetConnected, true);
  CallExternal(0, host_->GetClientMetaStore(), &SynchronizerControl::ResumeSync);
  CallExternal(0, host_->GetClientMetaStore(), &SynchronizerControl::Synchronize);
  // The hub's records of the keys committed since the reset.
  const auto atTheHub = [this, &committed] {
    std::map<std::string, Version> versions;
    for (const TestHub::HubRecord& record : hub_->MetaStoreRecords(kKelsum)) {
      if (record.live && committed.contains(record.key.ToString())) {
        versions[record.key.ToString()] = record.version;
      }
    }
    return versions;
  };
  const std::map<std::string, Version> pushed = atTheHub();
  for (const auto& [key, value] : committed) {
    EXPECT_EQ(pushed.count(key), 1u) << key;
  }
  CallExternal(0, host_->GetClientMetaStore(), &SynchronizerControl::Synchronize);
  EXPECT_EQ(atTheHub(), pushed) << "pushed again";
  Unlink();
  system.StopActor(heartbeat_, test_support::kDeadline);
}

TEST_F(MetadataServicesHostTest, AnExistingDatabaseWithANilNodeIsRefusedAsAMissingNodeFile) {
  Prepare();
  node_.nodeUuid = boost::uuids::uuid{};
  EXPECT_THROW(Link(), MetadataCorruptedException);
  std::unique_ptr<KelsumStartupError> record = KelsumStartupGuard::ReadMarker(KelsumDir());
  ASSERT_TRUE(KelsumStartupGuard::MarkerExists(KelsumDir()));
  EXPECT_EQ(record->GetDetails().rfind("Missing or corrupted node config file.", 0), 0u) << record->GetDetails();
}

TEST(MetadataServicesHostTexts, SnapshotsKeepTheKeySpacesOfTheFileSystemAndTheNewerOnes) {
  const std::pair<uint8_t, bool> numbers[] = {{0, false}, {1, false},  {2, true},  {3, true},
                                              {4, false}, {14, false}, {15, true}, {16, false},
                                              {17, true}, {18, false}, {19, true}, {255, true}};
  for (const auto& [number, kept] : numbers) {
    Tuple key;
    key.Append(TupleElement(number));
    key.Append(TupleElement(std::string("rest")));
    EXPECT_EQ(MetadataServicesHost::KeptInSnapshots(key), kept) << key.ToString();
  }
  const std::pair<std::string, bool> texts[] = {{"x", true}, {"\x01", false}, {"", false}};
  for (const auto& [text, kept] : texts) {
    Tuple key;
    key.Append(TupleElement(text));
    EXPECT_EQ(MetadataServicesHost::KeptInSnapshots(key), kept) << key.ToString();
  }
  EXPECT_FALSE(MetadataServicesHost::KeptInSnapshots(Tuple()));
}

TEST(MetadataServicesHostTexts, TheCompactionWarningNamesTheShareInUse) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  struct Case {
    uint64_t fileSize;
    uint64_t used;
    const char* percent;  // null: no warning
    const char* sizes;
  };
  const Case cases[] = {
      {2 * kGiB, static_cast<uint64_t>(0.7 * 2 * kGiB), "69", "2GiB\n    Metadata size: 1503238553B"},
      {2 * kGiB, static_cast<uint64_t>(0.7 * 2 * kGiB) + 1, nullptr, ""},
      {2 * kGiB, kGiB, "50", "2GiB\n    Metadata size: 1GiB"},
      {5 * kGiB, 0, "0", "5GiB\n    Metadata size: 0B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.used) + " of " + std::to_string(c.fileSize));
    const std::optional<std::string> warning = MetadataServicesHost::CompactionWarning(c.fileSize, c.used);
    if (c.percent == nullptr) {
      EXPECT_FALSE(warning.has_value());
      continue;
    }
    ASSERT_TRUE(warning.has_value());
    EXPECT_EQ(*warning, std::string("The metadata cache file is utilized at ") + c.percent +
                            "%. If performance issues are observed, consider resetting the local metadata "
                            "cache.\n    Metadata file size: " +
                            c.sizes);
  }
}

TEST_F(MetadataServicesHostTest, TheCompactionCheckWarnsOnlyForALargeOrChosenFile) {
  Link();
  Put(0, 50);
  {
    // Below 1 GiB the check does not even ask the store.
    LogCapture log("");
    host_->PerformDbCompactionCheck();
    EXPECT_EQ(log.Count("The metadata cache file is utilized at "), 0);
  }
  {
    DebugPointManager::Enable();
    DebugPointManager::Instance().GetControl()->SetCondition("AlwaysPerformDbCompactionCheck", 1);
    LogCapture log("");
    host_->PerformDbCompactionCheck();
    // The file holds the whole initial map, of which 50 keys use little.
    EXPECT_EQ(log.Count("The metadata cache file is utilized at 0%."), 1);
    EXPECT_EQ(log.Count("Metadata file size: 2MiB"), 1);
  }
  Unlink();
  boost::filesystem::remove(DataFile());
  EXPECT_THROW(MetadataServicesHost(Params()).PerformDbCompactionCheck(), boost::filesystem::filesystem_error);
}

constexpr char kChildDirVariable[] = "ORVIK_TEST_KELSUM_DIR";
constexpr char kChildStepVariable[] = "ORVIK_TEST_CRITICAL_STEP";
constexpr char kProgressStep[] = "progress ";

// One link that dies inside the critical step: an armed debug point kills
// the process there, or, for "progress <n>", the n-th progress report of the
// integrity check stops, tells the parent and waits for the kill.
TEST(MetadataServicesHostCrashChild, DISABLED_LinkUntilKilled) {
  const char* dir = std::getenv(kChildDirVariable);
  const char* step = std::getenv(kChildStepVariable);
  if (dir == nullptr || step == nullptr || !test_support::IsCrashChild()) {
    GTEST_SKIP() << "started only by TheNextLinkRefusesWhatAKillInsideTheCriticalStepLeft";
  }
  const boost::filesystem::path kelsumDir(dir);
  const std::string chosen = step;
  int stopAt = -1;
  if (chosen.rfind(kProgressStep, 0) == 0) {
    stopAt = std::stoi(chosen.substr(std::string(kProgressStep).size()));
  } else {
    DebugPointManager::Enable();
    DebugPointManager::Instance().GetControl()->Arm(chosen, "Crash", 1, 1);
  }
  CurrentKeyStackVersion().store(KeyStackVersion(3));
  TempDir hubDir;
  TestHub::HubOptions options;
  options.stateDirectory = hubDir.Path();
  options.kelsums = {kKelsum};
  TestHub::Hub hub(options);
  TestHub::HubClient client(hub.CaPem(), kKelsum, hub.Port());
  KelsumStartupGuard guard(kelsumDir);
  ASSERT_EQ(guard.CheckPreviousStartup(Mode::None), Result::Proceed);

  MetadataServicesHostParams params;
  params.system = &client.System();
  params.kelsumDir = kelsumDir;
  int reports = 0;
  params.status = [&reports, stopAt](int, const std::string&) {
    if (reports++ == stopAt) {
      test_support::ReportCrashChildProgress(1);
      for (;;) {
        ::pause();
      }
    }
  };
  params.guard = &guard;
  params.node.nodeUuid = boost::uuids::random_generator()();
  params.node.nodeIndex = 7;
  params.resolveService = [](const std::string&) { return TestHub::ServiceAddress(kKelsum, "KeyStoreService"); };
  std::unique_ptr<MetadataServicesHost> host = MetadataServicesHost::Create(params);
  // Reached only when nothing stopped the step: the parent fails the run.
  test_support::ReportCrashChildProgress(0);
  host->StopActors();
}

TEST_F(MetadataServicesHostTest, TheNextLinkRefusesWhatAKillInsideTheCriticalStepLeft) {
  // Each stage of the step; the progress reports run while the check walks
  // the 600 keys (about one report every 3 keys).
  const std::vector<std::string> steps = {
      "MetadataServicesHost.CriticalPathBegun", "MetadataServicesHost.StoreOpened",
      std::string(kProgressStep) + "0",         std::string(kProgressStep) + "1",
      std::string(kProgressStep) + "77",        std::string(kProgressStep) + "150",
      "MetadataServicesHost.KeyStoreCreated",   "MetadataServicesHost.CheckRecorded",
  };
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    boost::filesystem::remove_all(KelsumDir());
    boost::filesystem::remove_all(KelsumStartupGuard::ArchivePath(KelsumDir()));
    boost::filesystem::create_directories(KelsumDir());
    WriteFile(KelsumDir() / "node.cfg", "{}");
    const std::map<std::string, std::string> written = Prepare();
    const bool progress = step.rfind(kProgressStep, 0) == 0;
    const test_support::CrashChildRun run = test_support::RunCrashChild(
        "MetadataServicesHostCrashChild.DISABLED_LinkUntilKilled",
        {{kChildDirVariable, KelsumDir().string()}, {kChildStepVariable, step}}, progress ? 1 : 0);
    EXPECT_TRUE(run.KilledBySigkill()) << run.status;
    EXPECT_EQ(run.reported, progress ? std::vector<uint32_t>{1} : std::vector<uint32_t>{});

    // The marker of the step stays: the next link is refused with it.
    std::unique_ptr<KelsumStartupError> record = KelsumStartupGuard::ReadMarker(KelsumDir());
    ASSERT_TRUE(KelsumStartupGuard::MarkerExists(KelsumDir()));
    EXPECT_EQ(record->GetDetails().rfind("Critical section started: metadata integrity check", 0), 0u)
        << record->GetDetails();
    EXPECT_THROW(Link(), MetadataCorruptedException);
    EXPECT_EQ(host_, nullptr);
    EXPECT_EQ(client_->System().GetActorRef("GlobalKeystore"), nullptr);

    // On request the state is archived and the kelsum starts afresh.
    Link(Mode::ResetLocalFs);
    EXPECT_TRUE(guard_->IsLocalStateReset());
    EXPECT_TRUE(Live().empty());
    EXPECT_TRUE(boost::filesystem::exists(KelsumStartupGuard::ArchivePath(KelsumDir()) / "metadb" / "data.mdb"));
    Unlink();
    EXPECT_EQ(written.size(), 600u);
  }
}

TEST_F(MetadataServicesHostTest, StartAndStopRecordTheStoreTimesOnceAndEndEveryActor) {
  Link();
  Put(0, 3);
  // The client's configuration manager over this store, as the client makes
  // it before the services start.
  Config::ConfigManagerParams params;
  params.nodeId = node_.nodeIndex;
  params.kelsumVersion = KelsumVersion::V10;
  params.metaStore = host_->GetKeyStore();
  params.synchronizer = host_->GetKeyStore();
  params.localSettingsPath = (dir_.Path() / "settings").string();
  auto shared = std::make_shared<Config::ConfigManagerParams>(std::move(params));
  ActorSystem& system = client_->System();
  const ActorRef manager = system.CreateActorOf(system.GetDispatcher(), "ClientConfigManager", [shared] {
    return new Config::ClientConfigManager(std::move(*shared));
  });

  host_->FetchRequiredMetadata();
  host_->SetConfigManager(manager);
  information_["ModTime"] = "recorded before";
  {
    LogCapture log("");
    host_->StartServices(manager);
    EXPECT_EQ(log.Count("Starting metadata services host with mTime: "), 1);
  }
  EXPECT_EQ(information_.at("ModTime"), "recorded before") << "an earlier value stays";
  for (const char* key : {"SyncTime", "ModTimeOnRemote"}) {
    ASSERT_EQ(information_.count(key), 1u) << key;
    EXPECT_NE(information_.at(key).find(':'), std::string::npos) << key << ": " << information_.at(key);
  }
  // The store serves on while its services run, and they stop.
  Put(3, 2);
  host_->StopServices();
  // The manager goes first: it leaves the store's observers as it stops.
  system.StopActor(manager, std::chrono::seconds(300));
  host_->StopActors();
  for (const char* name : {"GlobalKeystore", "RemoteKeystore"}) {
    EXPECT_EQ(system.GetActorRef(name), nullptr) << name;
  }
  host_.reset();

  // What the stopped store held is there at the next link, checked.
  Link();
  EXPECT_EQ(Live().size(), 5u);
  EXPECT_FALSE(boost::filesystem::exists(KelsumStartupGuard::MarkerPath(KelsumDir())));
}

TEST_F(MetadataServicesHostTest, AFlippedBitInAValueAfterAnOrderlyCloseIsRefused) {
  // A random bit of a random value the test wrote, flipped on disk while
  // the store is closed in order: the next link refuses the database
  // rather than serve the changed value.
  std::mt19937 random(20261220);
  for (int trial = 0; trial < 12; ++trial) {
    boost::filesystem::remove_all(KelsumDir());
    boost::filesystem::create_directories(KelsumDir());
    const std::map<std::string, std::string> written = Prepare();
    std::string bytes = ReadFile(DataFile());
    std::vector<size_t> digits;
    for (size_t at = bytes.find("value"); at != std::string::npos; at = bytes.find("value", at + 1)) {
      // The first digit: a byte of the value itself, whichever copy of the
      // page it lies in.
      digits.push_back(at + 5);
    }
    ASSERT_FALSE(digits.empty());
    const size_t offset = digits[std::uniform_int_distribution<size_t>(0, digits.size() - 1)(random)];
    const auto mask = static_cast<char>(1u << std::uniform_int_distribution<unsigned>(0, 7)(random));
    SCOPED_TRACE("trial " + std::to_string(trial) + ", byte " + std::to_string(offset));
    bytes[offset] = static_cast<char>(bytes[offset] ^ mask);
    WriteFile(DataFile(), bytes);
    try {
      Link();
    } catch (const MetadataCorruptedException&) {
      EXPECT_TRUE(KelsumStartupGuard::MarkerExists(KelsumDir()));
      EXPECT_EQ(host_, nullptr);
      continue;
    }
    // The flip hit a copy of a page that the store no longer reads.
    EXPECT_EQ(Live(), written);
    Unlink();
  }
}

using test_support::kFlipSeedsVariable;
using test_support::kOtherFailure;
using test_support::kRefusedAsDamaged;
using test_support::kServedAsWritten;
using test_support::kServedChanged;

// Links over copies of one store, closed in order, with random bytes of each
// copy flipped; one report per seed, so that a link that hangs is found by
// the silence after its predecessor's report.
TEST_F(MetadataServicesHostTest, DISABLED_LinkOverFlippedCopies) {
  const char* seeds = std::getenv(kFlipSeedsVariable);
  if (seeds == nullptr || !test_support::IsCrashChild()) {
    GTEST_SKIP() << "started only by TheLinkOverRandomFlipsEndsServingTheValuesOrRefusingTheDamage";
  }
  const std::map<std::string, std::string> written = Prepare();
  const std::string pristine = ReadFile(DataFile());
  // What the store holds after the writes of each trial, as a sound copy
  // gives it: they reuse free pages and split others, which a damage that
  // LMDB's reader never trips over can turn into a loss.
  Link();
  Put(600, 50);
  const std::map<std::string, std::string> extended = Live();
  Unlink();
  std::istringstream list(seeds);
  for (std::string word; list >> word;) {
    const FlipTrial trial = FlipTrial::Parse(word);
    const std::string seed = trial.Text();
    host_.reset();
    boost::filesystem::remove_all(KelsumDir());
    boost::filesystem::create_directories(KelsumDir() / "metadb");
    WriteFile(KelsumDir() / "node.cfg", "{}");
    WriteFile(DataFile(), test_support::FlipBytes(pristine, trial));
    uint32_t outcome = kOtherFailure;
    try {
      Link();
      bool same = Live() == written;
      Put(600, 50);
      same = same && Live() == extended;
      Unlink();
      // And as the next link finds it.
      Link();
      same = same && Live() == extended;
      Unlink();
      outcome = same ? kServedAsWritten : kServedChanged;
    } catch (const MetadataCorruptedException&) {
      const std::unique_ptr<KelsumStartupError> record = KelsumStartupGuard::ReadMarker(KelsumDir());
      if (host_ == nullptr && KelsumStartupGuard::MarkerExists(KelsumDir())) {
        outcome = kRefusedAsDamaged;
        if (std::getenv("ORVIK_TEST_FLIP_TRACE") != nullptr) {
          std::cerr << "seed " << seed << ": " << record->GetDetails() << "\n";
        }
      }
    } catch (const std::exception& e) {
      // For the parent's failure message, which is all it can show.
      std::cerr << "seed " << seed << ": " << e.what() << "\n";
    }
    if (std::getenv("ORVIK_TEST_FLIP_TRACE") != nullptr) {
      std::cerr << "seed " << seed << " outcome " << outcome << "\n";
    }
    test_support::ReportCrashChildProgress(outcome);
  }
}

TEST_F(MetadataServicesHostTest, TheLinkOverRandomFlipsEndsServingTheValuesOrRefusingTheDamage) {
  // Seeds whose flips once broke the link, then fresh ones. 32 hung it: a
  // key its order could not decode threw inside the structure walk's child,
  // which then went on as a copy of the link and waited for actors it had
  // no threads for, while the link waited for the child. 2347 corrupted the
  // heap at the first commit: a node whose size reached past its page, which
  // LMDB's reader takes as it is and its writer moves. 9268 failed the
  // link with LMDB's EINVAL instead of the damaged refusal: a page size in
  // a meta page that LMDB's open takes unchecked. Within the meta pages:
  // m868 crashed the first commit (flags of a tree that send LMDB's writer
  // down the paths of duplicate keys), m1885 failed the link with ENOMEM (a
  // page count too large to map). Within the pages' heads: h262 and h4316
  // served an empty store after the first commit (the root flagged loose,
  // which LMDB's writer leaves out of the commit that makes it the root).
  using Where = FlipTrial::Where;
  const std::vector<FlipTrial> kept = {{32, Where::Anywhere},   {2347, Where::Anywhere},  {9268, Where::Anywhere},
                                       {868, Where::MetaPages}, {1885, Where::MetaPages}, {262, Where::PageHeads},
                                       {4316, Where::PageHeads}};
  const std::vector<FlipTrial> trials = test_support::FlipTrials(kept, 100, 40);
  const std::string list = test_support::FlipTrialList(trials);
  // Each trial ends with a report: a link that hangs is the child's silence.
  const test_support::CrashChildRun run = test_support::RunCrashChild(
      "MetadataServicesHostTest.DISABLED_LinkOverFlippedCopies", {{kFlipSeedsVariable, list}});
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  ASSERT_EQ(run.reported.size(), trials.size());
  for (size_t i = 0; i < trials.size(); ++i) {
    EXPECT_TRUE(run.reported[i] == kServedAsWritten || run.reported[i] == kRefusedAsDamaged)
        << "seed " << trials[i].Text() << ": " << run.reported[i];
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(run.reported[i], kRefusedAsDamaged) << "seed " << trials[i].Text();
  }
}

TEST_F(MetadataServicesHostTest, ALargeDatabaseThatWasNotClosedInOrderIsCheckedDuringTheLink) {
  Link();
  Put(0, 600);
  // The file as a process that died now would leave it: its record dirty.
  const std::string open = ReadFile(DataFile());
  const std::map<std::string, std::string> written = Live();
  Unlink();
  WriteFile(DataFile(), open);
  boost::filesystem::resize_file(DataFile(), MetadataServicesHost::kLargeDatabaseSize);
  LogCapture log("");
  Link();
  EXPECT_FALSE(status_.empty()) << "the check ran during the link, with its progress";
  const std::string stats = information_.at("IntegrityCheckStats");
  EXPECT_GE(std::stoull(stats.substr(stats.find("checked keys: ") + 14)), 600u) << stats;
  EXPECT_EQ(Live(), written);
  // After the unlink, which waits for a check in the background: none ran.
  Unlink();
  EXPECT_EQ(log.Count("Checking the metadata database in the background."), 0);
}

// SIGTERM blocked before the fixture starts the first thread, so that a
// child can count the requests to end the process.
struct TerminationBlocked {
  TerminationBlocked() {
    if (test_support::IsCrashChild()) {
      blocked = test_support::BlockTerminationSignal();
    }
  }
  bool blocked = false;
};

// Run in a child process, since a finding outside the critical path ends
// the process.
class MetadataServicesHostChild : private TerminationBlocked, public MetadataServicesHostTest {
 protected:
  void SetUp() override {
    if (!test_support::IsCrashChild()) {
      GTEST_SKIP() << "run in a child process by the test of the same name";
    }
    EXPECT_TRUE(blocked);
  }

  static void Report(bool value) { test_support::ReportCrashChildProgress(value ? 1 : 0); }

  // Whether an end of the process is asked for within the bound; the
  // request is the event waited for.
  static bool TerminationRequested() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    const timespec bound{30, 0};
    return sigtimedwait(&set, nullptr, &bound) == SIGTERM;
  }
};

TEST_F(MetadataServicesHostChild, DISABLED_ALargeDatabaseClosedInOrder) {
  const std::map<std::string, std::string> written = Prepare();
  // Sparse: the size makes a database large, not the blocks on the disk.
  boost::filesystem::resize_file(DataFile(), MetadataServicesHost::kLargeDatabaseSize);
  {
    LogCapture log("");
    Link();
    // The record was trusted for the link: no check ran during it.
    Report(status_.empty());
    Report(log.WaitFor("Valid database checksum after graceful exit: ", test_support::kDeadline));
    // Written after the snapshot: not part of what the check compares.
    Put(600, 5);
    Report(Live().size() == written.size() + 5);
    Unlink();
  }
  Report(test_support::TakeTerminationSignal() == 0);
  Report(!boost::filesystem::exists(KelsumStartupGuard::MarkerPath(KelsumDir())));

  ChangeAValueBehindTheStoresBack(DataFile());
  {
    LogCapture log("");
    Link();
    // Found after the link, as a finding at the open would be: recorded for
    // the next link, and the process asked to end, once.
    Report(TerminationRequested());
    Report(log.Count("Mismatched database checksum after graceful exit! ") == 1);
    const std::unique_ptr<KelsumStartupError> record = KelsumStartupGuard::ReadMarker(KelsumDir());
    Report(KelsumStartupGuard::MarkerExists(KelsumDir()) &&
           record->GetDetails().find("Mismatched database checksum detected! Error code: InvalidChecksum") !=
               std::string::npos);
    Unlink();
    Report(test_support::TakeTerminationSignal() == 0);
  }
  guard_ = std::make_unique<KelsumStartupGuard>(KelsumDir());
  Report(guard_->CheckPreviousStartup(Mode::None) == Result::Refuse);
}

TEST(MetadataServicesHostEnding, ALargeDatabaseClosedInOrderIsCheckedInTheBackgroundAndAMismatchEndsTheProcess) {
  const test_support::CrashChildRun run =
      test_support::RunCrashChild("MetadataServicesHostChild.DISABLED_ALargeDatabaseClosedInOrder", {});
  EXPECT_EQ(run.reported, std::vector<uint32_t>(10, 1));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
}

}  // namespace
