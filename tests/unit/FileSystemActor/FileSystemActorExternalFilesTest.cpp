// External files through the file-system actor, over the real chain of a
// client: a single-object file whose object lies in a data store on the S3
// server of the tests, an HTTP link file served by nginx, both created and
// read through the actor as the kelsum client's threads call it; the checks
// of their creation and of a URL's replacement; and the refusal of every
// write to them, whatever the kelsum's switch of the feature says.
//
// External files take what the shared clients of the fixture do not carry:
// the identity service of a member of the workspace (an administrator or
// not), which the actor asks for the administrator's key, and the kelsum's
// common configuration key, which the log store reads at its start to open
// the signed links of single-object files.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "CallableTestSupport.h"
#include "BlockStore/Pipeline/CryptoStore/CryptoStore.h"
#include "ClosedPort.h"
#include "Common/Profile/Profiler.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Tuple/Tuple.h"
#include "ConfigManager/AdminCryptoConfig.h"
#include "ConfigManager/Configurable.h"
#include "Crypto/AESCipher.h"
#include "Crypto/RSACryptoHelper.h"
#include "DevSupport/DebugPointControl.h"
#include "DevSupport/DebugPointManager.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystem/Auth/Interface/IdService.h"
#include "FileSystem/ExternalFiles/DataStoresManager.h"
#include "FileSystem/Locking/EmptyFileLockingClient.h"
#include "FileSystemActorChain.h"
#include "FileSystemSettings.h"
#include "IdentityLoginChain.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "ManualClock.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/KvHelpers/StatsKvHelper.h"
#include "Metadata/ParentLinkIndex.h"
#include "NginxPeer.h"
#include "ObjectStore/Interface/ObjectStore.h"
#include "S3rverPeer.h"
#include "TestWebService.h"
#include "ThrownBy.h"
#include "TestHub.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::kBlockSize;
using fs_test::Path;

constexpr std::chrono::seconds kStopWait{60};
constexpr const char* kAdminOnly =
    "Admin access required. The logged in user must be a kelsum admin to manage external files.";
constexpr const char* kReadOnly = "The file is read-only.";
constexpr const char* kDataStore = "reports";
constexpr const char* kObject = "dir/report.bin";

/// Bytes that differ at every offset of a few blocks, so that a block read
/// from the wrong place shows.
std::string Pattern(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(seed + (i * 131 + i / 7) % 97);
  }
  return bytes;
}

const std::string& LinkBytes() {
  static const std::string bytes = Pattern(2 * kBlockSize + 1234, 'a');
  return bytes;
}
/// As long as LinkBytes, other bytes.
const std::string& SameSizeBytes() {
  static const std::string bytes = Pattern(2 * kBlockSize + 1234, 'A');
  return bytes;
}
/// Long enough for sequential reads to set prefetches going.
const std::string& LongBytes() {
  static const std::string bytes = Pattern(60 * kBlockSize, 'z');
  return bytes;
}
const std::string& ObjectBytes() {
  static const std::string bytes = Pattern(3 * kBlockSize + 77, '0');
  return bytes;
}

test_support::NginxPeer& Web() {
  static test_support::NginxPeer* const peer = [] {
    auto* started = new test_support::NginxPeer(ORVIK_NGINX);
    started->Put("link.bin", LinkBytes());
    started->Put("same.bin", SameSizeBytes());
    started->Put("short.bin", "ten bytes!");
    started->Put("long.bin", LongBytes());
    return started;
  }();
  return *peer;
}

/// A member of the workspace logged in at the web service for tests: an
/// administrator (a member of the administrators' group, whose key the
/// identity service then opens) or not.
struct Member {
  Member(const std::shared_ptr<ManualClock>& clock, bool admin) : web(TestWeb::Options{clock}), login(web, clock) {
    if (admin) {
      web.AddToGroup(web.AddAdminGroup(login.WorkspaceId()), login.Member().principalId);
    }
  }
  TestWeb::WebService web;
  test_support::IdentityLoginChain login;
};

/// One client of the kelsum whose actor reaches a member's identity service.
/// Calls come from the test's thread and block until the actor answers.
class ExternalFilesClient {
 public:
  ExternalFilesClient(FileSystemActorChain& kelsum, NodeId node, ShareAccessList shares, Member& member,
                      const SecureString& commonKey)
      : nodes_(NodeKvHelper::Create(GetKelsumContext().GetKelsumVersion())), member_(member) {
    chain_test::ChainOptions options;
    options.node = node;
    options.directory = directory_.Path() / "client";
    options.cacheSizeMiB = 64;
    options.globalSettings = {
        Config::Setting("ConfigBootstrap.commonConfigKey", std::string(commonKey.data(), commonKey.size()))};
    chain_ = std::make_unique<chain_test::FileStoreChain>(kelsum.Peers(), options);
    CallExternal(0, chain_->MetaStore(), &MetaStoreIndexControl::RegisterIndex, MakeParentLinkIndex(*nodes_));
    ActorSystem& system = chain_->System();
    locking_ = system.CreateActorOf(system.GetDispatcher(), "FileLockingClient",
                                    [] { return new EmptyFileLockingClient(); });
    builder_ = system.CreateActorOf(system.GetDispatcher(), "FileSystemBuilder",
                                    [] { return new callable_test::RunnerActor(); });
    member_.login.Start(system, "Member");
    CallExternal(0, member_.login.IdService(), &Auth::KelsumLoginControl::LoginWithCredentials,
                 member_.login.Credentials());

    FileSystemContext context;
    context.metaStore = chain_->MetaStore();
    context.synchronizer = chain_->MetaStore();
    context.fileStore = chain_->FileStore();
    context.configManager = chain_->ConfigManager();
    context.dataCache = chain_->DataCache();
    context.objectStore = chain_->Router();
    context.fileLocking = locking_;
    context.idService = member_.login.IdService();
    FileSystemParams params;
    params.name = "kelsum.workspace";
    params.blockSize = static_cast<uint32_t>(kBlockSize);
    params.fileSizeLimit = kBlockSize << 31;
    params.nodeNumber = node;
    CallExternal(0, builder_, &callable_test::Runner::Run, std::function<void()>([&] {
                   actor_ = system.CreateActorOf(system.GetDispatcher(), "FileSystem", [context, params, shares] {
                     return new FileSystemActor(context, params, shares, {});
                   });
                 }));
    static_cast<void>(CallExternal(-5, actor_, &FileSystemInternal::GenerateFutureFileIds, uint64_t{0}));
  }

  ~ExternalFilesClient() {
    ActorSystem& system = chain_->System();
    system.StopActor(actor_, kStopWait);
    member_.login.Stop();
    system.StopActor(builder_, kStopWait);
    system.StopActor(locking_, kStopWait);
    chain_.reset();
  }

  ExternalFilesClient(const ExternalFilesClient&) = delete;
  ExternalFilesClient& operator=(const ExternalFilesClient&) = delete;

  ActorRef Actor() const { return actor_; }
  chain_test::FileStoreChain& Chain() { return *chain_; }

  /// The kelsum's switch of external files as the configuration manager
  /// hands a change of it to its observers: the actor and the HTTP store
  /// that reads the files' content.
  void SetSwitch(uint32_t value) {
    CallExternal(0, actor_, &Config::Configurable::ApplySettings, ExternalFiles(value));
    const ActorRef http = chain_->System().GetActorRef("HttpObjectStore.Direct");
    ASSERT_NE(http, nullptr);
    CallExternal(0, http, &Config::ConfigObserver::OnConfigChanged, ExternalFiles(value));
  }

  FileHandle CreateHttpFile(const Path& path, const std::string& url, std::optional<uint64_t> size = std::nullopt) {
    return CallExternal(0, actor_, &ExternalFiles::CreateHttpFile, path, url, size);
  }
  FileHandle CreateSingleObjectFile(const Path& path, const std::string& object,
                                    const std::optional<SingleObjectFileMetadata>& metadata = std::nullopt) {
    return CallExternal(0, actor_, &ExternalFiles::CreateSingleObjectFile, path, std::string(kDataStore), object,
                        metadata);
  }
  void UpdateHttpFileUrl(const Path& path, const std::string& url, std::optional<uint64_t> size = std::nullopt) {
    CallExternal(0, actor_, &ExternalFiles::UpdateHttpFileUrl, path, url, size);
  }
  ExternalFileInfo GetExternalFileInfo(const Path& path) {
    return CallExternal(0, actor_, &ExternalFiles::GetExternalFileInfo, path);
  }
  bool IsExternalFile(const Path& path) {
    return CallExternal(0, actor_, &FileSystemExtended::IsExternalFile, path, kLiveFileSystemSnapshotId);
  }

  // ---- What the host's file calls make of them ----
  FileHandle Open(const Path& path, DesiredAccess::Type access) {
    return CallExternal(0, actor_, &FileSystem::Open, path, access, FileSystem::LockingOptions{}, false);
  }
  void Close(const FileHandle& handle) { CallExternal(0, actor_, &FileSystem::Close, handle); }
  std::string Read(const FileHandle& handle, uint64_t offset, uint64_t length) {
    std::string bytes(length, '\0');
    BasicMutableBuffer buffer(bytes.data(), bytes.size());
    bytes.resize(CallExternal(0, actor_, &FileSystem::Read, fs_test::FsClient::ContextOf(handle), &buffer, offset));
    return bytes;
  }
  /// Opens the file for reading, reads it whole in reads of a few blocks
  /// and closes it.
  std::string ReadFile(const Path& path) {
    const FileHandle handle = Open(path, DesiredAccess::kRead);
    std::string bytes;
    for (;;) {
      const std::string chunk = Read(handle, bytes.size(), 2 * kBlockSize);
      bytes += chunk;
      if (chunk.size() < 2 * kBlockSize) {
        break;
      }
    }
    Close(handle);
    return bytes;
  }
  void Write(const FileHandle& handle, uint64_t offset, const std::string& data) {
    CallExternal(0, actor_, &FileSystem::Write, fs_test::FsClient::ContextOf(handle),
                 MemRange(data.data(), data.size()), offset);
  }
  void SetEndOfFile(const FileHandle& handle, uint64_t size) {
    CallExternal(0, actor_, &FileSystem::SetEndOfFileById, fs_test::FsClient::ContextOf(handle), size);
  }
  void SetEndOfFile(const Path& path, uint64_t size) {
    CallExternal(0, actor_, &FileSystem::SetEndOfFile, path, size);
  }
  FileHandle Create(const Path& path) {
    return CallExternal(0, actor_, &FileSystem::Create, path, FileSystem::LockingOptions{});
  }

 private:
  TempDir directory_;
  std::shared_ptr<NodeKvHelper> nodes_;
  Member& member_;
  std::unique_ptr<chain_test::FileStoreChain> chain_;
  ActorRef locking_;
  ActorRef builder_;
  ActorRef actor_;
};

class FileSystemActorExternalFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kelsum_.Ready()) << "The S3 server did not start: run ./dev deps";
    ASSERT_TRUE(Web().Started()) << "nginx did not start";
  }

  /// The administrator's client on the root share, with the switch on and a
  /// data store "reports" whose bucket holds kObject.
  ExternalFilesClient& Admin() {
    if (admin_ == nullptr) {
      admin_ = std::make_unique<ExternalFilesClient>(kelsum_, 11, ShareAccessList{kelsum_.RootShare()}, adminMember_,
                                                     commonKey_);
      admin_->SetSwitch(1);
      AddDataStore(*admin_);
    }
    return *admin_;
  }

  /// A client of a node of its own for `member` holding the root's share
  /// with `permissions`.
  ExternalFilesClient& User(Member& member, const Permissions& permissions) {
    ShareAccess share = kelsum_.RootShare();
    share.access.permissions = permissions;
    for (ShareAccess::PrincipalPermissions& principal : share.principals) {
      principal.permissions = permissions;
    }
    user_ =
        std::make_unique<ExternalFilesClient>(kelsum_, nextUserNode_++, ShareAccessList{share}, member, commonKey_);
    user_->SetSwitch(1);
    return *user_;
  }

  /// A bucket of its own with the object, registered as a data store whose
  /// secret is sealed for the workspace's administrators.
  void AddDataStore(ExternalFilesClient& client) {
    const std::string bucket = "external-" + std::to_string(::getpid());
    const ActorRef router = client.Chain().Router();
    CallExternal(0, router, &ObjectStore::CreateBucket, bucket, std::string());
    CallExternal(0, router, &ObjectStore::PutObject, bucket, std::string(kObject),
                 MemRange(ObjectBytes().data(), ObjectBytes().size()), ObjectStoreRetryStrategy::NoRetry);
    const std::shared_ptr<RSACryptoBase> adminKey(CreateRSACryptoHelperFromPrivateKey(
        adminMember_.web.GroupPrivateKeyPem(Auth::kAdminGroupId), GetKelsumContext().GetKelsumVersion()));
    const AdminCryptoConfig sealing(adminKey);
    S3DataStore store;
    store.accessKeyId = S3rverPeer::kAccessKeyId;
    store.encryptedSecretKey = sealing.EncryptToTuple(S3rverPeer::kSecretKey);
    store.adminEncryptedSecretKey = sealing.EncryptToTuple(S3rverPeer::kSecretKey);
    store.bucketName = bucket;
    store.region = "us-east-1";
    store.endpoint = kelsum_.Peers().Endpoint();
    store.useHttps = 0;
    BlockingTupleKeyStore keys(client.Chain().MetaStore(), 0);
    ClientDataStoresManager(&keys).Add(kDataStore, store);
  }

  // This test writes the counters as their keeper: the hub keeps none.
  FileSystemActorChain kelsum_{[](TestHub::HubOptions& options) { options.kelsumCounters = false; }};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Member adminMember_{clock_, true};
  Member userMember_{clock_, false};
  SecureString commonKey_ = AESCipher::GenerateKey();
  NodeId nextUserNode_ = 12;
  // Declared after the members whose identity services they run.
  std::unique_ptr<ExternalFilesClient> admin_;
  std::unique_ptr<ExternalFilesClient> user_;
};

TEST_F(FileSystemActorExternalFilesTest, ASingleObjectFileIsCreatedOverTheDataStoresObjectAndDescribed) {
  ExternalFilesClient& admin = Admin();
  const FileHandle handle = admin.CreateSingleObjectFile("/report.bin", kObject);
  EXPECT_EQ(handle.type, FsEntry::Type::File);
  EXPECT_NE(handle.handle, 0u);
  EXPECT_FALSE(handle.fileId.IsNil());
  EXPECT_TRUE(admin.IsExternalFile("/report.bin"));

  const ExternalFileInfo info = admin.GetExternalFileInfo("/report.bin");
  EXPECT_EQ(info.objectId, kObject);
  EXPECT_EQ(info.dataStoreName, std::string(kDataStore));
  EXPECT_NE(info.url.find(kObject), std::string::npos) << info.url;

  // No presigned link for an unknown data store: nothing is created.
  ExpectWrapped<DataStoreNotFoundException>(
      [&] {
        CallExternal(0, admin.Actor(), &ExternalFiles::CreateSingleObjectFile, Path("/none.bin"),
                     std::string("no-such-store"), std::string(kObject), std::optional<SingleObjectFileMetadata>());
      },
      "Data store with name no-such-store does not exist");
  ThrownBy<InvalidPathException>([&] { admin.IsExternalFile("/none.bin"); });
}

TEST_F(FileSystemActorExternalFilesTest, AnHttpLinkFileTakesItsSizeFromTheUrlOrTheCallerAndIsNoSingleObjectFile) {
  ExternalFilesClient& admin = Admin();
  const FileHandle fetched = admin.CreateHttpFile("/link.bin", Web().Url("/link.bin"));
  const FileHandle given = admin.CreateHttpFile("/given.bin", Web().Url("/link.bin"), LinkBytes().size());
  EXPECT_NE(fetched.handle, given.handle);
  EXPECT_NE(fetched.fileId, given.fileId);
  EXPECT_TRUE(admin.IsExternalFile("/link.bin"));
  EXPECT_TRUE(admin.IsExternalFile("/given.bin"));
  ExpectWrapped<FileSystemException>([&] { admin.GetExternalFileInfo("/link.bin"); },
                                     "File is not a single-object external file");
}

TEST_F(FileSystemActorExternalFilesTest, ALinkIsCheckedBeforeItsEntryExistsSoThatAFailureLeavesNothing) {
  ExternalFilesClient& admin = Admin();
  const ClosedPort closed;
  struct Case {
    const char* url;
    std::optional<uint64_t> size;
    const char* message;
  };
  const std::string unreachable = closed.Url("/gone.bin");
  const std::string missing = Web().Url("/missing.bin");
  const Case cases[] = {
      {"ftp://127.0.0.1/link.bin", 10, "The URL must use the http:// or https:// scheme"},
      {"http:/127.0.0.1/link.bin", 10, "The URL must use the http:// or https:// scheme"},
      {"", 10, "The URL must use the http:// or https:// scheme"},
      {unreachable.c_str(), std::nullopt,
       "The HTTP link URL could not be reached. Please check the URL and network connectivity."},
      {missing.c_str(), std::nullopt,
       "The HTTP link URL is invalid or could not be accessed. Please provide a valid URL."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Path path = "/refused" + std::to_string(++n);
    const Thrown thrown = ThrownBy<HttpLinkFileException>([&] { admin.CreateHttpFile(path, c.url, c.size); });
    EXPECT_EQ(thrown.message, c.message);
    ThrownBy<InvalidPathException>([&] { admin.IsExternalFile(path); });
  }
  // The scheme in capitals and the bare scheme pass the check; a given size
  // spares the request, so an unreachable URL is no failure then.
  admin.CreateHttpFile("/capitals.bin", "HTTPS://127.0.0.1/x", 10);
  admin.CreateHttpFile("/bare.bin", "http://", 10);
  admin.CreateHttpFile("/offline.bin", unreachable, 10);
  EXPECT_TRUE(admin.IsExternalFile("/bare.bin"));
  EXPECT_TRUE(admin.IsExternalFile("/offline.bin"));
}

TEST_F(FileSystemActorExternalFilesTest, NoExternalFileIsMadeWhileTheSwitchIsOffNorInTheAuditDirectory) {
  ExternalFilesClient& admin = Admin();
  for (const uint32_t value : {0u, 2u}) {
    SCOPED_TRACE(value);
    admin.SetSwitch(value);
    ExpectWrapped<InvalidStateException>([&] { admin.CreateHttpFile("/off.bin", Web().Url("/link.bin"), 10); },
                                         "External files feature is not enabled");
    ExpectWrapped<InvalidStateException>([&] { admin.CreateSingleObjectFile("/off.bin", kObject); },
                                         "External files feature is not enabled");
    ThrownBy<InvalidPathException>([&] { admin.IsExternalFile("/off.bin"); });
  }
  admin.SetSwitch(1);
  for (const char* path : {"/.orvik_audit", "/.ORVIK_AUDIT/inside.bin"}) {
    SCOPED_TRACE(path);
    ExpectWrapped<AuthorizationException>([&] { admin.CreateHttpFile(path, Web().Url("/link.bin"), 10); },
                                          "Authorization exception.");
  }
}

TEST_F(FileSystemActorExternalFilesTest, EachExternalFilesLimitRefusesNewLinksExactlyFromItsValueOn) {
  ExternalFilesClient& admin = Admin();
  // The figures are the kelsum's counter records; another node writes them,
  // as the service that keeps them would, and they reach the administrator's
  // client through the hub.
  ExternalFilesClient& counting = User(userMember_, Permissions{1, 2});
  const std::unique_ptr<StatsKvHelperBase> stats = StatsKvHelperBase::Create(GetKelsumContext().GetKelsumVersion());
  const auto setFigure = [&](uint8_t counter, uint64_t value, const std::function<uint64_t(const FsSize&)>& shown) {
    Tuple key;
    key.Append(TupleElement(uint8_t{4})).Append(TupleElement(uint8_t{2})).Append(TupleElement(counter));
    BlockingTupleKeyStore store(counting.Chain().MetaStore(), 0);
    std::shared_ptr<TupleWriteBatch> batch = store.CreateWriteBatch();
    batch->Put(key, stats->CreateCounterValue(value));
    store.Commit(batch);
    counting.Chain().Synchronize();
    admin.Chain().Synchronize();
    bool arrived = false;
    for (int round = 0; round < 100000 && !arrived; ++round) {
      arrived = shown(CallExternal(0, admin.Actor(), &FileSystem::GetSize)) == value;
    }
    ASSERT_TRUE(arrived) << "counter " << int{counter} << " never arrived";
  };
  const auto setLimits = [&](uint64_t size, uint64_t count) {
    CallExternal(0, admin.Actor(), &Config::Configurable::ApplySettings,
                 Config::SettingList{Config::Setting("FileSystem.MaxExternalFilesSize", size),
                                     Config::Setting("FileSystem.MaxExternalFilesCount", count)});
  };
  struct Case {
    const char* name;
    uint8_t counter;
    std::function<uint64_t(const FsSize&)> shown;
    const char* refusal;
  };
  const Case cases[] = {
      {"size", 5, [](const FsSize& size) { return size.externalFilesSize; },
       "The external files size limit of the kelsum is reached!"},
      {"count", 4, [](const FsSize& size) { return size.externalFilesCount; },
       "The external files count limit of the kelsum is reached!"},
  };
  constexpr uint64_t kTop = uint64_t{1} << 63;
  int n = 0;
  for (const Case& c : cases) {
    for (const uint64_t limit : {uint64_t{7}, kTop + 7}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(limit));
      setLimits(c.counter == 5 ? limit : 0, c.counter == 4 ? limit : 0);
      // Unsigned: a figure far below a limit past 2^63 is no reason to refuse.
      for (const uint64_t figure : {uint64_t{1}, limit - 1, limit, limit + 1}) {
        SCOPED_TRACE(figure);
        setFigure(c.counter, figure, c.shown);
        const Path path = "/limited" + std::to_string(++n) + ".bin";
        if (figure < limit) {
          admin.CreateHttpFile(path, Web().Url("/link.bin"), 10);
          EXPECT_TRUE(admin.IsExternalFile(path));
          continue;
        }
        EXPECT_EQ(ThrownBy<NotEnoughDiskSpaceException>([&] {
                    admin.CreateHttpFile(path, Web().Url("/link.bin"), 10);
                  }).message,
                  c.refusal);
        EXPECT_EQ(
            ThrownBy<NotEnoughDiskSpaceException>([&] { admin.CreateSingleObjectFile(path, kObject); }).message,
            c.refusal);
        ThrownBy<InvalidPathException>([&] { admin.IsExternalFile(path); });
      }
      setFigure(c.counter, 0, c.shown);
    }
  }
  // Both reached: the size is the one reported.
  setLimits(7, 7);
  setFigure(5, 7, cases[0].shown);
  setFigure(4, 7, cases[1].shown);
  EXPECT_EQ(ThrownBy<NotEnoughDiskSpaceException>([&] {
              admin.CreateHttpFile("/both.bin", Web().Url("/link.bin"), 10);
            }).message,
            cases[0].refusal);
  // No limits: links are made again.
  setLimits(0, 0);
  admin.CreateHttpFile("/both.bin", Web().Url("/link.bin"), 10);
}

TEST_F(FileSystemActorExternalFilesTest, ReplacingALinksUrlKeepsTheFileSizeAndOnlyAnHttpLinkFileHasOne) {
  ExternalFilesClient& admin = Admin();
  admin.CreateHttpFile("/link.bin", Web().Url("/link.bin"));
  admin.CreateSingleObjectFile("/report.bin", kObject);

  const std::string mismatch = "The new URL content size (10 bytes) does not match the file size (" +
                               std::to_string(LinkBytes().size()) +
                               " bytes). The URL must point to the same content.";
  ExpectWrapped<HttpLinkFileSizeMismatchException>(
      [&] { admin.UpdateHttpFileUrl("/link.bin", Web().Url("/short.bin")); }, mismatch);
  ExpectWrapped<HttpLinkFileException>([&] { admin.UpdateHttpFileUrl("/link.bin", "ftp://x/same.bin", 1); },
                                       "The URL must use the http:// or https:// scheme");
  ExpectWrapped<FileSystemException>([&] { admin.UpdateHttpFileUrl("/report.bin", Web().Url("/same.bin")); },
                                     "File is not an HTTP link file");
  admin.UpdateHttpFileUrl("/link.bin", Web().Url("/same.bin"));
  admin.UpdateHttpFileUrl("/link.bin", Web().Url("/same.bin"), SameSizeBytes().size());
}

TEST_F(FileSystemActorExternalFilesTest, CreatingOrReplacingTakesTheWriteRightAndTheAdministratorEvenWithTheSize) {
  ExternalFilesClient& admin = Admin();
  admin.CreateHttpFile("/link.bin", Web().Url("/link.bin"));
  admin.CreateSingleObjectFile("/report.bin", kObject);
  admin.Chain().Synchronize();
  admin_.reset();
  struct Case {
    const char* name;
    bool adminMember;
    Permissions permissions;
    bool authorization;  // else the administrator check
  };
  const Case cases[] = {
      {"administrator, read-only share", true, Permissions{1}, true},
      {"regular member, read-write share", false, Permissions{1, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExternalFilesClient& user = User(c.adminMember ? adminMember_ : userMember_, c.permissions);
    user.Chain().Synchronize();
    const auto refused = [&](const std::function<void()>& action) {
      if (c.authorization) {
        EXPECT_EQ(ThrownBy<AuthorizationException>(action).message, "Authorization exception.");
      } else {
        ExpectWrapped<WrongCredentialsException>(action, kAdminOnly);
      }
    };
    refused([&] { user.CreateHttpFile("/new.bin", Web().Url("/link.bin"), LinkBytes().size()); });
    refused([&] { user.CreateSingleObjectFile("/new.bin", kObject, SingleObjectFileMetadata{10, "etag"}); });
    refused([&] { user.UpdateHttpFileUrl("/link.bin", Web().Url("/same.bin"), SameSizeBytes().size()); });
    ThrownBy<InvalidPathException>([&] { user.IsExternalFile("/new.bin"); });
    // Reading takes neither: the link serves every reader of the share.
    EXPECT_TRUE(user.ReadFile("/link.bin") == LinkBytes());
    EXPECT_TRUE(user.ReadFile("/report.bin") == ObjectBytes());
    user_.reset();
  }
}

TEST_F(FileSystemActorExternalFilesTest, BothKindsAreReadThroughTheActorByteForByteFromWhereTheirContentLies) {
  ExternalFilesClient& admin = Admin();
  admin.CreateSingleObjectFile("/report.bin", kObject);
  admin.CreateHttpFile("/link.bin", Web().Url("/link.bin"));
  EXPECT_TRUE(admin.ReadFile("/report.bin") == ObjectBytes());
  EXPECT_TRUE(admin.ReadFile("/link.bin") == LinkBytes());

  // Their plain blocks passed the crypto store as what they are, not as
  // failed decryptions.
  const ActorRef crypto = admin.Chain().System().GetActorRef("CryptoStore");
  EXPECT_EQ(CallExternal(0, crypto, &BlockStore::CryptoStoreControl::GetPerformance).totalDecryptFailures, 0u);
  // Across a block boundary, and up to the end.
  const FileHandle report = admin.Open("/report.bin", DesiredAccess::kRead);
  EXPECT_TRUE(admin.Read(report, kBlockSize - 5, 100) == ObjectBytes().substr(kBlockSize - 5, 100));
  EXPECT_TRUE(admin.Read(report, ObjectBytes().size() - 10, 100) == ObjectBytes().substr(ObjectBytes().size() - 10));
  admin.Close(report);

  // A replaced URL is what the file serves once the caches no longer hold
  // the old content (the new URL should serve the same content anyway).
  admin.UpdateHttpFileUrl("/link.bin", Web().Url("/same.bin"));
  const FileHandle link = admin.Open("/link.bin", DesiredAccess::kRead);
  admin.Close(link);
  admin.Chain().DropCaches({link.fileId});
  EXPECT_TRUE(admin.ReadFile("/link.bin") == SameSizeBytes());
}

TEST_F(FileSystemActorExternalFilesTest, EveryWriteTruncationAndOpenForWritingIsRefusedWhateverTheSwitchSays) {
  ExternalFilesClient& admin = Admin();
  admin.CreateSingleObjectFile("/report.bin", kObject);
  admin.CreateHttpFile("/link.bin", Web().Url("/link.bin"));
  const FileHandle ordinary = admin.Create("/ordinary.bin");
  admin.Write(ordinary, 0, "ordinary");
  admin.Close(ordinary);
  EXPECT_FALSE(admin.IsExternalFile("/ordinary.bin"));
  ExpectWrapped<FileSystemException>([&] { admin.UpdateHttpFileUrl("/ordinary.bin", Web().Url("/link.bin"), 8); },
                                     "File is not an HTTP link file");
  ExpectWrapped<FileSystemException>([&] { admin.GetExternalFileInfo("/ordinary.bin"); },
                                     "File is not a single-object external file");
  struct Operation {
    const char* name;
    std::function<void(ExternalFilesClient&, const Path&)> run;
  };
  const Operation operations[] = {
      {"open for writing", [](ExternalFilesClient& c, const Path& p) { c.Open(p, DesiredAccess::kWrite); }},
      {"open for reading and writing",
       [](ExternalFilesClient& c, const Path& p) { c.Open(p, DesiredAccess::kRead | DesiredAccess::kWrite); }},
      {"write through a handle opened for reading",
       [](ExternalFilesClient& c, const Path& p) {
         const FileHandle handle = c.Open(p, DesiredAccess::kRead);
         try {
           c.Write(handle, 0, "x");
         } catch (...) {
           c.Close(handle);
           throw;
         }
         c.Close(handle);
       }},
      {"truncation through a handle",
       [](ExternalFilesClient& c, const Path& p) {
         const FileHandle handle = c.Open(p, DesiredAccess::kRead);
         try {
           c.SetEndOfFile(handle, 1);
         } catch (...) {
           c.Close(handle);
           throw;
         }
         c.Close(handle);
       }},
      {"truncation by path", [](ExternalFilesClient& c, const Path& p) { c.SetEndOfFile(p, 0); }},
  };
  for (const uint32_t value : {1u, 0u, 2u}) {
    admin.SetSwitch(value);
    for (const Operation& operation : operations) {
      for (const char* path : {"/report.bin", "/link.bin"}) {
        SCOPED_TRACE(std::string(operation.name) + " of " + path + " with the switch " + std::to_string(value));
        ExpectWrapped<FileReadOnlyException>([&] { operation.run(admin, path); }, kReadOnly);
      }
      SCOPED_TRACE(std::string(operation.name) + " of an ordinary file with the switch " + std::to_string(value));
      EXPECT_NO_THROW(operation.run(admin, "/ordinary.bin"));
    }
  }
  // Nothing reached the files' content.
  admin.SetSwitch(1);
  EXPECT_TRUE(admin.ReadFile("/report.bin") == ObjectBytes());
  EXPECT_TRUE(admin.ReadFile("/link.bin") == LinkBytes());
}

TEST_F(FileSystemActorExternalFilesTest, AFailureBeforeTheFileStoreReachesTheCallerAndLeavesTheNameFree) {
  ExternalFilesClient& admin = Admin();
  DebugPointManager::Enable();
  DebugPointManager::Instance().GetControl()->Arm("ExternalFiles.BeforeMetadata", "RaiseIoException", 1, 1);
  ThrownBy<IoException>([&] { admin.CreateHttpFile("/halfway.bin", Web().Url("/link.bin"), LinkBytes().size()); });
  // The node comes before the entry's record: no entry holds the name
  // without the layout of an external file, and the name can be used again.
  ThrownBy<InvalidPathException>([&] { admin.IsExternalFile("/halfway.bin"); });
  admin.CreateHttpFile("/halfway.bin", Web().Url("/link.bin"), LinkBytes().size());
  EXPECT_TRUE(admin.IsExternalFile("/halfway.bin"));
  EXPECT_TRUE(admin.ReadFile("/halfway.bin") == LinkBytes());
}

TEST_F(FileSystemActorExternalFilesTest, AFileIsAskedAboutOnceAndAFileMadeByCreateNeverBeforeItsFirstWrite) {
  ExternalFilesClient& admin = Admin();
  admin.CreateHttpFile("/link.bin", Web().Url("/link.bin"), LinkBytes().size());
  Profiler& checks = ProfilerRegistry::Instance().GetProfiler("FileSystemActor::VerifyExternalFileAccess");
  Profiler& lookups = ProfilerRegistry::Instance().GetProfiler("FileSystemActor::VerifyExternalFileAccess::LookUp");
  SetProfilingEnabled(true);
  const uint64_t checksBefore = checks.GetCount();
  const uint64_t lookupsBefore = lookups.GetCount();
  for (int attempt = 0; attempt < 3; ++attempt) {
    ExpectWrapped<FileReadOnlyException>([&] { admin.Open("/link.bin", DesiredAccess::kWrite); }, kReadOnly);
  }
  const FileHandle made = admin.Create("/made.bin");
  admin.Write(made, 0, "first");
  admin.Close(made);
  SetProfilingEnabled(false);
  EXPECT_EQ(checks.GetCount() - checksBefore, 4u);
  EXPECT_EQ(lookups.GetCount() - lookupsBefore, 1u);
}

TEST_F(FileSystemActorExternalFilesTest, ASequentialReadOfAnExternalFileIsPrefetchedAsPlainContentToo) {
  ExternalFilesClient& admin = Admin();
  admin.CreateHttpFile("/long.bin", Web().Url("/long.bin"));
  const FileHandle handle = admin.Open("/long.bin", DesiredAccess::kRead);
  const uint64_t blocks = LongBytes().size() / kBlockSize;
  for (uint64_t i = 0; i < blocks; ++i) {
    ASSERT_TRUE(admin.Read(handle, i * kBlockSize, kBlockSize) == LongBytes().substr(i * kBlockSize, kBlockSize))
        << "block " << i;
  }
  admin.Close(handle);
  // The reads ahead of the reader passed the crypto store as plain content,
  // not as failed decryptions that drop the data cache's pages.
  const ActorRef crypto = admin.Chain().System().GetActorRef("CryptoStore");
  const auto performance = CallExternal(0, crypto, &BlockStore::CryptoStoreControl::GetPerformance);
  EXPECT_EQ(performance.totalDecryptFailures, 0u);
}

}  // namespace
