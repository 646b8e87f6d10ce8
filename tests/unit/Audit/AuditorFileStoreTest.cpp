// The audit file store over the real chain of a client (file-system actor,
// hub for tests, LMDB, S3 server), run inside a resumable "Auditor" actor
// with its timers driven by a manual clock: records become JSON lines of the
// node's month files under the audit directory, queries span rotations,
// months and the buffer, a second client reads the files after sync, and
// failed writes keep their records for the retry.
#include "Audit/Stores/File/AuditorFileStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/CallableActor.h"
#include "Audit/Stores/File/Helpers/FileHelpers.h"
#include "Audit/Stores/File/Helpers/Log/AwaitHelpers.h"
#include "Audit/Stores/File/StoreGetter.h"
#include "Audit/Utils/Json/AuditJson.h"
#include "AuditFsChain.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/NodeInfo.h"
#include "Common/Time/TimeProvider.h"
#include "Common/Tuple/TupleComparator.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystemRefusals.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreActor.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "Telemetry/MakeTelemetryClient.h"
#include "Telemetry/V6/TelemetryClientBase.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace {

using audit_test::AuditFsChainTest;
using audit_test::FsClient;
using audit_test::Path;
using Type = AuditOperation::Type;

constexpr int64_t kNsPerMs = 1000000;
constexpr uint64_t kSecond = 1000000;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kRotationUs = 60 * kSecond;
constexpr NodeId kStoreNode = 50;
constexpr NodeId kNode = 1;
const Path kNodeDir = ".orvik_audit/1";

class ManualTimeProvider : public TimeProvider {
 public:
  explicit ManualTimeProvider(const ManualClock* clock) : clock_(clock) {}
  int64_t Now() override { return clock_->Elapsed().count(); }

 private:
  const ManualClock* clock_;
};

AuditRecord Record(uint64_t time, Type type = Type::FileRead, const std::string& path = "/docs/a.txt") {
  return AuditRecord(time, AuditOperation(type, FileId(time % 100000 + 1, 3), path));
}

std::string Lines(const std::vector<uint64_t>& times) {
  std::string text;
  for (const uint64_t time : times) {
    text += AuditJson::ToJsonLine(Record(time));
  }
  return text;
}

std::vector<uint64_t> Times(const AuditRecords& records) {
  std::vector<uint64_t> times;
  for (const AuditRecord& record : records) {
    times.push_back(record.timestamp);
  }
  return times;
}

/// The kelsum's file-system actor behind a relay that refuses writes while
/// told to, as the actor refuses them when the kelsum's quota is reached
/// (the usage figures of the test hub's kelsum stay 0, so the real limit is
/// never reached here). Every other call goes to the real actor.
class RefusingRelay final : public CallableActor<FileSystemRefusals> {
 public:
  explicit RefusingRelay(ActorRef target) : target_(std::move(target)) {}

  bool DirExists(const Path& path) override { return SyncCall(0, target_, &FileSystem::DirExists, path); }
  bool FileExists(const Path& path) override { return SyncCall(0, target_, &FileSystem::FileExists, path); }
  FsEntry GetEntry(const Path& path, GetFlags::Type flags) override {
    return SyncCall(0, target_, &FileSystem::GetEntry, path, flags);
  }
  std::vector<FsEntry> ReadDir(const Path& path) override {
    return SyncCall(0, target_, &FileSystem::ReadDir, path);
  }
  FileHandle CreateDir(const Path& path) override { return SyncCall(0, target_, &FileSystem::CreateDir, path); }
  FileHandle Create(const Path& path, const LockingOptions& locking) override {
    return SyncCall(0, target_, &FileSystem::Create, path, locking);
  }
  FileHandle Open(const Path& path, DesiredAccess::Type access, const LockingOptions& locking,
                  bool truncate) override {
    return SyncCall(0, target_, &FileSystem::Open, path, access, locking, truncate);
  }
  size_t Read(const FileContext& context, BasicMutableBuffer* buffer, uint64_t offset) override {
    return SyncCall(0, target_, &FileSystem::Read, context, buffer, offset);
  }
  void Write(const FileContext& context, MemRange data, uint64_t offset) override {
    if (refuseWrites) {
      ORVIK_THROW(NotEnoughDiskSpaceException("The data limit of the kelsum is reached!"));
    }
    SyncCall(0, target_, &FileSystem::Write, context, data, offset);
  }
  uint64_t Append(const FileContext& context, MemRange data) override {
    return SyncCall(0, target_, &FileSystem::Append, context, data);
  }
  void Close(const FileHandle& handle) override { SyncCall(0, target_, &FileSystem::Close, handle); }
  MoveOutcome Move(const Path& source, const Path& destination, bool replace) override {
    return SyncCall(0, target_, &FileSystem::Move, source, destination, replace);
  }

  std::atomic<bool> refuseWrites{false};

 private:
  ActorRef target_;
};

class AuditorFileStoreTest : public AuditFsChainTest {
 protected:
  void SetUp() override {
    AuditFsChainTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    if (withAuditDir_) {
      MakeAuditDir(fs_.First());
    }
    ActorSystem& system = fs_.First().Chain().System();
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(dir_.Path() / "telemetry", PersistentKeyStore::ResourcePolicy::Keep);
    consistent_ = std::make_shared<V3::ConsistentKeyStore>(
        V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(lmdb_), true, NodeInfo()));
    keyStore_ = system.CreateActorOf(system.GetDispatcher(), "AuditTelemetryStore", [this] {
      V3::VersionedKeyStoreParams params;
      params.store = consistent_;
      params.nodeId = kStoreNode;
      params.gcType = 1;
      return new V3::KeyStoreActor(std::make_unique<V3::VersionedKeyStore>(std::move(params)));
    });
    telemetry_ = system.CreateActorOf(system.GetDispatcher(), "AuditTelemetryClient", [this] {
      return MakeTelemetryClient(KelsumVersion::V3, kNode, keyStore_, keyStore_, true);
    });
  }

  void TearDown() override {
    if (store_ != nullptr) {
      // Stopped first, as the auditor stops its stores: a timer's write-out
      // still parked on the file system then ends before the store goes. A
      // stop's failure is what the test itself checks, if anything.
      InAuditor([&] {
        try {
          store_->Stop();
        } catch (const std::exception&) {
        }
        store_.reset();
      });
    }
    ActorSystem& system = fs_.First().Chain().System();
    for (ActorRef* actor : {&telemetry_, &keyStore_}) {
      if (*actor != nullptr) {
        system.StopActor(std::exchange(*actor, nullptr), test_support::kDeadline);
      }
    }
    AuditFsChainTest::TearDown();
  }

  AuditorFileStore::Params Params(int32_t mode, uint64_t capacity = 1000000) {
    AuditorFileStore::Params params;
    params.fileSystem = FileSystemOf();
    params.telemetryClient = telemetry_;
    params.rotationTime = kRotationUs;
    params.statsPeriod = 900 * kSecond;
    params.logDir = LogDirParams{kNode, {}};
    // Small reads: a file spans several of them.
    params.getterParam = 700;
    params.bufferParams = AuditRecordBuffer::Params{mode, capacity, 5000};
    return params;
  }

  void Build(const AuditorFileStore::Params& params) {
    InAuditor([&] {
      store_ = std::make_unique<AuditorFileStore>(params);
      store_->Init({ResumableActorHostBase::currentActor, &dispatcher_});
    });
  }

  void Put(uint64_t time, Type type = Type::FileRead, const std::string& path = "/docs/a.txt") {
    InAuditor([&] { store_->Put(std::make_unique<AuditRecord>(Record(time, type, path))); });
  }

  /// Moves the manual clock and fires the due timers inside the auditor;
  /// a timer's failure is rethrown here.
  void AdvanceMs(int64_t ms) {
    clock_.Advance(std::chrono::nanoseconds(ms * kNsPerMs));
    InAuditor([&] { dispatcher_.Advance(); });
  }

  void Stop() {
    InAuditor([&] { store_->Stop(); });
  }

  std::vector<uint64_t> Get(uint64_t from, uint64_t to, uint64_t max) {
    return Times(InAuditor([&] { return store_->Get({from, to}, {max}); }));
  }

  std::vector<std::string> Names(const Path& dir) {
    std::vector<std::string> names;
    for (const FsEntry& entry : AwaitReadDirSorted(FileSystemOf(), dir, ReadDirOrder::Ascending)) {
      names.push_back(entry.name);
    }
    return names;
  }

  /// The "Audit" telemetry record once everything sent so far is stored.
  std::string StoredCounts() {
    InAuditor([&] {
      V6::TelemetryRecords barrier;
      barrier.Add("AuditTestBarrier", std::string("1"));
      SyncCall(0, telemetry_, &V6::TelemetryClientBase::SendRecords, barrier);
    });
    const std::vector<V6::TelemetryRecord> records = CallExternal(
        0, telemetry_, &V6::TelemetryClientBase::GetRecords, std::vector<V6::TelemetryKey>{{"Audit", kNode}});
    return records.empty() ? std::string() : records[0].value.ToString();
  }

  static std::string AsStored(const std::string& text) {
    V6::TelemetryRecords records;
    records.Add("Audit", text);
    return records.GetRecords().at("Audit").ToString();
  }

  bool withAuditDir_ = true;
  TempDir dir_;
  std::shared_ptr<LMDBStore> lmdb_;
  std::shared_ptr<V3::ConsistentKeyStore> consistent_;
  ActorRef keyStore_;
  ActorRef telemetry_;
  ManualClock clock_{std::chrono::nanoseconds(1000 * kNsPerMs)};
  TimerDispatcher dispatcher_{"AuditorFileStoreTest", std::make_unique<ManualTimeProvider>(&clock_)};
  std::unique_ptr<AuditorFileStore> store_;
};

class AuditorFileStoreWithoutAuditDirTest : public AuditorFileStoreTest {
 protected:
  AuditorFileStoreWithoutAuditDirTest() { withAuditDir_ = false; }
};

TEST_F(AuditorFileStoreWithoutAuditDirTest, BlocksAreDroppedUntilTheAuditDirectoryIsThere) {
  Build(Params(1));
  LogCapture log("AuditorFileStore");
  const uint64_t t0 = CalendarToMicros(2025, 2, 10) + 3 * kHour;
  Put(t0);
  AdvanceMs(5000);
  EXPECT_EQ(log.Count(6, "Ignoring audit event due to missing audit directory."), 1) << log.Joined();
  EXPECT_FALSE(AwaitDirExists(FileSystemOf(), Path(".orvik_audit")));
  EXPECT_TRUE(Get(0, UINT64_MAX, 100).empty());
  // The next block tries again.
  MakeAuditDir(fs_.First());
  Put(t0 + kSecond);
  AdvanceMs(5000);
  EXPECT_EQ(Get(0, UINT64_MAX, 100), std::vector<uint64_t>{t0 + kSecond});
  EXPECT_EQ(Names(kNodeDir / "2025" / "02"), std::vector<std::string>{"2025-02-10T03.00.01Z.log.active"});
}

TEST_F(AuditorFileStoreTest, RecordsBecomeLinesOfTheMonthFileThatASecondClientReads) {
  Build(Params(1));
  const uint64_t t0 = CalendarToMicros(2025, 1, 14) + 10 * kHour + 7 * kSecond;
  Put(t0, Type::FileCreate);
  Put(t0 + 1, Type::FileRead, "/.orvik_audit/1/2025/01/x.log");  // the trail's own file: dropped
  Put(t0 + 2, Type::FileWritten, "/.orvik_audit2/b");            // only looks alike: kept
  // Buffered until the flush timer: nothing is written yet.
  EXPECT_FALSE(AwaitDirExists(FileSystemOf(), kNodeDir));
  AdvanceMs(5000);
  const Path month = kNodeDir / "2025" / "01";
  EXPECT_EQ(Names(month), std::vector<std::string>{"2025-01-14T10.00.07Z.log.active"});
  LogCapture log("AuditorFileStore");
  Stop();
  EXPECT_EQ(Names(month), std::vector<std::string>{"2025-01-14T10.00.07Z.log"});
  EXPECT_EQ(log.Count(7, "Renamed active log file in destructor: "), 1) << log.Joined();

  FsClient& second = fs_.Second();
  fs_.Sync(fs_.First(), second);
  const std::string expected = AuditJson::ToJsonLine(Record(t0, Type::FileCreate)) +
                               AuditJson::ToJsonLine(Record(t0 + 2, Type::FileWritten, "/.orvik_audit2/b"));
  EXPECT_EQ(second.ReadFile("/" + (month / "2025-01-14T10.00.07Z.log").string()), expected);
  // The dropped record still counts.
  EXPECT_EQ(StoredCounts(), AsStored(R"({"FileCreate":1,"FileRead":1,"FileWritten":1})"));
}

TEST_F(AuditorFileStoreTest, QueriesSpanRotationsMonthsAndTheBufferAndASecondClientReadsTheFiles) {
  Build(Params(1));
  const uint64_t jan = CalendarToMicros(2025, 1, 31) + 23 * kHour + 59 * kMinute;
  const uint64_t feb = CalendarToMicros(2025, 2, 1);
  const uint64_t mar = CalendarToMicros(2025, 3, 1);
  Put(jan);
  Put(jan + 10 * kSecond);
  AdvanceMs(5000);
  // The rotation time passes: the file is closed without a further block.
  AdvanceMs(60000);
  const Path january = kNodeDir / "2025" / "01";
  EXPECT_EQ(Names(january), std::vector<std::string>{"2025-01-31T23.59.00Z.log"});
  // One write-out across the month boundary: a January block into a new
  // January file, then a February block into a February file.
  Put(jan + 50 * kSecond);
  Put(feb);
  Put(feb + 1);
  AdvanceMs(5000);
  // March after February within one half: a block of its own.
  Put(feb + 2);
  Put(mar);
  Put(mar + 1);
  AdvanceMs(5000);
  Put(mar + 2);  // still buffered
  EXPECT_EQ(Names(january), (std::vector<std::string>{"2025-01-31T23.59.00Z.log", "2025-01-31T23.59.50Z.log"}));
  EXPECT_EQ(Names(kNodeDir / "2025" / "02"), std::vector<std::string>{"2025-02-01T00.00.00Z.log"});
  EXPECT_EQ(Names(kNodeDir / "2025" / "03"), std::vector<std::string>{"2025-03-01T00.00.00Z.log.active"});

  const std::vector<uint64_t> all = {
      jan, jan + 10 * kSecond, jan + 50 * kSecond, feb, feb + 1, feb + 2, mar, mar + 1, mar + 2};
  const std::vector<std::tuple<uint64_t, uint64_t, uint64_t, std::vector<uint64_t>>> cases = {
      {0, UINT64_MAX, 100, all},
      {0, UINT64_MAX, 4, {jan, jan + 10 * kSecond, jan + 50 * kSecond, feb}},
      {jan + 10 * kSecond, feb + 1, 100, {jan + 10 * kSecond, jan + 50 * kSecond, feb}},
      {jan + 10 * kSecond, jan + 10 * kSecond + 1, 100, {jan + 10 * kSecond}},
      {0, jan + 10 * kSecond, 100, {jan}},
      {feb, mar + 2, 100, {feb, feb + 1, feb + 2, mar, mar + 1}},
      {mar + 1, UINT64_MAX, 100, {mar + 1, mar + 2}},  // the file's, then the buffer's
      {mar + 2, UINT64_MAX, 100, {mar + 2}},           // the buffer alone
      {feb, feb, 100, {}},
      {0, UINT64_MAX, 0, {}},
  };
  for (const auto& [from, to, max, expected] : cases) {
    EXPECT_EQ(Get(from, to, max), expected) << from << " " << to << " " << max;
  }

  // Another client reads the same files, from its own thread.
  FsClient& second = fs_.Second();
  fs_.Sync(fs_.First(), second);
  StoreGetter getter(StoreGetter::Params{"AuditorFileStore", second.Actor(), kNodeDir, 700, nullptr});
  EXPECT_EQ(Times(getter.AwaitGetFromFiles({0, UINT64_MAX}, {100})),
            std::vector<uint64_t>(all.begin(), all.end() - 1));
  EXPECT_EQ(Times(getter.AwaitGetFromFiles({jan + 50 * kSecond, mar}, {100})),
            (std::vector<uint64_t>{jan + 50 * kSecond, feb, feb + 1, feb + 2}));
}

TEST_F(AuditorFileStoreTest, WithoutABufferEachRecordIsWrittenAtOnceAndADeletedFileIsReplaced) {
  Build(Params(0));
  const uint64_t t0 = CalendarToMicros(2025, 6, 2) + 8 * kHour;
  Put(t0);
  Put(t0 + kSecond);
  const Path june = kNodeDir / "2025" / "06";
  EXPECT_EQ(fs_.First().ReadFile("/" + (june / "2025-06-02T08.00.00Z.log.active").string()),
            Lines({t0, t0 + kSecond}));
  CallExternal(0, FileSystemOf(), &FileSystem::Delete,
               Path("/" + (june / "2025-06-02T08.00.00Z.log.active").string()));
  Put(t0 + 2 * kSecond);
  EXPECT_EQ(Names(june), std::vector<std::string>{"2025-06-02T08.00.02Z.log.active"});
  EXPECT_EQ(Get(0, UINT64_MAX, 100), std::vector<uint64_t>{t0 + 2 * kSecond});
}

TEST_F(AuditorFileStoreTest, DamagedLinesAreSkippedAndCountedAndZerosBeforeALineAreNoPartOfIt) {
  const uint64_t t0 = CalendarToMicros(2025, 4, 9) + 12 * kHour;
  MakeDirs(fs_.First(), {"/.orvik_audit/1", "/.orvik_audit/1/2025", "/.orvik_audit/1/2025/04"});
  const std::string damaged = Lines({t0}) + "{\"timestamp\":oops}\n" + std::string(5, '\0') + Lines({t0 + 1}) +
                              "\n" + Lines({t0 + 2}) + "{\"timestamp\":" + std::to_string(t0 + 3);
  fs_.First().Close(fs_.First().WriteFile("/.orvik_audit/1/2025/04/2025-04-09T12.00.00Z.log", damaged));
  Build(Params(0));
  LogCapture log("AuditorFileStore");
  EXPECT_EQ(Get(0, UINT64_MAX, 100), (std::vector<uint64_t>{t0, t0 + 1, t0 + 2}));
  EXPECT_EQ(InAuditor([&] { return store_->DamagedLineCount(); }), 1U);
  EXPECT_EQ(log.Count(4, "Skipped 1 damaged audit log lines in "), 1) << log.Joined();
}

TEST_F(AuditorFileStoreTest, AnUncreatableLogFileIsLoggedAndItsRecordsWrittenOnceItCanBeMade) {
  const uint64_t t0 = CalendarToMicros(2025, 1, 14) + 10 * kHour + 7 * kSecond;
  const Path month = kNodeDir / "2025" / "01";
  // A directory under the file's name: the creation of the file fails.
  MakeDirs(fs_.First(), {"/.orvik_audit/1", "/.orvik_audit/1/2025", "/.orvik_audit/1/2025/01",
                         "/.orvik_audit/1/2025/01/2025-01-14T10.00.07Z.log.active"});
  Build(Params(1));
  LogCapture log("AuditorFileStore");
  Put(t0);
  Put(t0 + 1);
  EXPECT_THROW(AdvanceMs(5000), DirExistsException);
  EXPECT_EQ(log.Count(3, "Failed to open file: "), 1) << log.Joined();
  // Kept: still answered from the buffer.
  EXPECT_EQ(Get(0, UINT64_MAX, 100), (std::vector<uint64_t>{t0, t0 + 1}));
  CallExternal(0, FileSystemOf(), &FileSystem::DeleteDir,
               Path("/" + (month / "2025-01-14T10.00.07Z.log.active").string()));
  Put(t0 + 2);
  AdvanceMs(5000);
  EXPECT_EQ(fs_.First().ReadFile("/" + (month / "2025-01-14T10.00.07Z.log.active").string()),
            Lines({t0, t0 + 1, t0 + 2}));
  Stop();
  EXPECT_EQ(Get(0, UINT64_MAX, 100), (std::vector<uint64_t>{t0, t0 + 1, t0 + 2}));
}

TEST_F(AuditorFileStoreTest, AWriteTheFileSystemRefusesKeepsItsRecordsAndLeavesNoGapInTheFile) {
  ActorSystem& system = fs_.First().Chain().System();
  auto* relay = new RefusingRelay(FileSystemOf());
  const ActorRef relayRef =
      system.CreateActorOf(system.GetDispatcher(), "RefusingFileSystem", [relay] { return relay; });
  AuditorFileStore::Params params = Params(1);
  params.fileSystem = relayRef;
  Build(params);
  const uint64_t t0 = CalendarToMicros(2025, 5, 20) + 9 * kHour;
  Put(t0);
  AdvanceMs(5000);
  relay->refuseWrites = true;
  Put(t0 + 1);
  Put(t0 + 2);
  EXPECT_THROW(AdvanceMs(5000), NotEnoughDiskSpaceException);
  EXPECT_EQ(Get(0, UINT64_MAX, 100), (std::vector<uint64_t>{t0, t0 + 1, t0 + 2}));
  relay->refuseWrites = false;
  Put(t0 + 3);
  AdvanceMs(5000);
  // The retried block continues the file where the refused one would have
  // gone: no zero bytes in between, every record once, in order.
  const Path file = kNodeDir / "2025" / "05" / "2025-05-20T09.00.00Z.log.active";
  EXPECT_EQ(fs_.First().ReadFile("/" + file.string()), Lines({t0, t0 + 1, t0 + 2, t0 + 3}));
  EXPECT_EQ(Get(0, UINT64_MAX, 100), (std::vector<uint64_t>{t0, t0 + 1, t0 + 2, t0 + 3}));
  // Refused at the stop: the failure is told and the file closed all the same.
  Put(t0 + 4);
  relay->refuseWrites = true;
  EXPECT_THROW(Stop(), NotEnoughDiskSpaceException);
  EXPECT_EQ(Names(file.parent_path()), std::vector<std::string>{"2025-05-20T09.00.00Z.log"});
  InAuditor([&] { store_.reset(); });
  system.StopActor(relayRef, test_support::kDeadline);
}

TEST_F(AuditorFileStoreTest, RecordsArrivingWhileTheStoreStopsAreWrittenAndLaterOnesRefused) {
  Build(Params(1));
  const uint64_t t0 = CalendarToMicros(2025, 7, 1) + 6 * kHour;
  Put(t0);
  InAuditor([&] {
    // Told before the stop awaits its write-out: it runs while the stop waits.
    resumable_test::RunIn(auditor_, [&](resumable_test::ResumableTestActor&) {
      store_->Put(std::make_unique<AuditRecord>(Record(t0 + 1)));
    });
    store_->Stop();
  });
  const Path file = kNodeDir / "2025" / "07" / "2025-07-01T06.00.00Z.log";
  EXPECT_EQ(fs_.First().ReadFile("/" + file.string()), Lines({t0, t0 + 1}));
  EXPECT_THROW(Put(t0 + 2), InvalidStateException);
  EXPECT_EQ(Get(0, UINT64_MAX, 100), (std::vector<uint64_t>{t0, t0 + 1}));
}

TEST_F(AuditorFileStoreTest, AFileLeftOpenByAnEarlierRunIsClosedWhenTheStoreIsBuiltAndStaysReadable) {
  const uint64_t t0 = CalendarToMicros(2025, 8, 3) + 17 * kHour;
  MakeDirs(fs_.First(), {"/.orvik_audit/1", "/.orvik_audit/1/2025", "/.orvik_audit/1/2025/08"});
  // What a run killed while writing leaves: an open file with a cut line.
  fs_.First().Close(fs_.First().WriteFile("/.orvik_audit/1/2025/08/2025-08-03T17.00.00Z.log.active",
                                          Lines({t0, t0 + 1}) + "{\"dev"));
  Build(Params(1));
  EXPECT_EQ(Names(kNodeDir / "2025" / "08"), std::vector<std::string>{"2025-08-03T17.00.00Z.log"});
  Put(t0 + kMinute);
  AdvanceMs(5000);
  EXPECT_EQ(Get(0, UINT64_MAX, 100), (std::vector<uint64_t>{t0, t0 + 1, t0 + kMinute}));
}

TEST_F(AuditorFileStoreTest, AnOpenFileThatCannotBeClosedIsLoggedAndTheStoreIsBuiltAllTheSame) {
  const uint64_t t0 = CalendarToMicros(2025, 8, 3) + 17 * kHour;
  MakeDirs(fs_.First(), {"/.orvik_audit/1", "/.orvik_audit/1/2025", "/.orvik_audit/1/2025/08"});
  // The closed name is taken: the clean-up's move is refused.
  fs_.First().Close(fs_.First().WriteFile("/.orvik_audit/1/2025/08/2025-08-03T17.00.00Z.log", Lines({t0})));
  fs_.First().Close(
      fs_.First().WriteFile("/.orvik_audit/1/2025/08/2025-08-03T17.00.00Z.log.active", Lines({t0 + 1})));
  LogCapture log("AuditorFileStore");
  Build(Params(1));
  EXPECT_EQ(log.Count(3, "Failed to close the stale audit log file of "), 1) << log.Joined();
  Put(t0 + kMinute);
  AdvanceMs(5000);
  EXPECT_EQ(Names(kNodeDir / "2025" / "08"),
            (std::vector<std::string>{"2025-08-03T17.00.00Z.log", "2025-08-03T17.00.00Z.log.active",
                                      "2025-08-03T17.01.00Z.log.active"}));
  EXPECT_EQ(Get(t0 + 1, UINT64_MAX, 100), (std::vector<uint64_t>{t0 + 1, t0 + kMinute}));
}

TEST_F(AuditorFileStoreTest, RecordsWrittenOutWhileAQueryReadsTheFilesAreFoundOnce) {
  Build(Params(1));
  const uint64_t t0 = CalendarToMicros(2025, 9, 1) + 4 * kHour;
  Put(t0);
  Put(t0 + 1);
  AdvanceMs(5000);
  Put(t0 + 2);
  Put(t0 + 3);
  clock_.Advance(std::chrono::nanoseconds(5000 * kNsPerMs));
  const std::vector<uint64_t> found = Times(InAuditor([&] {
    // The flush timer fires at the query's first await: the buffered records
    // move into the file while the query walks the files.
    resumable_test::RunIn(auditor_, [&](resumable_test::ResumableTestActor&) { dispatcher_.Advance(); });
    return store_->Get({0, UINT64_MAX}, {100});
  }));
  EXPECT_EQ(found, (std::vector<uint64_t>{t0, t0 + 1, t0 + 2, t0 + 3}));
  EXPECT_EQ(Get(0, UINT64_MAX, 100), (std::vector<uint64_t>{t0, t0 + 1, t0 + 2, t0 + 3}));
  EXPECT_EQ(InAuditor([&] { return store_->Get({0, UINT64_MAX}, {100}); }).size(), 4U);
}

TEST_F(AuditorFileStoreTest, TheRotationTimerClosingTheFileWhileABlockChecksItSendsTheBlockToANewFile) {
  Build(Params(0));
  const uint64_t t0 = CalendarToMicros(2025, 10, 6) + 11 * kHour;
  Put(t0);
  clock_.Advance(std::chrono::nanoseconds(60000 * kNsPerMs));
  std::promise<void> timerDone;
  InAuditor([&] {
    // The timer fires while the next record's block checks that its file is
    // still there.
    resumable_test::RunIn(auditor_, [&](resumable_test::ResumableTestActor&) {
      dispatcher_.Advance();
      timerDone.set_value();
    });
    store_->Put(std::make_unique<AuditRecord>(Record(t0 + kSecond)));
  });
  // The timer's close and rename of the old file await the file system in
  // turn, and the record's block may end before them.
  ASSERT_EQ(timerDone.get_future().wait_for(test_support::kDeadline), std::future_status::ready);
  const Path october = kNodeDir / "2025" / "10";
  EXPECT_EQ(Names(october),
            (std::vector<std::string>{"2025-10-06T11.00.00Z.log", "2025-10-06T11.00.01Z.log.active"}));
  EXPECT_EQ(fs_.First().ReadFile("/" + (october / "2025-10-06T11.00.00Z.log").string()), Lines({t0}));
  EXPECT_EQ(fs_.First().ReadFile("/" + (october / "2025-10-06T11.00.01Z.log.active").string()),
            Lines({t0 + kSecond}));
}

}  // namespace
