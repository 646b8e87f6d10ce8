/*
 * Runs client metadata stores against one hub, either started here on a temporary directory or
 * reached by port and certificate. Both constructors end with a client connection and a reference
 * to the hub's key-store service, which is handed to each store that AddClient starts. Those
 * stores run in the connection's actor system and are stopped before it goes. What is read on the
 * hub itself needs the hub to run here.
 */
#include "unit/Metadata/HubClients.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Utils/Settings.h"
#include "HubClient.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "MetaStore/MetaStoreBuilder/ClientMetaStoreActorFactory.h"
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"
#include "HubStoreClient.h"
#include "TempDir.h"
#include "TestHub.h"
#include "TestDeadline.h"

namespace FsProcsTest {

namespace {
constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";
}  // namespace

// Members are destroyed in reverse order: the client goes before the hub it talks to, and the
// temporary directory goes last, after whatever keeps files in it.
struct HubClients::State {
  TempDir dir;
  /// Where the clients' stores live.
  boost::filesystem::path stores = dir.Path();
  /// Null for a hub elsewhere.
  std::unique_ptr<TestHub::Hub> hub;
  std::unique_ptr<TestHub::HubClient> client;
  ActorRef service;
  std::vector<ActorRef> actors;
};

HubClients::HubClients(const std::function<void(TestHub::HubOptions&)>& adjust) : state_(std::make_unique<State>()) {
  TestHub::HubOptions options;
  options.stateDirectory = state_->dir.Path() / "hub";
  options.kelsums = {kKelsum};
  // Runs after the defaults are set, so it may replace them too, and before the hub starts, which
  // is when the options are read.
  if (adjust) {
    adjust(options);
  }
  state_->hub = std::make_unique<TestHub::Hub>(options);
  // The hub must exist first, since its certificate and port are taken from it.
  state_->client = std::make_unique<TestHub::HubClient>(state_->hub->CaPem(), kKelsum, state_->hub->Port());
  state_->service = state_->client->Service("KeyStoreService");
}

HubClients::HubClients(const std::string& caPem, uint16_t port, const boost::filesystem::path& storeDirectory)
    : state_(std::make_unique<State>()) {
  state_->stores = storeDirectory;
  state_->client = std::make_unique<TestHub::HubClient>(caPem, kKelsum, port);
  state_->service = state_->client->Service("KeyStoreService");
}

HubClients::~HubClients() {
  // The actors live in the client's system, so they are stopped here, while the state is still
  // whole.
  for (const ActorRef& actor : state_->actors) {
    state_->client->System().StopActor(actor, test_support::kDeadline);
  }
}

ActorRef HubClients::AddClient(NodeId node, std::vector<TupleRange> writeOnlyRanges) {
  // The path depends on the node alone: node 2 gets "client2", so two running clients need
  // different nodes.
  ActorRef ref = StoreActorsTest::StartHubClientStore(state_->client->System(), state_->service, node,
                                                      state_->stores / ("client" + std::to_string(node)), ActorRef(),
                                                      {}, std::move(writeOnlyRanges));
  // Recorded before synchronisation is resumed, so the destructor stops the actor even if that
  // call throws.
  state_->actors.push_back(ref);
  CallExternal(0, ref, &SynchronizerControl::ResumeSync);
  return ref;
}

uint64_t HubClients::RequestCount() const { return state_->hub == nullptr ? 0 : state_->hub->RequestCount(); }

std::vector<Tuple> HubClients::HubLiveKeys(const TupleRange& range) const {
  if (state_->hub == nullptr) {
    ORVIK_THROW(InvalidStateException("The hub runs elsewhere."));
  }
  return state_->hub->MetaStoreLiveKeys(kKelsum, range);
}
ActorSystem& HubClients::System() { return state_->client->System(); }
ActorRef HubClients::Service(const std::string& service) { return state_->client->Service(service); }

}  // namespace FsProcsTest
