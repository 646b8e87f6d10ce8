// The daemon links a real kelsum over its REST API: a kelsum of the newest
// format, initialised first by a kelsum client against the hub for tests,
// the web service for tests and s3rver, is linked over "app/link", carries a
// file through the linked client's facade, is unlinked and linked again.
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <chrono>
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
  if (!s3.Ready()) {
    GTEST_SKIP() << "the S3 server is not installed (./dev deps)";
  }
  EXPECT_TRUE(ThrownBy<InvalidStateException>([&] { client_->Start(Credentials(), {}); }).thrown);
  InitialiseKelsum(s3, "projects");
  GrantRootShare();
  client_->Stop();
  {
    // The kelsum's settings and the share go to the hub, where the daemon's
    // fresh node reads them.
    LogCapture session("ServerSession");
    client_->Start(Credentials(), {});
    ASSERT_TRUE(session.WaitFor("Server connection set to:", std::chrono::seconds(30))) << session.Joined();
    CallExternal(0, client_->GetComponents().synchronizer, &SynchronizerControl::Synchronize);
    client_->Stop();
  }
  client_.reset();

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

}  // namespace
