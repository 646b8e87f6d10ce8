// The route "external-files" over real HTTP: the external-files entry point
// checks each proof with the signed-in administrator's user session (the
// web service for tests), then the facade hands the operation to the real
// file-system actor of a client over its whole chain, whose identity service
// is that administrator's: single-object files over an object of a data
// store on the S3 server of the tests, HTTP link files, and the refusals of
// bad requests, which create nothing.
#include "FileSystem/Rest/ExternalFilesRest.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "AdminSession.h"
#include "CallableTestSupport.h"
#include "ConfigManager/AdminCryptoConfig.h"
#include "ConfigManager/Configurable.h"
#include "Crypto/AESCipher.h"
#include "Crypto/RSACryptoHelper.h"
#include "FileStoreChain.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystem/Auth/Interface/IdService.h"
#include "FileSystem/ExternalFiles/DataStoresManager.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Locking/EmptyFileLockingClient.h"
#include "FileSystemActorChain.h"
#include "FileSystemSettings.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "NginxPeer.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/ParentLinkIndex.h"
#include "ObjectStore/Interface/ObjectStore.h"
#include "Rest/RestfulService.h"
#include "RestCall.h"
#include "S3rverPeer.h"
#include "TempDir.h"

namespace {

using Parameters = RestCallTest::QueryParameters;
using Reply = RestCallTest::Reply;

// Upper bound handed to each StopActor call in TearDown.
constexpr std::chrono::seconds kStopWait{60};
// The one node number for the store chain, the file system parameters and the administrator's
// session. SetUp passes it to all three, so change it only here.
constexpr NodeId kNode = 11;
constexpr char kDataStore[] = "reports";
// The slash is part of the object id. The id travels as a query value, so it never mixes with the
// sub-path, and the description must return it with the slash unescaped.
constexpr char kObject[] = "dir/report.bin";
// Compared with the whole body of each 405 reply, so a change of this text in the handler shows up
// here.
constexpr char kNotImplemented[] = "This operation is not implemented.";

/// The HTTP server of the link files' contents: two files of one size with
/// other bytes.
test_support::NginxPeer& Web() {
  // Started by the first caller and then shared by the whole process. The pointer is never
  // deleted, so no destructor runs for it at exit.
  static test_support::NginxPeer* const peer = [] {
    auto* started = new test_support::NginxPeer(ORVIK_NGINX);
    started->Put("first.bin", std::string(5000, 'f'));
    started->Put("second.bin", std::string(5000, 's'));
    // Ten bytes against the 5000 of the other two files: the size difference is what makes the
    // replacement of a link's address fail.
    started->Put("short.bin", "ten bytes!");
    return started;
  }();
  return *peer;
}

// SetUp builds a complete client for each test: the store chain first, then the actors on its
// system, then the facade, and the HTTP service last. TearDown goes the other way, because the
// later parts hold references to the earlier ones.
class ExternalFilesRestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here ends SetUp and skips the test body, but TearDown still runs. It then
    // finds chain_, actor_ and facade_ empty.
    ASSERT_TRUE(kelsum_.Ready()) << "The S3 server did not start: run ./dev deps";
    nodes_ = NodeKvHelper::Create(GetKelsumContext().GetKelsumVersion());
    chain_test::ChainOptions options;
    options.node = kNode;
    options.directory = directory_.Path() / "client";
    options.cacheSizeMiB = 64;
    // The log store opens the signed links of single-object files with the
    // kelsum's common key.
    const SecureString commonKey = AESCipher::GenerateKey();
    // Built from pointer and size, because a binary key may contain zero bytes that would cut a C
    // string short.
    options.globalSettings = {
        Config::Setting("ConfigBootstrap.commonConfigKey", std::string(commonKey.data(), commonKey.size()))};
    chain_ = std::make_unique<chain_test::FileStoreChain>(kelsum_.Peers(), options);
    // The index is built with nodes_, so the helper must exist by now, and it is registered before
    // the file system actor that works on this meta store is created.
    CallExternal(0, chain_->MetaStore(), &MetaStoreIndexControl::RegisterIndex, MakeParentLinkIndex(*nodes_));
    ActorSystem& system = chain_->System();
    locking_ = system.CreateActorOf(system.GetDispatcher(), "FileLockingClient",
                                    [] { return new EmptyFileLockingClient(); });
    // An actor that runs a given function. SetUp uses it to create the file system actor from
    // within another actor instead of from the test's thread.
    builder_ = system.CreateActorOf(system.GetDispatcher(), "FileSystemBuilder",
                                    [] { return new callable_test::RunnerActor(); });
    // Created this early because the context below takes its identity service. It is started only
    // once the file system actor exists.
    admin_ = std::make_unique<rest_test::AdminSession>(system);

    FileSystemContext context;
    context.metaStore = chain_->MetaStore();
    // The meta store's actor fills both roles, metadata and synchronizer.
    context.synchronizer = chain_->MetaStore();
    context.fileStore = chain_->FileStore();
    context.configManager = chain_->ConfigManager();
    context.dataCache = chain_->DataCache();
    context.objectStore = chain_->Router();
    context.fileLocking = locking_;
    context.idService = admin_->IdService();
    FileSystemParams params;
    params.name = "kelsum.workspace";
    params.blockSize = static_cast<uint32_t>(fs_test::kBlockSize);
    // The limit is 2^31 blocks, so it follows the block size if that changes.
    params.fileSizeLimit = fs_test::kBlockSize << 31;
    params.nodeNumber = kNode;
    const ShareAccessList shares{kelsum_.RootShare()};
    // The outer function captures by reference, which is enough because the call is over before
    // SetUp goes on: the next statement already uses actor_. The inner factory copies context,
    // params and shares, so it does not depend on SetUp's locals.
    CallExternal(0, builder_, &callable_test::Runner::Run, std::function<void()>([&] {
                   actor_ = system.CreateActorOf(system.GetDispatcher(), "FileSystem", [context, params, shares] {
                     return new FileSystemActor(context, params, shares, {});
                   });
                 }));
    // Asked for before any file is created. Only the completion of the call matters here, so its
    // result is dropped.
    static_cast<void>(CallExternal(-5, actor_, &FileSystemInternal::GenerateFutureFileIds, uint64_t{0}));
    admin_->Start(chain_->MetaStore(), chain_->ConfigManager(), kNode);
    // Both steps come before the service starts, so the first request already finds external files
    // switched on and the data store registered.
    SwitchOn();
    AddDataStore();

    facade_ = std::make_unique<FileSystemAspects>(actor_, ActorRef());
    // The handler gets a bare pointer to the facade, which the fixture owns. The facade must
    // therefore outlive the running service, and TearDown stops the service before it resets the
    // facade.
    service_.RegisterHandler("external-files",
                             std::make_shared<ExternalFilesRest>(facade_.get(), admin_->Authorizer()));
    service_.Start();
  }

  // The service goes first, so that no request can reach the facade while it is being destroyed.
  // The file system actor stops before admin_, whose identity service it holds, and chain_ goes
  // last because its actor system carries all the others.
  void TearDown() override {
    service_.Stop();
    facade_.reset();
    // Null when SetUp ended at its first check. No actor exists in that case, and there is no
    // system to stop one on.
    if (chain_ != nullptr) {
      ActorSystem& system = chain_->System();
      // Assigned late in SetUp, so it can still be null although the chain exists.
      if (actor_ != nullptr) {
        system.StopActor(actor_, kStopWait);
      }
      admin_.reset();
      system.StopActor(builder_, kStopWait);
      system.StopActor(locking_, kStopWait);
      chain_.reset();
    }
  }

  /// The kelsum's switch of external files, as the configuration manager
  /// hands it to the actor and to the HTTP store that reads the files.
  void SwitchOn() {
    // The setting has to arrive at two actors by two different calls. The file system actor
    // applies it as settings, while the HTTP store is told of a changed configuration.
    CallExternal(0, actor_, &Config::Configurable::ApplySettings, ExternalFiles(1));
    // Looked up by name because the chain hands out no reference to this store here. The check
    // turns a changed name into a clear failure instead of a call on a null reference.
    const ActorRef http = chain_->System().GetActorRef("HttpObjectStore.Direct");
    ASSERT_NE(http, nullptr);
    CallExternal(0, http, &Config::ConfigObserver::OnConfigChanged, ExternalFiles(1));
  }

  /// A bucket of its own holding kObject, registered as the data store
  /// "reports" whose secret is sealed for the workspace's administrators.
  void AddDataStore() {
    // The process id keeps the buckets of concurrent test processes apart. Within one process each
    // test uses the same name.
    const std::string bucket = "rest-external-" + std::to_string(::getpid());
    const ActorRef router = chain_->Router();
    CallExternal(0, router, &ObjectStore::CreateBucket, bucket, std::string());
    // These 3000 bytes are the size that the first test expects of the created file, and the value
    // it sends as SIZE.
    const std::string bytes(3000, 'r');
    CallExternal(0, router, &ObjectStore::PutObject, bucket, std::string(kObject),
                 MemRange(bytes.data(), bytes.size()), ObjectStoreRetryStrategy::NoRetry);
    // The key pair of the administrators' group, taken from the session's web service, so what is
    // sealed here can be opened with that group's private key.
    const std::shared_ptr<RSACryptoBase> adminKey(CreateRSACryptoHelperFromPrivateKey(
        admin_->Web().GroupPrivateKeyPem(Auth::kAdminGroupId), GetKelsumContext().GetKelsumVersion()));
    const AdminCryptoConfig sealing(adminKey);
    S3DataStore store;
    store.accessKeyId = S3rverPeer::kAccessKeyId;
    // The same secret is sealed twice, once for each field, by separate calls.
    store.encryptedSecretKey = sealing.EncryptToTuple(S3rverPeer::kSecretKey);
    store.adminEncryptedSecretKey = sealing.EncryptToTuple(S3rverPeer::kSecretKey);
    store.bucketName = bucket;
    store.region = "us-east-1";
    store.endpoint = kelsum_.Peers().Endpoint();
    // The endpoint is the local S3 server, which is reached over plain HTTP.
    store.useHttps = 0;
    BlockingTupleKeyStore keys(chain_->MetaStore(), 0);
    // The store is added directly through the key store, not over the route under test, so a
    // failure here is no failure of the handler.
    ClientDataStoresManager(&keys).Add(kDataStore, store);
  }

  // The path given is the part after the route's name: "other" becomes "/external-files/other".
  // The port is asked of the service on each call because it is not fixed in advance.
  Reply Send(const std::string& method, const std::string& path, const Parameters& parameters) {
    return RestCallTest::Call(service_.GetPort(), method, "/external-files/" + path, parameters);
  }
  // Takes a copy, so the caller's list stays without a token and can be used again for the cases
  // that need none.
  Parameters WithProof(Parameters parameters) {
    parameters.insert(parameters.begin(), {"workspaceAccessToken", admin_->Token()});
    return parameters;
  }
  // Asks the facade directly instead of the route, so a test can prove that nothing was created
  // whatever the HTTP reply says.
  bool Exists(const std::string& path) { return facade_->FileExists(path); }
  // Makes one read into 8192 bytes and cuts the string to the count returned. That is enough for
  // the 5000 bytes of the link files; longer contents would need a larger buffer or a loop.
  std::string ReadFile(const std::string& path) {
    const FileHandle handle = facade_->Open(path, DesiredAccess::kRead, FileSystem::LockingOptions{}, false);
    std::string bytes(8192, '\0');
    BasicMutableBuffer buffer(bytes.data(), bytes.size());
    bytes.resize(facade_->Read(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, &buffer, 0));
    facade_->Close(handle);
    return bytes;
  }

  // Members are destroyed in reverse order of declaration, so the servers and the directory
  // outlive the chain that uses them. Keep these first when adding members.
  fs_test::FileSystemActorChain kelsum_;
  TempDir directory_;
  std::shared_ptr<NodeKvHelper> nodes_;
  std::unique_ptr<chain_test::FileStoreChain> chain_;
  ActorRef locking_;
  ActorRef builder_;
  std::unique_ptr<rest_test::AdminSession> admin_;
  ActorRef actor_;
  std::unique_ptr<FileSystemAspects> facade_;
  // Port 0 leaves the choice to the system, so parallel runs do not compete for one port. Send
  // reads the actual number.
  RestfulService service_{"127.0.0.1", 0, "ExternalFilesRestTest"};
};

TEST_F(ExternalFilesRestTest, ASingleObjectFileIsCreatedOverTheDataStoresObjectAndDescribed) {
  const Reply created =
      Send("PUT", "single-object-file",
           WithProof({{"path", "/report.bin"}, {"datastore", kDataStore}, {"object-id", kObject}}));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body, "");
  EXPECT_TRUE(facade_->IsExternalFile("/report.bin", kLiveFileSystemSnapshotId));
  // The request named no size, so the 3000 can only come from the object itself.
  EXPECT_EQ(facade_->GetEntry("/report.bin", 0).size, 3000u) << "the object's size";

  const Reply described = Send("GET", "single-object-file", WithProof({{"path", "/report.bin"}}));
  ASSERT_EQ(described.status, 200) << described.body;
  // The whole text is compared, so an added space, another key order or an escaped slash in the
  // object id would fail the test.
  EXPECT_EQ(described.body, std::string("{\"datastore\":\"") + kDataStore + "\",\"objectId\":\"" + kObject + "\"}")
      << "written compactly, keys in order";

  // SIZE in capitals shows that parameter names match in any case. Were it not recognised, the
  // checksum would stand alone and the request would get the 400 that the table of bad requests
  // expects for that.
  const Reply withMetadata = Send("PUT", "single-object-file",
                                  WithProof({{"path", "/sized.bin"},
                                             {"datastore", kDataStore},
                                             {"object-id", kObject},
                                             {"SIZE", "3000"},
                                             {"checksum", "abc"}}));
  EXPECT_EQ(withMetadata.status, 200) << withMetadata.body;
  EXPECT_TRUE(Exists("/sized.bin"));
}

TEST_F(ExternalFilesRestTest, AnHttpLinkFileIsCreatedAndItsAddressReplaced) {
  ASSERT_TRUE(Web().Started()) << "nginx did not start";
  const Reply created =
      Send("PUT", "http-link-file", WithProof({{"path", "/link.bin"}, {"url", Web().Url("/first.bin")}}));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body, "");
  EXPECT_TRUE(facade_->IsExternalFile("/link.bin", kLiveFileSystemSnapshotId));
  EXPECT_EQ(facade_->GetEntry("/link.bin", 0).size, 5000u) << "the size the server tells";
  // The bytes come through the file system actor and its HTTP store, which covers the read path as
  // well as the creation.
  EXPECT_EQ(ReadFile("/link.bin"), std::string(5000, 'f'));

  // Both files have 5000 bytes but different letters, and the new address is accepted: equal size
  // is enough here, and the bytes are not compared.
  const Reply replaced =
      Send("PUT", "http-link-file-url", WithProof({{"path", "/link.bin"}, {"url", Web().Url("/second.bin")}}));
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(replaced.body, "");
  // The address reaches the file system, which takes only one that serves
  // as many bytes.
  const Reply mismatch =
      Send("PUT", "http-link-file-url", WithProof({{"path", "/link.bin"}, {"url", Web().Url("/short.bin")}}));
  EXPECT_EQ(mismatch.status, 400);
  // Searched for within the body, not compared with it, so text around the message is allowed.
  EXPECT_NE(mismatch.body.find("The URL must point to the same content."), std::string::npos) << mismatch.body;

  const Reply refused = Send("PUT", "http-link-file", WithProof({{"path", "/ftp.bin"}, {"url", "ftp://x/y"}}));
  EXPECT_EQ(refused.status, 400) << "the file system checks the address: " << refused.body;
  EXPECT_FALSE(Exists("/ftp.bin"));
  // Nothing was created at this path, so the request has no link to update. The sub-path for
  // addresses changes existing files and does not create one.
  const Reply update = Send("PUT", "http-link-file-url", WithProof({{"path", "/none.bin"}, {"url", "https://x/y"}}));
  EXPECT_EQ(update.status, 400) << update.body;
}

TEST_F(ExternalFilesRestTest, ABadRequestGetsItsStatusAndTextAndCreatesNothing) {
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    Parameters parameters;
    int status;
    std::string body;  // empty: not compared
  };
  const auto required = [](const std::string& name) {
    return "Empty required parameter '" + name + "' is not allowed!";
  };
  // Complete parameters for a single-object file. With a proof they would create /bad.bin, so each
  // case built on them is refused only for the one thing it changes.
  const Parameters good = {{"path", "/bad.bin"}, {"datastore", kDataStore}, {"object-id", kObject}};
  // Extras go after the good parameters and the proof goes in front. Without a proof the list
  // holds no token at all, not an empty one.
  const auto with = [&](Parameters extra, bool proof = true) {
    Parameters parameters = good;
    parameters.insert(parameters.end(), extra.begin(), extra.end());
    return proof ? WithProof(parameters) : parameters;
  };
  // The statuses also fix the order of the checks. A PUT without token to an unknown sub-path gets
  // 400, so the token comes before the sub-path; the same GET gets 405, so there the sub-path
  // comes first. POST and DELETE get 405 without any token. An empty checksum is reported as an
  // empty required parameter, not as a missing partner of the size.
  const std::vector<Case> cases = {
      {"no token", "PUT", "single-object-file", with({}, false), 400, required("workspaceAccessToken")},
      {"no token on another sub-path",
       "PUT",
       "other",
       {{"path", "/bad.bin"}},
       400,
       required("workspaceAccessToken")},
      {"no path", "PUT", "http-link-file", WithProof({{"url", "https://x/y"}}), 400, required("path")},
      {"no data store", "PUT", "single-object-file", WithProof({{"path", "/bad.bin"}, {"object-id", kObject}}), 400,
       required("datastore")},
      {"no object", "PUT", "single-object-file", WithProof({{"path", "/bad.bin"}, {"datastore", kDataStore}}), 400,
       required("object-id")},
      {"no url", "PUT", "http-link-file", WithProof({{"path", "/bad.bin"}}), 400, required("url")},
      {"a size without checksum", "PUT", "single-object-file", with({{"size", "3000"}}), 400,
       "--size and --checksum must be provided together"},
      {"a checksum without size", "PUT", "single-object-file", with({{"checksum", "abc"}}), 400,
       "--size and --checksum must be provided together"},
      {"a size with a letter", "PUT", "single-object-file", with({{"size", "30k"}, {"checksum", "abc"}}), 400,
       "Invalid size value: 30k"},
      {"an empty checksum", "PUT", "single-object-file", with({{"size", "3000"}, {"checksum", ""}}), 400,
       required("checksum")},
      {"a token the session refuses", "PUT", "single-object-file",
       [&] {
         // Inserted by hand because WithProof would add the session's real token. The refusal's
         // text is left uncompared.
         Parameters parameters = good;
         parameters.insert(parameters.begin(), {"workspaceAccessToken", "forged"});
         return parameters;
       }(),
       400, ""},
      {"another PUT sub-path", "PUT", "other", WithProof({{"path", "/bad.bin"}}), 405, kNotImplemented},
      {"another GET sub-path", "GET", "other", {}, 405, kNotImplemented},
      {"a GET without token",
       "GET",
       "single-object-file",
       {{"path", "/bad.bin"}},
       400,
       required("workspaceAccessToken")},
      {"a file that is none", "GET", "single-object-file", WithProof({{"path", "/bad.bin"}}), 400, ""},
      {"POST", "POST", "single-object-file", good, 405, kNotImplemented},
      {"DELETE", "DELETE", "single-object-file", good, 405, kNotImplemented},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = Send(c.method, c.path, c.parameters);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    // All cases share one fixture, so a file created by one would remain for the next. Checking
    // after each request names the guilty case, and the GET of a file that is none relies on the
    // path staying free.
    EXPECT_FALSE(Exists("/bad.bin"));
  }
}

}  // namespace
