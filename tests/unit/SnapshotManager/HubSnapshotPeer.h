// The hub for tests as the snapshot service's peer: its real
// "SnapshotService" on the hub's metadata store, reached from a client
// actor system over TLS on 127.0.0.1 through the real snapshot proxy.
#pragma once

#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Actors/ActorSystem.h"
#include "HubClient.h"
#include "KeyStore/SnapshotService/SnapshotProxy.h"
#include "TestHub.h"

namespace snapshot_test {

class HubSnapshotPeer {
 public:
  static constexpr const char* kKelsum = "kelsum-hub-snap";

  /// The hub keeps its state under `directory`.
  explicit HubSnapshotPeer(const boost::filesystem::path& directory) {
    TestHub::HubOptions options;
    options.stateDirectory = directory;
    options.kelsums = {kKelsum};
    hub_ = std::make_unique<TestHub::Hub>(options);
    client_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), kKelsum, hub_->Port());
    const ActorRef service = client_->Service("SnapshotService");
    proxy_ = client_->System().CreateActorOf(client_->System().GetDispatcher(), "SnapshotProxy",
                                             [service] { return CreateSnapshotProxy(service, nullptr, nullptr); });
  }
  ~HubSnapshotPeer() {
    proxy_.reset();
    client_.reset();
    hub_.reset();
  }
  HubSnapshotPeer(const HubSnapshotPeer&) = delete;
  HubSnapshotPeer& operator=(const HubSnapshotPeer&) = delete;

  /// The client's snapshot proxy.
  const ActorRef& Proxy() const { return proxy_; }

 private:
  std::unique_ptr<TestHub::Hub> hub_;
  std::unique_ptr<TestHub::HubClient> client_;
  ActorRef proxy_;
};

}  // namespace snapshot_test
