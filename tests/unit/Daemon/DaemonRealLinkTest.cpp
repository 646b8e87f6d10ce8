// The daemon links a real kelsum over its REST API: a kelsum of the newest
// format, initialised first by a kelsum client against the hub for tests,
// the web service for tests and s3rver, is linked over "app/link", carries a
// file through the linked client's facade, is unlinked and linked again;
// and the file locks the linked client holds are listed on the daemon's
// route "locks" with their holders.
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../KelsumClient/ClientFixture.h"
#include "Client/Root/Client.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Crypto/BuiltinCaCertificates.h"
#include "Daemon/Daemon.h"
#include "DaemonTestSupport.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Locking/FileLockingRecords.h"
#include "KelsumTokens.h"
#include "Platform/Base64.h"

namespace {

using DaemonTest::Call;
using Parameters = std::vector<std::pair<std::string, std::string>>;

std::string Plain(const SecureString& text) { return std::string(text.data(), text.size()); }

Poco::JSON::Object::Ptr Parse(const std::string& text) {
  Poco::JSON::Parser parser;
  return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

std::string ReadAll(FileSystemAspects& files, const boost::filesystem::path& path, size_t size) {
  const FileHandle handle = files.Open(path, DesiredAccess::kRead, {}, false);
  std::string bytes(size + 16, '\0');
  BasicMutableBuffer buffer(bytes.data(), bytes.size());
  const size_t read = files.Read(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, &buffer, 0);
  files.Close(handle);
  bytes.resize(read);
  return bytes;
}

class DaemonRealLinkTest : public kelsum_client_test::ClientFixture {
 protected:
  ~DaemonRealLinkTest() override {
    harness_.Reset();
    if (savedCas_) {
      SetBuiltinCaCertificates(*savedCas_);
    }
  }

  /// Starts the daemon trusting the hub's certificate as a built-in
  /// authority, under the name the hub's certificate carries.
  Daemon& StartDaemon() {
    savedCas_ = GetBuiltinCaCertificates();
    SetBuiltinCaCertificates({hub_->CaPem()});
    harness_.Set(Daemon::kWorkspaceTokenKeySetting, test_support::TestKelsumTokenPublicKey());
    harness_.Set("rendezvousAddress", "127.0.0.1:1");
    Daemon& daemon = harness_.Start();
    // After the start: the daemon sets the process's TLS client up once,
    // trusting the system's authorities, which do not sign the web service.
    TestWeb::WebService::TrustInProcess(web_.CaFile());
    return daemon;
  }

  /// The kelsum initialised by a kelsum client of its own, its settings
  /// and share at the hub; false when the S3 server is not installed.
  bool InitialisedKelsum(const S3rverPeer& s3) {
    if (!s3.Ready()) {
      return false;
    }
    EXPECT_TRUE(ThrownBy<InvalidStateException>([&] { client_->Start(Credentials(), {}); }).thrown);
    InitialiseKelsum(s3, "projects");
    GrantRootShare();
    client_->Stop();
    {
      // The kelsum's settings and the share go to the hub, where the
      // daemon's fresh node reads them.
      LogCapture session("ServerSession");
      client_->Start(Credentials(), {});
      EXPECT_TRUE(session.WaitFor("Server connection set to:", std::chrono::seconds(30))) << session.Joined();
      CallExternal(0, client_->GetComponents().synchronizer, &SynchronizerControl::Synchronize);
      client_->Stop();
    }
    client_.reset();
    return true;
  }

  std::string HubAddress() const { return "127.0.0.1:" + std::to_string(hub_->Port()); }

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
};

TEST_F(DaemonRealLinkTest, LinksOverRestCarriesAFileUnlinksAndLinksAgain) {
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {"projects"});
  if (!InitialisedKelsum(s3)) {
    GTEST_SKIP() << "the S3 server is not installed (./dev deps)";
  }
  ASSERT_FALSE(HasFailure());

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
  EXPECT_EQ(document->getValue<std::string>("objectStoreState"), "connected") << status.body;
  EXPECT_EQ(document->getValue<std::string>("user"), test_support::IdentityLoginChain::kEmail);

  ASSERT_NE(daemon.GetClient(), nullptr);
  FileSystemAspects* files = daemon.GetClient()->GetFileSystemClient()->GetFileSystemAspects();
  ASSERT_NE(files, nullptr);
  const std::string text = "linked through the daemon";
  const FileHandle handle = files->Create("/linked.txt", {});
  files->Write(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, MemRange(text.data(), text.size()), 0);
  files->Close(handle);
  EXPECT_EQ(ReadAll(*files, "/linked.txt", text.size()), text);

  const DaemonTest::Reply unlinked = Call(harness_.RestPort(), "PUT", "/app/unlink");
  ASSERT_EQ(unlinked.status, 200) << unlinked.body;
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

// The locks a linked client holds through its facade (a byte range of an
// open file, and a whole file opened with a lock) are listed on the route
// "locks" of the daemon's REST service with their holder, their paths on
// request; a bad flag is refused, and the route goes with the unlink.
TEST_F(DaemonRealLinkTest, TheLocksOfTheLinkedClientAreListedWithTheirHolders) {
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {"projects"});
  if (!InitialisedKelsum(s3)) {
    GTEST_SKIP() << "the S3 server is not installed (./dev deps)";
  }
  ASSERT_FALSE(HasFailure());
  Daemon& daemon = StartDaemon();
  const DaemonTest::Reply linked = Call(harness_.RestPort(), "PUT", "/app/link", LinkRequest());
  ASSERT_EQ(linked.status, 200) << linked.body;
  FileSystemClientBase* kelsum = daemon.GetClient()->GetFileSystemClient();
  ASSERT_NE(kelsum, nullptr);
  FileSystemAspects& files = *kelsum->GetFileSystemAspects();
  const auto locks = [&](const Parameters& parameters) {
    const DaemonTest::Reply reply = Call(harness_.RestPort(), "GET", "/locks", parameters);
    EXPECT_EQ(reply.status, 200) << reply.body;
    // In the order of the text.
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
    const auto document = parser.parse(reply.body).extract<Poco::JSON::Object::Ptr>();
    std::vector<std::string> keys;
    document->getNames(keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"parentLocks", "fileLocks"})) << reply.body;
    EXPECT_EQ(document->getArray("parentLocks")->size(), 0u) << reply.body;
    return document->getArray("fileLocks");
  };
  EXPECT_EQ(locks({})->size(), 0u);

  files.Close(files.CreateDir("/docs"));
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
  // By path, as the resolved listing orders them.
  const std::vector<Expected> expected = {{data.fileId, "ProtectedWrite", "docs/data.db"},
                                          {report.fileId, "Exclusive", "report.docx"}};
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
      EXPECT_TRUE(holder->has("machineName"));
    }
  }
  for (const Parameters& query :
       {Parameters{{"resolvePaths", "true"}}, Parameters{{"extended", "1"}, {"resolvePaths", "1"}}}) {
    const Poco::JSON::Array::Ptr resolved = locks(query);
    ASSERT_EQ(resolved->size(), expected.size());
    for (unsigned i = 0; i < resolved->size(); ++i) {
      const Poco::JSON::Object::Ptr lock = resolved->getObject(i);
      EXPECT_EQ(lock->getValue<std::string>("id"), expected[i].id.ToString()) << i;
      EXPECT_EQ(lock->getValue<std::string>("path"), expected[i].path) << i;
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
