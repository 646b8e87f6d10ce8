// The audit trail as users meet it: a file-system facade over the started
// file-system actor of a real client reports its operations to the auditor,
// whose pipeline (built by the real builder: enrichment, debug, absorbing,
// file store) writes them as JSON lines into the node's log file under the
// audit directory, through the kelsum itself; a second client reads them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Audit/Actors/Auditor.h"
#include "Audit/Stores/AuditorAbsorbStore.h"
#include "Audit/Stores/AuditorDebugStore.h"
#include "Audit/Stores/AuditorEnrichmentStore.h"
#include "Audit/Stores/File/AuditorFileStore.h"
#include "Audit/Stores/File/Helpers/Log/AwaitHelpers.h"
#include "Audit/Utils/Json/AuditJson.h"
#include "AuditFsChain.h"
#include "Common/Kelsum/NodeInfo.h"
#include "Common/Time/TimeProvider.h"
#include "ConfigManager/Client/ClientConfigEntryPoint.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "Common/Tuple/TupleComparator.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Client/Audit/AuditDirCreator.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreActor.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"
#include "ManualClock.h"
#include "Telemetry/MakeTelemetryClient.h"
#include "TempDir.h"
#include "TestDeadline.h"

namespace {

using audit_test::AuditFsChainTest;
using audit_test::FsClient;
using audit_test::Path;
using Type = AuditOperation::Type;

// Runs file-system operations through an audited facade on one client and follows their records to
// the auditor's query answers and to the log file that a second client reads. SetUp builds the
// telemetry actors, then StartAuditor creates the auditor and the facade and ties them together.
// Records are queried first, then the auditor is shut down so that its buffer reaches the file,
// and after that the clients are synced and the file is read. A second fixture replaces the direct
// switch by a global configuration change and checks who may see the directory.
constexpr NodeId kStoreNode = 51;
constexpr auto kStopWait = test_support::kDeadline;

// Gives the auditor its time from the test's clock. Now returns the plain tick count of Elapsed,
// so its unit is the clock's own, and providers made from the same pointer agree on the time.
class ManualTimeProvider : public TimeProvider {
 public:
  explicit ManualTimeProvider(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  int64_t Now() override { return clock_->Elapsed().count(); }

 private:
  std::shared_ptr<ManualClock> clock_;
};

// Names the stores by their dynamic type, in pipeline order. A store of an unlisted type becomes
// "other" instead of being dropped, so an unexpected stage fails the comparison. The casts are
// tried from top to bottom and the first match decides.
std::vector<std::string> KindsOf(const AuditorPipeline& pipeline) {
  std::vector<std::string> kinds;
  for (const std::unique_ptr<AuditorStore>& store : pipeline) {
    const AuditorStore* s = store.get();
    kinds.push_back(dynamic_cast<const AuditorEnrichmentStore*>(s) != nullptr ? "enrichment"
                    : dynamic_cast<const AuditorDebugStore*>(s) != nullptr    ? "debug"
                    : dynamic_cast<const AuditorAbsorbStore*>(s) != nullptr   ? "absorb"
                    : dynamic_cast<const AuditorFileStore*>(s) != nullptr     ? "file"
                                                                              : "other");
  }
  return kinds;
}

class AuditorFileChainTest : public AuditFsChainTest {
 protected:
  // The base comes first because fs_ supplies the client and the actor system used below. The rest
  // is built from the bottom up: LMDB store, consistent store, key store actor, telemetry client.
  void SetUp() override {
    AuditFsChainTest::SetUp();
    // A fatal assertion in the base SetUp leaves just that function, so without this check the
    // code below would go on with a half-built client.
    if (HasFatalFailure()) {
      return;
    }
    if (makeAuditDir_) {
      MakeAuditDir(fs_.First());
    }
    ActorSystem& system = fs_.First().Chain().System();
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    // The database lives in the test's own temporary directory and must be open before the key
    // store actor on top of it starts.
    lmdb_->Open(dir_.Path() / "telemetry", PersistentKeyStore::ResourcePolicy::Keep);
    consistent_ = std::make_shared<V3::ConsistentKeyStore>(
        V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(lmdb_), true, NodeInfo()));
    // The factory reads consistent_ through this, so that member has to be set before the actor is
    // created.
    keyStore_ = system.CreateActorOf(system.GetDispatcher(), "AuditorTelemetryStore", [this] {
      V3::VersionedKeyStoreParams params;
      params.store = consistent_;
      params.nodeId = kStoreNode;
      params.gcType = 1;
      return new V3::KeyStoreActor(std::make_unique<V3::VersionedKeyStore>(std::move(params)));
    });
    telemetry_ = system.CreateActorOf(system.GetDispatcher(), "AuditorTelemetryClient", [this] {
      return MakeTelemetryClient(KelsumVersion::V3, fs_.First().Node(), keyStore_, keyStore_, true);
    });
  }

  // Takes things down from the user to the used: the auditor before the telemetry client it was
  // given, and that before its key store. The base goes last, since the actor system belongs to
  // its client.
  void TearDown() override {
    facade_.reset();
    ActorSystem& system = fs_.First().Chain().System();
    for (ActorRef* actor : {&realAuditor_, &telemetry_, &keyStore_}) {
      // A test that starts no auditor, such as the one on the builder, leaves realAuditor_ null.
      // The exchange clears the member along with the stop, so no reference to a stopped actor
      // remains.
      if (*actor != nullptr) {
        system.StopActor(std::exchange(*actor, nullptr), kStopWait);
      }
    }
    AuditFsChainTest::TearDown();
  }

  // Needs a finished SetUp, as telemetry_ would otherwise be null. The absorb mode keeps its
  // default here; the builder test sets it on its own copy.
  AuditorPipelineBuilderParams BuilderParams() {
    AuditorPipelineBuilderParams params;
    params.configManager = fs_.First().Chain().ConfigManager();
    params.fileSystem = fs_.First().Actor();
    params.telemetryClient = telemetry_;
    params.nodeId = fs_.First().Node();
    params.getterParam = 700;
    params.enrichment = {"user-1", "Ann", "host", "Linux", "6.1", "K", "uuid-1", "1"};
    return params;
  }

  /// The real auditor of the first client, with auditing switched on as the
  /// configuration manager would switch it, and the facade as its handler.
  void StartAuditing() {
    StartAuditor("AuditorUnderTest");
    // StartAuditor has added the facade's handler by now. The order matters: the facade learns
    // from that handler that auditing is on and that it has to send events.
    CallExternal(0, realAuditor_, &Config::Configurable::ApplySettings,
                 Config::SettingList{MakeAuditFsEventsSetting(1)});
  }

  /// The real auditor under `name`, registered with the configuration
  /// manager, and the facade as its handler; the switch as the manager has it.
  void StartAuditor(const std::string& name) {
    AuditorParams params;
    params.configManager = fs_.First().Chain().ConfigManager();
    params.fileSystem = fs_.First().Actor();
    params.tickPeriod = 3600000;  // the test ticks itself
    params.timeProvider = [clock = clock_] { return std::make_unique<ManualTimeProvider>(clock); };
    // A lambda that holds a unique_ptr cannot be copied, so the builder sits in a shared box that
    // can. The factory moves it out, which makes it good for a single run: a second one would pass
    // the auditor a null builder.
    auto builder = std::make_shared<std::unique_ptr<AuditorPipelineBuilderBase>>(
        std::make_unique<AuditorPipelineBuilder>(BuilderParams()));
    ActorSystem& system = fs_.First().Chain().System();
    realAuditor_ = system.CreateActorOf(system.GetDispatcher(), name,
                                        [params, builder] { return new Auditor(params, std::move(*builder)); });
    // The facade needs the auditor's reference and the handler below needs the facade, hence
    // auditor, facade, handler. The handler gets a plain pointer that does not keep the facade
    // alive, so facade_ must stay in place while switch changes are announced.
    facade_ = std::make_unique<FileSystemAspects>(fs_.First().Actor(), realAuditor_);
    CallExternal(0, realAuditor_, &AuditorBase::AddSettingsHandler,
                 AuditSettingsHandler(
                     std::make_shared<ExternalMethodEventHandler<FileSystemAspects, const AuditSettingChanges&>>(
                         facade_.get(), &FileSystemAspects::OnAuditSettingChanges)));
  }

  // Asks for the whole time range, from 0 to the largest value. The limit of 100 leaves ample
  // room: the longest test here produces 15 records. The query waits its turn in the auditor's
  // queue, so events sent before it are counted in.
  AuditRecords Records() {
    return CallExternal(0, realAuditor_, &AuditorBase::Get, AuditQuery{0, UINT64_MAX}, AuditQueryLimiter{100});
  }

  /// The one log file under the node's directory, as the client sees it.
  Path OnlyLogFile(FsClient& client) {
    // The path starts at the first client's node, also when the second client reads, because the
    // first one wrote the log. It is kept without a leading slash, which is added for each call
    // and for the result.
    Path dir = Path(".orvik_audit") / std::to_string(fs_.First().Node());
    for (int level = 0; level < 2; ++level) {  // year, then month
      const std::vector<FsEntry> entries =
          CallExternal(0, client.Actor(), &FileSystem::ReadDir, Path("/" + dir.string()));
      // Failures are noted with EXPECT, as the ASSERT macros cannot be used in a function that
      // returns a value. An empty path is returned instead, and callers assert on that.
      EXPECT_EQ(entries.size(), 1U) << dir;
      if (entries.empty()) {
        return {};
      }
      dir /= entries.front().name;
    }
    const std::vector<FsEntry> files =
        CallExternal(0, client.Actor(), &FileSystem::ReadDir, Path("/" + dir.string()));
    EXPECT_EQ(files.size(), 1U) << dir;
    return files.empty() ? Path() : Path("/" + (dir / files.front().name).string());
  }

  /// Whether SetUp makes the audit directory as the kelsum makes it.
  bool makeAuditDir_ = true;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Declared before the stores: members are destroyed in reverse order, so the directory outlives
  // the database kept in it.
  TempDir dir_;
  std::shared_ptr<LMDBStore> lmdb_;
  std::shared_ptr<V3::ConsistentKeyStore> consistent_;
  ActorRef keyStore_;
  ActorRef telemetry_;
  ActorRef realAuditor_;
  std::unique_ptr<FileSystemAspects> facade_;
};

TEST_F(AuditorFileChainTest, TheBuilderEndsTheChainInTheFileStoreWithOrWithoutAbsorbing) {
  // Mode 1 alone adds the absorbing stage. Modes 0 and 2 both give the three-stage chain, which
  // shows that a nonzero value is not enough.
  for (const int32_t mode : {1, 0, 2}) {
    SCOPED_TRACE(mode);
    AuditorPipelineBuilderParams params = BuilderParams();
    params.absorbMode = mode;
    // The pipeline is built, named and cleared within the auditor's context. What comes out is a
    // list of plain strings, so no store is used outside it.
    const std::vector<std::string> kinds = InAuditor([&] {
      AuditorPipelineHelperBase helper(std::make_unique<AuditorPipelineBuilder>(params));
      AuditorPipeline pipeline;
      helper.BuildPipeline(&pipeline);
      // The names have to be taken before ClearPipeline, which leaves no stores to look at.
      std::vector<std::string> result = KindsOf(pipeline);
      helper.ClearPipeline(&pipeline);
      return result;
    });
    EXPECT_EQ(kinds, mode == 1 ? (std::vector<std::string>{"enrichment", "debug", "absorb", "file"})
                               : (std::vector<std::string>{"enrichment", "debug", "file"}));
  }
}

TEST_F(AuditorFileChainTest, FacadeOperationsBecomeJsonLinesThatASecondClientReads) {
  StartAuditing();
  // CreateDir and Create return open handles, which are closed at once; the closing adds no record
  // of its own.
  facade_->Close(facade_->CreateDir("/docs"));
  facade_->Close(facade_->Create("/docs/a.txt", {}));
  facade_->Move("/docs/a.txt", "/docs/b.txt", false);
  facade_->Delete("/docs/b.txt");
  // A handle read twice within the absorb window is reported once.
  FileHandle read;
  // No file is created for this handle. Its path and flags are enough for the facade to report a
  // read, which keeps the absorb check free of other events.
  read.fileId = FileId(9, 9);
  read.path = "/docs/c.txt";
  read.wasRead = true;
  facade_->AuditHandleAccess(read);
  facade_->AuditHandleAccess(read);

  // Sent without waiting: the query comes after them in the auditor's queue.
  const AuditRecords records = Records();
  // Four operations and one read make five: the second AuditHandleAccess must have been absorbed.
  // The check is fatal because fixed indexes are used below.
  ASSERT_EQ(records.size(), 5U);
  const std::vector<Type> types = {Type::DirectoryCreate, Type::FileCreate, Type::Move, Type::FileDelete,
                                   Type::FileRead};
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].operation.action, types[i]);
    EXPECT_EQ(records[i].schemaVersion, "1.1");
    EXPECT_EQ(records[i].user, (AuditUser{"user-1", "Ann"}));
  }
  EXPECT_EQ(records[2].operation.targetPath, std::optional<AuditOperation::Path>("/docs/b.txt"));

  // The stop writes the buffer out and closes the log file.
  CallExternal(0, realAuditor_, &AuditorBase::Shutdown);
  FsClient& second = fs_.Second();
  // The sync has to follow the shutdown, or the second client could be brought up to date with a
  // log that still lacks buffered lines.
  fs_.Sync(fs_.First(), second);
  const Path file = OnlyLogFile(second);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.extension(), ".log");
  // The expected file is the queried records turned into lines again, in query order. The
  // comparison is exact, so a missing, extra or reordered record shows, and so does a difference
  // in formatting.
  std::string expected;
  for (const AuditRecord& record : records) {
    expected += AuditJson::ToJsonLine(record);
  }
  EXPECT_EQ(second.ReadFile(file), expected);
}

TEST_F(AuditorFileChainTest, EveryReportedOperationIsOneLineOfTheNodesMonthFileThatASecondClientReads) {
  // One step of a scenario. The entry and target are compared just for rows with a type; the
  // others prove by the total count that they added no record.
  struct Row {
    const char* name;
    std::function<void()> run;
    /// Nothing when the operation reports nothing.
    std::optional<Type> type;
    const char* entry;
    std::optional<std::string> target;
  };
  StartAuditing();
  // Lives outside the table because several rows share it: Create fills it, the access row marks
  // it as read and written, and Close gives it back.
  FileHandle handle;
  // The rows depend on each other and must run in this order. For example, b.txt is created by the
  // creating Open, moved to c.txt and then deleted under that name, while a.txt stays to the end
  // for the attribute and pin rows.
  const std::vector<Row> rows = {
      {"CreateDir", [&] { facade_->Close(facade_->CreateDir("/all")); }, Type::DirectoryCreate, "/all", {}},
      {"Create", [&] { handle = facade_->Create("/all/a.txt", {}); }, Type::FileCreate, "/all/a.txt", {}},
      {"a handle read and written",
       [&] {
         // With both flags set, one call yields two records, first the read and then the write.
         // This row stands for the first; the next one runs nothing and merely expects the second.
         handle.wasRead = true;
         handle.wasWritten = true;
         facade_->AuditHandleAccess(handle);
       },
       Type::FileRead,
       "/all/a.txt",
       {}},
      {"(its write)", [] {}, Type::FileWritten, "/all/a.txt", {}},
      {"Close", [&] { facade_->Close(handle); }, std::nullopt, "", {}},
      {"Open without creating",
       [&] { facade_->Close(facade_->Open("/all/a.txt", DesiredAccess::Type{DesiredAccess::kRead}, {}, false)); },
       std::nullopt,
       "",
       {}},
      {"Open creating",
       [&] { facade_->Close(facade_->Open("/all/b.txt", DesiredAccess::Type{3}, {}, true)); },
       Type::FileCreate,
       "/all/b.txt",
       {}},
      {"CreateLink", [&] { facade_->Close(facade_->CreateLink("/all/link", "/all/a.txt")); }, Type::SymlinkCreate,
       "/all/link", std::string("/all/a.txt")},
      {"SetAttribute",
       [&] {
         facade_->SetAttribute("/all/a.txt", SetAttrParams{"user.tag", 0, 0}, MemRange("v", 1));
       },
       Type::ExtendedAttributeSet,
       "/all/a.txt",
       {}},
      {"SetAttribute of the system's own",
       [&] {
         // Differs from the row before in the attribute name alone, so it is the name "$own" that
         // keeps this call out of the records.
         facade_->SetAttribute("/all/a.txt", SetAttrParams{"$own", 0, 0}, MemRange("v", 1));
       },
       std::nullopt,
       "",
       {}},
      {"RemoveAttribute",
       [&] { facade_->RemoveAttribute("/all/a.txt", "user.tag"); },
       Type::ExtendedAttributeDelete,
       "/all/a.txt",
       {}},
      {"Move", [&] { facade_->Move("/all/b.txt", "/all/c.txt", false); }, Type::Move, "/all/b.txt",
       std::string("/all/c.txt")},
      {"Delete", [&] { facade_->Delete("/all/c.txt"); }, Type::FileDelete, "/all/c.txt", {}},
      {"CreateDir below",
       [&] { facade_->Close(facade_->CreateDir("/all/sub")); },
       Type::DirectoryCreate,
       "/all/sub",
       {}},
      {"DeleteDir", [&] { facade_->DeleteDir("/all/sub"); }, Type::DirectoryDelete, "/all/sub", {}},
      {"Pin", [&] { facade_->Pin("/all/a.txt"); }, Type::Pin, "/all/a.txt", {}},
      {"Unpin", [&] { facade_->Unpin("/all/a.txt"); }, Type::Unpin, "/all/a.txt", {}},
      {"PreHydrate", [&] { facade_->PreHydrate("/all/a.txt"); }, Type::PreHydrate, "/all/a.txt", {}},
      {"a failed Delete",
       [&] { EXPECT_THROW(facade_->Delete("/all/missing.txt"), InvalidPathException); },
       std::nullopt,
       "",
       {}},
  };
  // Holds pointers into rows, which stay valid because that vector is const and never grows.
  // Position i here is the row expected to have caused record i.
  std::vector<const Row*> reported;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.run();
    if (row.type) {
      reported.push_back(&row);
    }
  }
  const AuditRecords records = Records();
  // Fatal, since both lists are indexed together below. Of the 20 rows, 15 expect a record.
  ASSERT_EQ(records.size(), reported.size());
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(reported[i]->name);
    EXPECT_EQ(records[i].operation.action, *reported[i]->type);
    EXPECT_EQ(records[i].operation.entryPath, AuditOperation::Path(reported[i]->entry));
    // A row without a target demands an empty one in the record too, so a stray target on, say, a
    // Delete would fail.
    const std::optional<AuditOperation::Path> target =
        reported[i]->target ? std::optional<AuditOperation::Path>(*reported[i]->target) : std::nullopt;
    EXPECT_EQ(records[i].operation.targetPath, target);
    if (i > 0) {
      // Strictly less: no two neighbours may share a timestamp, not even the read and the write
      // that come from a single call.
      EXPECT_LT(records[i - 1].timestamp, records[i].timestamp);
    }
  }

  CallExternal(0, realAuditor_, &AuditorBase::Shutdown);
  FsClient& second = fs_.Second();
  fs_.Sync(fs_.First(), second);
  const Path file = OnlyLogFile(second);
  ASSERT_FALSE(file.empty());
  // The node's directory, then the UTC year and the two-digit month of the
  // records' time.
  const auto seconds = static_cast<std::time_t>(records.front().timestamp / 1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // A four-digit year, the slash, two digits and the final zero take 8 characters, so 16 are
  // enough.
  char month[16];
  std::strftime(month, sizeof(month), "%Y/%m", &utc);
  EXPECT_EQ(file.parent_path(), Path("/.orvik_audit") / std::to_string(fs_.First().Node()) / month);
  // One line per record, each read back as the record it was written from.
  const std::string text = second.ReadFile(file);
  std::vector<std::string> lines;
  // Each pass takes the text up to the next newline and continues behind it. For "a\nb\n" begin
  // goes 0, 2, 4 and the loop ends at the size. Text without a closing newline fails the assertion
  // inside instead of counting as a line.
  for (size_t begin = 0; begin < text.size();) {
    const size_t end = text.find('\n', begin);
    ASSERT_NE(end, std::string::npos) << "the last line is cut";
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  ASSERT_EQ(lines.size(), records.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(AuditJson::FromJson(lines[i]), records[i]) << lines[i];
  }
}

TEST_F(AuditorFileChainTest, WhileSwitchedOffNothingIsRecordedAndTheLogKeepsWhatWasWritten) {
  StartAuditing();
  facade_->Close(facade_->CreateDir("/kept"));
  CallExternal(0, realAuditor_, &Config::Configurable::ApplySettings,
               Config::SettingList{MakeAuditFsEventsSetting(0)});
  // Told first, the facade stops sending; nothing would take the event.
  facade_->Close(facade_->CreateDir("/unaudited"));
  // Switched on again, the auditor must still answer with the record from the first period, and
  // must not have picked up the directory made in between.
  CallExternal(0, realAuditor_, &Config::Configurable::ApplySettings,
               Config::SettingList{MakeAuditFsEventsSetting(1)});
  const AuditRecords records = Records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].operation.entryPath, AuditOperation::Path("/kept"));
}

TEST_F(AuditorFileChainTest, TheSwitchIsReportedNotInEffectWhileTheAuditDirectoryIsMissing) {
  StartAuditing();
  // Both reports are empty while the directory exists, so what appears below comes from its
  // removal.
  EXPECT_TRUE(CallExternal(0, realAuditor_, &Config::Configurable::GetSettings).empty());
  EXPECT_TRUE(CallExternal(0, realAuditor_, &Config::Configurable::GetExtraSettings).empty());

  // Removed behind the auditor's back, with no new settings applied. The reports that follow must
  // therefore look at the directory when asked and not rely on what was found at the switch.
  CallExternal(0, fs_.First().Actor(), &FileSystem::DeleteDir, Path("/.orvik_audit"));
  const Config::EffectiveConfigMap settings = CallExternal(0, realAuditor_, &Config::Configurable::GetSettings);
  ASSERT_EQ(settings.count("Audit.FsEvents"), 1U);
  ASSERT_TRUE(settings.at("Audit.FsEvents").effective.has_value());
  // The applied value is still 1; the report gives 0 as the value in effect.
  EXPECT_EQ(settings.at("Audit.FsEvents").effective->GetUInt32(), 0U);
  const auto status = CallExternal(0, realAuditor_, &Config::Configurable::GetExtraSettings);
  ASSERT_EQ(status.size(), 1U);
  EXPECT_EQ(status[0].first, "Audit.FsEvents");
  EXPECT_EQ(status[0].second.errorCode, "Audit.Directory.Preparing");
  EXPECT_TRUE(status[0].second.failed);
}

}  // namespace

namespace {

/// Accepts every caller: what matters here is the audit step of a global
/// change, not the check of the credentials.
class AcceptingAuthorizer final : public Auth::EntryPointAuthorizer {
 public:
  void Authorize(const AuthorizationParams& /*params*/) const override {}
  void ReportOperation(const std::optional<EntryPointOperation>& /*operation*/) const override {}
};

// Auditing switched on and off as a user switches it: a global change
// through the client's configuration entry point, whose audit step makes the
// directory, and the configuration manager, which hands the switch to the
// auditor registered under "Auditor".
class AuditSwitchedByUserTest : public AuditorFileChainTest {
 protected:
  // Set in the constructor because the base SetUp reads the flag. Here the directory has to come
  // from the switch itself.
  AuditSwitchedByUserTest() { makeAuditDir_ = false; }

  void SetUp() override {
    AuditorFileChainTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    // The name is the real auditor's, under which the manager finds it.
    fs_.First().Chain().System().StopActor(std::exchange(auditor_, nullptr), kStopWait);
    // Starts with no settings applied by hand, unlike StartAuditing: the switch must arrive
    // through the configuration manager.
    StartAuditor("Auditor");
    facade_->SetAdministrator(true);
    // The last argument is the audit step run on a global change. It creates the directory and
    // stores its keys as a setting, both of which the test below checks.
    entryPoint_ = std::make_unique<ClientConfigEntryPoint>(fs_.First().Chain().ConfigManager(), FileSystemOf(),
                                                           std::make_shared<AcceptingAuthorizer>(),
                                                           AddAuditDirCryptoKeySetting);
  }

  // The entry point holds a reference to the configuration manager, so it is released before the
  // base takes the client down.
  void TearDown() override {
    entryPoint_.reset();
    AuditorFileChainTest::TearDown();
  }

  void SwitchAuditing(uint32_t on) {
    // The password may be anything, as AcceptingAuthorizer ignores what it is given.
    entryPoint_->SetGlobalConfig([] { return AuthorizationParams(PasswordAuthorization{SecureString("pw")}); },
                                 {MakeAuditFsEventsSetting(on)});
  }

  std::unique_ptr<ClientConfigEntryPoint> entryPoint_;
};

TEST_F(AuditSwitchedByUserTest, SwitchedOnTheOperationsBecomeLinesThatAnAdministratorReadsAndNobodyElseSees) {
  // Without this check, a directory left by the setup could pass for one made by the switch.
  ASSERT_FALSE(CallExternal(0, FileSystemOf(), &FileSystem::DirExists, Path("/.orvik_audit")));
  facade_->Close(facade_->CreateDir("/before"));
  SwitchAuditing(1);
  EXPECT_EQ(AwaitGetFileId(FileSystemOf(), "/.orvik_audit"), FileId::ReservedId5());
  const ShareAccess::Access keys =
      CallExternal(0, FileSystemOf(), &FileSystemControl::GetAccessData, FileId::ReservedId5());
  const Config::Setting stored =
      CallExternal(0, fs_.First().Chain().ConfigManager(), &ConfigManagerBase::GetTargetSetting,
                   std::string("FileSystem"), std::string("AuditDirCryptoKey"));
  // The setting holds the forward key followed directly by the backward key. The lengths are given
  // explicitly because key bytes may include zeros, at which a string built from the pointer alone
  // would end.
  EXPECT_EQ(stored.GetStringValue(), std::string(keys.fwdKey.data(), keys.fwdKey.size()) +
                                         std::string(keys.bwdKey->data(), keys.bwdKey->size()));

  facade_->Close(facade_->CreateDir("/docs"));
  facade_->Close(facade_->Create("/docs/a.txt", {}));
  facade_->Delete("/docs/a.txt");
  const AuditRecords records = Records();
  // Three records for three operations: "/before", created ahead of the switch, must not be among
  // them.
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(records[0].operation.action, Type::DirectoryCreate);
  EXPECT_EQ(records[0].operation.entryPath, AuditOperation::Path("/docs"));
  EXPECT_EQ(records[2].operation.action, Type::FileDelete);

  // Switched off, the facade hears it at once and nothing more is recorded.
  SwitchAuditing(0);
  facade_->Close(facade_->CreateDir("/after"));
  CallExternal(0, realAuditor_, &AuditorBase::Shutdown);

  FsClient& second = fs_.Second();
  fs_.Sync(fs_.First(), second);
  const Path file = OnlyLogFile(second);
  ASSERT_FALSE(file.empty());
  // The node's month directory: <node>/<year>/<month>.
  EXPECT_EQ(file.parent_path().parent_path().parent_path(),
            Path("/.orvik_audit") / std::to_string(fs_.First().Node()));
  // Built from records fetched before switching off, so a line for "/after" in the file would
  // break the comparison.
  std::string expected;
  for (const AuditRecord& record : records) {
    expected += AuditJson::ToJsonLine(record);
  }
  // This facade is given no auditor, so reading the log has nowhere to report to.
  FileSystemAspects admin(second.Actor(), ActorRef());
  admin.SetAdministrator(true);
  const FileHandle read = admin.Open(file, DesiredAccess::kRead, {}, false);
  // The buffer is 64 bytes longer than the expected text, so surplus content in the file makes the
  // result longer instead of being cut off unseen. The resize below then trims it to the bytes
  // really read.
  std::string text(expected.size() + 64, '\0');
  BasicMutableBuffer buffer(text.data(), text.size());
  text.resize(admin.Read(FsClient::ContextOf(read), &buffer, 0));
  admin.Close(read);
  EXPECT_EQ(text, expected);

  // The same client's user who is no administrator: the actor lists the
  // directory, the facade hides it and refuses its files.
  FileSystemAspects user(second.Actor(), ActorRef());
  const auto names = [](const std::vector<FsEntry>& entries) {
    std::vector<std::string> result;
    for (const FsEntry& entry : entries) {
      result.push_back(entry.name);
    }
    return result;
  };
  EXPECT_THAT(names(CallExternal(0, second.Actor(), &FileSystem::ReadDir, Path("/"))),
              ::testing::Contains(".orvik_audit"));
  EXPECT_THAT(names(user.ReadDir("/")), ::testing::Not(::testing::Contains(".orvik_audit")));
  // Hiding the name is not all: the exact path of an existing file is refused as well.
  EXPECT_THROW(user.Open(file, DesiredAccess::kRead, {}, false), AuthorizationException);
}

}  // namespace
