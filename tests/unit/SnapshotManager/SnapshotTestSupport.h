// What the tests of snapshot schedules and the snapshot entry point stand
// on: the metadata store as the key-store actor over a real LMDB file, a
// key-range locking service that grants or refuses as told, an authorizer
// that knows one good token, and a scripted snapshot service reached
// through the real snapshot proxy over the TCP transport with TLS on
// 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ProtoBufSerializer.h"
#include "Actors/TcpTransport/ConnectionHttpProxy.h"
#include "Actors/TcpTransport/TcpActorTransport.h"
#include "Actors/TcpTransport/TcpConnection.h"
#include "Actors/TcpTransport/TcpMessage.h"
#include "Actors/TcpTransport/TcpTransportConfig.h"
#include "Common/Proxy/ProxyResolver.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/VersionVector.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Tuple/TupleComparator.h"
#include "ConfigManager/Client/EntryPointAuthorization.h"
#include "Crypto/TLSContext.h"
#include "HubClient.h"
#include "HubTransport.h"
#include "KeyRangeLocking/Interface/KeyRangeLockingBase.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/SnapshotService/SnapshotProxy.h"
#include "MetaStore/Common/MetaStoreStage.h"
#include "MetaStore/Interface/MetaStoreNotifierClient.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreActor.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/ServerMetaStoreVersion.h"
#include "Service/ServiceBase/ServiceBase.h"
#include "SnapshotRequest.pb.h"
#include "TestCertificates.h"
#include "TestDeadline.h"

namespace snapshot_test {

/// Stands, in the metadata store below, where the synchroniser and the
/// snapshot stage will: it takes the remote-update notifier the actor hands
/// over and the snapshot cleanup the actor asks for at its start.
class ChainEndStage final : public MetaStoreStage, public MetaStoreNotifierClient, public SnapshotCleanup {
 public:
  explicit ChainEndStage(const Logger& parent) : MetaStoreStage(parent, "ChainEnd", 0) {}
  void SetNotifier(MetaStoreNotifierBase* /*notifier*/) override {}
  void RemoveStaleSnapshots() override {}
};

/// The metadata store as the key-store actor: the store over the
/// persistent adapter on an LMDB database in `directory`, in an actor
/// system of its own. Destroying it stops the actor and closes the
/// database; a new one on the same directory reads what was committed.
class StoreHost {
 public:
  explicit StoreHost(const boost::filesystem::path& directory)
      : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(directory, PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams params;
    params.keyStore = lmdb_;
    auto store = std::make_unique<MetaStore>(params);
    store->AddStage(std::make_shared<MetaStoreAdapter>(logger_, lmdb_, 0));
    // The version stage stamps each commit and serves conflict resolution,
    // which the actor registers with at construction.
    store->AddStage(std::make_shared<ServerMetaStoreVersion>(logger_, 4, std::vector<BoxedRange>(), false));
    store->AddStage(std::make_shared<ChainEndStage>(logger_));
    store->LinkStages();
    pending_ = std::move(store);
    actor_ = system_.CreateActorOf(system_.GetDispatcher(), "MetaStore",
                                   [this] { return new MetaStoreActor(std::move(pending_), nullptr); });
  }
  ~StoreHost() {
    system_.Stop(test_support::kDeadline);
    lmdb_->Close();
  }

  const ActorRef& Actor() const { return actor_; }
  /// Keys of the range, in store order.
  std::vector<Tuple> Keys(const TupleRange& range) const {
    auto iterator = CallExternal(0, actor_, &TupleKeyStore::GetIterator, KeyRangeQuery(range, kNoSnapshotId));
    std::vector<Tuple> keys;
    for (; iterator->IsValid(); iterator->MoveNext()) {
      keys.emplace_back(iterator->GetKey());
    }
    return keys;
  }

 private:
  Logger logger_{"MetaStore"};
  std::shared_ptr<LMDBStore> lmdb_;
  std::unique_ptr<MetaStore> pending_;
  ActorSystem system_;
  ActorRef actor_;
};

/// What a locking service saw.
struct LockCall {
  KeyRangeLocking::LockParams lock;                        // of a Lock call
  std::vector<KeyRangeLocking::UnlockRangeParams> unlock;  // of an UnlockRanges call
  bool isLock = false;
  MessagePriority priority = 0;
};

/// The script of a locking service, shared with the test.
struct LockScript {
  ThreadMutex mutex;
  std::vector<LockCall> calls GUARDED_BY(mutex);
  /// The owner holding the lock, if any; a request of another owner is
  /// refused while it is held.
  std::optional<KeyRangeLocking::LockOwner> holder GUARDED_BY(mutex);
  bool refuseAll GUARDED_BY(mutex) = false;
  bool failUnlock GUARDED_BY(mutex) = false;

  std::vector<LockCall> Calls() {
    ThreadMutexLock lock(mutex);
    return calls;
  }
  std::optional<KeyRangeLocking::LockOwner> Holder() {
    ThreadMutexLock lock(mutex);
    return holder;
  }
};

/// A key-range locking service of one range at a time, enough to show who
/// locks what and when.
class LockService : public CallableActor<KeyRangeLocking::KeyRangeLockingBase> {
 public:
  explicit LockService(std::shared_ptr<LockScript> script) : script_(std::move(script)) {}

  KeyRangeLocking::LockResult Lock(const KeyRangeLocking::LockParams& params) override {
    ThreadMutexLock lock(script_->mutex);
    script_->calls.push_back(LockCall{params, {}, true, GetCurrentPriority()});
    const KeyRangeLocking::LockOwner owner = params.ranges.at(0).owner;
    if (script_->refuseAll || (script_->holder && !(*script_->holder == owner))) {
      return KeyRangeLocking::LockResult{false};
    }
    script_->holder = owner;
    return KeyRangeLocking::LockResult{true};
  }

  void UnlockRanges(const std::vector<KeyRangeLocking::UnlockRangeParams>& ranges) override {
    ThreadMutexLock lock(script_->mutex);
    script_->calls.push_back(LockCall{{}, ranges, false, GetCurrentPriority()});
    if (script_->failUnlock) {
      ORVIK_THROW(TransportException("unlock lost"));
    }
    if (script_->holder && ranges.at(0).owner == *script_->holder) {
      script_->holder.reset();
    }
  }

  // Schedules take and release one range by owner; nothing here asks for
  // these.
  void Unlock(NodeId) override {}
  void Unlock(const KeyRangeLocking::LockOwner&) override {}
  std::vector<KeyRangeLocking::LockRangeParams> ListLockedRanges() override { return {}; }
  void RenewLock(NodeId) override {}

 private:
  std::shared_ptr<LockScript> script_;
};

/// Accepts the workspace token "good" only (and no password); records every
/// check and every reported operation.
class TokenAuthorizer : public Auth::EntryPointAuthorizer {
 public:
  void Authorize(const AuthorizationParams& params) const override {
    ThreadMutexLock lock(mutex_);
    ++checks_;
    const auto* token = std::get_if<WorkspaceTokenAuthorization>(&params);
    if (token == nullptr || !(token->workspaceAccessToken == "good")) {
      ORVIK_THROW(UnauthorizedException("Invalid workspace access token"));
    }
  }
  void ReportOperation(const std::optional<EntryPointOperation>& operation) const override {
    ThreadMutexLock lock(mutex_);
    if (failReports_) {
      // As the telemetry client fails when the metadata store refuses the
      // record.
      ORVIK_THROW(IoException("Telemetry records could not be stored"));
    }
    if (operation) {
      reports_.push_back(operation->name + " " + ConstTuple(operation->details).ToString());
    } else {
      ++emptyReports_;
    }
  }

  int Checks() const {
    ThreadMutexLock lock(mutex_);
    return checks_;
  }
  /// Every later report fails.
  void FailReports() {
    ThreadMutexLock lock(mutex_);
    failReports_ = true;
  }
  std::vector<std::string> Reports() const {
    ThreadMutexLock lock(mutex_);
    return reports_;
  }
  int EmptyReports() const {
    ThreadMutexLock lock(mutex_);
    return emptyReports_;
  }

 private:
  mutable ThreadMutex mutex_;
  mutable int checks_ GUARDED_BY(mutex_) = 0;
  bool failReports_ GUARDED_BY(mutex_) = false;
  mutable int emptyReports_ GUARDED_BY(mutex_) = 0;
  mutable std::vector<std::string> reports_ GUARDED_BY(mutex_);
};

inline AuthorizationParams Token(const std::string& token) {
  return AuthorizationParams(WorkspaceTokenAuthorization{SecureString(token)});
}

/// One snapshot record as the scripted service keeps it.
struct PeerRecord {
  uint32_t id = 0;
  uint32_t state = 1;
  std::string label;
  uint64_t creationTimeNs = 0;
};

/// The scripted service's snapshots and the requests it saw.
struct PeerScript {
  ThreadMutex mutex;
  std::vector<PeerRecord> records GUARDED_BY(mutex);
  std::vector<SnapshotRequestMsg> requests GUARDED_BY(mutex);
  uint32_t nextId GUARDED_BY(mutex) = 1;
  uint64_t clockNs GUARDED_BY(mutex) = 1714559400ull * 1000000000ull + 999999999ull;

  void Set(std::vector<PeerRecord> list) {
    ThreadMutexLock lock(mutex);
    records = std::move(list);
  }
  std::vector<SnapshotRequestMsg> Requests() {
    ThreadMutexLock lock(mutex);
    return requests;
  }
};

/// The hub's snapshot service as a script: creates records under the next
/// id at its clock, deletes known ones (an unknown id is answered with an
/// error), lists them; refuses labels holding '!'.
class ScriptedSnapshotService : public ServiceBase<CallableActor<>> {
 public:
  explicit ScriptedSnapshotService(std::shared_ptr<PeerScript> script)
      : ServiceBase(KeyStackUnknown, 100), script_(std::move(script)) {}

  void HandleRequest(std::unique_ptr<RequestMessage> request) override {
    const SnapshotRequestMsg body = request->Envelope().GetExtension(snapshot_request);
    std::vector<PeerRecord> records;
    {
      ThreadMutexLock lock(script_->mutex);
      script_->requests.push_back(body);
      if (body.type() == CREATE_SNAPSHOT_REQUEST) {
        if (body.label().find('!') != std::string::npos) {
          ORVIK_THROW(InvalidArgumentException("Invalid snapshot label"));
        }
        script_->records.push_back(PeerRecord{script_->nextId++, 1, body.label(), script_->clockNs});
      } else if (body.type() == DELETE_SNAPSHOT_REQUEST) {
        auto& list = script_->records;
        auto found =
            std::find_if(list.begin(), list.end(), [&](const PeerRecord& r) { return r.id == body.snapshotid(); });
        if (found == list.end()) {
          ORVIK_THROW(InvalidArgumentException("Snapshot does not exist"), body.snapshotid());
        }
        list.erase(found);
      }
      records = script_->records;
    }
    auto response = std::make_unique<ResponseMessage>(*request);
    for (const PeerRecord& record : records) {
      VersionVector version;
      version.Add(Version(1, record.id));
      MutableBuffer bytes;
      version.Serialize(&bytes);
      SnapshotMsg* message = response->Envelope().MutableExtension(snapshot_response)->add_snapshots();
      message->set_id(record.id);
      message->set_state(record.state);
      message->set_label(record.label);
      message->set_version(std::string(bytes.GetRange().Data(), bytes.GetRange().Size()));
      message->set_creationtime(record.creationTimeNs);
    }
    Reply(std::move(response), *request);
  }

 private:
  std::shared_ptr<PeerScript> script_;
};

/// The scripted service in a "hub" process of its own, listening with TLS
/// on 127.0.0.1, and the client side: the snapshot proxy in the client's
/// actor system, connected over the real transport.
class SnapshotPeer {
 public:
  static constexpr const char* kKelsum = "kelsum-snap";

  SnapshotPeer() : hubSystem_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {
    CryptoTest::TestPki& pki = CryptoTest::TestPki::Instance();
    const std::string key = pki.LeafKeyPem();
    tls_.certificate = pki.LeafPem({"hub.test", "Orvik test hub", "", -1, 3650});
    tls_.privateKey = SecureString(key.data(), key.size());
    tls_.clientVerification.caCertificates.push_back(pki.CaPem());
    TcpTransportParams params = TestHub::HubTransportParams(&hubSystem_, tls_, "SnapshotPeer");
    params.listenEndpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0);
    hubTransport_ = std::make_shared<TcpActorTransport>(std::move(params), std::make_unique<ProtoBufSerializer>());
    hubSystem_.RegisterTransport(hubTransport_);
    hubSystem_.CreateActorOf(hubSystem_.GetDispatcher(), std::string(kKelsum) + "/SnapshotService",
                             [script = script_] { return new ScriptedSnapshotService(script); });
    client_ = std::make_unique<TestHub::HubClient>(pki.CaPem(), kKelsum, hubTransport_->GetLocalEndpoint().port());
    const ActorRef service = client_->Service("SnapshotService");
    proxy_ = client_->System().CreateActorOf(client_->System().GetDispatcher(), "SnapshotProxy",
                                             [service] { return CreateSnapshotProxy(service, nullptr, nullptr); });
  }
  ~SnapshotPeer() {
    client_.reset();
    hubSystem_.Stop(test_support::kDeadline);
  }

  const ActorRef& Proxy() const { return proxy_; }
  PeerScript& Script() { return *script_; }
  /// The client's actor system, for further client-side actors.
  ActorSystem& ClientSystem() { return client_->System(); }

 private:
  std::shared_ptr<PeerScript> script_ = std::make_shared<PeerScript>();
  TLSConfiguration tls_;
  ActorSystem hubSystem_;
  std::shared_ptr<TcpActorTransport> hubTransport_;
  std::unique_ptr<TestHub::HubClient> client_;
  ActorRef proxy_;
};

/// Sets the process's time zone (a POSIX TZ text) for one test and puts the
/// former one back.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      old_ = old;
    }
    setenv("TZ", zone, 1);
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace snapshot_test
