// A kelsum client of the tests: one member of the web service for tests
// with its link credentials, the hub for tests serving the member's kelsum,
// and the client over an actor system whose transport reaches the hub, with
// the progress it reports and the names of the actors it runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/CallableActor.h"
#include "Crypto/AESCrypto.h"
#include "Crypto/RSACryptoHelper.h"
#include "FileSystem/Auth/AccessManager.h"
#include "FileSystem/Auth/AuthIndexBuilder.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/TcpTransport/TcpActorTransport.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Client/Kelsum/FileSystemClient.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "ConfigManager/Client/ClientConfigManager.h"
#include "ConfigManager/ConfigManager.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystem/Client/KelsumStartupGuard.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystem/Interface/FileSystem.h"
#include "HubClient.h"
#include "HubClientSettings.h"
#include "LogCapture.h"
#include "IdentityLoginChain.h"
#include "S3rverPeer.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "Telemetry/TelemetryActor.h"
#include "TempDir.h"
#include "TestHub.h"
#include "TestWebService.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace kelsum_client_test {

using Stage = FileSystemClientBase::Stage;

/// What the client reported, in order.
class ProgressLog {
 public:
  void Add(Stage stage, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back((stage == Stage::Starting ? "+ " : "- ") + text);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

/// A new file at `path` holding `text`, closed.
inline void WriteFile(FileSystemAspects& files, const boost::filesystem::path& path, const std::string& text) {
  const FileHandle handle = files.Create(path, {});
  files.Write(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, MemRange(text.data(), text.size()), 0);
  files.Close(handle);
}

/// What the file at `path` holds, read at once into room for `size` bytes
/// and some more, so that a longer file shows.
inline std::string ReadAll(FileSystemAspects& files, const boost::filesystem::path& path, size_t size) {
  const FileHandle handle = files.Open(path, DesiredAccess::kRead, {}, false);
  std::string bytes(size + 16, '\0');
  BasicMutableBuffer buffer(bytes.data(), bytes.size());
  const size_t read = files.Read(FileContext{handle.linkId, handle.fileId, handle.snapshotId}, &buffer, 0);
  files.Close(handle);
  bytes.resize(read);
  return bytes;
}

/// The actors of one kelsum client, by the names it gives them.
inline const std::vector<std::string>& ClientActorNames() {
  static const std::vector<std::string> names{"WebServiceFetcherActor",
                                              "WebServiceClientActor",
                                              "IdServiceActor",
                                              "PrincipalManagerProxy",
                                              "SessionProxy",
                                              "AuthProxy",
                                              "ServerSession",
                                              "RemoteAtomicCounter",
                                              "RemoteEpochService",
                                              "SnapshotProxy",
                                              "GlobalKeystore",
                                              "RemoteKeystore",
                                              "ClientWebServiceHeaders",
                                              "TelemetryActor",
                                              "ClientConfigManager",
                                              "TelemetryClient",
                                              "UserSessionActor",
                                              "KeyRangeLockingProxy",
                                              "RemoteCacheActor",
                                              "ObjectStore",
                                              "ObjectScheduler",
                                              "LogStore",
                                              "DataCache",
                                              "CryptoStore",
                                              "Compressor",
                                              "FileStore",
                                              "FileLockingClient",
                                              "FileSystem",
                                              "Auditor",
                                              "Preloader"};
  return names;
}

/// The keys a granting client seals access entries with.
class Sealer final : public Auth::UserCryptoProvider {
 public:
  Auth::PrincipalCryptoList GetPrincipalCryptos(const std::vector<Auth::PrincipalId>& ids) override {
    Auth::PrincipalCryptoList found;
    for (const Auth::PrincipalId& id : ids) {
      for (const auto& [held, key] : keys_) {
        if (held == id) {
          found.emplace_back(id, key);
        }
      }
    }
    return found;
  }
  std::shared_ptr<RSACryptoBase> GetRootUserCrypto(const Auth::PrincipalId&) const override {
    ORVIK_THROW(NotImplementedException());
  }
  void Hold(const Auth::PrincipalId& id, const std::string& privatePem) {
    keys_.emplace_back(id, CreateRSACryptoHelperFromPrivateKey(privatePem, KelsumVersion::V11));
  }

 private:
  Auth::PrincipalCryptoList keys_;
};

/// Runs grants inside a call of the granting actor, which awaits the store.
class GrantWork {
 public:
  virtual ~GrantWork() = default;
  virtual void With(std::function<void(Sealer&, Auth::AccessManager&)> work) = 0;
};

class Granter final : public CallableActor<GrantWork> {
 public:
  explicit Granter(ActorRef store) : store_(std::move(store), 0), manager_(sealer_, store_) {}
  void With(std::function<void(Sealer&, Auth::AccessManager&)> work) override { work(sealer_, manager_); }

 private:
  Sealer sealer_;
  AwaitingSnapshotTupleKeyStore store_;
  Auth::AccessManager manager_;
};

/// The hub a fixture starts: its key stack (the process runs it too), the
/// users of its password logins and the public key it stores in each
/// kelsum's settings (empty: none).
struct HubSetUp {
  KeyStackVersion keyStack = KeyStackV3;
  std::vector<TestHub::HubUser> users;
  std::string serverPublicKeyPem;
  /// The single sign-on token pairs the hub logs in.
  std::vector<TestHub::HubSsoLogin> ssoLogins;
};

class ClientFixture : public ::testing::Test {
 protected:
  ClientFixture() : ClientFixture(HubSetUp{}) {}
  explicit ClientFixture(const HubSetUp& setUp) {
    // The hub shares the process, which runs the hub's key stack from the
    // start (the newest format's wide one unless the test asks otherwise).
    CurrentKeyStackVersion().store(setUp.keyStack);
    {
      ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
      test_support::IdentityLoginChain member(web_, nullptr);
      member.Start(system, "Link");
      link_ = member.Credentials();
      member_ = member.Member();
      workspaceId_ = member.WorkspaceId();
      // The client checks no token signature: it names the service it links
      // through, as the daemon's link request does.
      link_.webServiceUrl = web_.ServiceUrl();
      member.Stop();
    }
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {link_.kelsumId};
    options.announcedKeyStackVersion = setUp.keyStack;
    options.users = setUp.users;
    options.ssoLogins = setUp.ssoLogins;
    options.serverPublicKeyPem = setUp.serverPublicKeyPem;
    hub_ = std::make_unique<TestHub::Hub>(options);
    peer_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), link_.kelsumId, hub_->Port());
    client_ = std::make_unique<FileSystemClient>(Settings());
  }

  ~ClientFixture() override {
    client_.reset();
    peer_.reset();
    hub_.reset();
  }

  FileSystemClientSettings Settings() {
    FileSystemClientSettings settings =
        test_support::HubClientSettings(*peer_, ClientDir(), link_.kelsumId, "Projects");
    settings.progressCallback = [this](Stage stage, const std::string& text) {
      if (text == failAt_) {
        ORVIK_THROW(InvalidStateException("The progress report failed"));
      }
      progress_.Add(stage, text);
    };
    return settings;
  }

  boost::filesystem::path ClientDir() const { return dir_.Path() / "client"; }

  Auth::UserCredentials Credentials() const {
    Auth::UserCredentials credentials;
    credentials.name = test_support::IdentityLoginChain::kEmail;
    credentials.crypto = link_;
    return credentials;
  }

  /// The client's actors still registered.
  std::vector<std::string> Running() {
    std::vector<std::string> running;
    for (const std::string& name : ClientActorNames()) {
      if (peer_->System().GetActorRef(name) != nullptr) {
        running.push_back(name);
      }
    }
    return running;
  }

  /// Stores what an initialised kelsum holds, through the running client's
  /// configuration manager.
  void InitialiseKelsum(const S3rverPeer& s3, const std::string& bucket) {
    const ActorRef config = client_->GetComponents().configManager;
    CallExternal(0, config, &ConfigManagerBase::SetGlobalConfig,
                 Config::SettingList{Config::Setting("KelsumInit.kelsumVersion", uint32_t{11}),
                                     Config::Setting("KelsumConfig.objectStore", std::string("s3")),
                                     Config::Setting("KelsumConfig.bucketName", bucket),
                                     Config::Setting("KelsumConfig.provider", std::string("aws")),
                                     Config::Setting("KelsumConfig.region", std::string("us-east-1")),
                                     Config::Setting("KelsumConfig.endpoint", s3.Endpoint()),
                                     Config::Setting("KelsumConfig.protocol", std::string("http"))});
  }

  /// The client's start on a kelsum not initialised yet, which the data
  /// side refuses: the metadata side stays up with the heartbeat stopped.
  /// The refused start's data-side stop only posts the heartbeat's stop to
  /// the server session; until the session has run it, the metadata side is
  /// still linked, and a request it has in flight to the hub then fails when
  /// the stop lands ("Failed to establish connection to the Orvik Kelsums
  /// service."). The status question queues behind the stop in the session's
  /// mailbox, and the session has told its observers by the time it answers:
  /// what the test sends next through the metadata side finds it working
  /// without the hub, and is pushed by the next start.
  void StartRefused() {
    EXPECT_EQ(ThrownBy<InvalidStateException>([&] { client_->Start(Credentials(), {}); }).message,
              "The kelsum is not initialized!");
    EXPECT_EQ(client_->GetServiceState(), kNotConnected);
  }

  /// A kelsum made ready as its first client finds it: the client's first
  /// start is refused (nothing is initialised yet), the kelsum is then
  /// initialised over `s3`'s bucket "projects" and the member given the
  /// root's share, and the client is left stopped.
  void PrepareKelsum(const S3rverPeer& s3) {
    StartRefused();
    InitialiseKelsum(s3, "projects");
    GrantRootShare();
    client_->Stop();
  }

  /// The share of the kelsum's root for the member, written into the
  /// running client's metadata store as an administrator's client grants it.
  void GrantRootShare() {
    // An administrator's client of its own, over the session of the running
    // client, which pushes the entry to the hub. It writes in the layout of
    // the kelsum's format, which the process names.
    GetKelsumContext() = KelsumContext(KelsumVersion::V11);
    ActorSystem& system = peer_->System();
    const ActorRef store = client_->GetComponents().keyStore;
    CallExternal(0, store, &MetaStoreIndexControl::RegisterIndex, Auth::AuthIndexBuilder::GetBuilderFunc());
    const ActorRef granter =
        system.CreateActorOf(system.GetDispatcher(), "Granter", [store] { return new Granter(store); });
    const AESCrypto cipher;
    ShareAccess root;
    root.rootId = FileId::Root();
    root.name = std::string("root");
    root.access.fwdKey = cipher.GenerateKey();
    root.access.bwdKey = cipher.GenerateKey();
    root.access.permissions = Permissions{1, 2};
    const auto principal = boost::lexical_cast<boost::uuids::uuid>(member_.principalId);
    CallExternal(0, granter, &GrantWork::With,
                 std::function<void(Sealer&, Auth::AccessManager&)>([&](Sealer& keys, Auth::AccessManager& manager) {
                   keys.Hold(principal, web_.MemberPrivateKeyPem(member_.memberId));
                   manager.PutAccessEntry(principal, root, nullptr);
                 }));
    system.StopActor(granter, test_support::kDeadline);
  }

  // The client's identity service keeps tokens on the machine's clocks, as
  // the web service and the hub do here.
  TestWeb::WebService web_{TestWeb::Options{}};
  TempDir dir_;
  Auth::CryptoCredentials link_;
  TestWeb::Member member_;
  std::string workspaceId_;
  std::unique_ptr<TestHub::Hub> hub_;
  std::unique_ptr<TestHub::HubClient> peer_;
  ProgressLog progress_;
  std::string failAt_;
  std::unique_ptr<FileSystemClient> client_;
};

}  // namespace kelsum_client_test
