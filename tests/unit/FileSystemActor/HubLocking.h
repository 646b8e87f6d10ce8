// The file locking of the file-system actor's tests: a hub for tests over TLS
// on 127.0.0.1 whose locking service every client's file-locking client
// reaches through a metadata-store proxy of its own. Time is virtual on both
// sides, and the clients' periodic passes are set far apart, so that what a
// test sees follows its calls. The hub is either one of its own, which holds
// no metadata of the kelsum, or the kelsum's own hub of a chain's peers,
// whose locking service sees the kelsum's entries (the lock audit's parent
// locks).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Actors/ActorSystem.h"
#include "Actors/ResumableActorHostBase.h"
#include "FileStoreChain.h"
#include "FileSystem/Locking/FileLockingClient.h"
#include "FileSystem/Locking/FileLockingService.h"
#include "HubClient.h"
#include "ManualClock.h"
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"
#include "TestHub.h"

namespace fs_test {

class HubLocking {
 public:
  explicit HubLocking(const boost::filesystem::path& directory) {
    TestHub::HubOptions options;
    options.stateDirectory = directory;
    options.kelsums = {kKelsum};
    SetClocks(options);
    hub_ = std::make_unique<TestHub::Hub>(options);
  }

  /// Locking at the kelsum's own hub: the chain's peers start it with the
  /// options AdjustHub gives, and UseHubOf names the peers.
  HubLocking() = default;

  /// What FileSystemActorChain takes to start its hub with these clocks.
  std::function<void(TestHub::HubOptions&)> AdjustHub() {
    return [this](TestHub::HubOptions& options) { SetClocks(options); };
  }
  void UseHubOf(chain_test::ChainPeers& peers) { peers_ = &peers; }

  /// How long the clients made from now on trust their locks after the
  /// last renewal (nothing renews here: an hour by default).
  void TrustLocksFor(std::chrono::milliseconds leaseTrust) { leaseTrust_ = leaseTrust; }
  /// Moves the clients' clock.
  void AgeClients(std::chrono::milliseconds by) { clientClock_->Advance(by); }

  /// What FsClientOptions::fileLocking takes: a file-locking client of the
  /// node inside the client's actor system, its way to the hub made here.
  /// The object outlives the clients it made.
  std::function<ActorRef(chain_test::FileStoreChain&, NodeId)> Factory() {
    return [this](chain_test::FileStoreChain& chain, NodeId node) {
      ActorRef proxy;
      if (peers_ != nullptr) {
        ActorSystem& system = peers_->HubClientSystem();
        proxy = system.CreateActorOf(system.GetDispatcher(), "LockingKeystore" + std::to_string(node),
                                     [service = peers_->HubService("KeyStoreService")] {
                                       return CreateMetaStoreProxy(service, nullptr, nullptr);
                                     });
      } else {
        proxy = OwnHubProxy();
      }
      auto* client = new FileLockingClient(chain.MetaStore(), proxy, node, ClientTiming(clientClock_, leaseTrust_));
      return chain.System().CreateActorOf(chain.System().GetDispatcher(), "FileLockingClient",
                                          [client] { return client; });
    };
  }

 private:
  static constexpr char kKelsum[] = "5e1f0000-0000-4000-8000-00000000b10c";

  void SetClocks(TestHub::HubOptions& options) const {
    options.lockTime =
        std::make_shared<ManualClock>(std::chrono::nanoseconds(0), std::chrono::milliseconds(1000000));
    options.fileLockingTiming = [clock = serviceClock_] { return ServiceTiming(clock); };
  }

  ActorRef OwnHubProxy() {
    connections_.push_back(std::make_unique<TestHub::HubClient>(hub_->CaPem(), kKelsum, hub_->Port()));
    TestHub::HubClient& connection = *connections_.back();
    const ActorRef service = connection.Service("KeyStoreService");
    return connection.System().CreateActorOf(connection.System().GetDispatcher(), "RemoteKeystore",
                                             [service] { return CreateMetaStoreProxy(service, nullptr, nullptr); });
  }

  static FileLockingClient::Timing ClientTiming(const std::shared_ptr<ManualClock>& clock,
                                                std::chrono::milliseconds leaseTrust) {
    FileLockingClient::Timing timing;
    timing.time = clock;
    timing.awaitDelay = [clock](ResumableActor& actor, std::chrono::milliseconds delay) {
      clock->Advance(delay);
      actor.AwaitDelay(0);
    };
    timing.renewPeriod = std::chrono::hours(1);
    timing.releasePeriod = std::chrono::hours(1);
    timing.leaseTrust = leaseTrust;
    return timing;
  }

  /// Each poll of a contended lock lets the service's other calls run first.
  static FileLockingService::Timing ServiceTiming(const std::shared_ptr<ManualClock>& clock) {
    FileLockingService::Timing timing;
    timing.time = clock;
    timing.awaitDelay = [clock](std::chrono::milliseconds delay) {
      clock->Advance(delay);
      ResumableActorHostBase::currentActor->AwaitDelay(0);
    };
    return timing;
  }

  const std::shared_ptr<ManualClock> clientClock_ = std::make_shared<ManualClock>(std::chrono::milliseconds(1000));
  std::chrono::milliseconds leaseTrust_ = std::chrono::hours(1);
  const std::shared_ptr<ManualClock> serviceClock_ = std::make_shared<ManualClock>();
  /// Null when the chain's peers hold the hub.
  std::unique_ptr<TestHub::Hub> hub_;
  chain_test::ChainPeers* peers_ = nullptr;
  std::vector<std::unique_ptr<TestHub::HubClient>> connections_;
};

}  // namespace fs_test
