// The Python class Connect where Python programs meet it: Python code in the
// embedded interpreter calls a Connect object over the real chain of a
// client of the hub for tests. The data-store records live in the client's
// metadata store, registered as "GlobalKeystore" and synchronised with the
// hub; the data-stores lock is taken at the hub's key-range locking service
// through a real locking proxy; the external files are made by the
// file-system actor through its facade, over a bucket of the S3 server of
// the tests. A witness in front of the facade's external-file views notes
// whether each call ran with the interpreter lock held.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "CallableTestSupport.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "ConfigManager/Configurable.h"
#include "Crypto/AESCipher.h"
#include "Crypto/RSACryptoHelper.h"
#include "Crypto/TupleEncryption.h"
#include "FileSystem/ExternalFiles/DataStore.h"
#include "EmbeddedPython.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystem/Auth/Interface/IdService.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Locking/EmptyFileLockingClient.h"
#include "FileSystemActorChain.h"
#include "IdentityLoginChain.h"
#include "InterpreterLockWitness.h"
#include "KelsumTokens.h"
#include "KeyRangeLocking/KeyRangeLockingProxy.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "ManualClock.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "Metadata/ExternalFileIndex.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/ParentLinkIndex.h"
#include "ObjectStore/Interface/ObjectStore.h"
#include "Python/PythonConnectWrapper.h"
#include "Python/PythonDataStoresManager.h"
#include "S3rverPeer.h"
#include "TempDir.h"
#include "TestWebService.h"
#include "ThrownBy.h"

namespace {

namespace py = pybind11;
using fs_test::FileSystemActorChain;
using fs_test::kBlockSize;
using PythonModule::PythonConnectWrapper;
using PythonModule::PythonDataStoresManager;
using Path = boost::filesystem::path;

// Drives the Python class Connect from embedded Python code and checks both what Python sees and
// what the native side keeps. The fixture builds one ConnectClient on demand, and Scope hands its
// Connect object and the S3 server's details to the snippets. A Connect call then runs through the
// wrapper to the data-stores manager, or through one of two witnesses to the facade and the
// file-system actor. Tests afterwards read the witnesses, the key store or the facade directly.
// Teardown order matters throughout: Connect holds raw pointers, so it is detached before the
// objects behind it go.
constexpr std::chrono::seconds kStopWait{60};
// The key of the first test object, and also its content: Client() stores each object with its own
// name as its bytes.
constexpr char kObject[] = "dir/report.bin";
// Given to the Connect wrapper as the acting principal; the telemetry test expects it as the first
// element of the record.
constexpr char kPrincipal[] = "svc-reports@workspace";

/// A member of the workspace logged in at the web service for tests, in the
/// administrators' group, whose key the identity service then opens.
struct Member {
  // The group is joined in the body because it needs the workspace and principal that login has
  // created by then. Both web and login share one manual clock, so they agree on the time.
  explicit Member(const std::shared_ptr<ManualClock>& clock) : web(TestWeb::Options{clock}), login(web, clock) {
    web.AddToGroup(web.AddAdminGroup(login.WorkspaceId()), login.Member().principalId);
  }
  // Declared before login, which is built from it and must be destroyed first.
  TestWeb::WebService web;
  test_support::IdentityLoginChain login;
};

/// The locking proxy whose clock runs five seconds on at every reading: a
/// lock the service keeps refusing gives up its 30 seconds of retries after
/// a few real pauses.
class HurriedLockingProxy final : public KeyRangeLocking::KeyRangeLockingProxy {
 public:
  explicit HurriedLockingProxy(const ActorRef& service) : KeyRangeLockingProxy(service, nullptr) {}

 protected:
  Clock::time_point Now() const override {
    // Every reading moves the clock on, so the n-th one returns the real time plus 5n seconds. Six
    // readings already add 30 seconds, which is why the refused lock gives up after few real
    // pauses.
    skew_ += std::chrono::seconds(5);
    return Clock::now() + skew_;
  }

 private:
  // Mutable because Now() is const yet has to advance the skew.
  mutable Clock::duration skew_{0};
};

/// The facade's external-file views with a witness in front: each call is
/// noted with whether its thread held the interpreter lock, then passed on.
class LinkWitness final : public ExternalFiles, public FileSystemExtended {
 public:
  // Borrows the facade, which has to outlive the witness; ConnectClient therefore resets the
  // witness first.
  explicit LinkWitness(FileSystemAspects& facade) : facade_(facade) {}

  // Returns one flag for each operation name noted since the last take, and starts afresh. An
  // operation that was not called has no entry at all, so a test has to check for presence before
  // it reads the flag.
  std::map<std::string, bool> Take() {
    ThreadMutexLock lock(mutex_);
    return std::exchange(calls_, {});
  }

  FileHandle CreateSingleObjectFile(const Path& path, const std::string& dataStoreName, const std::string& objectId,
                                    const std::optional<SingleObjectFileMetadata>& metadata) override {
    Note("CreateSingleObjectFile");
    return facade_.CreateSingleObjectFile(path, dataStoreName, objectId, metadata);
  }
  // Passed on without a note, like the other views here that do not call Note; such calls never
  // show up in Take().
  ExternalFileInfo GetExternalFileInfo(const Path& path) override { return facade_.GetExternalFileInfo(path); }
  FileHandle CreateHttpFile(const Path& path, const std::string& url, std::optional<uint64_t> size) override {
    Note("CreateHttpFile");
    return facade_.CreateHttpFile(path, url, size);
  }
  void UpdateHttpFileUrl(const Path& path, const std::string& url, std::optional<uint64_t> size) override {
    Note("UpdateHttpFileUrl");
    facade_.UpdateHttpFileUrl(path, url, size);
  }

  Path GetEntryPath(const FileId& id, uint32_t snapshotId) override {
    Note("GetEntryPath");
    return facade_.GetEntryPath(id, snapshotId);
  }
  bool IsInSubtree(const FileId& root, const FileId& id) override { return facade_.IsInSubtree(root, id); }
  FsEntry GetEntryByIdOptionallyDecrypted(const FileContext& context) override {
    return facade_.GetEntryByIdOptionallyDecrypted(context);
  }
  FsEntry GetEntryWithParentIdHint(const GetEntryHintParams& params) override {
    return facade_.GetEntryWithParentIdHint(params);
  }
  std::vector<FsEntryStateRecord> GetEntriesState(const std::vector<Path>& paths) override {
    return facade_.GetEntriesState(paths);
  }
  std::vector<PinnedEntryInfo> GetPinnedRootsInfo() override { return facade_.GetPinnedRootsInfo(); }
  std::vector<PreHydrationEntryInfo> GetPreHydrationRoots() override { return facade_.GetPreHydrationRoots(); }
  FsEntryState::RemoteData GetRemoteUploadState(const Path& path) override {
    return facade_.GetRemoteUploadState(path);
  }
  std::string GetDirectLink(const Path& path, int32_t kind) override { return facade_.GetDirectLink(path, kind); }
  bool IsExternalFile(const Path& path, uint32_t snapshotId) override {
    Note("IsExternalFile");
    return facade_.IsExternalFile(path, snapshotId);
  }

 private:
  // Runs before the call is forwarded, on the calling thread, so an operation that throws is noted
  // as well.
  void Note(const std::string& operation) {
    // Read before the mutex is taken, so that waiting on the mutex cannot influence the sample.
    const bool held = PyGILState_Check() != 0;
    ThreadMutexLock lock(mutex_);
    // A missing name starts as false, and the flags are combined with "or", so one call with the
    // lock held marks the operation for good: false, true, false gives true. Assigning the latest
    // value instead would hide the middle call.
    calls_[operation] = calls_[operation] || held;
  }

  FileSystemAspects& facade_;
  ThreadMutex mutex_;
  std::map<std::string, bool> calls_ GUARDED_BY(mutex_);
};

/// One client of the kelsum as the Python module reaches it: its chain with
/// the metadata store under the client's name, the file-system actor of an
/// administrator, the facade, a locking proxy to the hub, the data-stores
/// manager over the client's actor system and the Connect wrapper.
class ConnectClient {
 public:
  // Builds the client from the bottom up: the chain and its indexes, the helper actors, the login,
  // the file-system actor, the locking proxy, and at last the facade, the witnesses, the manager
  // and Connect. Each stage uses references made by the one before, so the stages cannot be
  // swapped freely. The destructor takes them down again.
  ConnectClient(FileSystemActorChain& kelsum, NodeId node, Member& member, const SecureString& commonKey,
                bool hurriedLocking)
      : nodes_(NodeKvHelper::Create(GetKelsumContext().GetKelsumVersion())), member_(member) {
    chain_test::ChainOptions options;
    options.node = node;
    // A directory below the client's own temporary one, which outlives the chain.
    options.directory = directory_.Path() / "client";
    options.cacheSizeMiB = 64;
    // The data-stores manager finds the records through the store of this name in the client's
    // actor system.
    options.metaStoreName = "GlobalKeystore";
    // The common key is part of the settings the chain starts with, and the same key is handed to
    // the Connect wrapper below.
    options.globalSettings = {
        Config::Setting("ConfigBootstrap.commonConfigKey", std::string(commonKey.data(), commonKey.size()))};
    chain_ = std::make_unique<chain_test::FileStoreChain>(kelsum.Peers(), options);
    // As the kelsum client sets its store up: the parent links and the
    // files linked to each data store are the store's own indexes.
    CallExternal(0, chain_->MetaStore(), &MetaStoreIndexControl::RegisterIndex, MakeParentLinkIndex(*nodes_));
    CallExternal(0, chain_->MetaStore(), &MetaStoreIndexControl::RegisterIndex, MakeExternalFileIndex(*nodes_));
    ActorSystem& system = chain_->System();
    fileLocking_ = system.CreateActorOf(system.GetDispatcher(), "FileLockingClient",
                                        [] { return new EmptyFileLockingClient(); });
    // An actor whose only task here is to run a function, so that the file-system actor can be
    // created from within an actor.
    builder_ = system.CreateActorOf(system.GetDispatcher(), "FileSystemBuilder",
                                    [] { return new callable_test::RunnerActor(); });
    member_.login.Start(system, "Member");
    // Must come before the file-system actor is made, since that actor is given the identity
    // service of this login.
    CallExternal(0, member_.login.IdService(), &Auth::KelsumLoginControl::LoginWithCredentials,
                 member_.login.Credentials());

    FileSystemContext context;
    context.metaStore = chain_->MetaStore();
    // The metadata store serves in both roles, so the same actor reference is set twice.
    context.synchronizer = chain_->MetaStore();
    context.fileStore = chain_->FileStore();
    context.configManager = chain_->ConfigManager();
    context.dataCache = chain_->DataCache();
    context.objectStore = chain_->Router();
    context.fileLocking = fileLocking_;
    context.idService = member_.login.IdService();
    FileSystemParams params;
    params.name = "kelsum.workspace";
    params.blockSize = static_cast<uint32_t>(kBlockSize);
    // Room for 2^31 blocks of kBlockSize bytes.
    params.fileSizeLimit = kBlockSize << 31;
    params.nodeNumber = node;
    const ShareAccessList shares{kelsum.RootShare()};
    // The outer function captures by reference and writes actor_, so the call has to finish before
    // the constructor goes on. The inner factory copies context, params and shares, so the actor's
    // creation does not lean on this constructor's locals.
    CallExternal(0, builder_, &callable_test::Runner::Run, std::function<void()>([&] {
                   actor_ = system.CreateActorOf(system.GetDispatcher(), "FileSystem", [context, params, shares] {
                     return new FileSystemActor(context, params, shares, {});
                   });
                 }));
    static_cast<void>(CallExternal(-5, actor_, &FileSystemInternal::GenerateFutureFileIds, uint64_t{0}));
    // The kelsum's switch of external files as the configuration manager
    // hands it to the actor and to the HTTP store.
    const Config::SettingList on{Config::Setting("FileSystem.ExternalFilesEnabled", uint32_t{1})};
    // Applied only after the actor exists. The setting goes to two receivers, the file-system
    // actor here and the HTTP store on the next line; with just one of them told, the other would
    // not learn that external files are on.
    CallExternal(0, actor_, &Config::Configurable::ApplySettings, on);
    // The HTTP store is looked up by its actor name in the client's own system, as the chain
    // offers no accessor used here for it.
    CallExternal(0, system.GetActorRef("HttpObjectStore.Direct"), &Config::ConfigObserver::OnConfigChanged, on);

    // The locking proxy sits beside the hub clients' transport, as in the
    // client it sits beside the client's.
    ActorSystem& hub = kelsum.Peers().HubClientSystem();
    const ActorRef service = kelsum.Peers().HubService("KeyRangeLockingService");
    // Remembered because the proxy lives in a different actor system from the other actors, and
    // the destructor has to stop it in the system that made it.
    lockingSystem_ = &hub;
    // The node number is part of the name, for example "KeyRangeLockingProxy21", which keeps
    // proxies of different nodes apart in the shared hub system.
    locking_ = hub.CreateActorOf(hub.GetDispatcher(), "KeyRangeLockingProxy" + std::to_string(node),
                                 [service, hurriedLocking]() -> Actor* {
                                   // The two branches return different classes, so the lambda
                                   // needs its explicit Actor* return type.
                                   if (hurriedLocking) {
                                     return new HurriedLockingProxy(service);
                                   }
                                   return new KeyRangeLocking::KeyRangeLockingProxy(service, nullptr);
                                 });

    facade_ = std::make_unique<FileSystemAspects>(actor_, nullptr);
    // Two witnesses stand before the same facade: this one covers the external-file and extended
    // views, the next one the plain FileSystem view. A call is therefore recorded by whichever
    // witness its interface leads to.
    witness_ = std::make_unique<LinkWitness>(*facade_);
    fileSystemWitness_ = std::make_unique<python_test::InterpreterLockWitness>(*facade_);
    // Works over the client's own system but locks through the proxy in the hub's system.
    manager_ = std::make_unique<PythonDataStoresManager>(&system, node, locking_);
    // Opened from the administrators' group key at the web service, which the member may use
    // because Member joined that group.
    adminCrypto_ = std::shared_ptr<RSACryptoBase>(CreateRSACryptoHelperFromPrivateKey(
        member_.web.GroupPrivateKeyPem(Auth::kAdminGroupId), GetKelsumContext().GetKelsumVersion()));
    // The link witness is passed twice because it implements two of the interfaces the wrapper
    // asks for. The wrapper is shared with Python, which may keep it longer than this client
    // lives, while the manager and the witnesses go in as raw pointers; that is why the destructor
    // has to call Detach().
    connect_ = std::make_shared<PythonConnectWrapper>(
        manager_.get(), fileSystemWitness_.get(), witness_.get(), witness_.get(), adminCrypto_,
        test_support::TestKelsumTokenPublicKey(), commonKey, node, kPrincipal);
  }

  ~ConnectClient() {
    // As the daemon does at unlink: the Connect object first, then the
    // manager, then what they work through.
    connect_->Detach();
    // The manager goes before the locking proxy is stopped, and the witnesses go before the facade
    // they refer to.
    manager_.reset();
    fileSystemWitness_.reset();
    witness_.reset();
    facade_.reset();
    // Stopped in the system that created it; the chain's system does not own this actor.
    lockingSystem_->StopActor(locking_, kStopWait);
    ActorSystem& system = chain_->System();
    // The file-system actor stops before the login, whose identity service it was given, and
    // before the file-locking actor it also uses.
    system.StopActor(actor_, kStopWait);
    member_.login.Stop();
    system.StopActor(builder_, kStopWait);
    system.StopActor(fileLocking_, kStopWait);
    // Last, because the actor system used in the lines above belongs to the chain.
    chain_.reset();
  }

  // The wrapper and the manager hold addresses of this object's parts, and the destructor stops
  // actors, so a copy would share and tear down the same things twice.
  ConnectClient(const ConnectClient&) = delete;
  ConnectClient& operator=(const ConnectClient&) = delete;

  chain_test::FileStoreChain& Chain() { return *chain_; }
  FileSystemAspects& Facade() { return *facade_; }
  LinkWitness& Witness() { return *witness_; }
  python_test::InterpreterLockWitness& FileSystemWitness() { return *fileSystemWitness_; }
  PythonDataStoresManager& Manager() { return *manager_; }
  const std::shared_ptr<PythonConnectWrapper>& Connect() const { return connect_; }
  const std::shared_ptr<RSACryptoBase>& AdminCrypto() const { return adminCrypto_; }

 private:
  // Declared first and so destroyed last, after the chain that keeps its files in it.
  TempDir directory_;
  std::unique_ptr<NodeKvHelper> nodes_;
  // Owned by the fixture; this client starts the login in its constructor and stops it in its
  // destructor.
  Member& member_;
  std::unique_ptr<chain_test::FileStoreChain> chain_;
  ActorRef fileLocking_;
  ActorRef builder_;
  ActorRef actor_;
  // Set in the constructor to the hub clients' system, which belongs to the kelsum chain and must
  // still exist when the destructor runs.
  ActorSystem* lockingSystem_ = nullptr;
  ActorRef locking_;
  std::unique_ptr<FileSystemAspects> facade_;
  std::unique_ptr<LinkWitness> witness_;
  std::unique_ptr<python_test::InterpreterLockWitness> fileSystemWitness_;
  std::unique_ptr<PythonDataStoresManager> manager_;
  std::shared_ptr<RSACryptoBase> adminCrypto_;
  // Shared ownership lets a Python object outlive this client; after Detach() it raises errors
  // instead of using the pointers.
  std::shared_ptr<PythonConnectWrapper> connect_;
};

// Holds the kelsum, the member and the key for a test, and makes the client when it is first asked
// for. A test without need of a client, such as the one on docstrings, never pays for one.
class PythonConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp keeps the test body from running without its S3 server.
    ASSERT_TRUE(kelsum_.Ready()) << "The S3 server did not start: run ./dev deps";
    python_test::EnsureInterpreter();
    // The process id separates test programs running side by side, and the counter separates the
    // tests of one program: process 4711 uses "connect-4711-1", then "connect-4711-2".
    bucket_ = "connect-" + std::to_string(::getpid()) + "-" + std::to_string(++buckets_);
  }

  // Creates the client and fills the bucket on the first call and returns the same client
  // afterwards. The argument counts on that first call only, so a test that wants the hurried
  // proxy has to call Client(true) before Scope(), which calls Client() itself.
  ConnectClient& Client(bool hurriedLocking = false) {
    if (client_ == nullptr) {
      // Node number 21 reappears in the telemetry key that a later test looks up.
      client_ = std::make_unique<ConnectClient>(kelsum_, 21, member_, commonKey_, hurriedLocking);
      const ActorRef router = client_->Chain().Router();
      CallExternal(0, router, &ObjectStore::CreateBucket, bucket_, std::string());
      for (const std::string& object : {std::string(kObject), std::string("b.bin"), std::string("c.bin")}) {
        // Each object contains its own name, which fixes the sizes: "b.bin" has 5 bytes, the size
        // one test passes when linking it, and "dir/report.bin" has 14.
        CallExternal(0, router, &ObjectStore::PutObject, bucket_, object, MemRange(object.data(), object.size()),
                     ObjectStoreRetryStrategy::NoRetry);
      }
    }
    return *client_;
  }

  /// The test's Python names: `connect`, the S3 server's `endpoint`,
  /// `access`, `secret` and `bucket`, and the helper every snippet uses.
  py::dict Scope() {
    // Makes the client if none exists, so calling Scope() is enough for a test that works from
    // Python alone.
    ConnectClient& client = Client();
    py::dict scope;
    // Python receives a share of the wrapper, so the object stays alive for as long as a snippet's
    // names refer to it.
    scope["connect"] = py::cast(client.Connect());
    // Carries an explicit http scheme, since the wrapper refuses an endpoint without one.
    scope["endpoint"] = "http://" + kelsum_.Peers().Endpoint();
    scope["access"] = std::string(S3rverPeer::kAccessKeyId);
    scope["secret"] = std::string(S3rverPeer::kSecretKey);
    scope["bucket"] = bucket_;
    scope["object_id"] = std::string(kObject);
    // Returns the globals after the run, so the result holds the two helpers beside the names set
    // above. Python functions look names up in the globals they were defined in, so add_store
    // still finds connect, access and bucket when a later snippet runs with a new dictionary. The
    // helper raises compares the exact type: a subclass of the expected exception fails the test
    // too.
    return python_test::Run(R"PY(
def raises(kind, call, *args, text=None, **kwargs):
    try:
        call(*args, **kwargs)
    except kind as e:
        assert type(e) is kind, (type(e), e)
        if text is not None:
            assert str(e) == text, (str(e), text)
        return e
    raise AssertionError("%s not raised by %s%r" % (kind.__name__, call.__name__, args))

def add_store(name="reports", **kwargs):
    return connect.add_data_store(name, access, secret, bucket, "us-east-1", endpoint, **kwargs)
)PY",
                            scope);
  }

  // Shared by all tests of the fixture, whereas the other members are made anew for each one.
  static inline int buckets_ = 0;
  FileSystemActorChain kelsum_;
  // Declared before member_, whose initialiser reads it.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Member member_{clock_};
  // One key for the whole test: the chain's settings and the Connect wrapper must receive the same
  // one.
  SecureString commonKey_ = AESCipher::GenerateKey();
  std::string bucket_;
  // Declared after the members whose identity service it runs.
  std::unique_ptr<ConnectClient> client_;
};

// Reads the class alone, so no client is made. The class dictionary keeps the order of definition,
// which lets the list of public names check the order of the methods as well. Each docstring is
// cut at its first line break: the first part has to end with the signature, with keywords,
// defaults and result type, and the remainder has to hold the summary and the sections. A renamed
// keyword or a changed default therefore fails here.
TEST_F(PythonConnectTest, TheClassCannotBeMadeFromPythonAndShowsItsMethodsInOrderWithTheirKeywords) {
  python_test::Run(R"PY(
C = orvik_native.Connect
try:
    C()
    raise AssertionError("Connect() made an object")
except TypeError as e:
    assert "No constructor defined" in str(e), str(e)
assert C.__doc__.startswith("\n        Connect - Interface for Orvik Connect (external files) operations\n"), C.__doc__
assert "Note: Do not construct directly. Obtain via Daemon.get_connect()" in C.__doc__

METHODS = [
    ("add_data_store", "Add a new S3 data store.",
     "name: str, access_key: str, secret_key: str, bucket_name: str, region: str, endpoint: str = '', "
     "url_expiration_minutes: int = 10080, use_virtual_addressing: bool = False) -> dict"),
    ("remove_data_store", "Remove a data store by name.", "name: str) -> None"),
    ("list_data_stores", "List all data stores.", ") -> list"),
    ("get_data_store", "Get a data store by name.", "name: str) -> object"),
    ("rekey_data_store", "Rotate credentials for a data store.",
     "name: str, new_access_key: str, new_secret_key: str) -> None"),
    ("link_file", "Link an S3 object as an external file in the kelsum.",
     "file_path: str, data_store_name: str, object_id: str, size: Optional[int] = None, checksum: str = '') -> None"),
    ("link_http_file", "Link an HTTP URL as an external file in the kelsum.",
     "file_path: str, url: str, size: Optional[int] = None) -> None"),
    ("update_http_file_url", "Update the URL of an existing HTTP link file.",
     "file_path: str, new_url: str, size: Optional[int] = None) -> None"),
    ("unlink_file", "Remove an external file link from the kelsum.", "file_path: str) -> None"),
    ("list_external_files", "List external files linked to a data store.",
     "data_store_name: str, limit: int = 100, cursor: str = '') -> dict"),
    ("count_external_files", "Count external files linked to a data store (no path resolution).",
     "data_store_name: str) -> int"),
    ("are_data_stores_available", "Check if data stores can be managed on this kelsum.", ") -> bool"),
]
names = [n for n in C.__dict__ if not n.startswith("_")]
assert names == [m[0] for m in METHODS], names
for name, summary, signature in METHODS:
    doc = getattr(C, name).__doc__
    first, rest = doc.split("\n", 1)
    assert first.endswith(signature), (name, first)
    # The docstring proper: a line break, then the summary 16 blanks in.
    assert rest.startswith("\n\n                " + summary + "\n"), (name, rest)
    for section in ("Returns:", "Raises:", "Args:"):
        if name in ("list_data_stores", "are_data_stores_available") and section == "Args:":
            continue
        if name == "are_data_stores_available" and section == "Raises:":
            continue
        if section == "Returns:" and signature.endswith("None"):
            continue
        assert "\n                " + section + "\n" in rest, (name, section)
)PY");
}

// Follows records through adding, listing, reading and removing. The secret is empty in the
// answers of add and list, and only get_data_store fills it in. The limits on the URL's lifetime
// are inclusive: 4320 minutes (three days) is accepted and 4319 refused, while 10080 (seven days)
// is the default and 10081 is refused. A value that does not convert to the argument's type gives
// a TypeError, one that converts but breaks a rule gives another error, and the listing afterwards
// proves that no refused call left a record.
TEST_F(PythonConnectTest, DataStoresAreAddedListedReadAndRemovedWithTheirDictionaries) {
  python_test::Run(R"PY(
KEYS = ["name", "access_key", "secret_key", "bucket_name", "region", "endpoint", "url_expiration_minutes",
        "use_virtual_addressing", "kind", "key_id", "rekey_state"]
TYPES = [str, str, str, str, str, str, int, bool, str, str, str]
import re

assert connect.list_data_stores() == []
assert connect.get_data_store("reports") is None

# The five positional strings alone: HTTPS to the service, a week, path style.
plain = connect.add_data_store("plain", "AK", "SK", "bkt", "eu-west-1")
assert list(plain) == KEYS, list(plain)
assert [type(plain[k]) for k in KEYS] == TYPES, plain
assert plain["endpoint"] == "" and plain["url_expiration_minutes"] == 10080
assert plain["use_virtual_addressing"] is False
assert plain["secret_key"] == "" and plain["kind"] == "S3DataStore" and plain["rekey_state"] == "no_rekey"
assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", plain["key_id"]), plain

# The scheme in capitals; host, port and path kept as given.
shouted = connect.add_data_store("shouted", "AK2", "SK2", "bkt2", "us-east-2", "HTTPS://s3.Example.org:9000/base",
                                 url_expiration_minutes=4320, use_virtual_addressing=True)
assert shouted["endpoint"] == "https://s3.Example.org:9000/base", shouted
assert shouted["url_expiration_minutes"] == 4320 and shouted["use_virtual_addressing"] is True
local = add_store("local")
assert local["endpoint"] == endpoint, local

listed = connect.list_data_stores()
assert sorted(d["name"] for d in listed) == ["local", "plain", "shouted"], listed
assert all(list(d) == KEYS and d["secret_key"] == "" for d in listed)

# Only a single look-up answers the secret.
got = connect.get_data_store("shouted")
assert got["secret_key"] == "SK2" and got["key_id"] == shouted["key_id"], got
assert {k: v for k, v in got.items() if k != "secret_key"} == {k: v for k, v in shouted.items() if k != "secret_key"}

raises(FileExistsError, connect.add_data_store, "plain", "A", "S", "b", "r",
       text="Data store with name plain already exists")
raises(RuntimeError, connect.add_data_store, "", "A", "S", "b", "r", text="Cannot add data stores with an empty name")
raises(RuntimeError, connect.add_data_store, "short", "A", "S", "b", "r", url_expiration_minutes=4319,
       text="urlExpirationMinutes must be at least 4320")
raises(RuntimeError, connect.add_data_store, "long", "A", "S", "b", "r", url_expiration_minutes=10081,
       text="urlExpirationMinutes cannot exceed 10080")
for bad, text in [("s3.example.org:9000", "Endpoint must include scheme (http:// or https://): s3.example.org:9000"),
                  ("ftp://s3.example.org", "Endpoint must use http:// or https:// scheme: ftp://s3.example.org"),
                  ("https://", "Endpoint must include a host after the scheme: https://")]:
    raises(ValueError, connect.add_data_store, "bad", "A", "S", "b", "r", bad, text=text)
# Arguments that do not fit are refused before anything runs.
for value in (-1, 2**32, 1.5):
    raises(TypeError, connect.add_data_store, "typed", "A", "S", "b", "r", url_expiration_minutes=value)
    raises(TypeError, connect.list_external_files, "plain", limit=value)
raises(TypeError, connect.link_file, "/x", "plain", "o", size=-1)
assert sorted(d["name"] for d in connect.list_data_stores()) == ["local", "plain", "shouted"]

connect.remove_data_store("plain")
assert connect.get_data_store("plain") is None
raises(KeyError, connect.remove_data_store, "plain")
raises(KeyError, connect.rekey_data_store, "plain", "A", "S")
)PY",
                   Scope());
}

// Checks the sealed secret from both sides. First a store added from Python is opened with both
// private keys, which shows the exact plain text that was sealed. Then records with two kinds of
// plain text are written past Connect, straight through the manager, and Connect must read the
// same secret from each and link a file with it.
TEST_F(PythonConnectTest, SecretsAreSealedInTheFormEveryClientReadsAndBothFormsAreRead) {
  ConnectClient& client = Client();
  // The plain text every client of the kelsum seals: a tuple of the secret
  // as one compact String element.
  Tuple sealedForm;
  sealedForm.AppendCompact(TupleElement(std::string(S3rverPeer::kSecretKey)));
  python_test::Run(R"PY(add_store("written"))PY", Scope());
  const std::optional<DataStoreInfo> written = client.Manager().Get("written");
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(written.has_value());
  const auto& stored = std::get<S3DataStore>(written->dataStore);
  // The hub's private key is available here because the wrapper was built with the matching public
  // test key, so the test can open what was sealed for the hub.
  const std::unique_ptr<RSACryptoHelper> hub =
      CreateRSACryptoHelperFromPrivateKey(std::string(test_support::TestKelsumTokenPrivateKey().data(),
                                                      test_support::TestKelsumTokenPrivateKey().size()),
                                          KelsumVersion::V10);
  // The same secret is sealed twice, for the administrators' group and for the hub, and both
  // copies must open to the same bytes.
  for (const Tuple& plain : {DecryptFromTuple(*client.AdminCrypto(), stored.adminEncryptedSecretKey),
                             DecryptFromTuple(*hub, stored.encryptedSecretKey)}) {
    // Compared with explicit lengths, so the tuple's encoding bytes count too, including any zero
    // bytes.
    EXPECT_EQ(std::string(plain.Data(), plain.DataSize()), std::string(sealedForm.Data(), sealedForm.DataSize()));
  }

  // Records as another client of the kelsum writes them, and as this one
  // wrote them before: the secret's own bytes.
  const std::string endpoint = kelsum_.Peers().Endpoint();
  // Builds a complete record around a given plain text, sealed for both readers, so that the two
  // records below differ in nothing but the form of the secret.
  const auto record = [&](const ConstTuple& plain) {
    S3DataStore store;
    store.accessKeyId = S3rverPeer::kAccessKeyId;
    store.encryptedSecretKey = EncryptToTuple(*hub, plain);
    store.adminEncryptedSecretKey = EncryptToTuple(*client.AdminCrypto(), plain);
    store.bucketName = bucket_;
    store.region = "us-east-1";
    store.endpoint = endpoint;
    store.useHttps = 0;
    return DataStore(store);
  };
  client.Manager().Add("another", record(sealedForm));
  // The plain text is the secret's raw bytes with no tuple element around them, in contrast to
  // sealedForm.
  client.Manager().Add("earlier", record(ConstTuple(std::string(S3rverPeer::kSecretKey))));
  // Each reads back as the secret, and the links of each are signed with it
  // (the server checks the signature of the look-up of size and etag).
  python_test::Run(R"PY(
for name in ("written", "another", "earlier"):
    assert connect.get_data_store(name)["secret_key"] == secret, (name, connect.get_data_store(name)["secret_key"])
    connect.link_file("/" + name + ".bin", name, object_id)
    assert connect.count_external_files(name) == 1, name
)PY",
                   Scope());
}

// Looks for the record that adding a store should leave, directly in the key store and not through
// Connect. The lifetime of 5000 minutes differs from the default of 10080, so the value found must
// come from this very call.
TEST_F(PythonConnectTest, EachChangeLeavesItsTelemetryRecordInTheGlobalKeyStore) {
  python_test::Run(R"PY(add_store("reports", url_expiration_minutes=5000))PY", Scope());
  ConnectClient& client = Client();
  Tuple key;
  // The middle element is the node number Client() uses; the last one names the change. Element
  // types matter as well, since a tuple key is matched by its encoded bytes.
  key.Append(TupleElement(uint8_t{13})).Append(TupleElement(uint32_t{21})).Append(TupleElement("AddDataStore"));
  // The same prefix bounds the range at both ends, so the query finds the record without knowing
  // what the key holds after these three elements.
  const KeyRangeQuery one(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId);
  auto found = client.Manager().KeyStore()->GetIterator(one);
  // Fatal, since reading a value from an exhausted iterator would make the checks below
  // meaningless.
  ASSERT_TRUE(found->IsValid());
  const ConstTuple value = found->GetValue();
  EXPECT_EQ(value.Get(0).TextAsString(), kPrincipal);
  // The time depends on the moment of the run, so only its shape is checked: 20 characters, ending
  // in Z.
  EXPECT_EQ(value.Get(1).TextAsString().size(), std::string("2026-12-20T16:00:00Z").size());
  EXPECT_EQ(value.Get(1).TextAsString().back(), 'Z');
  EXPECT_EQ(value.Get(2).TextAsString(), "reports");
  EXPECT_EQ(value.Get(3).GetUInt32(), 5000u);
}

// Links three objects and reads them back whole and in pages. With a limit of 2 the first page has
// two files and a cursor, and the second has the third file and an empty cursor; joined, the ids
// must equal the full listing in the same order. A store with linked files cannot be removed until
// they are unlinked. The quotes inside the text expected of the KeyError are there because
// Python's str() of a KeyError shows the repr of its argument.
TEST_F(PythonConnectTest, ObjectsAreLinkedListedInPagesCountedAndUnlinkedButNothingElseIsDeleted) {
  ConnectClient& client = Client();
  // An ordinary directory and file, made through the facade directly so that neither witness
  // records it.
  client.Facade().CreateDir("/folder");
  // Create returns an open handle, which is closed at once; the test needs only the entry.
  client.Facade().Close(client.Facade().Create("/plain.txt", FileSystem::LockingOptions{}));
  python_test::Run(R"PY(
add_store("reports")
assert connect.list_external_files("reports") == {"file_paths": [], "file_ids": [], "has_more": False, "cursor": ""}
assert connect.count_external_files("reports") == 0

connect.link_file("/report.bin", "reports", object_id)
connect.link_file("/folder/b.bin", "reports", "b.bin", size=5, checksum="etag-b")
connect.link_file("/c.bin", "reports", "c.bin", None, "ignored without a size")
raises(FileExistsError, connect.link_file, "/c.bin", "reports", "c.bin")
raises(KeyError, connect.link_file, "/none.bin", "no-such-store", "c.bin",
       text="'Data store with name no-such-store does not exist'")

everything = connect.list_external_files("reports")
assert list(everything) == ["file_paths", "file_ids", "has_more", "cursor"], everything
assert sorted(everything["file_paths"]) == ["/c.bin", "/folder/b.bin", "/report.bin"], everything
assert all(type(i) is int for i in everything["file_ids"]) and len(set(everything["file_ids"])) == 3
assert everything["has_more"] is False and everything["cursor"] == ""
assert connect.count_external_files("reports") == 3

# Pages of two: a cursor after the first, none after the last.
first = connect.list_external_files("reports", 2)
assert len(first["file_paths"]) == 2 and first["has_more"] is True, first
key_id = connect.get_data_store("reports")["key_id"]
assert first["cursor"].startswith(key_id + "|") and len(first["cursor"]) > len(key_id) + 1, first
second = connect.list_external_files("reports", limit=2, cursor=first["cursor"])
assert second["has_more"] is False and second["cursor"] == "", second
assert sorted(first["file_paths"] + second["file_paths"]) == sorted(everything["file_paths"])
assert first["file_ids"] + second["file_ids"] == everything["file_ids"]
# A cursor of the data store alone starts at its first file.
assert connect.list_external_files("reports", 10, key_id + "|") == everything
raises(RuntimeError, connect.list_external_files, "reports", cursor="no bar", text="Invalid cursor token")
raises(RuntimeError, connect.list_external_files, "reports", cursor="not-a-uuid|")
raises(RuntimeError, connect.list_external_files, "reports", cursor=key_id + "|0:0", text="Invalid cursor token")
raises(ValueError, connect.list_external_files, "reports", cursor=key_id + "|seven")
raises(KeyError, connect.count_external_files, "no-such-store")

raises(RuntimeError, connect.remove_data_store, "reports", text="Cannot remove data store with associated files")

# Ordinary entries are refused and stay.
raises(ValueError, connect.unlink_file, "/plain.txt", text="Not an external file: /plain.txt")
raises(ValueError, connect.unlink_file, "/folder", text="Not an external file: /folder")
raises(FileNotFoundError, connect.unlink_file, "/missing.bin")
for path in ("/report.bin", "/folder/b.bin", "/c.bin"):
    connect.unlink_file(path)
assert connect.count_external_files("reports") == 0
connect.remove_data_store("reports")
)PY",
                   Scope());
  // Asked of the native facade, so the result does not rest on what Connect itself reports.
  EXPECT_TRUE(client.Facade().FileExists("/plain.txt"));
  EXPECT_TRUE(client.Facade().DirExists("/folder"));
  EXPECT_FALSE(client.Facade().FileExists("/report.bin"));
  // Every facade call ran with the interpreter lock released.
  const std::map<std::string, bool> calls = client.Witness().Take();
  for (const char* operation : {"CreateSingleObjectFile", "GetEntryPath", "IsExternalFile"}) {
    // Checked first because an operation that never ran has no flag, and at() would then throw
    // instead of giving a clear failure.
    ASSERT_EQ(calls.count(operation), 1u) << operation;
    EXPECT_FALSE(calls.at(operation)) << operation << " ran with the interpreter lock held";
  }
}

// Makes a link, points it at a new address and removes it. Making it twice fails because the path
// is taken, and updating a path that does not exist fails as well. The size is passed both by
// position and by keyword, so both ways of calling are covered.
TEST_F(PythonConnectTest, HttpLinksAreMadeAndRepointedWithoutTheInterpreterLock) {
  ConnectClient& client = Client();
  python_test::Run(R"PY(
connect.link_http_file("/web.bin", "http://127.0.0.1:9/content.bin", 10)
connect.update_http_file_url("/web.bin", "http://127.0.0.1:9/other.bin", size=10)
raises(FileExistsError, connect.link_http_file, "/web.bin", "http://127.0.0.1:9/content.bin", size=10)
raises(FileNotFoundError, connect.update_http_file_url, "/nothing.bin", "http://127.0.0.1:9/x", 10)
connect.unlink_file("/web.bin")
)PY",
                   Scope());
  EXPECT_FALSE(client.Facade().FileExists("/web.bin"));
  const std::map<std::string, bool> calls = client.Witness().Take();
  // The three operations behind the three successful Connect calls; each must have been recorded,
  // and never with the interpreter lock held.
  for (const char* operation : {"CreateHttpFile", "UpdateHttpFileUrl", "IsExternalFile"}) {
    ASSERT_EQ(calls.count(operation), 1u) << operation;
    EXPECT_FALSE(calls.at(operation)) << operation;
  }
}

// Creating a link yields a file handle that Python never sees, so Connect has to close it itself.
// One S3 link and one HTTP link are made, which means two closes.
TEST_F(PythonConnectTest, EachLinkItMakesItGivesItsHandleBackForAtOnce) {
  ConnectClient& client = Client();
  python_test::Run(R"PY(
add_store("reports")
connect.link_file("/report.bin", "reports", object_id)
connect.link_http_file("/web.bin", "http://127.0.0.1:9/content.bin", 10)
)PY",
                   Scope());
  // Nothing else is there to close the handles of the links made: they
  // would stay open on the facade for as long as it lives.
  size_t closes = 0;
  // Closing belongs to the plain FileSystem interface, so the calls are in this witness and not in
  // the link witness. Other operations in the list are skipped.
  for (const auto& call : client.FileSystemWitness().Take()) {
    closes += call.operation == "Close" ? 1 : 0;
  }
  // Exactly two: fewer would mean a handle left open, more would mean one closed twice or another
  // handle closed.
  EXPECT_EQ(closes, 2u);
}

// Compares three cases. A store without linked files takes any credentials. A store with one
// linked file refuses unknown credentials, and its whole record stays equal to the earlier one.
// The same store accepts credentials that work, after which its state is "in_progress" and its key
// id is a new one, even though access key and secret are the same as before.
TEST_F(PythonConnectTest, ARekeyProbesTheFirstLinkedObjectWithTheNewCredentialsBeforeItChangesAnything) {
  python_test::Run(R"PY(
add_store("reports")
# Without linked files there is nothing to probe: any credentials pass.
add_store("empty")
connect.rekey_data_store("empty", "NEWKEY", "new-secret")
got = connect.get_data_store("empty")
assert got["rekey_state"] == "in_progress" and got["access_key"] == "NEWKEY" and got["secret_key"] == "new-secret", got

connect.link_file("/report.bin", "reports", object_id)
before = connect.get_data_store("reports")
e = raises(RuntimeError, connect.rekey_data_store, "reports", "AKIAUNKNOWN000000000", "wrong")
assert str(e).startswith("Failed to validate credentials: "), str(e)
assert connect.get_data_store("reports") == before
connect.rekey_data_store("reports", access, secret)
after = connect.get_data_store("reports")
assert after["rekey_state"] == "in_progress" and after["key_id"] != before["key_id"], after
)PY",
                   Scope());
}

// Takes the lock natively and lets a second native holder and then a Python call run into it.
// Reading needs no lock: get_data_store answers None while the lock is held, which also proves
// that the blocked add wrote nothing.
TEST_F(PythonConnectTest, TwoHoldersOfTheDataStoresLockInOneProcessExcludeEachOther) {
  // Has to be the first call of Client() in this test; with Scope() first, the proxy would use the
  // real clock and each refused attempt would last its full 30 seconds.
  ConnectClient& client = Client(true);
  PythonDataStoresManager& manager = client.Manager();
  const KeyRangeLocking::LockOwner first = manager.LockDataStoresRange();
  // A second bracket of the same node (another Python thread) waits out the
  // lock instead of sharing it.
  EXPECT_EQ(WrappedMessageOf<LockingException>([&] { manager.LockDataStoresRange(); }),
            "Failed to acquire data stores lock");
  // Adding a store takes the same lock, so it fails with the same text, here as a BlockingIOError.
  python_test::Run(R"PY(
raises(BlockingIOError, connect.add_data_store, "blocked", "A", "S", "b", "r",
       text="Failed to acquire data stores lock")
assert connect.get_data_store("blocked") is None
)PY",
                   Scope());
  // The owner returned by the lock call is needed to release it, because the node number alone
  // would not tell two holders apart.
  manager.UnlockDataStoresRange(first);
  const KeyRangeLocking::LockOwner second = manager.LockDataStoresRange();
  // The node stays the same while the lock id changes, and it is this id that separates two
  // holders in one process.
  EXPECT_EQ(second.nodeId, first.nodeId);
  EXPECT_NE(second.lockId, first.lockId);
  manager.UnlockDataStoresRange(second);
  // Shows that both releases worked: the add succeeds only if the lock can be taken again.
  python_test::Run(R"PY(assert connect.add_data_store("free", "A", "S", "b", "r")["name"] == "free")PY", Scope());
}

// Calls every public method after a detach and expects one and the same error. The arguments have
// valid types on purpose, since a TypeError from converting them would come before the check for
// the detach.
TEST_F(PythonConnectTest, AfterTheDetachEveryMethodRaisesInsteadOfReachingFreedObjects) {
  py::dict scope = Scope();
  // Adds a real store first, so that "reports" exists and the errors below can come from the
  // detach alone.
  python_test::Run(R"PY(add_store("reports"))PY", scope);
  // The Python object keeps its share of the wrapper, so the methods can still be called. The
  // client's destructor calls Detach() again, so a second call has to be harmless.
  Client().Connect()->Detach();
  python_test::Run(R"PY(
DETACHED = "This Connect object is no longer usable: its kelsum was unlinked or its daemon stopped"
calls = [
    (connect.add_data_store, ("n", "a", "s", "b", "r")), (connect.remove_data_store, ("reports",)),
    (connect.list_data_stores, ()), (connect.get_data_store, ("reports",)),
    (connect.rekey_data_store, ("reports", "a", "s")), (connect.link_file, ("/x", "reports", "o")),
    (connect.link_http_file, ("/x", "http://h/x")), (connect.update_http_file_url, ("/x", "http://h/x")),
    (connect.unlink_file, ("/x",)), (connect.list_external_files, ("reports",)),
    (connect.count_external_files, ("reports",)), (connect.are_data_stores_available, ()),
]
for call, args in calls:
    raises(RuntimeError, call, *args, text=DETACHED)
)PY",
                   scope);
}

// Each row supplies one more argument than the row before and leaves the later ones null, so the
// message received shows which check runs first. Reordering the constructor's checks would break a
// row even though every check were still there.
TEST_F(PythonConnectTest, TheConstructorRefusesWhatIsMissingInOrder) {
  ConnectClient& client = Client();
  FileSystemAspects& facade = client.Facade();
  PythonDataStoresManager* manager = &client.Manager();
  const SecureString key = commonKey_;
  const std::string pem = test_support::TestKelsumTokenPublicKey();
  // The constructor's arguments in their order, with the text expected for the first one that is
  // null.
  struct Case {
    PythonDataStoresManager* manager;
    FileSystem* fileSystem;
    FileSystemExtended* extended;
    ExternalFiles* external;
    std::shared_ptr<RSACryptoBase> admin;
    const char* text;
  };
  // The facade fills three columns because it implements all three interfaces; no witness is
  // needed, as nothing is called through them.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, nullptr, "PythonDataStoresManager is null"},
      {manager, nullptr, nullptr, nullptr, nullptr, "FileSystem is null"},
      {manager, &facade, nullptr, nullptr, nullptr, "FileSystemExtended is null"},
      {manager, &facade, &facade, nullptr, nullptr, "ExternalFiles is null"},
      {manager, &facade, &facade, &facade, nullptr, "Admin group crypto is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      // An unnamed temporary: the constructor is expected to throw, so no wrapper comes into being
      // and nothing needs detaching.
      PythonConnectWrapper(c.manager, c.fileSystem, c.extended, c.external, c.admin, pem, key, 21, "");
      // Reached only when the constructor accepted a null argument; without it such a row would
      // pass unnoticed.
      ADD_FAILURE() << "constructed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

}  // namespace
