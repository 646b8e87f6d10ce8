// The daemon links a real kelsum over its REST API: a kelsum of the newest
// format, initialised first by a kelsum client against the hub for tests,
// the web service for tests and s3rver, is linked over "app/link" (waited
// for, or "async"), carries a file through the linked client's facade, is
// unlinked and linked again; a link that fails at any of its steps leaves the
// daemon unlinked with the failure's code, and the next link works; the file
// locks the linked client holds are listed on the daemon's route "locks"
// with their holders.
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../KelsumClient/ClientFixture.h"
#include "Client/Root/Client.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "Crypto/BuiltinCaCertificates.h"
#include "Daemon/Daemon.h"
#include "DaemonTestSupport.h"
#include "DevSupport/DebugPointManager.h"
#include "FailureActions.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Locking/FileLockingRecords.h"
#include "KelsumTokens.h"
#include "LogCapture.h"
#include "Platform/Base64.h"
#include "ScopedDebugPoints.h"
#include "Service/ServiceBase/ProxyBase.h"
#include "TestDeadline.h"
#include "MissingPrerequisite.h"

namespace {

using DaemonTest::Call;
using kelsum_client_test::ReadAll;
using Parameters = std::vector<std::pair<std::string, std::string>>;

std::string Plain(const SecureString& text) { return std::string(text.data(), text.size()); }

Poco::JSON::Object::Ptr Parse(const std::string& text) {
  Poco::JSON::Parser parser;
  return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

class DaemonRealLinkTest : public kelsum_client_test::ClientFixture {
 protected:
  ~DaemonRealLinkTest() override {
    harness_.Reset();
    if (savedCas_) {
      SetBuiltinCaCertificates(*savedCas_);
    }
  }

  /// Starts the daemon trusting the hub's certificate authority, as a
  /// deployment names it in the daemon's settings.
  Daemon& StartDaemon() {
    savedCas_ = GetBuiltinCaCertificates();
    harness_.Set(kCaCertificatesSetting, hub_->CaPem());
    harness_.Set(Daemon::kWorkspaceTokenKeySetting, test_support::TestKelsumTokenPublicKey());
    harness_.Set("rendezvousAddress", "127.0.0.1:1");
    Daemon& daemon = harness_.Start();
    // After the start: the daemon sets the process's TLS client up once,
    // trusting the system's authorities, which do not sign the web service.
    TestWeb::WebService::TrustInProcess(web_.CaFile());
    return daemon;
  }

  std::string HubAddress() const { return "127.0.0.1:" + std::to_string(hub_->Port()); }

  /// The kelsum initialised on s3rver with its root share granted, its
  /// settings and the share on the hub, and the kelsum client of the
  /// fixture gone; false when s3rver is not installed.
  bool PrepareKelsum() {
    s3_ = std::make_unique<S3rverPeer>(ORVIK_S3RVER_LAUNCHER, std::vector<std::string>{"projects"});
    if (!s3_->Ready()) {
      return false;
    }
    ClientFixture::PrepareKelsum(*s3_);
    {
      // The kelsum's settings and the share go to the hub, where the daemon's
      // fresh node reads them.
      LogCapture session("ServerSession");
      client_->Start(Credentials(), {});
      EXPECT_TRUE(session.WaitFor("Server connection set to:", test_support::kDeadline)) << session.Joined();
      CallExternal(0, client_->GetComponents().synchronizer, &SynchronizerControl::Synchronize);
      client_->Stop();
    }
    client_.reset();
    return true;
  }

  Poco::JSON::Object::Ptr Status() {
    const DaemonTest::Reply reply = Call(harness_.RestPort(), "GET", "/app/status");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Parse(reply.body);
  }

  /// The client state once it is no longer `passing` (the state an
  /// asynchronous request leaves at once).
  ClientState AwaitStateAfter(ClientState::State passing) {
    ClientState state = harness_.Get().GetClientState();
    while (state.GetState() == passing) {
      std::this_thread::yield();
      state = harness_.Get().GetClientState();
    }
    return state;
  }

  /// The answer of the first `method` `path` request that the daemon takes
  /// once the asynchronous request before it has ended. The client state
  /// shows that end a little before the request guard does (the procedure
  /// still commits its settings), and a refused request changes nothing.
  DaemonTest::Reply CallWhenTaken(const std::string& method, const std::string& path,
                                  const Parameters& parameters = {}) {
    DaemonTest::Reply reply = Call(harness_.RestPort(), method, path, parameters);
    while (reply.status == 400 && reply.body == "There's a pending link/unlink command!") {
      std::this_thread::yield();
      reply = Call(harness_.RestPort(), method, path, parameters);
    }
    return reply;
  }

  /// Links synchronously, writes `path` or reads it back, and unlinks.
  void LinkCarryAndUnlink(const std::string& path, const std::string& text, bool write) {
    Daemon& daemon = harness_.Get();
    const DaemonTest::Reply linked = CallWhenTaken("PUT", "/app/link", LinkRequest());
    ASSERT_EQ(linked.status, 200) << linked.body << " / " << daemon.GetClientState().GetMessage();
    EXPECT_EQ(daemon.GetClientState().GetState(), ClientState::State::Linked);
    // The transport's counters are served while the link stands.
    EXPECT_EQ(Call(harness_.RestPort(), "GET", "/net/active").status, 200);
    ASSERT_NE(daemon.GetClient(), nullptr);
    FileSystemAspects* files = daemon.GetClient()->GetFileSystemClient()->GetFileSystemAspects();
    ASSERT_NE(files, nullptr);
    if (write) {
      const FileHandle handle = files->Create(path, {});
      files->Write(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, MemRange(text.data(), text.size()),
                   0);
      files->Close(handle);
    }
    EXPECT_EQ(ReadAll(*files, path, text.size()), text);
    const DaemonTest::Reply unlinked = Call(harness_.RestPort(), "PUT", "/app/unlink");
    ASSERT_EQ(unlinked.status, 200) << unlinked.body;
    EXPECT_EQ(daemon.GetClientState().GetState(), ClientState::State::Unlinked);
    EXPECT_EQ(daemon.GetClientState().GetCode(), 0);
  }

  Parameters LinkRequest() const {
    return {
        {"fileSystemName", TestHub::kHubCertificateName},
        {"password", test_support::IdentityLoginChain::kPassword},
        {"kelsumId", link_.kelsumId},
        {"unencryptedWorkspaceCommonKey",
         Base64EncodeSingleLine(MemRange(link_.kelsumKey.data(), link_.kelsumKey.size()))},
        {"unencryptedPrivateKey",
         Base64EncodeSingleLine(MemRange(link_.privateKey.data(), link_.privateKey.size()))},
        {"workspaceAccessToken", Plain(link_.token)},
        {"webServiceUrl", web_.ServiceUrl()},
        {"hubEndpoints", HubAddress()},
        {"noMount", ""},
    };
  }

  DaemonTest::Harness harness_;
  std::shared_ptr<const std::vector<std::string>> savedCas_;
  std::unique_ptr<S3rverPeer> s3_;
};

// The size document asks the linked kelsum's file-system actor; unlinked,
// it is all zero.
TEST_F(DaemonRealLinkTest, TheSizeDocumentCarriesTheLinkedKelsumsSizeAndLimits) {
  if (!PrepareKelsum()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  ASSERT_FALSE(HasFailure());
  Daemon& daemon = StartDaemon();
  const DaemonTest::Reply linked = Call(harness_.RestPort(), "PUT", "/app/link", LinkRequest());
  ASSERT_EQ(linked.status, 200) << linked.body;
  FileSystemAspects& files = *daemon.GetClient()->GetFileSystemClient()->GetFileSystemAspects();
  files.Close(files.CreateDir("/sized"));
  const std::string text(10000, 's');
  const FileHandle handle = files.Create("/sized/data.bin", {});
  files.Write(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, MemRange(text.data(), text.size()), 0);
  files.Close(handle);
  files.FlushAll();
  // Limits the kelsum's settings give, which reach its file-system actor as
  // setting changes.
  const ActorRef configManager = daemon.GetClient()->GetFileSystemClient()->GetComponents().configManager;
  ASSERT_NE(configManager, nullptr);
  CallExternal(0, configManager, &ConfigManagerBase::SetGlobalConfig,
               Config::SettingList{Config::Setting("FileSystem.MaxFsEntries", uint64_t{4242}),
                                   Config::Setting("FileSystem.MaxFsSize", uint64_t{1} << 40)});
  while (files.GetLimits().maxEntries != 4242) {
    std::this_thread::yield();
  }
  const FsSize size = files.GetSize();
  const FsLimits limits = files.GetLimits();
  EXPECT_EQ(limits.maxSize, uint64_t{1} << 40);
  const DaemonTest::Reply reply = Call(harness_.RestPort(), "GET", "/app/fsSize");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto document = Parse(reply.body);
  EXPECT_EQ(document->getValue<uint64_t>("entries"), size.entries) << reply.body;
  EXPECT_EQ(document->getValue<uint64_t>("data"), size.data) << reply.body;
  EXPECT_EQ(document->getValue<uint64_t>("storage"), size.storage) << reply.body;
  EXPECT_EQ(document->getValue<uint64_t>("MaxFsEntries"), limits.maxEntries) << reply.body;
  EXPECT_EQ(document->getValue<uint64_t>("MaxFsSize"), limits.maxSize) << reply.body;
  EXPECT_EQ(document->getValue<uint64_t>("MaxStorageSize"), limits.maxStorage) << reply.body;
  ASSERT_EQ(Call(harness_.RestPort(), "PUT", "/app/unlink").status, 200);
  const auto unlinked = Parse(Call(harness_.RestPort(), "GET", "/app/fsSize").body);
  EXPECT_EQ(unlinked->getValue<uint64_t>("entries"), 0u);
  EXPECT_EQ(unlinked->getValue<uint64_t>("data"), 0u);
}

TEST_F(DaemonRealLinkTest, LinksOverRestCarriesAFileUnlinksAndLinksAgain) {
  if (!PrepareKelsum()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  ASSERT_FALSE(HasFailure());
  const S3rverPeer& s3 = *s3_;

  Daemon& daemon = StartDaemon();
  LogCapture all;
  const DaemonTest::Reply linked = Call(harness_.RestPort(), "PUT", "/app/link", LinkRequest());
  ASSERT_EQ(linked.status, 200) << linked.body << " / " << all.Joined();

  const DaemonTest::Reply status = Call(harness_.RestPort(), "GET", "/app/status");
  ASSERT_EQ(status.status, 200) << status.body;
  const auto document = Parse(status.body);
  EXPECT_EQ(document->getObject("clientState")->getValue<std::string>("state"), "Linked") << status.body;
  const auto fileSystem = document->getObject("fileSystem");
  ASSERT_FALSE(fileSystem.isNull()) << status.body;
  EXPECT_EQ(fileSystem->getValue<std::string>("id"), link_.kelsumId) << status.body;
  EXPECT_EQ(fileSystem->getValue<std::string>("bucketName"), "projects");
  EXPECT_EQ(fileSystem->getValue<std::string>("objectStoreType"), "s3");
  EXPECT_EQ(fileSystem->getValue<std::string>("objectStoreEndpoint"), s3.Endpoint());
  // The web service the link named, and the workspace its token is of.
  EXPECT_EQ(fileSystem->getValue<std::string>("webServiceUrl"), web_.ServiceUrl()) << status.body;
  EXPECT_EQ(fileSystem->getValue<std::string>("workspaceId"), workspaceId_) << status.body;
  EXPECT_EQ(fileSystem->getValue<std::string>("compressionEnabled"), "yes") << status.body;
  EXPECT_EQ(document->getValue<std::string>("objectStoreState"), "connected") << status.body;
  EXPECT_EQ(document->getValue<std::string>("user"), test_support::IdentityLoginChain::kEmail);
  // A user the kelsum logs in itself has no provider of its own.
  EXPECT_EQ(document->getValue<std::string>("identityProvider"), "orvik") << status.body;
  // The synchroniser's progress, which its first pass after the link moves
  // off 0.
  int32_t syncStatus = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
       syncStatus == 0 && std::chrono::steady_clock::now() < deadline;) {
    // Each look is a request to the daemon's REST port, which paces the loop.
    const DaemonTest::Reply again = Call(harness_.RestPort(), "GET", "/app/status");
    ASSERT_EQ(again.status, 200) << again.body;
    syncStatus = Parse(again.body)->getValue<int32_t>("syncStatus");
  }
  EXPECT_GT(syncStatus, 0);
  EXPECT_LE(syncStatus, 100);

  ASSERT_NE(daemon.GetClient(), nullptr);
  FileSystemAspects* files = daemon.GetClient()->GetFileSystemClient()->GetFileSystemAspects();
  ASSERT_NE(files, nullptr);
  const std::string text = "linked through the daemon";
  const FileHandle handle = files->Create("/linked.txt", {});
  files->Write(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, MemRange(text.data(), text.size()), 0);
  files->Close(handle);
  EXPECT_EQ(ReadAll(*files, "/linked.txt", text.size()), text);

  // The client's discovery asks the rendezvous service, which nobody serves
  // here: the unlink releases that question at once instead of waiting for
  // its time-out.
  LogCapture root;
  const DaemonTest::Reply unlinked = Call(harness_.RestPort(), "PUT", "/app/unlink");
  ASSERT_EQ(unlinked.status, 200) << unlinked.body;
  EXPECT_EQ(root.Count(ProxyTexts::kTimedOut), 0) << root.Joined();
  EXPECT_EQ(daemon.GetClientState().GetState(), ClientState::State::Unlinked);
  EXPECT_EQ(daemon.GetClient(), nullptr);
  EXPECT_EQ(daemon.GetActorSystem(), nullptr);
  EXPECT_EQ(Parse(Call(harness_.RestPort(), "GET", "/app/status").body)
                ->getObject("clientState")
                ->getValue<std::string>("state"),
            "Unlinked");

  const DaemonTest::Reply again = Call(harness_.RestPort(), "PUT", "/app/link", LinkRequest());
  ASSERT_EQ(again.status, 200) << again.body << " / " << daemon.GetClientState().GetMessage();
  EXPECT_EQ(daemon.GetClientState().GetState(), ClientState::State::Linked);
  ASSERT_NE(daemon.GetClient(), nullptr);
  FileSystemAspects* relinked = daemon.GetClient()->GetFileSystemClient()->GetFileSystemAspects();
  ASSERT_NE(relinked, nullptr);
  EXPECT_EQ(ReadAll(*relinked, "/linked.txt", text.size()), text);
  ASSERT_EQ(Call(harness_.RestPort(), "PUT", "/app/unlink").status, 200);
  EXPECT_EQ(daemon.GetClientState().GetState(), ClientState::State::Unlinked);
}

}  // namespace

namespace {

// The asynchronous link answers at once; while it runs, the status says
// Linking and every other request is refused; its end shows in the status.
// The asynchronous unlink likewise.
TEST_F(DaemonRealLinkTest, AnAsyncLinkAnswersAtOnceAndEndsLinkedOnTheRealKelsum) {
  if (!PrepareKelsum()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  ASSERT_FALSE(HasFailure());
  Daemon& daemon = StartDaemon();
  const uint16_t port = harness_.RestPort();
  Parameters request = LinkRequest();
  request.emplace_back("async", "");
  {
    // Held before the actor system is made, the daemon mutex held: the
    // answer cannot have waited for the link.
    ScopedDebugPoints points({"Daemon.HoldLink"});
    LogCapture log("Daemon");
    const DaemonTest::Reply started = Call(port, "PUT", "/app/link", request);
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.body, "");
    ASSERT_TRUE(log.WaitFor("Link held by the debug condition Daemon.HoldLink", std::chrono::seconds(60)));
    const auto linking = Status();
    EXPECT_EQ(linking->getObject("clientState")->getValue<std::string>("state"), "Linking");
    EXPECT_TRUE(linking->getObject("fileSystem").isNull());
    for (const auto& [method, path] :
         {std::pair<std::string, std::string>{"PUT", "/app/link"}, {"PUT", "/app/unlink"}, {"GET", "/app/fsSize"}}) {
      const DaemonTest::Reply refused = Call(port, method, path, path == "/app/link" ? request : Parameters{});
      EXPECT_EQ(refused.status, 400) << path;
      EXPECT_EQ(refused.body, "There's a pending link/unlink command!") << path;
    }
    DebugPointManager::Instance().GetControl()->ResetCondition("Daemon.HoldLink");
  }
  const ClientState linked = AwaitStateAfter(ClientState::State::Linking);
  ASSERT_EQ(linked.GetState(), ClientState::State::Linked) << linked.GetCode() << ":" << linked.GetMessage();
  EXPECT_FALSE(daemon.HasPendingSecret());
  const auto status = Status();
  EXPECT_EQ(status->getObject("clientState")->getValue<std::string>("state"), "Linked");
  EXPECT_EQ(status->getObject("fileSystem")->getValue<std::string>("id"), link_.kelsumId);
  EXPECT_EQ(status->getObject("fileSystem")->getValue<std::string>("webServiceUrl"), web_.ServiceUrl());
  EXPECT_EQ(status->getValue<std::string>("objectStoreState"), "connected");

  ASSERT_NE(daemon.GetClient(), nullptr);
  FileSystemAspects* files = daemon.GetClient()->GetFileSystemClient()->GetFileSystemAspects();
  ASSERT_NE(files, nullptr);
  const std::string text = "linked without waiting";
  const FileHandle handle = files->Create("/async.txt", {});
  files->Write(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, MemRange(text.data(), text.size()), 0);
  files->Close(handle);

  // The link has ended: the next request is taken.
  const DaemonTest::Reply unlinking = CallWhenTaken("PUT", "/app/unlink", {{"async", ""}});
  ASSERT_EQ(unlinking.status, 200) << unlinking.body;
  const ClientState unlinked = AwaitStateAfter(ClientState::State::Unlinking);
  EXPECT_EQ(unlinked.GetState(), ClientState::State::Unlinked);
  EXPECT_EQ(unlinked.GetCode(), 0) << unlinked.GetMessage();
  EXPECT_EQ(Status()->getObject("clientState")->getValue<std::string>("state"), "Unlinked");

  // What the asynchronous link wrote is there for the next one.
  LinkCarryAndUnlink("/async.txt", text, false);
  EXPECT_EQ(daemon.GetClient(), nullptr);
  EXPECT_EQ(daemon.GetActorSystem(), nullptr);
}

// A failure at each step of the link of the real kelsum, before its client
// links, while it links and after: the daemon is left Unlinked with the
// failure's code and text, with no client, no actor system, no transport
// routes, no link settings and no password; the next link serves the kelsum.
// A failure the hub answers with, on the first request of the link, is one
// of them.
TEST_F(DaemonRealLinkTest, AFailureAtEachLinkStepLeavesItsStateAndNothingBehindAndTheNextLinkWorks) {
  if (!PrepareKelsum()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  ASSERT_FALSE(HasFailure());
  Daemon& daemon = StartDaemon();
  const uint16_t port = harness_.RestPort();
  const std::string text = "kept across failed links";
  LinkCarryAndUnlink("/kept.txt", text, true);
  ASSERT_FALSE(HasFailure());

  using test_support::RegisterRaiseAction;
  struct Case {
    std::string step;
    std::string action;
    uint16_t code;
    std::string text;
  };
  const Case cases[] = {
      {"Daemon.Link.ActorSystem", "RaiseInvalidArgumentException", 1, "Invalid argument"},
      {"Daemon.Link.Rendezvous", "RaiseDataCorruptedException", 2, "Detected data corruption."},
      {"Daemon.Link.CreateClient", RegisterRaiseAction(StaleMetadataException("Local file index too old.")), 3,
       "Local file index too old."},
      {"Daemon.Link.ClientLink",
       RegisterRaiseAction(CacheLocationUnreachableException("Cache location unreachable.")), 4,
       "Cache location unreachable."},
      {"Daemon.Link.ClientLink", RegisterRaiseAction(InvalidKelsumKeyException("Invalid Kelsum key.")), 5,
       "Invalid Kelsum key."},
      {"Daemon.Link.Linked", RegisterRaiseAction(CacheDirMissingException("Cache directory missing.")), 6,
       "Cache directory missing."},
      {"Daemon.Link.Linked", RegisterRaiseAction(UnresolvableConflictException("Unresolvable conflict.")), 7,
       "Unresolvable conflict."},
      {"Daemon.Link.Linked", RegisterRaiseAction(TimeoutException("I/O timeout.")), 8, "I/O timeout."},
      {"Daemon.Link.Linked", RegisterRaiseAction(NoKelsumPermissionsException("No permissions on this kelsum.")), 9,
       "No permissions on this kelsum."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step + " " + c.action);
    {
      ScopedDebugPoints points;
      points.Arm(c.step, c.action);
      const DaemonTest::Reply failed = Call(port, "PUT", "/app/link", LinkRequest());
      EXPECT_EQ(failed.status, 400);
      EXPECT_EQ(failed.body, c.text);
    }
    const ClientState state = daemon.GetClientState();
    EXPECT_EQ(state.GetState(), ClientState::State::Unlinked);
    EXPECT_EQ(state.GetCode(), c.code);
    EXPECT_EQ(state.GetMessage(), c.text);
    EXPECT_EQ(Status()->getObject("clientState")->getValue<std::string>("details"),
              std::to_string(c.code) + ":" + c.text);
    EXPECT_FALSE(daemon.HasPendingSecret());
    EXPECT_EQ(daemon.GetClient(), nullptr);
    EXPECT_EQ(daemon.GetActorSystem(), nullptr);
    EXPECT_EQ(daemon.GetTransport(), nullptr);
    // Neither the transport's counters nor the linked kelsum's routes stay.
    for (const char* route : {"/net/active", "/config/global", "/files/"}) {
      EXPECT_EQ(Call(port, "GET", route).status, 404) << route;
    }
    for (const char* key : {"fileSystemName", "user", "fileSystemMode"}) {
      EXPECT_FALSE(harness_.Configuration().has(key)) << key;
    }
    LinkCarryAndUnlink("/kept.txt", text, false);
  }

  // The hub refuses the link's first request.
  hub_->FailNextRequest(ServiceBaseProto::ResponseError::IO_ERROR, "The hub's store is unavailable.");
  const DaemonTest::Reply refused = Call(port, "PUT", "/app/link", LinkRequest());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("The hub's store is unavailable."), std::string::npos) << refused.body;
  EXPECT_EQ(daemon.GetClientState().GetState(), ClientState::State::Unlinked);
  EXPECT_EQ(daemon.GetClientState().GetCode(), 1) << daemon.GetClientState().GetMessage();
  EXPECT_EQ(daemon.GetClient(), nullptr);
  EXPECT_EQ(daemon.GetActorSystem(), nullptr);
  LinkCarryAndUnlink("/kept.txt", text, false);
}

TEST_F(DaemonRealLinkTest, TheLocksOfTheLinkedClientAreListedWithTheirHolders) {
  if (!PrepareKelsum()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  ASSERT_FALSE(HasFailure());
  Daemon& daemon = StartDaemon();
  const DaemonTest::Reply linked = Call(harness_.RestPort(), "PUT", "/app/link", LinkRequest());
  ASSERT_EQ(linked.status, 200) << linked.body;
  FileSystemClientBase* kelsum = daemon.GetClient()->GetFileSystemClient();
  ASSERT_NE(kelsum, nullptr);
  FileSystemAspects& files = *kelsum->GetFileSystemAspects();
  const auto locks = [&](const Parameters& parameters, size_t parents = 0) {
    const DaemonTest::Reply reply = Call(harness_.RestPort(), "GET", "/locks", parameters);
    EXPECT_EQ(reply.status, 200) << reply.body;
    // In the order of the text.
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
    const auto document = parser.parse(reply.body).extract<Poco::JSON::Object::Ptr>();
    std::vector<std::string> keys;
    document->getNames(keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"parentLocks", "fileLocks"})) << reply.body;
    EXPECT_EQ(document->getArray("parentLocks")->size(), parents) << reply.body;
    return document->getArray("fileLocks");
  };
  EXPECT_EQ(locks({})->size(), 0u);

  const FileHandle docs = files.CreateDir("/docs");
  files.Close(docs);
  for (const char* path : {"/docs/data.db", "/report.docx"}) {
    const FileHandle created = files.Create(path, {});
    const std::string text(4096, 'x');
    files.Write(FileContext{created.linkId, created.fileId, created.snapshotId}, MemRange(text.data(), text.size()),
                0);
    files.Close(created);
  }
  // The entries and the node's telemetry at the hub, whose locking service
  // lists only entries it knows.
  files.FlushAll();
  CallExternal(0, kelsum->GetComponents().synchronizer, &SynchronizerControl::Synchronize);
  constexpr DesiredAccess::Type kReadWrite = DesiredAccess::kRead | DesiredAccess::kWrite;
  const FileHandle data = files.Open("/docs/data.db", kReadWrite, {}, false);
  ASSERT_TRUE(files.LockByteRange(
      LockFileParams{data, 100, 200, WaitType::NonBlocking, KeyRangeLocking::LockType::ProtectedWrite}));
  FileSystem::LockingOptions exclusive;
  exclusive.lockType = static_cast<uint8_t>(KeyRangeLocking::LockType::Exclusive);
  // Asked for outright: here no extension list locks on open by itself.
  exclusive.force = true;
  const FileHandle report = files.Open("/report.docx", kReadWrite, exclusive, false);

  struct Expected {
    FileId id;
    std::string lockType;
    std::string path;
  };
  // By path, as the resolved listing orders them. The create in "/docs"
  // took the folder's lock, which stays with the node after its use: the
  // resolved listing shows it among the parents' locks.
  const std::vector<Expected> expected = {{docs.fileId, "Exclusive", "docs"},
                                          {data.fileId, "ProtectedWrite", "docs/data.db"},
                                          {report.fileId, "Exclusive", "report.docx"}};
  const std::vector<Expected> fileLocks(expected.begin() + 1, expected.end());
  const NodeId node = kelsum->GetNodeInfo().nodeIndex;
  for (const Parameters& query :
       {Parameters{}, Parameters{{"resolvePaths", "false"}}, Parameters{{"extended", ""}}}) {
    const Poco::JSON::Array::Ptr plain = locks(query);
    ASSERT_EQ(plain->size(), expected.size()) << (query.empty() ? "" : query.front().first);
    std::map<std::string, Poco::JSON::Object::Ptr> byId;
    for (unsigned i = 0; i < plain->size(); ++i) {
      byId[plain->getObject(i)->getValue<std::string>("id")] = plain->getObject(i);
    }
    for (const Expected& e : expected) {
      SCOPED_TRACE(e.path);
      ASSERT_EQ(byId.count(e.id.ToString()), 1u);
      const Poco::JSON::Object::Ptr lock = byId.at(e.id.ToString());
      std::vector<std::string> keys;
      lock->getNames(keys);
      EXPECT_EQ(keys, (std::vector<std::string>{"id", "lockType", "holder"})) << "no path without resolvePaths";
      EXPECT_EQ(lock->getValue<std::string>("lockType"), e.lockType);
      const Poco::JSON::Object::Ptr holder = lock->getObject("holder");
      EXPECT_EQ(holder->getValue<NodeId>("nodeId"), node);
      // What the node published when it linked.
      EXPECT_EQ(holder->getValue<std::string>("userName"), test_support::IdentityLoginChain::kEmail);
      EXPECT_EQ(holder->getValue<std::string>("machineName"), "test-node");
    }
  }
  for (const Parameters& query :
       {Parameters{{"resolvePaths", "true"}}, Parameters{{"extended", "1"}, {"resolvePaths", "1"}}}) {
    const Poco::JSON::Array::Ptr resolved = locks(query, 1);
    ASSERT_EQ(resolved->size(), fileLocks.size());
    for (unsigned i = 0; i < resolved->size(); ++i) {
      const Poco::JSON::Object::Ptr lock = resolved->getObject(i);
      EXPECT_EQ(lock->getValue<std::string>("id"), fileLocks[i].id.ToString()) << i;
      EXPECT_EQ(lock->getValue<std::string>("path"), fileLocks[i].path) << i;
      EXPECT_EQ(lock->getValue<std::string>("type"), "file") << i;
    }
  }

  // Bad input is refused as the daemon's other routes refuse it.
  const DaemonTest::Reply refused = Call(harness_.RestPort(), "GET", "/locks", {{"extended", "maybe"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Invalid 'extended' value: maybe");
  EXPECT_EQ(Call(harness_.RestPort(), "GET", "/locks/other").status, 405);
  EXPECT_EQ(Call(harness_.RestPort(), "POST", "/locks").status, 405);

  files.UnlockByteRange(UnlockFileParams{data, UnlockFileParams::Range{100, 200}});
  files.Close(data);
  files.Close(report);
  ASSERT_EQ(Call(harness_.RestPort(), "PUT", "/app/unlink").status, 200);
  EXPECT_EQ(Call(harness_.RestPort(), "GET", "/locks").status, 404) << "gone with the link";
}

}  // namespace

namespace {

// The one-time start options of a link reach the real kelsum client, which
// takes each once: "resetLocalFs" on a kelsum whose local state is
// consistent is found unneeded, "requireCacheDirExists" finds the cache
// directory of the earlier link; neither setting stays, and the kelsum
// serves its file as before.
TEST_F(DaemonRealLinkTest, TheOneTimeStartOptionsReachTheKelsumClientWhichTakesEachOnce) {
  if (!PrepareKelsum()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  ASSERT_FALSE(HasFailure());
  Daemon& daemon = StartDaemon();
  const std::string text = "kept across a reset request";
  LinkCarryAndUnlink("/options.txt", text, true);
  ASSERT_FALSE(HasFailure());

  LogCapture root;
  Parameters request = LinkRequest();
  request.emplace_back("resetLocalFs", "");
  request.emplace_back("requireCacheDirExists", "");
  const DaemonTest::Reply linked = CallWhenTaken("PUT", "/app/link", request);
  ASSERT_EQ(linked.status, 200) << linked.body << " / " << root.Joined();
  EXPECT_EQ(daemon.GetClientState().GetState(), ClientState::State::Linked);
  // The start-up guard's verdict on the reset request.
  EXPECT_EQ(root.Count("Allow reset local kelsum state. Kelsum state reset unneeded."), 1) << root.Joined();
  for (const char* key : {"resetLocalFs", "requireCacheDirExists", "resetCacheLocation", "syncStaleMetadata"}) {
    EXPECT_FALSE(harness_.Configuration().has(key)) << key;
  }
  ASSERT_NE(daemon.GetClient(), nullptr);
  FileSystemAspects* files = daemon.GetClient()->GetFileSystemClient()->GetFileSystemAspects();
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(ReadAll(*files, "/options.txt", text.size()), text);
  ASSERT_EQ(Call(harness_.RestPort(), "PUT", "/app/unlink").status, 200);
}

}  // namespace
