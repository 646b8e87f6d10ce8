// A client killed with SIGKILL while its auditor writes: the client runs in
// a process of its own (a fresh start of this program), the hub program in
// another and the S3 server in a third, so that the kill takes nothing but
// the client. The node started again over the same client directory closes
// the log file the killed one left open, and what it holds is every record
// but those still in the auditor's buffer when the kill came.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Audit/Actors/AuditSettings.h"
#include "Audit/Actors/Auditor.h"
#include "Audit/Stores/File/Helpers/Log/AwaitHelpers.h"
#include "Audit/Utils/Json/AuditJson.h"
#include "ChildKelsumPlace.h"
#include "CrashChild.h"
#include "FileStoreChain.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystemActorChain.h"
#include "HubProgram.h"
#include "LogCapture.h"
#include "S3rverPeer.h"
#include "TempDir.h"
#include "TestDeadline.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::Path;

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";
constexpr auto kStopWait = test_support::kDeadline;
// Bytes of record text per buffer half: a few records, so that the writer
// writes out often and the records lost at the kill stay few.
constexpr uint64_t kBufferCapacity = 2048;
// Records the writer has handed to its auditor when it is killed.
constexpr int kKillAfter = 60;
// 2024-03-05T14:07:09Z in microseconds: every record of the run falls in
// one month.
constexpr uint64_t kFirstTime = 1709647629000000;

// What the writer's process needs to reach the same kelsum as the test.
constexpr char kPlacePrefix[] = "ORVIK_AUDIT_KILL_";

/// The node's auditor with auditing switched on, writing into the log file
/// through the client's file-system actor, the facade told of the switch
/// as the kelsum client tells it.
class RunningAuditor {
 public:
  explicit RunningAuditor(FsClient& client) : client_(client) {
    AuditorPipelineBuilderParams builder;
    builder.configManager = client.Chain().ConfigManager();
    builder.fileSystem = client.Actor();
    builder.nodeId = client.Node();
    builder.getterParam = 700;
    builder.absorbMode = 0;
    builder.bufferParams.capacity = kBufferCapacity;
    builder.enrichment = {"user-1", "Ann", "host", "Linux", "6.1", "K", "uuid-1", "1"};
    AuditorParams params;
    params.configManager = client.Chain().ConfigManager();
    params.fileSystem = client.Actor();
    // No tick comes during the run: the buffer writes out only when a half
    // is full, as in a burst of operations.
    params.tickPeriod = 3600000;
    auto made = std::make_shared<std::unique_ptr<AuditorPipelineBuilderBase>>(
        std::make_unique<AuditorPipelineBuilder>(builder));
    ActorSystem& system = client.Chain().System();
    auditor_ = system.CreateActorOf(system.GetDispatcher(), "AuditorUnderTest",
                                    [params, made] { return new Auditor(params, std::move(*made)); });
    facade_ = std::make_unique<FileSystemAspects>(client.Actor(), auditor_);
    CallExternal(0, auditor_, &AuditorBase::AddSettingsHandler,
                 AuditSettingsHandler(
                     std::make_shared<ExternalMethodEventHandler<FileSystemAspects, const AuditSettingChanges&>>(
                         facade_.get(), &FileSystemAspects::OnAuditSettingChanges)));
    CallExternal(0, auditor_, &Config::Configurable::ApplySettings,
                 Config::SettingList{MakeAuditFsEventsSetting(1)});
  }

  ~RunningAuditor() {
    facade_.reset();
    client_.Chain().System().StopActor(std::exchange(auditor_, nullptr), kStopWait);
  }

  RunningAuditor(const RunningAuditor&) = delete;
  RunningAuditor& operator=(const RunningAuditor&) = delete;

  const ActorRef& Ref() const { return auditor_; }

 private:
  FsClient& client_;
  ActorRef auditor_;
  std::unique_ptr<FileSystemAspects> facade_;
};

std::string DirectoryPath(int i) { return "/d" + std::to_string(i); }

// The writer: node 1 of the kelsum, making the audit directory and then
// handing its auditor one record after another, each reported once the
// auditor has taken it, until it is killed.
TEST(AuditKillTest, DISABLED_Writer) {
  if (!test_support::IsCrashChild()) {
    GTEST_SKIP() << "Run by AKilledWriterLosesOnlyItsBufferAndTheNextStartClosesItsFile";
  }
  const test_support::ChildKelsumPlace place = test_support::ChildKelsumPlaceFromEnvironment(kPlacePrefix);
  FileSystemActorChain kelsum(place.peers, place.clients, place.root);
  FsClient& client = kelsum.First();
  client.Close(client.CreateDir("/.orvik_audit"));
  RunningAuditor auditor(client);
  for (int i = 0; i < 100000; ++i) {
    CallExternal(0, auditor.Ref(), &AuditorBase::Put,
                 MakeAuditFsEvent(AuditOperation::DirectoryCreate, FileId(1, 1000 + i), DirectoryPath(i),
                                  std::nullopt, kFirstTime + 1000 * static_cast<uint64_t>(i)));
    test_support::ReportCrashChildProgress(static_cast<uint32_t>(i + 1));
  }
}

TEST(AuditKillTest, AKilledWriterLosesOnlyItsBufferAndTheNextStartClosesItsFile) {
  TempDir dir;
  const std::string hubState = (dir.Path() / "hub").string();
  // Of the format the chains of this program have.
  test_support::HubProgram hub(ORVIK_TEST_HUB_PROGRAM, hubState, kKelsum, {"--kelsum-version", "11"});
  ASSERT_NE(hub.Port(), 0) << "the hub program did not report its port";
  const std::string bucket = "audit-kill-" + std::to_string(::getpid());
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {bucket});
  ASSERT_TRUE(s3.Ready()) << "The S3 server did not start: run ./dev deps";
  const ShareAccess root = fs_test::NewRootShare();

  const std::vector<std::pair<std::string, std::string>> environment = test_support::ChildKelsumEnvironment(
      kPlacePrefix, hub.Port(), hub.CaPem(), s3.Endpoint(), bucket, dir.Path(), root);
  const test_support::CrashChildRun run =
      test_support::RunCrashChild("AuditKillTest.DISABLED_Writer", environment, kKillAfter);
  ASSERT_TRUE(run.KilledBySigkill()) << "status " << run.status;
  ASSERT_GE(run.reported.size(), static_cast<size_t>(kKillAfter));

  // The node starts again over the directory the killed one left, against
  // the same hub and bucket.
  test_support::ChildKelsumPlace place;
  place.peers.hubPort = hub.Port();
  place.peers.hubCaPem = hub.CaPem();
  place.peers.s3Endpoint = s3.Endpoint();
  place.peers.bucket = bucket;
  place.peers.bucketMade = true;
  place.peers.storeDirectory = dir.Path() / "stores";
  FileSystemActorChain kelsum(place.peers, dir.Path() / "clients", root);
  FsClient& restarted = kelsum.First();
  const Path month = "/.orvik_audit/1/2024/03";
  const std::vector<FsEntry> before = CallExternal(0, restarted.Actor(), &FileSystem::ReadDir, month);
  ASSERT_EQ(before.size(), 1U);
  const std::string open = before.front().name;
  ASSERT_TRUE(open.ends_with(".log.active")) << open;
  const std::string closed = open.substr(0, open.size() - std::string_view(".active").size());

  LogCapture store("AuditorFileStore");
  RunningAuditor auditor(restarted);
  EXPECT_EQ(
      store.Count(6, "Renamed stale audit log file: \"" + (Path(month.string().substr(1)) / open).string() + "\""),
      1)
      << store.Joined();
  const std::vector<FsEntry> after = CallExternal(0, restarted.Actor(), &FileSystem::ReadDir, month);
  ASSERT_EQ(after.size(), 1U);
  EXPECT_EQ(after.front().name, closed);

  // Whole lines, the records in the order they were handed over and none
  // missing before the last; a line the kill cut short is left out.
  const std::string text = restarted.ReadFile(month / closed);
  std::vector<std::string> lines;
  for (size_t start = 0, end = 0; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  ASSERT_FALSE(lines.empty()) << "nothing reached the log file";
  for (size_t i = 0; i < lines.size(); ++i) {
    const AuditRecord record = AuditJson::FromJson(lines[i]);
    EXPECT_EQ(record.operation.entryPath, AuditOperation::Path(DirectoryPath(static_cast<int>(i)))) << lines[i];
  }
  // Lost: at most what both halves of the buffer held, with the record
  // under way.
  const size_t window = 2 * kBufferCapacity / lines.front().size() + 2;
  EXPECT_GE(lines.size() + window, run.reported.size())
      << lines.size() << " of " << run.reported.size() << " records reached the file";

  // The restarted auditor answers them from the closed file.
  const AuditRecords records =
      CallExternal(0, auditor.Ref(), &AuditorBase::Get, AuditQuery{0, UINT64_MAX}, AuditQueryLimiter{100000});
  EXPECT_EQ(records.size(), lines.size());
}

}  // namespace
